#!/bin/bash
# Every search and decision key of zarvot end to end: a table with a row
# per key setting codes the first pictures of a natural CIF clip (BA1_FT_C)
# with the shipped configuration, hierarchical B pictures (which also code
# P pictures) or IPPP, CAVLC or CABAC as the row says; ffmpeg and zarpid
# decode every stream to exactly the reconstruction. The rows run in
# parallel; under the sanitizers they code 4 pictures of the clip's centre
# at 176x144.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARPID"

W=352 H=288 FRAMES=8
grep -q '^ZAR_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null && W=176 H=144 FRAMES=4
ffmpeg -hide_banner -nostdin -loglevel error -i "$CONF/avc/BA1_FT_C.264" -frames:v "$FRAMES" \
  -vf "crop=$W:$H" -f rawvideo -pix_fmt yuv420p clip.yuv 2>ffmpeg.txt ||
  fail "source: $(head -c 300 ffmpeg.txt)"

BASE=(-d "$SRC/cfg/encoder_texture.cfg" -p InputFile="$WORK/clip.yuv" -p SourceWidth=$W
  -p SourceHeight=$H -p OriginalWidth=$W -p OriginalHeight=$H -p OutputWidth=$W
  -p OutputHeight=$H -p FramesToBeEncoded="$FRAMES" -p IntraPeriod=0
  -p NumberReferenceFrames=4 -p QPISlice=27 -p QPPSlice=28 -p QPBSlice=29
  -p OutputFile=test.264 -p ReconFile1=rec.yuv)
# Structures: hierarchical B (with its P pictures) and IPPP.
declare -A GOP=([B]="-p NumberBFrames=3 -p HierarchicalCoding=2" [P]="-p NumberBFrames=0")
# Entropy coders.
declare -A CODER=([cavlc]="-p SymbolMode=0" [cabac]="-p SymbolMode=1")
declare -A NAME=([B]="hierarchical B" [P]=IPPP [cavlc]=CAVLC [cabac]=CABAC)
# The iterative bi-predictive search with every block size.
BIPRED="-p BiPredMotionEstimation=1 -p BiPredSearch16x8=1 -p BiPredSearch8x16=1 -p BiPredSearch8x8=1"
# The fast decision is not allowed in the High profiles.
MAIN="-p ProfileIDC=77 -p Transform8x8Mode=0"

