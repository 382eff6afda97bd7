#!/bin/bash
# Single-view streams of zarvot decoded by ffmpeg (an independent decoder)
# and by zarpid:
# intra pictures for each SliceMode, a cropped picture size, profiles below
# and above 100, an IPPP stream, headers parsed by trace_headers, delimiters
# and repeated parameter sets, field pairs, and two identical runs giving
# identical streams.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARGEN" "$ZARPID"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$WORK/"
cd "$WORK" || exit 1
zargen_yuv cif.yuv 176x144 420 3
zargen_yuv small.yuv 72x40 420 3

# Common settings: CAVLC, no user-data SEI, chroma QP and deblocking offsets 0.
BASE=(-p SymbolMode=0 -p GenerateSEIMessage=0 -p ChromaQPOffset=0 -p CbQPOffset=0
  -p CrQPOffset=0 -p DFParametersFlag=0 -p FramesToBeEncoded=3 -p InputFile=cif.yuv
  -p OutputFile=test.264 -p ReconFile1=rec.yuv
  -p DisableIntra4x4=1 -p DisableIntra16x16=1 -p EnableIPCM=1)

# encode <label> <zarvot arguments>: codes test.264 and recV0.0000.yuv (lib/common.sh).

# decode_equals <label> <file>: ffmpeg decodes test.264 without a warning to
# exactly <file>, and so does zarpid.
decode_equals() {
  rm -f dec.yuv
  ffmpeg -hide_banner -nostdin -loglevel warning -threads 1 -i test.264 -f rawvideo -pix_fmt yuv420p dec.yuv \
    2>ffmpeg.txt || fail "$1: ffmpeg exit $? ($(head -c 300 ffmpeg.txt))"
  [ -s ffmpeg.txt ] && fail "$1: ffmpeg warns: $(head -c 300 ffmpeg.txt)"
  cmp -s dec.yuv "$2" || fail "$1: ffmpeg's pictures differ from $2 ($(stat -c %s dec.yuv) bytes)"
  # Our own decoder gives the same pictures.
  rm -f zarpidV0.0000.yuv
  "$ZARPID" -d null -s -p OutputRecYUVFile=1 -p OutputFileForTexture=zarpid -i test.264 \
    >zarpid.txt 2>&1 || fail "$1: zarpid exit $? ($(tail -c 300 zarpid.txt))"
  cmp -s zarpidV0.0000.yuv "$2" || fail "$1: zarpid's pictures differ from $2"
}

# nal_units FILE: "type nal_ref_idc|" per NAL unit, all on one line.
nal_units() {
  od -An -v -tu1 "$1" | tr -s ' \n' '\n' | grep -v '^$' | awk '
    { b[n++] = $1 + 0 }
    END {
      for (i = 0; i + 3 < n; i++)
        if (b[i] == 0 && b[i+1] == 0 && b[i+2] == 1) {
          printf "%d %d|", b[i+3] % 32, int(b[i+3] / 32) % 4; i += 3
        }
    }'
}

# headers_parse <label> <slice count>: trace_headers reads every unit, and
# sees the slice headers.
headers_parse() {
  ffmpeg -hide_banner -nostdin -loglevel debug -i test.264 -c copy -bsf:v trace_headers -f null - \
    >trace.txt 2>&1 || fail "$1: trace_headers exit $?"
  grep -qE "Failed to read unit|Invalid value|Overread|decoding failure|out of range" trace.txt &&
    fail "$1: trace_headers: $(grep -m1 -E 'Failed|Invalid|Overread|failure|range' trace.txt)"
  grep -q "Sequence Parameter Set" trace.txt || fail "$1: no SPS read"
  grep -q "Picture Parameter Set" trace.txt || fail "$1: no PPS read"
  local slices
  slices=$(grep -c "first_mb_in_slice" trace.txt)
  [ "$slices" = "$2" ] || fail "$1: $slices slice headers read, $2 expected"
}

