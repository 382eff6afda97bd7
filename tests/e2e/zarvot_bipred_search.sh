#!/bin/bash
# B streams of zarvot with the iterative bi-predictive search
# (BiPredMotionEstimation 1, every BiPredSearch key on) decoded by ffmpeg
# and, for CAVLC, by zarpid to exactly the reconstruction: IBBP and
# hierarchical B, 1 and 4 references, BiPredMERefinements 0 and 2,
# BiPredMESubPel 0, 1 and 2, CAVLC and CABAC, the fast full search and EPZS.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARPID"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" .
lavfi_source in.yuv 64x48 7 "scroll=h=0.02:v=0.01"

BASE=(-d encoder_texture.cfg -p GenerateSEIMessage=0 -p InputFile=in.yuv -p SourceWidth=64
  -p SourceHeight=48 -p OriginalWidth=64 -p OriginalHeight=48 -p FramesToBeEncoded=7
  -p IntraPeriod=0 -p OutputFile=test.264 -p ReconFile1=rec.yuv -p SearchRange=8
  -p BiPredMotionEstimation=1 -p BiPredSearch16x16=1 -p BiPredSearch16x8=1
  -p BiPredSearch8x16=1 -p BiPredSearch8x8=1)
IBBP=(-p NumberBFrames=2)
HIER=(-p NumberBFrames=3 -p HierarchicalCoding=2)
ONE_REF=(-p BList0References=1 -p BList1References=1)
FOUR_REFS=(-p NumberReferenceFrames=4 -p BList0References=4 -p BList1References=4)

# check <label> <entropy 0|1> <zarvot arguments>: codes the stream; ffmpeg
# (and zarpid for CAVLC) decode it to exactly the reconstruction.
check() {
  local label=$1 entropy=$2
  shift 2
  rm -f test.264 recV0.0000.yuv
  "$ZARVOT" "${BASE[@]}" -p SymbolMode="$entropy" "$@" >out.txt 2>err.txt ||
    fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  [ -s test.264 ] || fail "$label: no stream"
  ffmpeg_decodes_to "$label" test.264 yuv420p recV0.0000.yuv "reorder buffer"
  [ "$entropy" = 0 ] && zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  return 0
}

for entropy in 0 1; do
  check "IBBP, 1 reference, refinements 0, sub-sample 0 ($entropy)" $entropy "${IBBP[@]}" \
    "${ONE_REF[@]}" -p BiPredMERefinements=0 -p BiPredMESubPel=0
  check "IBBP, 4 references, refinements 2, sub-sample 1 ($entropy)" $entropy "${IBBP[@]}" \
    "${FOUR_REFS[@]}" -p BiPredMERefinements=2 -p BiPredMESubPel=1
  check "hierarchical, 4 references, refinements 2, sub-sample 2 ($entropy)" $entropy \
    "${HIER[@]}" "${FOUR_REFS[@]}" -p BiPredMERefinements=2 -p BiPredMESubPel=2
  check "hierarchical, 1 reference, refinements 0, sub-sample 2, fast full search ($entropy)" \
    $entropy "${HIER[@]}" "${ONE_REF[@]}" -p SearchMode=0 -p BiPredMESubPel=2
done
echo "zarvot bi-predictive search streams: ok"
