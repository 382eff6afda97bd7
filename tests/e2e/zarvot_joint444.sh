#!/bin/bash
# 4:4:4 streams with the colour planes coded together (High 4:4:4
# Predictive, SeparateColourPlane 0) with inter macroblocks: every plane is
# predicted with the macroblock's motion and coded like luma. ffmpeg and
# zarpid decode each to exactly zarvot's reconstruction. Rows: IPPP and
# IBBP, CAVLC and CABAC, the 4x4 and the adaptive 8x8 transform, the full
# and the low-complexity decision, lossless coding at QP 0, implicit
# weighted bi-prediction and MBAFF.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARGEN" "$ZARPID"

zargen_yuv in444.yuv 176x144 444 4

FIRST=(-d "$SRC/tests/zarvot/data/encoder_texture.cfg")
BASE=(-p ProfileIDC=244 -p LevelIDC=30 -p YUVFormat=3 -p GenerateSEIMessage=0
  -p FramesToBeEncoded=4 -p InputFile=in444.yuv -p SourceWidth=176 -p SourceHeight=144
  -p OutputFile=test.264 -p ReconFile1=rec.yuv -p SearchRange=8 -p IntraPeriod=0)
# Entropy coder, structure and transform of a row.
CAVLC_IPPP="-p SymbolMode=0 -p NumberBFrames=0 -p Transform8x8Mode=0"
CABAC_IPPP="-p SymbolMode=1 -p NumberBFrames=0 -p Transform8x8Mode=0"
CAVLC_IBBP_T8="-p SymbolMode=0 -p NumberBFrames=2 -p Transform8x8Mode=1"
CABAC_IBBP_T8="-p SymbolMode=1 -p NumberBFrames=2 -p Transform8x8Mode=1"
LOSSLESS="-p QPISlice=0 -p QPPSlice=0 -p QPBSlice=0 -p LosslessCoding=1"

# label | zarvot arguments
ROWS=(
  "CAVLC IPPP 4x4|$CAVLC_IPPP -p RDOptimization=1"
  "CABAC IBBP 8x8|$CABAC_IBBP_T8 -p RDOptimization=1"
  "CAVLC IBBP 8x8 low-complexity decision|$CAVLC_IBBP_T8 -p RDOptimization=0"
  "CABAC IPPP 4x4 low-complexity decision|$CABAC_IPPP -p RDOptimization=0"
  "CABAC IBBP lossless 8x8|$CABAC_IBBP_T8 $LOSSLESS"
  "CAVLC IPPP lossless|$CAVLC_IPPP $LOSSLESS"
  "CABAC IBBP implicit weighted bi-prediction|$CABAC_IBBP_T8 -p WeightedBiprediction=2"
  "CABAC IBBP MBAFF|$CABAC_IBBP_T8 -p MbInterlace=1"
  "CAVLC IPPP MBAFF|$CAVLC_IPPP -p MbInterlace=1"
)
for row in "${ROWS[@]}"; do
  label=${row%%|*}
  read -r -a args <<<"${row#*|}"
  encode "$label" "${args[@]}"
  ffmpeg_decodes_to "$label" test.264 yuv444p recV0.0000.yuv "Increasing reorder buffer"
  zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  # Lossless coding keeps every plane of every picture.
  if [[ $label == *lossless* ]]; then
    cmp -s recV0.0000.yuv in444.yuv || fail "$label: the reconstruction differs from the source"
  fi
  echo "ok: $label"
done
