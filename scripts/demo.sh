#!/usr/bin/env bash
# Builds the programs, generates the built-in sample, encodes it with zarvot,
# decodes it with zarpid and shows what the programs report.
set -uo pipefail
. "$(dirname "$0")/common.sh"

install_packages cmake g++ ninja-build libgtest-dev ffmpeg x264
build "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DZAR_TESTS=OFF || exit 1

BIN="$ROOT/build/release"
WORK="$ROOT/build/demo"
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1

echo "=== generating the sample (176x144 4:2:0, 10 frames)"
"$BIN/tools/zargen" yuv --width 176 --height 144 --format 420 --frames 10 --out sample_176x144.yuv || exit 1
ls -l sample_176x144.yuv

echo "=== encoding with zarvot"
"$BIN/zarvot/zarvot"
echo "(zarvot exit code $?)"

echo "=== decoding with zarpid"
"$BIN/zarpid/zarpid"
echo "(zarpid exit code $?)"
