#!/bin/bash
# 4:4:4 streams with separately coded colour planes (High 4:4:4 Predictive,
# SeparateColourPlane 1): each plane is coded and predicted like luma, from
# sub-sample planes built over the luma margins. zarpid decodes each to
# exactly zarvot's reconstruction (ffmpeg does not decode separate colour
# planes). Rows: IPPP and IBP, CAVLC and CABAC, with and without
# ChromaMCBuffer; spatial direct B pictures read the co-located motion of
# their own plane.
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

# label | zarvot arguments
ROWS=(
  "CAVLC IPPP|-p SymbolMode=0 -p NumberBFrames=0"
  "CABAC IPPP|-p SymbolMode=1 -p NumberBFrames=0"
  "CAVLC IBP|-p SymbolMode=0 -p NumberBFrames=1"
  "CAVLC IBP spatial direct|-p SymbolMode=0 -p NumberBFrames=1 -p DirectModeType=1"
  "CABAC IPPP with ChromaMCBuffer|-p SymbolMode=1 -p NumberBFrames=0 -p ChromaMCBuffer=1"
)
for row in "${ROWS[@]}"; do
  label=${row%%|*}
  read -r -a args <<<"${row#*|}"
  encode "$label" "${args[@]}"
  zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  echo "ok: $label"
done
