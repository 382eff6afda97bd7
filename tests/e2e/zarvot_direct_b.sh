#!/bin/bash
# Hierarchical B streams with B_Skip and B_Direct_16x16: temporal and spatial
# direct, with and without 8x8 inference (frames), field pictures and MBAFF
# frames (spatial), CAVLC and CABAC. ffmpeg decodes each without a warning
# to exactly zarvot's reconstruction, zarpid too for CAVLC, and the B
# pictures take fewer bits than with direct prediction switched off
# (BSliceDirect 0). The streams need the full rate-distortion decision: while
# zarvot still codes B pictures with its stand-in decision the script says
# so and passes without coding them.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARGEN" "$ZARPID"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$WORK/"
cd "$WORK" || exit 1
zargen_yuv cif.yuv 176x144 420 9

BASE=(-p GenerateSEIMessage=0 -p ChromaQPOffset=0 -p CbQPOffset=0 -p CrQPOffset=0
  -p DFParametersFlag=0 -p FramesToBeEncoded=9 -p InputFile=cif.yuv -p OutputFile=test.264
  -p ReconFile1=rec.yuv -p RDOptimization=1 -p SearchMode=0 -p Transform8x8Mode=0
  -p SearchRange=8 -p NumberBFrames=3 -p HierarchicalCoding=2 -p BReferencePictures=1
  -p LevelIDC=21)

# encode <label> <zarvot arguments>: codes test.264 and recV0.0000.yuv (lib/common.sh).

# b_bits: the bits of all B pictures of the last run's console lines.
b_bits() { grep -E '^[0-9]{5}\( ?B ?\)' out.txt | awk '{ s += $4 } END { print s + 0 }'; }

# While the decision refuses RDOptimization 1 or codes B pictures with its
# stand-in, nothing here can be shown.
rm -f test.264
"$ZARVOT" "${BASE[@]}" -p SymbolMode=0 >out.txt 2>err.txt
rc=$?
if grep -q "the mode decision is not built yet" out.txt ||
  { [ $rc -ne 0 ] && grep -qiE "$STANDIN_NOTICE" out.txt err.txt; }; then
  echo "SKIP: the full rate-distortion decision (RDOptimization 1) is not built yet:" \
    "$(grep -hiE -m1 "$STANDIN_NOTICE|mode decision" out.txt err.txt | head -1)"
  exit 0
fi
[ $rc -eq 0 ] || fail "probe: zarvot exit $rc ($(head -c 300 err.txt))"

# label | SymbolMode DirectModeType DirectInferenceFlag PicInterlace MbInterlace
ROWS=(
  "CAVLC temporal|0 0 1 0 0"
  "CAVLC spatial|0 1 1 0 0"
  "CAVLC temporal 4x4|0 0 0 0 0"
  "CAVLC spatial 4x4|0 1 0 0 0"
  "CAVLC spatial fields|0 1 1 1 0"
  "CAVLC temporal fields|0 0 1 1 0"
  "CAVLC spatial MBAFF|0 1 1 0 1"
  "CABAC temporal|1 0 1 0 0"
  "CABAC spatial|1 1 1 0 0"
  "CABAC spatial 4x4|1 1 0 0 0"
  "CABAC spatial fields|1 1 1 1 0"
  "CABAC spatial MBAFF|1 1 1 0 1"
)
for row in "${ROWS[@]}"; do
  label=${row%%|*}
  read -r sym dmt dif pic mbi <<<"${row#*|}"
  args=(-p SymbolMode="$sym" -p DirectModeType="$dmt" -p DirectInferenceFlag="$dif"
    -p PicInterlace="$pic" -p MbInterlace="$mbi")
  encode "$label" "${args[@]}"
  # ffmpeg grows its output delay for the hierarchy: a notice, no decoding warning.
  ffmpeg_decodes_to "$label" test.264 yuv420p recV0.0000.yuv "Increasing reorder buffer"
  [ "$sym" = 0 ] && zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  with=$(b_bits)
  encode "$label, direct off" "${args[@]}" -p BSliceDirect=0
  without=$(b_bits)
  [ "$with" -gt 0 ] || fail "$label: no B picture coded"
  [ "$with" -lt "$without" ] ||
    fail "$label: B pictures take $with bits with direct prediction, $without without"
  echo "ok: $label (B pictures $with bits, $without without direct)"
done
