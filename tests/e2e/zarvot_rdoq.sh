#!/bin/bash
# Rate-distortion optimised quantisation (UseRDOQuant 1) end to end: small
# streams, CAVLC and CABAC, intra only, IPPP and IBBP, 4:2:0 and 4:2:2,
# Transform8x8Mode 0, 1 and 2, RDOptimization 1 and 2, default scaling
# lists and lists of small weights from a file, and the macroblock passes at
# several QPs (RDOQ_QP_Num 2 and 9 with RDOQ_CP_Mode, RDOQ_CP_MV and
# RDOQ_Fast), decode in ffmpeg and zarpid to exactly zarvot's
# reconstruction. The streams of several QPs change the QP inside their
# pictures.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARPID" "$ZARGEN"

zargen_yuv in420.yuv 96x64 420 4
zargen_yuv in422.yuv 96x64 422 4
# Weights 1 to 3: the 8x8 scale times a coefficient passes 2^31.
{
  for list in INTRA8X8_LUMA INTER8X8_LUMA INTRA4X4_LUMA INTER4X4_LUMA; do
    printf "%s =" "$list"
    n=64
    [[ $list == *4X4* ]] && n=16
    for k in $(seq 0 $((n - 1))); do printf " %d" $((1 + (k * 7) % 3)); done
    printf "\n"
  done
} >qm.cfg

BASE=(-d "$SRC/tests/zarvot/data/encoder_texture.cfg" -p RDOptimization=1 -p SearchMode=3
  -p GenerateSEIMessage=0 -p IntraPeriod=0 -p ProfileIDC=100 -p UseRDOQuant=1
  -p OutputFile=test.264 -p ReconFile1=rec.yuv -p SourceWidth=96 -p SourceHeight=64
  -p OriginalWidth=96 -p OriginalHeight=64 -p FramesToBeEncoded=4 -p QPISlice=26
  -p QPPSlice=27 -p QPBSlice=29)
IBBP=(-p NumberBFrames=2)
MAIN=(-p ProfileIDC=77 -p Transform8x8Mode=0)
F422=(-p YUVFormat=2 -p ProfileIDC=122)
QMFILE=(-p ScalingMatrixPresentFlag=1 -p ScalingListPresentFlag0=1 -p ScalingListPresentFlag3=1
  -p ScalingListPresentFlag6=1 -p ScalingListPresentFlag7=1 -p QmatrixFile=qm.cfg)
QMDEFAULT=(-p ScalingMatrixPresentFlag=3 -p ScalingListPresentFlag0=3 -p ScalingListPresentFlag6=3
  -p ScalingListPresentFlag7=3)

# row <label> <format 420|422> <passes> <zarvot arguments>: passes above 1
# ask for a picture whose mean macroblock QP is not its slice QP.
row() {
  local label=$1 format=$2 passes=$3
  shift 3
  rm -f test.264 recV0.0000.yuv
  "$ZARVOT" "${BASE[@]}" -p InputFile="in$format.yuv" -p RDOQ_QP_Num="$passes" "$@" \
    >out.txt 2>err.txt || fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  ffmpeg_decodes_to "$label" test.264 "yuv${format}p" recV0.0000.yuv "Increasing reorder buffer"
  zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  if [ "$passes" -gt 1 ]; then
    # Picture lines: number(type) bits QP ...; slice QPs 26 (I), 27 (P), 29 (B).
    changed=$(sed -nE 's/^[0-9]+\( ?(IDR|I|P|B) ?\) +[0-9]+ +([0-9]+) .*/\1 \2/p' out.txt |
      awk '($1 == "IDR" || $1 == "I") && $2 != 26 || $1 == "P" && $2 != 27 || $1 == "B" && $2 != 29' |
      wc -l)
    [ "$changed" -gt 0 ] || fail "$label: no picture changes its QP"
  fi
  echo "ok: $label"
}

row "CAVLC intra only" 420 1 -p SymbolMode=0 -p IntraPeriod=1
row "CABAC intra only, 4:2:2" 422 1 -p SymbolMode=1 -p IntraPeriod=1 "${F422[@]}"
row "CAVLC IBBP, 4:2:2" 422 1 -p SymbolMode=0 "${IBBP[@]}" "${F422[@]}"
row "CABAC IPPP, Transform8x8Mode 0" 420 1 -p SymbolMode=1 -p Transform8x8Mode=0
row "CABAC IBBP, Transform8x8Mode 2, lists of small weights" 420 1 -p SymbolMode=1 \
  -p Transform8x8Mode=2 "${IBBP[@]}" "${QMFILE[@]}"
row "CAVLC IPPP, Transform8x8Mode 2, default lists" 420 1 -p SymbolMode=0 -p Transform8x8Mode=2 \
  "${QMDEFAULT[@]}"
row "CAVLC IPPP, lists of small weights" 420 1 -p SymbolMode=0 "${QMFILE[@]}"
row "CABAC IBBP, RDOptimization 2" 420 1 -p SymbolMode=1 -p RDOptimization=2 "${MAIN[@]}" "${IBBP[@]}"
row "CAVLC IPPP, RDOptimization 2" 420 1 -p SymbolMode=0 -p RDOptimization=2 "${MAIN[@]}"
row "RDOQ_QP_Num 2, CAVLC IBBP" 420 2 -p SymbolMode=0 "${IBBP[@]}"
row "RDOQ_QP_Num 2, CABAC IBBP, RDOQ_CP_Mode, RDOQ_CP_MV" 420 2 -p SymbolMode=1 "${IBBP[@]}" \
  -p RDOQ_CP_Mode=1 -p RDOQ_CP_MV=1
row "RDOQ_QP_Num 9, CABAC IPPP" 420 9 -p SymbolMode=1 -p FramesToBeEncoded=3
row "RDOQ_QP_Num 9, CAVLC IBBP, RDOQ_CP_Mode, RDOQ_CP_MV, RDOQ_Fast" 420 9 -p SymbolMode=0 \
  "${IBBP[@]}" -p RDOQ_CP_Mode=1 -p RDOQ_CP_MV=1 -p RDOQ_Fast=1
row "RDOQ_QP_Num 9, CABAC IBBP, Transform8x8Mode 2, RDOQ_CP_Mode, RDOQ_Fast" 420 9 -p SymbolMode=1 \
  -p Transform8x8Mode=2 "${IBBP[@]}" -p RDOQ_CP_Mode=1 -p RDOQ_Fast=1
row "RDOQ_QP_Num 9, CAVLC IPPP, RDOptimization 2, RDOQ_CP_MV" 420 9 -p SymbolMode=0 \
  -p RDOptimization=2 "${MAIN[@]}" -p RDOQ_CP_MV=1 -p FramesToBeEncoded=3
row "RDOQ_QP_Num 3, CABAC IBBP 4:2:2, RDOQ_CP_MV, lists of small weights" 422 3 -p SymbolMode=1 \
  "${IBBP[@]}" "${F422[@]}" -p RDOQ_CP_MV=1 "${QMFILE[@]}"

echo "zarvot RDOQ streams: ok"
