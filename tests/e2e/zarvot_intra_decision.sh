#!/bin/bash
# The intra deciders inside the full rate-distortion decision (RDOptimization
# 1, 4x4 transform): intra-only and IPPP streams of generated 176x144
# pictures (CAVLC and CABAC; I16RDOpt 0 and 1; FastCrIntraDecision 0 and 1;
# constrained intra prediction; 4:0:0, 4:2:0 and 4:2:2; MBAFF and field
# pictures; intra-only joint 4:4:4) decode in ffmpeg to exactly zarvot's
# reconstruction, and in zarpid too for the CAVLC rows.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARPID" "$ZARGEN"

for f in 400 420 422 444; do
  zargen_yuv in$f.yuv 176x144 $f 3
done

BASE=(-d "$SRC/tests/zarvot/data/encoder_texture.cfg" -p RDOptimization=1 -p SearchMode=0
  -p Transform8x8Mode=0 -p SearchRange=8 -p GenerateSEIMessage=0 -p OutputFile=test.264
  -p ReconFile1=rec.yuv -p SourceWidth=176 -p SourceHeight=144 -p OriginalWidth=176
  -p OriginalHeight=144 -p FramesToBeEncoded=3)

# row <label> <ffmpeg pixel format> <chroma format> <zarvot arguments>
row() {
  local label=$1 pix=$2 format=$3
  shift 3
  rm -f test.264 recV0.0000.yuv dec420.yuv
  "$ZARVOT" "${BASE[@]}" -p InputFile=in$format.yuv "$@" >out.txt 2>err.txt ||
    fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  if [ "$pix" = gray ]; then
    ffmpeg_decodes_gray_to "$label" test.264 recV0.0000.yuv 176x144 "Increasing reorder buffer"
  else
    ffmpeg_decodes_to "$label" test.264 "$pix" recV0.0000.yuv "Increasing reorder buffer"
  fi
  if ! is_cabac_stream test.264; then zarpid_decodes_to "$label" test.264 recV0.0000.yuv; fi
  echo "ok: $label"
}

INTRA=(-p IntraPeriod=1)
IPPP=(-p IntraPeriod=0)
row "CAVLC intra-only I16RDOpt 1" yuv420p 420 "${INTRA[@]}" -p SymbolMode=0 -p I16RDOpt=1
row "CABAC intra-only I16RDOpt 0" yuv420p 420 "${INTRA[@]}" -p SymbolMode=1 -p I16RDOpt=0
row "CAVLC intra-only FastCrIntraDecision 0" yuv420p 420 "${INTRA[@]}" -p SymbolMode=0 \
  -p FastCrIntraDecision=0
row "CABAC IPPP FastCrIntraDecision 1" yuv420p 420 "${IPPP[@]}" -p SymbolMode=1 \
  -p FastCrIntraDecision=1
row "CAVLC IPPP constrained intra" yuv420p 420 "${IPPP[@]}" -p SymbolMode=0 \
  -p UseConstrainedIntraPred=1
row "CABAC IPPP constrained intra" yuv420p 420 "${IPPP[@]}" -p SymbolMode=1 \
  -p UseConstrainedIntraPred=1
row "CAVLC intra-only 4:0:0" gray 400 "${INTRA[@]}" -p SymbolMode=0 -p YUVFormat=0
row "CABAC IPPP 4:0:0" gray 400 "${IPPP[@]}" -p SymbolMode=1 -p YUVFormat=0
row "CAVLC intra-only 4:2:2" yuv422p 422 "${INTRA[@]}" -p SymbolMode=0 -p YUVFormat=2 \
  -p ProfileIDC=122
row "CABAC IPPP 4:2:2" yuv422p 422 "${IPPP[@]}" -p SymbolMode=1 -p YUVFormat=2 -p ProfileIDC=122
row "CAVLC intra-only MBAFF" yuv420p 420 "${INTRA[@]}" -p SymbolMode=0 -p MbInterlace=1
row "CABAC IPPP MBAFF" yuv420p 420 "${IPPP[@]}" -p SymbolMode=1 -p MbInterlace=2
row "CAVLC intra-only fields" yuv420p 420 "${INTRA[@]}" -p SymbolMode=0 -p PicInterlace=1
row "CABAC IPPP fields" yuv420p 420 "${IPPP[@]}" -p SymbolMode=1 -p PicInterlace=1
row "CAVLC intra-only joint 4:4:4" yuv444p 444 "${INTRA[@]}" -p SymbolMode=0 -p YUVFormat=3 \
  -p ProfileIDC=244
row "CABAC intra-only joint 4:4:4" yuv444p 444 "${INTRA[@]}" -p SymbolMode=1 -p YUVFormat=3 \
  -p ProfileIDC=244

echo "zarvot intra decisions: ok"
