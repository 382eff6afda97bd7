#!/bin/bash
# The 8x8 transform and intra 8x8 under the full rate-distortion decision:
# High-profile 176x144 streams with Transform8x8Mode 1 and 2 (intra only,
# IPPP, IBBP; CAVLC and CABAC; field pictures and MBAFF; 4:2:2; default and
# file 8x8 scaling lists) decode in ffmpeg and zarpid to exactly zarvot's
# reconstruction and hold intra 8x8 macroblocks; lossless streams (profile
# 244, QP 0) reconstruct the source exactly, also with CbQPOffset 3 (zarpid;
# ffmpeg bypasses a chroma transform by that component's own QP, so there
# only its luma and Cr are compared).
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARPID" "$ZARGEN"

zargen_yuv in420.yuv 176x144 420 4
zargen_yuv in422.yuv 176x144 422 4
{
  printf "INTRA8X8_LUMA ="
  for k in $(seq 0 63); do printf " %d" $((12 + (k * 37) % 9)); done
  printf "\nINTER8X8_LUMA ="
  for k in $(seq 0 63); do printf " %d" $((14 + (k * 29) % 11)); done
  printf "\n"
} >qm.cfg

BASE=(-d "$SRC/tests/zarvot/data/encoder_texture.cfg" -p RDOptimization=1 -p SearchMode=0
  -p SearchRange=8 -p GenerateSEIMessage=0 -p IntraPeriod=0 -p ProfileIDC=100
  -p OutputFile=test.264 -p ReconFile1=rec.yuv -p SourceWidth=176 -p SourceHeight=144
  -p OriginalWidth=176 -p OriginalHeight=144 -p FramesToBeEncoded=4)

# Luma and Cr of 4:2:0 pictures: the Cb planes cut out.
without_cb() {
  python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
luma, cb = 176 * 144, 176 * 144 // 4
frame = luma + 2 * cb
sys.stdout.buffer.write(b"".join(data[f:f + luma] + data[f + luma + cb:f + frame]
                                 for f in range(0, len(data), frame)))' "$1" >"$2"
}

# row <label> <pix_fmt> <source> <check> <zarvot arguments>: check is "intra8"
# (the stream holds intra 8x8 macroblocks), "lossless" (the reconstruction
# is the source) or "lossless-cb" (lossless with a Cb QP offset).
row() {
  local label=$1 pix=$2 source=$3 check=$4
  shift 4
  rm -f test.264 recV0.0000.yuv stats.dat
  "$ZARVOT" "${BASE[@]}" -p InputFile="$source" "$@" >out.txt 2>err.txt ||
    fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  if [ "$check" = lossless-cb ]; then
    rm -f dec.yuv
    ffmpeg -hide_banner -nostdin -loglevel error -i test.264 -f rawvideo -pix_fmt "$pix" dec.yuv ||
      fail "$label: ffmpeg exit $?"
    without_cb dec.yuv dec_y_cr.yuv
    without_cb recV0.0000.yuv rec_y_cr.yuv
    cmp -s dec_y_cr.yuv rec_y_cr.yuv || fail "$label: ffmpeg's luma or Cr differ from the reconstruction"
  else
    ffmpeg_decodes_to "$label" test.264 "$pix" recV0.0000.yuv "Increasing reorder buffer"
  fi
  case $check in
    intra8)
      local used
      used=$(grep -E "intra 8x8" stats.dat | awk -F'|' '{s += $2} END {print s + 0}')
      [ "$used" -gt 0 ] || fail "$label: no intra 8x8 macroblock"
      ;;
    lossless*) cmp -s recV0.0000.yuv "$source" || fail "$label: the reconstruction is not the source" ;;
  esac
  echo "ok: $label"
}

LOSSLESS=(-p ProfileIDC=244 -p LosslessCoding=1 -p QPISlice=0 -p QPPSlice=0 -p QPBSlice=0)
row "CAVLC intra only, mode 1" yuv420p in420.yuv intra8 -p SymbolMode=0 -p Transform8x8Mode=1 -p IntraPeriod=1
row "CABAC intra only, mode 2" yuv420p in420.yuv intra8 -p SymbolMode=1 -p Transform8x8Mode=2 -p IntraPeriod=1
row "CAVLC IPPP, mode 1" yuv420p in420.yuv intra8 -p SymbolMode=0 -p Transform8x8Mode=1
row "CABAC IBBP, mode 2" yuv420p in420.yuv intra8 -p SymbolMode=1 -p Transform8x8Mode=2 -p NumberBFrames=2
row "CABAC field pictures" yuv420p in420.yuv intra8 -p SymbolMode=1 -p Transform8x8Mode=1 -p PicInterlace=1 -p NumberBFrames=1
row "CAVLC MBAFF" yuv420p in420.yuv intra8 -p SymbolMode=0 -p Transform8x8Mode=1 -p MbInterlace=2 -p NumberBFrames=1
row "CABAC 4:2:2" yuv422p in422.yuv intra8 -p SymbolMode=1 -p Transform8x8Mode=1 -p YUVFormat=2 -p ProfileIDC=122
row "CAVLC default 8x8 lists" yuv420p in420.yuv intra8 -p SymbolMode=0 -p Transform8x8Mode=1 \
  -p ScalingMatrixPresentFlag=3 -p ScalingListPresentFlag6=3 -p ScalingListPresentFlag7=3
row "CABAC 8x8 lists from a file" yuv420p in420.yuv intra8 -p SymbolMode=1 -p Transform8x8Mode=1 \
  -p ScalingMatrixPresentFlag=1 -p ScalingListPresentFlag6=1 -p ScalingListPresentFlag7=1 -p QmatrixFile=qm.cfg
row "CAVLC lossless" yuv420p in420.yuv lossless -p SymbolMode=0 -p Transform8x8Mode=1 "${LOSSLESS[@]}"
row "CABAC lossless IBBP" yuv420p in420.yuv lossless -p SymbolMode=1 -p Transform8x8Mode=1 -p NumberBFrames=2 "${LOSSLESS[@]}"
row "CAVLC lossless, CbQPOffset 3" yuv420p in420.yuv lossless-cb -p SymbolMode=0 -p Transform8x8Mode=1 -p CbQPOffset=3 "${LOSSLESS[@]}"
row "CABAC lossless, CbQPOffset 3" yuv420p in420.yuv lossless-cb -p SymbolMode=1 -p Transform8x8Mode=2 -p CbQPOffset=3 "${LOSSLESS[@]}"

echo "zarvot 8x8 transform streams: ok"
