#!/bin/bash
# Extended-profile streams with SP and SI pictures (CAVLC; ffmpeg decodes
# neither, so zarpid is the peer). Every stream decodes in zarpid to exactly
# zarvot's reconstruction. Rows: SP pictures every 2nd and every 4th picture
# with QS apart from the SP QP (above and below), each decision, chroma QP
# offsets, data partitions and SI pictures. Then:
# - an SP picture's level file marks its intra macroblocks;
# - without intra macroblocks in inter pictures, an SI picture reproduces the
#   SP picture it stands for, so the SI_FRAMES 1 reconstruction is the
#   SI_FRAMES 0 one;
# - switching: stream B (other P and SP QPs, the same QS) codes its switching
#   pictures to the levels stream A wrote, so they equal A's SP pictures, and
#   B's units up to a switching picture followed by A's decode to A's
#   pictures from there on. The loop filter is off in SP slices: its
#   thresholds follow each stream's own QP.
. "$(dirname "$0")/lib/common.sh" "$@"
require "$ZARVOT" "$ZARGEN" "$ZARPID"

zargen_yuv in.yuv 176x144 420 8
FRAME=$((176 * 144 * 3 / 2))

FIRST=(-d "$SRC/tests/zarvot/data/encoder_texture.cfg")
BASE=(-p ProfileIDC=88 -p LevelIDC=30 -p SymbolMode=0 -p GenerateSEIMessage=0
  -p FramesToBeEncoded=8 -p InputFile=in.yuv -p SourceWidth=176 -p SourceHeight=144
  -p OutputFile=test.264 -p ReconFile1=rec.yuv -p SearchRange=8 -p IntraPeriod=0
  -p NumberBFrames=0 -p Transform8x8Mode=0)

# label | zarvot arguments
ROWS=(
  "SP every 2nd, QS below QP|-p SPPicturePeriodicity=2 -p QPSPSlice=30 -p QPSP2Slice=26"
  "SP every 4th, QS above QP, 3 references|-p SPPicturePeriodicity=4 -p QPSPSlice=26 -p QPSP2Slice=33 -p NumberReferenceFrames=3"
  "SP every picture, low-complexity decision|-p SPPicturePeriodicity=1 -p RDOptimization=0 -p QPSPSlice=28 -p QPSP2Slice=22"
  "SP every 2nd, fast decision, chroma offsets|-p SPPicturePeriodicity=2 -p RDOptimization=2 -p QPSPSlice=29 -p QPSP2Slice=31 -p CbQPOffset=3 -p CrQPOffset=-4"
  "SP every 2nd, data partitions|-p SPPicturePeriodicity=2 -p PartitionMode=1 -p QPSPSlice=27 -p QPSP2Slice=32"
  "SI every 2nd|-p SPPicturePeriodicity=2 -p SI_FRAMES=1 -p QPSPSlice=28 -p QPSP2Slice=25"
  "SI every 4th, low-complexity decision|-p SPPicturePeriodicity=4 -p SI_FRAMES=1 -p RDOptimization=0 -p QPSPSlice=26 -p QPSP2Slice=30"
)
for row in "${ROWS[@]}"; do
  label=${row%%|*}
  read -r -a args <<<"${row#*|}"
  encode "$label" "${args[@]}"
  zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  echo "ok: $label"
done

# The level file of an SP picture: its intra macroblocks' luma is marked -16
# (a line of od is the 16 luma levels of one macroblock row).
# QS coarser than QP makes intra worth its while.
encode "level file" -p SPPicturePeriodicity=2 -p QPSPSlice=24 -p QPSP2Slice=30 -p SP_output=1 \
  -p SP_output_name=levels.bin -p FramesToBeEncoded=3
zarpid_decodes_to "level file" test.264 recV0.0000.yuv
[ "$(stat -c %s levels.bin)" -eq $((FRAME * 4)) ] || fail "level file: not one picture of levels"
od -A n -t d4 -v -w64 levels.bin | head -n $((144 * 11)) | grep -q -E '^( +-16){16}$' ||
  fail "level file: no marked intra area"
echo "ok: level file"

# SI pictures stand for the SP pictures.
NO_INTRA=(-p SPPicturePeriodicity=2 -p QPSPSlice=28 -p QPSISlice=28 -p QPSP2Slice=31
  -p DisableIntraInInter=1 -p SearchMode=0)
encode "SP without intra" "${NO_INTRA[@]}"
mv recV0.0000.yuv sp_rec.yuv
encode "SI without intra" "${NO_INTRA[@]}" -p SI_FRAMES=1
zarpid_decodes_to "SI without intra" test.264 recV0.0000.yuv
cmp -s recV0.0000.yuv sp_rec.yuv || fail "SI without intra: the reconstruction is not the SP one"
echo "ok: SI pictures reproduce SP pictures"

# Switching between two streams.
PAIR=(-p SPPicturePeriodicity=2 -p QPSP2Slice=30 -p DisableIntraInInter=1 -p SearchMode=0
  -p NumberReferenceFrames=1 -p DFParametersFlag=1 -p DFDisableRefSPSlice=1)
encode "stream A" "${PAIR[@]}" -p QPPSlice=28 -p QPSPSlice=28 -p SP_output=1 -p SP_output_name=a.bin
mv test.264 a.264
mv recV0.0000.yuv a.yuv
encode "stream B" "${PAIR[@]}" -p QPPSlice=33 -p QPSPSlice=31 -p SP2_FRAMES=1 -p SP2_input_name2=a.bin
mv test.264 b.264
mv recV0.0000.yuv b.yuv
zarpid_decodes_to "stream B" b.264 b.yuv
cmp -s a.yuv b.yuv && fail "switching: the two streams have the same pictures"
for n in 2 4 6; do
  cmp -s <(tail -c +$((n * FRAME + 1)) a.yuv | head -c $FRAME) \
    <(tail -c +$((n * FRAME + 1)) b.yuv | head -c $FRAME) ||
    fail "switching: B's picture $n is not A's SP picture"
done
for n in 2 4; do
  python3 "$E2E_LIB/nal_units.py" switch b.264 a.264 $n ba.264
  rm -f zarpidV0.0000.yuv
  "$ZARPID" -d null -s -p OutputRecYUVFile=1 -p OutputFileForTexture=zarpid -i ba.264 \
    >zarpid.txt 2>&1 || fail "switch at $n: zarpid exit $?"
  cmp -s <(tail -c +$((n * FRAME + 1)) zarpidV0.0000.yuv) <(tail -c +$((n * FRAME + 1)) a.yuv) ||
    fail "switch at $n: the pictures from the switching picture on are not A's"
  cmp -s <(head -c $((n * FRAME)) zarpidV0.0000.yuv) <(head -c $((n * FRAME)) b.yuv) ||
    fail "switch at $n: the pictures before the switching picture are not B's"
done
echo "ok: switching pictures"
