#!/bin/bash
# The full rate-distortion mode decision (RDOptimization 1) end to end: a
# table of generated 176x144 streams (CAVLC and CABAC, IPPP with one and four
# reference frames, hierarchical reference B pictures, slices by macroblocks
# and by bytes, field pictures, MBAFF, intra refresh rows) decodes in ffmpeg
# without warnings to exactly zarvot's reconstruction, and in zarpid too for
# the CAVLC rows; at 352x288 and QP 28 every P and B picture takes under a
# tenth of the bits of an I_PCM picture.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARPID" "$ZARGEN"

zargen_yuv qcif.yuv 176x144 420 5
zargen_yuv cif.yuv 352x288 420 4

# The decision with the searches and transform sizes built so far.
BASE=(-d "$SRC/tests/zarvot/data/encoder_texture.cfg" -p RDOptimization=1 -p SearchMode=0
  -p Transform8x8Mode=0 -p SearchRange=8 -p GenerateSEIMessage=0 -p IntraPeriod=0
  -p OutputFile=test.264 -p ReconFile1=rec.yuv)
QCIF=(-p InputFile=qcif.yuv -p SourceWidth=176 -p SourceHeight=144 -p OriginalWidth=176
  -p OriginalHeight=144 -p FramesToBeEncoded=5)

# row <label> <zarvot arguments>: codes the row and checks its decoding.
row() {
  local label=$1
  shift
  rm -f test.264 recV0.0000.yuv
  "$ZARVOT" "${BASE[@]}" "${QCIF[@]}" "$@" >out.txt 2>err.txt ||
    fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  # ffmpeg grows its output delay when B pictures reorder more than it
  # guessed; that notice is no decoding warning.
  ffmpeg_decodes_to "$label" test.264 yuv420p recV0.0000.yuv "Increasing reorder buffer"
  # Inter pictures code inter macroblocks: fewer bits than their I picture.
  local ibits
  ibits=$(grep "(IDR)" out.txt | awk '{print $2}')
  for b in $(grep -E "\( [PB] \)" out.txt | awk '{print $4}'); do
    [ "$b" -lt "$ibits" ] || fail "$label: an inter picture of $b bits (I: $ibits)"
  done
  if ! is_cabac_stream test.264; then zarpid_decodes_to "$label" test.264 recV0.0000.yuv; fi
  echo "ok: $label"
}

HIER=(-p NumberBFrames=3 -p HierarchicalCoding=2 -p BReferencePictures=1)
row "CAVLC IPPP 1 ref" -p SymbolMode=0 -p NumberReferenceFrames=1
row "CABAC IPPP 1 ref" -p SymbolMode=1 -p NumberReferenceFrames=1
row "CAVLC IPPP 4 refs full search" -p SymbolMode=0 -p NumberReferenceFrames=4 -p SearchMode=-1
row "CABAC IPPP 4 refs" -p SymbolMode=1 -p NumberReferenceFrames=4
row "CAVLC hierarchical B" -p SymbolMode=0 "${HIER[@]}"
row "CABAC hierarchical B" -p SymbolMode=1 "${HIER[@]}"
row "CAVLC SliceMode 1" -p SymbolMode=0 -p SliceMode=1 -p SliceArgument=20
row "CABAC SliceMode 2" -p SymbolMode=1 -p SliceMode=2 -p SliceArgument=300
row "CAVLC SliceMode 2" -p SymbolMode=0 -p SliceMode=2 -p SliceArgument=300
row "CAVLC field pictures" -p SymbolMode=0 -p PicInterlace=1 -p NumberBFrames=1
row "CAVLC MBAFF" -p SymbolMode=0 -p MbInterlace=2 -p NumberBFrames=1
row "CABAC MBAFF" -p SymbolMode=1 -p MbInterlace=1
row "CAVLC MbLineIntraUpdate" -p SymbolMode=0 -p MbLineIntraUpdate=1

# Bits at 352x288, QP 28: every inter picture under a tenth of an I_PCM one.
PCM_BITS=$((352 * 288 * 3 / 2 * 8))
for pattern in "IPPP" "IBBP"; do
  b_frames=0
  [ "$pattern" = IBBP ] && b_frames=2
  rm -f test.264 recV0.0000.yuv
  "$ZARVOT" "${BASE[@]}" -p InputFile=cif.yuv -p SourceWidth=352 -p SourceHeight=288 \
    -p OriginalWidth=352 -p OriginalHeight=288 -p FramesToBeEncoded=4 -p QPISlice=28 \
    -p QPPSlice=28 -p QPBSlice=28 -p NumberBFrames=$b_frames >out.txt 2>err.txt ||
    fail "$pattern at 352x288: zarvot exit $? ($(head -c 300 err.txt))"
  lines=$(grep -cE "\( [PB] \)" out.txt)
  [ "$lines" -eq 3 ] || fail "$pattern at 352x288: $lines inter pictures"
  for b in $(grep -E "\( [PB] \)" out.txt | awk '{print $4}'); do
    [ "$b" -lt $((PCM_BITS / 10)) ] || fail "$pattern at 352x288: an inter picture of $b bits"
  done
  ffmpeg_decodes_to "$pattern at 352x288" test.264 yuv420p recV0.0000.yuv "Increasing reorder buffer"
  echo "ok: $pattern at 352x288"
done

echo "zarvot rate-distortion decision streams: ok"
