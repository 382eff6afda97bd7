#!/bin/bash
# zarvot writes the same bytes as recorded: a table of configurations
# (CAVLC and CABAC, RDOptimization 0, 1 and 2, every SearchMode, the 8x8
# transform, RDOQ, B pictures, field pairs, PAFF, MBAFF and two views) on
# small generated clips, each stream's MD5 compared with the one in the
# table. A change that is meant to alter decisions rewrites the table:
# RECORD=1 prints each row with the MD5 the build writes.
. "$(dirname "$0")/lib/common.sh" "$@"
require "$ZARVOT" "$ZARGEN"

zargen_yuv in.yuv 96x64 420 5
"$ZARGEN" mvd --views 2 --width 64 --height 48 --frames 3 --out-dir . >/dev/null || fail "zargen mvd"

BASE=(-d "$SRC/tests/zarvot/data/encoder_texture.cfg" -p InputFile=in.yuv -p SourceWidth=96
  -p SourceHeight=64 -p OriginalWidth=96 -p OriginalHeight=64 -p FramesToBeEncoded=5
  -p GenerateSEIMessage=0 -p OutputFile=test.264 -p ReconFile1=rec.yuv -p QPISlice=27
  -p QPPSlice=28 -p QPBSlice=30)
VIEWS=(-p InputFile=texture_0_64x48.yuv -p SourceWidth=64 -p SourceHeight=48 -p OriginalWidth=64
  -p OriginalHeight=48 -p NumberOfViews=2 -p 3DVConfigFile=views_texture.cfg -p FramesToBeEncoded=3 -p ProfileIDC=128)
IBBP=(-p NumberBFrames=2)
MISMATCHES=0

# row <label> <md5> <zarvot arguments>: the stream's MD5 must be <md5>.
row() {
  local label=$1 want=$2
  shift 2
  rm -f test.264
  "$ZARVOT" "${BASE[@]}" "$@" >out.txt 2>err.txt || fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  local got
  got=$(md5sum <test.264 | cut -d' ' -f1)
  if [ "${RECORD:-0}" = 1 ]; then
    echo "$label|$got"
  elif [ "$got" != "$want" ]; then
    echo "MISMATCH: $label: stream MD5 $got, recorded $want"
    MISMATCHES=$((MISMATCHES + 1))
  fi
}

row "CAVLC RDO 0 EPZS" 5ef8fa314edfb7da7018eab724053fdf -p SymbolMode=0 -p RDOptimization=0
row "CAVLC RDO 1 EPZS IBBP" acdc2f7617557e11f75b912665a3e307 -p SymbolMode=0 -p RDOptimization=1 "${IBBP[@]}"
row "CAVLC RDO 2 EPZS" e99def22580258d6ec9cbc6b053c8bcc -p SymbolMode=0 -p RDOptimization=2 -p ProfileIDC=77 -p Transform8x8Mode=0
row "CABAC RDO 0 EPZS IBBP" cd0ed1ff8c09984ea830138d1fad2401 -p SymbolMode=1 -p RDOptimization=0 "${IBBP[@]}"
row "CABAC RDO 1 EPZS" 854b6940d50321e9207489596cc90d74 -p SymbolMode=1 -p RDOptimization=1
row "CABAC RDO 2 EPZS IBBP" 3c4cef3090b0a34b370dad54c7d901d9 -p SymbolMode=1 -p RDOptimization=2 -p ProfileIDC=77 \
  -p Transform8x8Mode=0 "${IBBP[@]}"
row "CABAC RDO 1 full search IBBP" 71c8ee248992e7e42c7833421faa7f07 -p SymbolMode=1 -p SearchMode=-1 -p SearchRange=8 "${IBBP[@]}"
row "CABAC RDO 1 fast full search" 41c750c7cbefa4e1050697e96cda368c -p SymbolMode=1 -p SearchMode=0 -p SearchRange=8
row "CAVLC RDO 1 UMHex IBBP" a44e11296435048e16e3afa4b1df814f -p SymbolMode=0 -p SearchMode=1 "${IBBP[@]}"
row "CABAC RDO 1 simplified UMHex IBBP" 451f2594a875fae6cef18ad613f93318 -p SymbolMode=1 -p SearchMode=2 "${IBBP[@]}"
row "CABAC RDO 1 Transform8x8Mode 1 IBBP" 90335be9504c061f446c37bde8a0b1d9 -p SymbolMode=1 -p Transform8x8Mode=1 "${IBBP[@]}"
row "CAVLC RDO 1 Transform8x8Mode 2" 539881e565d543fc1645460318642762 -p SymbolMode=0 -p Transform8x8Mode=2
row "CABAC RDOQ Transform8x8Mode 1 IBBP" 288c3cf998751fe0ca08e3ef29f36015 -p SymbolMode=1 -p UseRDOQuant=1 -p Transform8x8Mode=1 \
  "${IBBP[@]}"
row "CAVLC RDOQ RDOQ_QP_Num 3 IBBP" 66a619910510a9b00165e7379640550b -p SymbolMode=0 -p UseRDOQuant=1 -p RDOQ_QP_Num=3 "${IBBP[@]}"
row "CABAC field pairs" 6b332f39f2bc419cdf0ec0e7439a0140 -p SymbolMode=1 -p PicInterlace=1
row "CAVLC PAFF IBBP" de593e570649dcfe675b409e3a4161b7 -p SymbolMode=0 -p PicInterlace=2 "${IBBP[@]}"
row "CABAC MBAFF IBBP" 10e5ed5d0db90c3e68d52f47e9885824 -p SymbolMode=1 -p MbInterlace=1 "${IBBP[@]}"
row "CAVLC MBAFF 2" 01bd4361bc571165946d95b69f690849 -p SymbolMode=0 -p MbInterlace=2
row "CAVLC two views" 9f2d92644be7336ca78052dc081b32f7 "${VIEWS[@]}" -p SymbolMode=0
row "CABAC two views IBBP" 3a8b88c14625153805fd871d9b762f9b "${VIEWS[@]}" -p SymbolMode=1 "${IBBP[@]}"

[ "$MISMATCHES" -eq 0 ] || fail "$MISMATCHES configurations write other bytes than recorded"
echo "zarvot stream checksums: ok"