# Intra pictures, one run per SliceMode (mode 1: 5 macroblocks per slice;
# mode 2: 1000 bytes, more than one I_PCM macroblock).
for mode in "0 3" "1 5 60" "2 1000 99"; do
  set -- $mode
  encode "SliceMode $1" -p IntraPeriod=1 -p ProfileIDC=100 -p SliceMode=$1 -p SliceArgument=${2}
  decode_equals "SliceMode $1" recV0.0000.yuv
  cmp -s recV0.0000.yuv cif.yuv || fail "SliceMode $1: the I_PCM reconstruction is not the source"
  if [ "$1" = 2 ]; then
    slices=$(ffmpeg -hide_banner -nostdin -loglevel debug -i test.264 -c copy -bsf:v trace_headers \
      -f null - 2>&1 | grep -c first_mb_in_slice)
    [ "$slices" -gt 3 ] || fail "SliceMode 2: only $slices slices"
    headers_parse "SliceMode 2" "$slices"
  else
    headers_parse "SliceMode $1" "${3:-3}"
  fi
done

# Below profile 100 the stream still decodes to the reconstruction.
for profile in 66 77; do
  encode "ProfileIDC $profile" -p IntraPeriod=1 -p ProfileIDC=$profile
  decode_equals "ProfileIDC $profile" recV0.0000.yuv
done

# A size that is not whole macroblocks: the reconstruction file is cropped.
encode "72x40" -p IntraPeriod=1 -p InputFile=small.yuv -p SourceWidth=72 -p SourceHeight=40 \
  -p OriginalWidth=72 -p OriginalHeight=40
[ "$(stat -c %s recV0.0000.yuv)" = $((72 * 40 * 3 / 2 * 3)) ] || fail "72x40: reconstruction size"
decode_equals "72x40" recV0.0000.yuv
cmp -s recV0.0000.yuv small.yuv || fail "72x40: the reconstruction is not the source"

# IPPP: every P picture decodes to the reconstruction and takes under a
# tenth of the I_PCM picture's bits.
encode "IPPP" -p IntraPeriod=0 -p ProfileIDC=100
pbits=$(grep "( P )" out.txt | awk '{print $4}')
[ "$(echo "$pbits" | wc -w)" = 2 ] || fail "IPPP: P picture lines: $pbits"
ibits=$(grep "(IDR)" out.txt | awk '{print $2}')
for b in $pbits; do [ "$b" -lt $((ibits / 10)) ] || fail "IPPP: a P picture of $b bits (I: $ibits)"; done
decode_equals "IPPP" recV0.0000.yuv
headers_parse "IPPP" 3

# Delimiters and repeated parameter sets (IPI, two slices a picture): a
# delimiter opens every access unit, the PPS is repeated in every frame but
# the first, SPS and PPS at the I picture.
encode "SendAUD" -p IntraPeriod=2 -p SendAUD=1 -p ResendSPS=1 -p ResendPPS=1 -p SliceMode=1 \
  -p SliceArgument=50
units=$(nal_units test.264)
[ "$units" = "9 0|7 3|8 3|5 3|5 3|9 0|8 3|1 2|1 2|9 0|7 3|8 3|1 2|1 2|" ] ||
  fail "SendAUD: units $units"
decode_equals "SendAUD" recV0.0000.yuv
headers_parse "SendAUD" 6

# Field pairs (IPPP): each field is an access unit of its own, the bottom
# field of the first frame is a P field; the reconstruction pairs the fields
# into frames and crops twice the rows (72x40 is coded as 80x64).
encode "fields" -p IntraPeriod=0 -p PicInterlace=1 -p SendAUD=1 -p InputFile=small.yuv \
  -p SourceWidth=72 -p SourceHeight=40 -p OriginalWidth=72 -p OriginalHeight=40
units=$(nal_units test.264)
[ "$units" = "9 0|7 3|8 3|5 3|9 0|1 2|9 0|1 2|9 0|1 2|9 0|1 2|9 0|1 2|" ] ||
  fail "fields: units $units"
[ "$(stat -c %s recV0.0000.yuv)" = $((72 * 40 * 3 / 2 * 3)) ] || fail "fields: reconstruction size"
decode_equals "fields" recV0.0000.yuv
headers_parse "fields" 6

# Two identical runs write identical streams and reconstructions.
encode "run 1" -p IntraPeriod=0 -p SliceMode=1 -p SliceArgument=7
cp test.264 first.264
cp recV0.0000.yuv first_rec.yuv
encode "run 2" -p IntraPeriod=0 -p SliceMode=1 -p SliceArgument=7
cmp -s test.264 first.264 || fail "two identical runs wrote different streams"
cmp -s recV0.0000.yuv first_rec.yuv || fail "two identical runs wrote different reconstructions"

echo "zarvot single-view streams in ffmpeg: ok"
