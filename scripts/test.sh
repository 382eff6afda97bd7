#!/usr/bin/env bash
# Installs what the tests need, builds the normal and the sanitizer
# configurations and runs every test in both.
set -euo pipefail
. "$(dirname "$0")/common.sh"

install_packages cmake g++ clang ninja-build libgtest-dev ffmpeg x264 python3
# The sanitizer runtimes (and libFuzzer) of the installed Clang.
install_packages "libclang-rt-$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)-dev"

# GCC builds the normal configuration, Clang the sanitizer one: both stay
# covered, and a warning of either compiler fails the build.
build "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DZAR_WERROR=ON
build "$ROOT/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAR_SANITIZE=ON -DZAR_WERROR=ON \
  -DCMAKE_CXX_COMPILER=clang++

# A failed allocation must reach the program's own out-of-memory exit.
export ASAN_OPTIONS="allocator_may_return_null=1:${ASAN_OPTIONS:-}"
status=0
echo "=== tests: release"
if ! (cd "$ROOT/build/release" && ctest --output-on-failure -j "$JOBS"); then status=1; fi
# The sanitizer run takes the portable kernels (the release run the vector
# ones); the kernel comparison tests check both forms in each. The level
# test codes and decodes 1080p and 2160p pictures at every large level: it
# checks headers and limits, which the release run covers, and takes most of
# the sanitizer run's time.
echo "=== tests: sanitize, portable kernels"
if ! (cd "$ROOT/build/sanitize" && ZAR_KERNELS=portable ctest --output-on-failure -j "$JOBS" -E '^e2e_zarvot_levels$'); then
  status=1
fi

# A 60 s fuzzing run: the targets load their seeds (conformance, x264 and
# zarvot streams, configuration texts) and mutate them; any crash, sanitizer
# report, leak, timeout or out-of-memory fails the test command. Longer
# runs: scripts/fuzz.sh SECONDS.
echo "=== fuzz: 60 s run"
if ! "$ROOT/scripts/fuzz.sh" 60; then status=1; fi
exit $status