# <label>|<coder>|<structure>|<zarvot arguments>
ROWS=(
  "SearchMode -1|cavlc|B|-p SearchMode=-1 -p SearchRange=8"
  "SearchMode 0|cabac|B|-p SearchMode=0"
  "SearchMode 1|cavlc|B|-p SearchMode=1"
  "SearchMode 2|cabac|B|-p SearchMode=2"
  "SearchMode 3|cavlc|P|-p SearchMode=3"
  "SearchMode 3|cabac|P|-p SearchMode=3"
  "BiPredSearch16x16, refinements 0|cavlc|B|-p BiPredMotionEstimation=1 -p BiPredMERefinements=0"
  "BiPredSearch16x8, refinements 1|cabac|B|-p BiPredMotionEstimation=1 -p BiPredSearch16x16=0 -p BiPredSearch16x8=1 -p BiPredMERefinements=1"
  "BiPredSearch8x16, refinements 2|cavlc|B|-p BiPredMotionEstimation=1 -p BiPredSearch16x16=0 -p BiPredSearch8x16=1 -p BiPredMERefinements=2"
  "BiPredSearch8x8, refinements 3|cabac|B|-p BiPredMotionEstimation=1 -p BiPredSearch16x16=0 -p BiPredSearch8x8=1 -p BiPredMERefinements=3"
  "BiPredSearch8x8, refinements 1|cavlc|B|-p BiPredMotionEstimation=1 -p BiPredSearch16x16=0 -p BiPredSearch8x8=1 -p BiPredMERefinements=1"
  "BiPredSearch8x8, refinements 0|cabac|B|-p BiPredMotionEstimation=1 -p BiPredSearch8x8=1 -p BiPredMERefinements=0"
  "every BiPredSearch, refinements 0|cavlc|B|$BIPRED -p BiPredMERefinements=0"
  "every BiPredSearch, refinements 1|cabac|B|$BIPRED -p BiPredMERefinements=1"
  "every BiPredSearch, refinements 2|cavlc|B|$BIPRED -p BiPredMERefinements=2"
  "every BiPredSearch, refinements 3|cabac|B|$BIPRED -p BiPredMERefinements=3"
  "every BiPredSearch, BiPredMESubPel 0|cavlc|B|$BIPRED -p BiPredMESubPel=0"
  "every BiPredSearch, BiPredMESubPel 2|cabac|B|$BIPRED -p BiPredMESubPel=2"
  "every BiPredSearch, SearchMode -1|cabac|B|$BIPRED -p SearchMode=-1 -p SearchRange=8"
  "every BiPredSearch, SearchMode 0|cavlc|B|$BIPRED -p SearchMode=0"
  "every BiPredSearch, SearchMode 1|cabac|B|$BIPRED -p SearchMode=1"
  "every BiPredSearch, SearchMode 2|cavlc|B|$BIPRED -p SearchMode=2"
  "DirectModeType 0|cavlc|B|-p DirectModeType=0 $BIPRED"
  "DirectModeType 1|cabac|B|-p DirectModeType=1 $BIPRED"
  "RDOptimization 0|cavlc|B|-p RDOptimization=0 $BIPRED"
  "RDOptimization 0|cabac|P|-p RDOptimization=0"
  "RDOptimization 1|cabac|B|-p RDOptimization=1 $BIPRED"
  "RDOptimization 2|cabac|B|-p RDOptimization=2 $MAIN $BIPRED"
  "RDOptimization 2|cavlc|P|-p RDOptimization=2 $MAIN"
  "Transform8x8Mode 0|cabac|B|-p Transform8x8Mode=0 $BIPRED"
  "Transform8x8Mode 1|cavlc|B|-p Transform8x8Mode=1 $BIPRED"
  "Transform8x8Mode 2|cabac|B|-p Transform8x8Mode=2 $BIPRED"
  "Transform8x8Mode 2, RDOptimization 0|cavlc|B|-p Transform8x8Mode=2 -p RDOptimization=0"
  "AdaptiveRounding 1|cavlc|B|-p AdaptiveRounding=1"
  "AdaptiveRounding 1, RDOptimization 0|cabac|P|-p AdaptiveRounding=1 -p RDOptimization=0"
  "MEDistortion SAD|cabac|B|-p MEDistortionFPel=0 -p MEDistortionHPel=0 -p MEDistortionQPel=0 $BIPRED"
  "MEDistortion SSE|cavlc|B|-p MEDistortionFPel=1 -p MEDistortionHPel=1 -p MEDistortionQPel=1 $BIPRED"
  "MEDistortion Hadamard|cabac|P|-p MEDistortionFPel=2 -p MEDistortionHPel=2 -p MEDistortionQPel=2"
  "MEDistortion 0 1 2, MDDistortion 0|cavlc|B|-p MEDistortionFPel=0 -p MEDistortionHPel=1 -p MEDistortionQPel=2 -p MDDistortion=0"
  "MEDistortion 2 1 0, MDDistortion 1|cabac|B|-p MEDistortionFPel=2 -p MEDistortionHPel=1 -p MEDistortionQPel=0 -p MDDistortion=1"
  "EPZSPattern 0, EPZSDualRefinement 0|cavlc|B|-p EPZSPattern=0 -p EPZSDualRefinement=0"
  "EPZSPattern 1, EPZSDualRefinement 1|cabac|B|-p EPZSPattern=1 -p EPZSDualRefinement=1"
  "EPZSPattern 3, EPZSDualRefinement 2|cavlc|P|-p EPZSPattern=3 -p EPZSDualRefinement=2"
  "EPZSPattern 4, EPZSDualRefinement 4|cabac|B|-p EPZSPattern=4 -p EPZSDualRefinement=4"
  "EPZSPattern 5, EPZSDualRefinement 6|cavlc|B|-p EPZSPattern=5 -p EPZSDualRefinement=6"
  "EPZSFixedPredictors 1, EPZSDualRefinement 5|cabac|B|-p EPZSFixedPredictors=1 -p EPZSDualRefinement=5"
  "EPZS predictors off|cavlc|B|-p EPZSFixedPredictors=0 -p EPZSTemporal=0 -p EPZSSpatialMem=0 -p EPZSBlockType=0"
  "EPZSSubPelME 0, EPZSSubPelMEBiPred 0|cabac|B|-p EPZSSubPelME=0 -p EPZSSubPelMEBiPred=0 $BIPRED"
  "EPZSSubPelGrid 1|cavlc|B|-p EPZSSubPelGrid=1 $BIPRED"
  "HierarchyLevelQPEnable 1|cabac|B|-p HierarchyLevelQPEnable=1 $BIPRED"
  "SubMBCodingState 0|cavlc|B|-p SubMBCodingState=0 $BIPRED"
  "SubMBCodingState 1|cabac|B|-p SubMBCodingState=1 $BIPRED"
  "SubMBCodingState 2|cavlc|P|-p SubMBCodingState=2"
  "WeightedBiprediction 2|cabac|B|-p WeightedBiprediction=2 $BIPRED"
  "WeightedBiprediction 2, field pictures|cavlc|B|-p WeightedBiprediction=2 -p PicInterlace=1"
  "UseRDOQuant 1|cabac|B|-p UseRDOQuant=1"
  "UseRDOQuant 1|cavlc|P|-p UseRDOQuant=1"
  "UseRDOQuant 1, RDOptimization 2|cabac|P|-p UseRDOQuant=1 -p RDOptimization=2 $MAIN"
  "RDOQ_QP_Num 2, RDOQ_CP_Mode 1, RDOQ_CP_MV 1|cavlc|B|-p UseRDOQuant=1 -p RDOQ_QP_Num=2 -p RDOQ_CP_Mode=1 -p RDOQ_CP_MV=1 -p FramesToBeEncoded=4"
  "RDOQ_QP_Num 9, RDOQ_Fast 1|cabac|P|-p UseRDOQuant=1 -p RDOQ_QP_Num=9 -p RDOQ_Fast=1 -p FramesToBeEncoded=2"
)

# run_row <index> <row>: codes the row in its own directory; ffmpeg and
# zarpid decode the stream to exactly the reconstruction.
run_row() {
  local label coder gop args
  IFS='|' read -r label coder gop args <<<"$2"
  label="$label (${NAME[$coder]}, ${NAME[$gop]})"
  mkdir "row$1" && cd "row$1" || fail "$label: no directory"
  # shellcheck disable=SC2086  # the table's arguments split at blanks
  encode "$label" ${CODER[$coder]} ${GOP[$gop]} $args
  ffmpeg_decodes_to "$label" test.264 yuv420p recV0.0000.yuv "reorder buffer"
  zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  echo "ok: $label"
}

JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -gt 6 ] && JOBS=6
for i in "${!ROWS[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n; done
  (run_row "$i" "${ROWS[$i]}") >"log$i.txt" 2>&1 &
done
wait

failed=0
for i in "${!ROWS[@]}"; do
  cat "log$i.txt"
  grep -q '^ok: ' "log$i.txt" || failed=$((failed + 1))
done
[ "$failed" -eq 0 ] || fail "$failed of ${#ROWS[@]} rows"
echo "zarvot decision keys: ${#ROWS[@]} rows of $FRAMES pictures of ${W}x$H, ok"
