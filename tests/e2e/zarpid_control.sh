#!/usr/bin/env bash
# The decoder's picture loop on single-view streams with output on: x264
# streams made here (CAVLC intra, several slices, P and B pictures, a
# cropped size, and a CABAC stream) and the CAVLC conformance streams. Each
# run ends with exit 0 and no sanitizer report, prints one console line per
# picture, and writes one frame of the cropped size per picture to
# <base>V0.0000.yuv; nothing is written without OutputRecYUVFile.
set -u
BUILD="$1"
SRC="$2"
ZARPID="$BUILD/zarpid/zarpid"
CONF="$SRC/tests/conformance"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
fail=0

# run <name> <stream> <frames> <width> <height>
run() {
  local name="$1" stream="$2" frames="$3" w="$4" h="$5"
  rm -f outV0.0000.yuv
  timeout 300 "$ZARPID" -d null -p OutputRecYUVFile=1 -p OutputFileForTexture=out.yuv \
    -i "$stream" >out.txt 2>err.txt
  local rc=$?
  local lines size want
  lines=$(grep -cE '^[0-9]{5}\(' out.txt)
  size=$(stat -c %s outV0.0000.yuv 2>/dev/null || echo 0)
  want=$((frames * w * h * 3 / 2))
  if [ $rc -ne 0 ] || grep -q "Sanitizer\|runtime error" err.txt; then
    echo "FAIL: $name: exit $rc"; tail -3 err.txt; fail=1
  elif [ "$lines" -ne "$frames" ] || [ "$size" -ne "$want" ]; then
    echo "FAIL: $name: $lines console lines, $size bytes; expected $frames and $want"; fail=1
  else
    echo "ok: $name ($frames pictures)"
  fi
}

if command -v x264 >/dev/null && command -v ffmpeg >/dev/null; then
  ffmpeg -v error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 12 -pix_fmt yuv420p -y src.yuv
  ffmpeg -v error -f lavfi -i testsrc=size=170x100:rate=25 -frames:v 6 -pix_fmt yuv420p -y crop.yuv
  enc() {  # enc <out> <size> <source> <x264 options...>
    local out="$1" size="$2" in="$3"
    shift 3
    x264 --quiet --no-progress --input-res "$size" "$@" -o "$out" "$in" 2>/dev/null
  }
  enc intra.264 176x144 src.yuv --keyint 1 --no-cabac --no-8x8dct --no-deblock
  enc slices.264 176x144 src.yuv --keyint 1 --no-cabac --no-8x8dct --no-deblock --slices 4
  enc ippp.264 176x144 src.yuv --no-cabac --bframes 0 --ref 3 --no-deblock
  enc pyramid.264 176x144 src.yuv --no-cabac --bframes 3 --b-pyramid normal --ref 4
  enc crop.264 170x100 crop.yuv --keyint 1 --no-cabac
  enc cabac.264 176x144 src.yuv
  run "x264 intra CAVLC" intra.264 12 176 144
  run "x264 intra CAVLC, four slices" slices.264 12 176 144
  run "x264 IPPP CAVLC" ippp.264 12 176 144
  run "x264 B pyramid CAVLC" pyramid.264 12 176 144
  run "x264 cropped 170x100" crop.264 6 170 100
  run "x264 CABAC" cabac.264 12 176 144

  # Without OutputRecYUVFile nothing is written.
  rm -f outV0.0000.yuv
  "$ZARPID" -d null -p OutputFileForTexture=out.yuv -i intra.264 >out.txt 2>err.txt
  if [ -e outV0.0000.yuv ]; then echo "FAIL: output written without OutputRecYUVFile"; fail=1; fi
else
  echo "x264 or ffmpeg not found: x264 streams skipped"
fi

if [ -f "$CONF/INDEX.tsv" ]; then
  # Progressive single-view streams of the profiles without CABAC.
  while IFS=$'\t' read -r file kind profile fmt w h order frames md5; do
    [ "$kind" = avc ] || continue
    [ "$order" = progressive ] || continue
    case "$profile" in *Baseline*|Extended) ;; *) continue ;; esac
    run "$file" "$CONF/$file" "$frames" "$w" "$h"
  done < "$CONF/INDEX.tsv"
else
  echo "conformance streams not found at $CONF: skipped"
fi
exit $fail
