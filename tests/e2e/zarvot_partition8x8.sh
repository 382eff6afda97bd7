#!/bin/bash
# The 8x8-partition decision end to end: IPPP and hierarchical B streams of
# the full rate-distortion decision with P8x8 and B8x8 macroblocks (every
# sub-mode, and with 8x4, 4x8 and 4x4 switched off), SubMBCodingState 0, 1
# and 2, CAVLC and CABAC, one and four references; each decodes in ffmpeg to
# exactly the reconstruction, and in zarpid for CAVLC; ffmpeg sees 8x8
# partitions in every stream.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARPID" "$ZARGEN"

zargen_yuv qcif.yuv 176x144 420 5

BASE=(-d "$SRC/tests/zarvot/data/encoder_texture.cfg" -p RDOptimization=1 -p SearchMode=0
  -p Transform8x8Mode=0 -p SearchRange=8 -p GenerateSEIMessage=0 -p IntraPeriod=0
  -p OutputFile=test.264 -p ReconFile1=rec.yuv -p InputFile=qcif.yuv -p SourceWidth=176
  -p SourceHeight=144 -p OriginalWidth=176 -p OriginalHeight=144 -p FramesToBeEncoded=5
  -p QPISlice=36 -p QPPSlice=36 -p QPBSlice=38)
HIER=(-p NumberBFrames=3 -p HierarchicalCoding=2 -p BReferencePictures=1)
NO_SMALL=(-p PSliceSearch8x4=0 -p PSliceSearch4x8=0 -p PSliceSearch4x4=0
  -p BSliceSearch8x4=0 -p BSliceSearch4x8=0 -p BSliceSearch4x4=0)

row() {
  local label=$1
  shift
  rm -f test.264 recV0.0000.yuv
  "$ZARVOT" "${BASE[@]}" "$@" >out.txt 2>err.txt ||
    fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  ffmpeg_decodes_to "$label" test.264 yuv420p recV0.0000.yuv "Increasing reorder buffer"
  ffmpeg -hide_banner -nostdin -debug mb_type -i test.264 -f null - 2>mbtypes.txt
  grep -E '^\[h264' mbtypes.txt | grep -v 'nal_unit_type\|reorder\|New frame\|picture' |
    grep -q '+' || fail "$label: no 8x8-partition macroblock"
  if ! is_cabac_stream test.264; then zarpid_decodes_to "$label" test.264 recV0.0000.yuv; fi
  echo "ok: $label"
}

row "CAVLC IPPP 1 ref state 0" -p SymbolMode=0 -p NumberReferenceFrames=1 -p SubMBCodingState=0
row "CABAC IPPP 4 refs state 1" -p SymbolMode=1 -p NumberReferenceFrames=4 -p SubMBCodingState=1
row "CAVLC IPPP 4 refs state 2" -p SymbolMode=0 -p NumberReferenceFrames=4 -p SubMBCodingState=2
row "CABAC IPPP 1 ref 8x8 only" -p SymbolMode=1 -p NumberReferenceFrames=1 "${NO_SMALL[@]}"
row "CAVLC hierarchical B state 1" -p SymbolMode=0 -p SubMBCodingState=1 "${HIER[@]}"
row "CABAC hierarchical B 4 refs state 2" -p SymbolMode=1 -p NumberReferenceFrames=4 \
  -p SubMBCodingState=2 "${HIER[@]}"
row "CAVLC hierarchical B 8x8 only" -p SymbolMode=0 "${NO_SMALL[@]}" "${HIER[@]}"

echo "zarvot 8x8-partition decision streams: ok"
