#!/usr/bin/env bash
# The decoder's picture loop on single-view streams with output on: x264
# streams made here (CAVLC intra, several slices, P and B pictures, a
# cropped size) and the progressive conformance streams of the profiles
# without CABAC. Each run ends with exit 0, prints one console line per
# picture and writes exactly ffmpeg's pictures, of the cropped size, to
# <base>V0.0000.yuv. Nothing is written
# without OutputRecYUVFile.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg x264 python3 "$ZARPID"

ffmpeg -v error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 12 -pix_fmt yuv420p -y src.yuv ||
  fail "ffmpeg source 176x144"
ffmpeg -v error -f lavfi -i testsrc=size=170x100:rate=25 -frames:v 6 -pix_fmt yuv420p -y crop.yuv ||
  fail "ffmpeg source 170x100"
enc() {  # enc <out> <size> <source> <x264 options...>
  local out="$1" size="$2" in="$3"
  shift 3
  x264 --quiet --no-progress --input-res "$size" "$@" -o "$out" "$in" 2>x264.txt ||
    fail "x264 $out: $(head -c 300 x264.txt)"
}
enc intra.264 176x144 src.yuv --keyint 1 --no-cabac --no-8x8dct --no-deblock
enc slices.264 176x144 src.yuv --keyint 1 --no-cabac --no-8x8dct --no-deblock --slices 4
enc ippp.264 176x144 src.yuv --no-cabac --no-8x8dct --bframes 0 --ref 3 --no-deblock
enc pyramid.264 176x144 src.yuv --no-cabac --no-8x8dct --bframes 3 --b-pyramid normal --ref 4
enc crop.264 170x100 crop.yuv --keyint 1 --no-cabac --no-8x8dct
enc cabac.264 176x144 src.yuv
zarpid_matches_ffmpeg "x264 intra CAVLC" intra.264
zarpid_matches_ffmpeg "x264 intra CAVLC, four slices" slices.264
zarpid_matches_ffmpeg "x264 IPPP CAVLC" ippp.264
zarpid_matches_ffmpeg "x264 B pyramid CAVLC, deblocked" pyramid.264
zarpid_matches_ffmpeg "x264 cropped 170x100, deblocked" crop.264

zarpid_matches_ffmpeg "x264 default settings (CABAC, 8x8 transform, B pictures)" cabac.264

# Without OutputRecYUVFile nothing is written.
rm -f outV0.0000.yuv
"$ZARPID" -d null -p OutputFileForTexture=out -i intra.264 >out.txt 2>err.txt ||
  fail "intra without output: exit $?"
[ -e outV0.0000.yuv ] && fail "output written without OutputRecYUVFile"

[ -f "$CONF/INDEX.tsv" ] || fail "conformance streams not found at $CONF"
# Progressive single-view streams of the profiles without CABAC.
count=0
while IFS=$'\t' read -r file kind profile fmt w h order frames md5; do
  [ "$kind" = avc ] || continue
  [ "$order" = progressive ] || continue
  case "$profile" in *Baseline*|Extended) ;; *) continue ;; esac
  zarpid_matches_ffmpeg "$file" "$CONF/$file"
  count=$((count + 1))
done <"$CONF/INDEX.tsv"
[ $count -gt 10 ] || fail "only $count conformance streams"
exit 0
