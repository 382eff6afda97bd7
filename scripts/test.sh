#!/usr/bin/env bash
# Installs what the tests need, builds the normal and the sanitizer
# configurations and runs every test in both.
set -euo pipefail
. "$(dirname "$0")/common.sh"

install_packages cmake g++ ninja-build libgtest-dev ffmpeg x264 python3

build "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release
build "$ROOT/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAR_SANITIZE=ON

# A failed allocation must reach the program's own out-of-memory exit.
export ASAN_OPTIONS="allocator_may_return_null=1:${ASAN_OPTIONS:-}"
status=0
for cfg in release sanitize; do
  echo "=== tests: $cfg"
  if ! (cd "$ROOT/build/$cfg" && ctest --output-on-failure -j "$JOBS"); then status=1; fi
done
exit $status
