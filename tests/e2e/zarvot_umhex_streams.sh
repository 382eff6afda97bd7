#!/bin/bash
# UMHexagonS (SearchMode 1) and simplified UMHexagonS (SearchMode 2) streams
# of the rate-distortion decision: ffmpeg decodes every row, and zarpid the
# CAVLC rows, to exactly the encoder's reconstruction. Rows: CAVLC and
# CABAC, IPPP with 1 and 4 references, IBBP with the bi-predictive search,
# UMHexDSR 0 and 1, UMHexScale 1 and 3, RestrictSearchRange 0 to 2,
# SearchRange 1 and 16, field pairs and MBAFF frames.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARGEN" "$ZARPID"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$WORK/"
zargen_yuv in.yuv 64x48 420 5

BASE=(-d encoder_texture.cfg -p GenerateSEIMessage=0 -p InputFile=in.yuv -p SourceWidth=64
  -p SourceHeight=48 -p OriginalWidth=64 -p OriginalHeight=48 -p FramesToBeEncoded=5
  -p IntraPeriod=0 -p RDOptimization=1 -p OutputFile=test.264 -p ReconFile1=rec.yuv)
B=(-p NumberBFrames=1 -p BiPredMotionEstimation=1 -p BiPredMESearchRange=8)

# row <label> <zarvot arguments>
row() {
  local label=$1
  shift
  rm -f test.264 recV0.0000.yuv
  "$ZARVOT" "${BASE[@]}" "$@" >out.txt 2>err.txt || fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  grep -q 'pictures are coded as I_PCM' out.txt && fail "$label: the mode decision is not built"
  ffmpeg_decodes_to "$label" test.264 yuv420p recV0.0000.yuv
  is_cabac_stream test.264 || zarpid_decodes_to "$label" test.264 recV0.0000.yuv
}

for mode in 1 2; do
  row "mode $mode IPPP 1 ref CAVLC" -p SearchMode=$mode -p SymbolMode=0 -p NumberReferenceFrames=1
  row "mode $mode IPPP 4 refs CABAC" -p SearchMode=$mode -p SymbolMode=1 -p NumberReferenceFrames=4 \
    -p RestrictSearchRange=0
  row "mode $mode IBBP CAVLC" -p SearchMode=$mode -p SymbolMode=0 "${B[@]}" -p RestrictSearchRange=1
  row "mode $mode fields CABAC" -p SearchMode=$mode -p SymbolMode=1 -p PicInterlace=1
  row "mode $mode MBAFF CAVLC range 1" -p SearchMode=$mode -p SymbolMode=0 -p MbInterlace=1 \
    -p SearchRange=1 "${B[@]}" -p BiPredMESearchRange=1
done
row "UMHexDSR 0 UMHexScale 3" -p SearchMode=1 -p SymbolMode=0 -p UMHexDSR=0 -p UMHexScale=3
echo "zarvot UMHexagonS streams in ffmpeg and zarpid: ok"
