#!/bin/bash
# Deblocked streams of zarvot decode in ffmpeg and in zarpid to exactly the
# encoder's reconstruction. Chroma QP offsets 12 and 10 with filter offsets 6
# make the filter change the chroma of the I_PCM pictures (and of the I_PCM
# macroblocks of P pictures where the stand-in decision takes them): frames,
# field pairs, MBAFF frames, 4:2:0, 4:2:2 and 4:4:4, and slices that leave
# their boundaries unfiltered (disable_deblocking_filter_idc 2).
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARPID" "$ZARGEN"
cp "$SRC/tests/zarvot/data/encoder_texture.cfg" .
for fmt in 420 422 444; do
  zargen_yuv src$fmt.yuv 64x64 $fmt 4
done

DF=(-p DFParametersFlag=1)
for t in I P B SP SI; do
  for r in Ref NRef; do DF+=(-p DFAlpha${r}${t}Slice=6 -p DFBeta${r}${t}Slice=6); done
done
BASE=(-p SymbolMode=0 -p GenerateSEIMessage=0 -p ChromaQPOffset=0 -p CbQPOffset=12
  -p CrQPOffset=10 -p FramesToBeEncoded=4 -p SourceWidth=64 -p SourceHeight=64
  -p OriginalWidth=64 -p OriginalHeight=64 -p OutputFile=test.264 -p ReconFile1=rec.yuv
  -p ProfileIDC=244 "${DF[@]}")

# check <label> <format> <zarvot arguments>: ffmpeg and zarpid decode the
# stream to the reconstruction, which the filter changed.
check() {
  local label=$1 fmt=$2
  shift 2
  local pix=yuv${fmt}p yuv
  case $fmt in 420) yuv=1 ;; 422) yuv=2 ;; 444) yuv=3 ;; esac
  rm -f test.264 recV0.0000.yuv
  "$ZARVOT" "${BASE[@]}" -p InputFile=src$fmt.yuv -p YUVFormat=$yuv "$@" >out.txt 2>err.txt ||
    fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  [ -s test.264 ] || fail "$label: no stream"
  ffmpeg_decodes_to "$label" test.264 "$pix" recV0.0000.yuv
  zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  cmp -s recV0.0000.yuv src$fmt.yuv && fail "$label: the filter changed nothing"
  echo "ok: $label"
}

for fmt in 420 422 444; do
  check "frames IPPP $fmt" $fmt -p IntraPeriod=2
  check "field pairs $fmt" $fmt -p IntraPeriod=2 -p PicInterlace=1
  check "MBAFF $fmt" $fmt -p IntraPeriod=2 -p MbInterlace=1
done
DF2=()
for t in I P B; do for r in Ref NRef; do DF2+=(-p DFDisable${r}${t}Slice=2); done; done
check "slice boundaries unfiltered 420" 420 -p IntraPeriod=2 -p SliceMode=1 -p SliceArgument=5 \
  "${DF2[@]}"
check "slice boundaries unfiltered, field pairs 422" 422 -p IntraPeriod=2 -p PicInterlace=1 \
  -p SliceMode=1 -p SliceArgument=3 "${DF2[@]}"
check "slice boundaries unfiltered, MBAFF 420" 420 -p IntraPeriod=2 -p MbInterlace=1 \
  -p SliceMode=1 -p SliceArgument=6 "${DF2[@]}"
# Non-reference pictures left unfiltered are signalled so (their MBAFF P
# pictures are I_PCM macroblocks the filter would change).
check "SkipDeBlockNonRef" 420 -p IntraPeriod=0 -p MbInterlace=1 -p SkipDeBlockNonRef=1 -p DisposableP=1
echo "zarvot deblocked streams: ok"
