#!/usr/bin/env bash
# Pictures whose slices name other parameter sets than the picture before:
# every set sent first, then a 352x288 x264 stream (sets 0) followed by a
# 176x144 one (sets 1), or a Main and a High profile stream of one size,
# decodes to exactly ffmpeg's pictures of the two streams, although the slice
# that sets the buffers up anew is read while the last picture of the first
# stream still waits to be decoded; and a 4:4:4 stream with
# separately coded colour planes whose pictures alternate between two
# picture parameter sets decodes to exactly zarvot's reconstruction.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg x264 "$ZARPID" "$ZARVOT" "$ZARGEN"

decode() {
  rm -f outV0.0000.yuv
  "$ZARPID" -d null -p OutputRecYUVFile=1 -p OutputFileForTexture=out -i "$2" >out.txt 2>&1 ||
    fail "$1: zarpid exit $? ($(tail -c 300 out.txt))"
}

# label | size and x264 options of the first stream | of the second
ROWS=(
  "IPPP then IPPP|352x288|--bframes 0|176x144|--bframes 0"
  "B pyramid then B pyramid|352x288|--bframes 3 --b-pyramid normal|176x144|--bframes 3 --b-pyramid normal"
  "Main then High profile, one size|352x288|--bframes 0 --profile main|352x288|--bframes 0 --profile high"
)
for row in "${ROWS[@]}"; do
  IFS='|' read -r label size_0 options_0 size_1 options_1 <<<"$row"
  rm -f ref.yuv
  for id in 0 1; do
    size_var=size_$id
    options_var=options_$id
    size=${!size_var}
    read -r -a opts <<<"${!options_var}"
    lavfi_source "src_$id.yuv" "$size" 9 "noise=alls=8:allf=t"
    x264 --quiet --input-res "$size" --fps 25 --keyint 30 --sps-id "$id" "${opts[@]}" \
      -o "s_$id.264" "src_$id.yuv" 2>x264.txt || fail "$label: x264 $size ($(head -c 300 x264.txt))"
    ffmpeg -hide_banner -nostdin -loglevel error -threads 1 -i "s_$id.264" -f rawvideo - >>ref.yuv ||
      fail "$label: ffmpeg on s_$id.264"
  done
  python3 "$E2E_LIB/nal_units.py" sets-first both.264 s_0.264 s_1.264 || fail "$label: joining"
  decode "$label" both.264
  cmp -s outV0.0000.yuv ref.yuv || fail "$label: pictures differ from ffmpeg's"
  echo "ok: $label"
done

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" .
"$ZARGEN" yuv --width 176 --height 144 --format 444 --frames 4 --out planes.yuv >/dev/null ||
  fail "zargen 176x144 4:4:4"
"$ZARVOT" -d encoder_texture.cfg -p ProfileIDC=244 -p LevelIDC=30 -p YUVFormat=3 \
  -p SeparateColourPlane=1 -p Transform8x8Mode=0 -p GenerateSEIMessage=0 -p FramesToBeEncoded=4 \
  -p InputFile=planes.yuv -p SourceWidth=176 -p SourceHeight=144 -p OutputFile=planes.264 \
  -p ReconFile1=rec.yuv -p SearchRange=8 -p SymbolMode=0 -p NumberBFrames=0 >zarvot.txt 2>&1 ||
  fail "zarvot: exit $? ($(tail -c 300 zarvot.txt))"
python3 "$E2E_LIB/nal_units.py" alternate-pps planes.264 alternating.264 || fail "PPS rewrite"
decode "colour planes, two PPS" alternating.264
cmp -s outV0.0000.yuv recV0.0000.yuv || fail "colour planes, two PPS: pictures differ"
echo "ok: colour planes, two PPS"
