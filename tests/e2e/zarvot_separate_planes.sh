#!/bin/bash
# 4:4:4 streams with separately coded colour planes (High 4:4:4 Predictive,
# SeparateColourPlane 1): each plane is coded and predicted like luma, from
# sub-sample planes built over the luma margins. zarpid decodes each to
# exactly zarvot's reconstruction, whose Cb and Cr are planes 1 and 2
# (ffmpeg does not decode separate colour planes). Rows: IPPP, IBP and
# IBBP, CAVLC and CABAC, with and without ChromaMCBuffer, the 8x8 transform,
# lossless coding; spatial and temporal direct B pictures read the
# co-located motion of their own plane, of P and of intra pictures. Field
# and MBAFF coding of separate planes is refused.
. "$(dirname "$0")/lib/common.sh" "$@"
require "$ZARVOT" "$ZARGEN" "$ZARPID"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$WORK/"
cd "$WORK" || exit 1
"$ZARGEN" yuv --width 176 --height 144 --format 444 --frames 4 --out planes.yuv >/dev/null ||
  fail "zargen 176x144 4:4:4"

FIRST=(-d encoder_texture.cfg)
BASE=(-p ProfileIDC=244 -p LevelIDC=30 -p YUVFormat=3 -p SeparateColourPlane=1
  -p Transform8x8Mode=0 -p GenerateSEIMessage=0 -p FramesToBeEncoded=4 -p InputFile=planes.yuv
  -p SourceWidth=176 -p SourceHeight=144 -p OutputFile=test.264 -p ReconFile1=rec.yuv
  -p SearchRange=8)

IBBP="-p NumberBFrames=2"
T8="-p Transform8x8Mode=1"
LOSSLESS="-p QPISlice=0 -p QPPSlice=0 -p QPBSlice=0 -p LosslessCoding=1"
# label | zarvot arguments
ROWS=(
  "CAVLC IPPP|-p SymbolMode=0 -p NumberBFrames=0"
  "CABAC IPPP|-p SymbolMode=1 -p NumberBFrames=0"
  "CAVLC IBP|-p SymbolMode=0 -p NumberBFrames=1"
  "CAVLC IBP spatial direct|-p SymbolMode=0 -p NumberBFrames=1 -p DirectModeType=1"
  "CABAC IPPP with ChromaMCBuffer|-p SymbolMode=1 -p NumberBFrames=0 -p ChromaMCBuffer=1"
  "CABAC IBBP temporal direct, 8x8|-p SymbolMode=1 $IBBP -p DirectModeType=0 $T8"
  "CABAC IBBP spatial direct, 8x8|-p SymbolMode=1 $IBBP -p DirectModeType=1 $T8"
  "CAVLC IBBP spatial direct from intra pictures|-p SymbolMode=0 $IBBP -p DirectModeType=1 -p IntraPeriod=3"
  "CABAC IBBP temporal direct from intra pictures|-p SymbolMode=1 $IBBP -p DirectModeType=0 -p IntraPeriod=3"
  "CABAC IBP lossless 8x8|-p SymbolMode=1 -p NumberBFrames=1 $T8 $LOSSLESS"
)
for row in "${ROWS[@]}"; do
  label=${row%%|*}
  read -r -a args <<<"${row#*|}"
  encode "$label" "${args[@]}"
  zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  echo "ok: $label"
done

# Field pictures and MBAFF frames of separate planes end the run before a
# stream is written.
for interlace in PicInterlace MbInterlace; do
  rm -f test.264
  "$ZARVOT" "${FIRST[@]}" "${BASE[@]}" -p $interlace=1 >out.txt 2>err.txt
  code=$?
  [ $code -eq 255 ] || fail "$interlace 1: zarvot exit $code, not 255"
  grep -q "field and MBAFF coding of separate colour planes" err.txt ||
    fail "$interlace 1: no refusal message ($(head -c 300 err.txt))"
  [ -e test.264 ] && fail "$interlace 1: a stream was written"
  echo "ok: $interlace refused"
done
