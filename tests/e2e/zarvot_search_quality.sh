#!/bin/bash
# Quality gates of the fast motion searches through the rate-distortion
# decision, on the first 10 pictures of a conformance stream, IPPP and IBBP
# (scripts/search_quality.sh): against full search (SearchMode -1), EPZS
# (3) spends at most 3% more bits, UMHexagonS (1) and simplified
# UMHexagonS (2) at most 5%, each at most 0.1 dB lower in mean luma PSNR.
# Release builds only: elsewhere the full search takes too long.
. "$(dirname "$0")/lib/common.sh" "$@"

cache="$BUILD/CMakeCache.txt"
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache" 2>/dev/null)
if [ "$type" != Release ] || grep -q '^ZAR_SANITIZE:BOOL=ON' "$cache" 2>/dev/null; then
  echo "skipped: the search quality gates run in a Release build without sanitizers" \
    "(this build: ${type:-unknown type})"
  exit 0
fi
require ffmpeg ffprobe "$ZARVOT"

bash "$SRC/scripts/search_quality.sh" --build "$BUILD" --frames 10 --modes "3 1 2 -1" \
  --gops "IPPP IBBP" --check >table.txt 2>err.txt
status=$?
cat table.txt
case $status in
  0) echo "zarvot search quality gates (10 pictures, IPPP and IBBP): ok" ;;
  3) fail "a search misses its bits or PSNR gate (rows marked MISSED above)" ;;
  *) fail "scripts/search_quality.sh exit $status: $(head -c 300 err.txt)" ;;
esac
