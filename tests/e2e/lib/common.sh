# Start-up and comparison functions shared by the end-to-end scripts. A
# script sources it with its own arguments (BUILD_DIR SOURCE_DIR):
#
#   . "$(dirname "$0")/lib/common.sh" "$@"
#
# and runs in a fresh scratch directory ($WORK, removed at the end) with
# the programs and the conformance streams named below.
set -u
BUILD="$(cd "$1" && pwd)" || { echo "FAIL: no build directory '$1'"; exit 1; }
SRC="$(cd "${2:-$(dirname "${BASH_SOURCE[0]}")/../../..}" && pwd)" ||
  { echo "FAIL: no source directory"; exit 1; }
ZARVOT="$BUILD/zarvot/zarvot"
ZARPID="$BUILD/zarpid/zarpid"
ZARGEN="$BUILD/tools/zargen"
YUV_HASH="$BUILD/tests/yuv_hash"
CONF="$SRC/tests/conformance"
E2E_LIB="$SRC/tests/e2e/lib"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1

# Exit codes of the decoder as a shell sees them (code mod 256).
DOCUMENTED_EXITS=" 0 1 3 100 101 150 200 235 255 44 144 244 88 89 90 91 68 232 24 13 4 169 "

# The texts of the one-time notices that the programs print where code is
# not built yet.
STANDIN_NOTICE='not built yet|not decoded yet'

# fail <text>: the script ends with its first failure.
fail() { echo "FAIL: $*"; exit 1; }

# require <program...>: a test peer or built program that is missing is a failure.
require() {
  local p
  for p in "$@"; do
    if [[ $p == */* ]]; then
      [ -x "$p" ] || fail "$p is not built"
    else
      command -v "$p" >/dev/null || fail "$p is not installed"
    fi
  done
}

# standin_notice <file>: prints the first stand-in notice of a console
# output; true when there is one.
standin_notice() { grep -m1 -E "$STANDIN_NOTICE" "$1"; }

# is_cabac_stream <stream>: true when a picture parameter set of the Annex B
# stream selects CABAC.
is_cabac_stream() { [ "$(python3 "$E2E_LIB/nal_units.py" entropy-mode "$1")" = cabac ]; }

# all_zero <file>: true when the file is empty or holds only zero bytes.
all_zero() { [ "$(tr -d '\000' <"$1" | head -c 1 | wc -c)" -eq 0 ]; }

# frame_md5s <yuv file> <frame bytes>: the MD5 of each frame, one a line.
frame_md5s() {
  local dir
  dir=$(mktemp -d -p "$WORK")
  split -b "$2" -d -a 5 "$1" "$dir/frame_"
  (cd "$dir" && md5sum frame_* | awk '{ print $1 }')
  rm -rf "$dir"
}

# ffmpeg_frames <stream> <md5 file> [ffmpeg input options...]: ffmpeg's
# frame MD5s of the stream, one a line, into <md5 file>; sets FRAME_BYTES
# (the size of one frame) and FRAMES.
ffmpeg_frames() {
  local stream=$1 out=$2
  shift 2
  ffmpeg -y -hide_banner -nostdin -loglevel error -threads 1 "$@" -i "$stream" -f framemd5 "$out.raw" \
    2>ffmpeg.txt || fail "ffmpeg on $stream: exit $? ($(head -c 300 ffmpeg.txt))"
  local sizes
  sizes=$(grep -v '^#' "$out.raw" | awk -F', *' '{ print $5 }' | sort -u)
  [ "$(echo "$sizes" | wc -l)" -eq 1 ] || fail "ffmpeg on $stream: frames of several sizes"
  FRAME_BYTES=$sizes
  grep -v '^#' "$out.raw" | awk -F', *' '{ print $6 }' >"$out"
  FRAMES=$(wc -l <"$out")
}

# same_frames <label> <ours md5 file> <theirs md5 file>: fails with the first
# difference.
same_frames() {
  cmp -s "$2" "$3" && return 0
  fail "$1: pictures differ ($(wc -l <"$2") vs $(wc -l <"$3") frames; $(diff "$2" "$3" | head -1))"
}

# zarpid_matches_ffmpeg <label> <stream> [zarpid -p items...]: zarpid, with
# output on, writes exactly ffmpeg's pictures of the stream, frame by frame,
# prints one console line per picture and nothing on standard error. A
# stand-in notice fails.
zarpid_matches_ffmpeg() {
  local label=$1 stream=$2
  shift 2
  rm -f outV0.0000.yuv
  local args=(-d null -p OutputRecYUVFile=1 -p OutputFileForTexture=out) item
  for item in "$@"; do args+=(-p "$item"); done
  "$ZARPID" "${args[@]}" -i "$stream" >out.txt 2>err.txt ||
    fail "$label: zarpid exit $? ($(head -c 300 err.txt))"
  [ -s err.txt ] && fail "$label: zarpid wrote to standard error: $(head -c 300 err.txt)"
  local notices
  notices=$(grep -E "$STANDIN_NOTICE" out.txt)
  [ -n "$notices" ] && fail "$label: $(echo "$notices" | head -1)"
  ffmpeg_frames "$stream" theirs.txt
  local lines
  lines=$(grep -cE '^[0-9]{5}\(' out.txt)
  [ "$lines" -eq "$FRAMES" ] || fail "$label: $lines console lines for $FRAMES pictures"
  [ -s outV0.0000.yuv ] || fail "$label: no output file"
  frame_md5s outV0.0000.yuv "$FRAME_BYTES" >ours.txt
  same_frames "$label" ours.txt theirs.txt
  echo "ok: $label ($FRAMES pictures)"
}

# lavfi_source <out> <size> <frames> <filter> [pix_fmt]: a moving test
# picture from ffmpeg's testsrc at 25 Hz through <filter>.
lavfi_source() {
  local out=$1 size=$2 frames=$3 filter=$4 fmt=${5:-yuv420p}
  ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "testsrc=size=$size:rate=25" \
    -vf "$filter" -frames:v "$frames" -pix_fmt "$fmt" "$out" 2>ffmpeg.txt ||
    fail "source $out: $(head -c 300 ffmpeg.txt)"
}

# combed_source <in> <field size> <out> <frames>: frames of twice the height
# woven from pairs of 4:2:0 pictures of <in>, every second one inverted, so
# that the two fields differ.
combed_source() {
  ffmpeg -hide_banner -nostdin -loglevel error -y -f rawvideo -pix_fmt yuv420p -s "$2" -r 50 -i "$1" \
    -vf "geq=lum='if(mod(N,2),255-lum(X,Y),lum(X,Y))':cb='cb(X,Y)':cr='cr(X,Y)',tinterlace=mode=merge" \
    -frames:v "$4" -f rawvideo "$3" 2>ffmpeg.txt || fail "interlaced source $3: $(head -c 300 ffmpeg.txt)"
}

# ffmpeg_psnr_lines <reference> <decoded> <size> <pix_fmt> [psnr options]:
# "Y U V" per frame from ffmpeg's psnr filter, inf as 0.
ffmpeg_psnr_lines() {
  local filter="[0][1]psnr${5:+=$5},metadata=print:file=psnr.txt"
  rm -f psnr.txt
  ffmpeg -hide_banner -nostdin -loglevel error -f rawvideo -s "$3" -pix_fmt "$4" -i "$1" \
    -f rawvideo -s "$3" -pix_fmt "$4" -i "$2" -lavfi "$filter" \
    -f null - 2>ffmpeg.txt || fail "ffmpeg psnr: $(head -c 300 ffmpeg.txt)"
  awk -F= '
    /psnr\.psnr\.y=/ { y = $2 } /psnr\.psnr\.u=/ { u = $2 }
    /psnr\.psnr\.v=/ { v = $2; if (y == "inf") y = 0; if (u == "inf") u = 0; if (v == "inf") v = 0
                       print y, u, v }' psnr.txt
}

# ffmpeg_decodes_to <label> <stream> <pix_fmt> <yuv file> [ignored warning]:
# ffmpeg decodes the stream without a warning (but one matching the
# extended regular expression given) to exactly the file.
ffmpeg_decodes_to() {
  local label=$1 stream=$2 pix=$3 want=$4 ignored=${5:-}
  rm -f dec.yuv
  ffmpeg -hide_banner -nostdin -loglevel warning -threads 1 -i "$stream" -f rawvideo -pix_fmt "$pix" dec.yuv \
    2>ffmpeg.txt || fail "$label: ffmpeg exit $? ($(head -c 300 ffmpeg.txt))"
  if [ -n "$ignored" ]; then grep -vE "$ignored" ffmpeg.txt >warnings.txt; else cp ffmpeg.txt warnings.txt; fi
  [ -s warnings.txt ] && fail "$label: ffmpeg warns: $(head -c 300 warnings.txt)"
  cmp -s dec.yuv "$want" ||
    fail "$label: ffmpeg's pictures differ from the reconstruction ($(cmp dec.yuv "$want" | head -1))"
}

# ffmpeg_decodes_gray_to <label> <stream> <4:0:0 yuv file> <width>x<height>
# [ignored warning]: ffmpeg, which gives monochrome pictures as 4:2:0 with
# grey chroma, decodes the stream without a warning (but one matching the
# extended regular expression given) to luma planes equal to the file.
ffmpeg_decodes_gray_to() {
  local label=$1 stream=$2 want=$3 size=$4 ignored=${5:-}
  rm -f dec420.yuv
  ffmpeg -hide_banner -nostdin -loglevel warning -threads 1 -i "$stream" -f rawvideo \
    -pix_fmt yuv420p dec420.yuv 2>ffmpeg.txt || fail "$label: ffmpeg exit $? ($(head -c 300 ffmpeg.txt))"
  if [ -n "$ignored" ]; then grep -vE "$ignored" ffmpeg.txt >warnings.txt; else cp ffmpeg.txt warnings.txt; fi
  [ -s warnings.txt ] && fail "$label: ffmpeg warns: $(head -c 300 warnings.txt)"
  python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
w, h = map(int, sys.argv[2].split("x"))
luma, frame = w * h, w * h * 3 // 2
sys.stdout.buffer.write(b"".join(data[f:f + luma] for f in range(0, len(data), frame)))' dec420.yuv "$size" >dec_luma.yuv
  cmp -s dec_luma.yuv "$want" ||
    fail "$label: ffmpeg's luma differs from the reconstruction ($(cmp dec_luma.yuv "$want" | head -1))"
}

# zarpid_decodes_to <label> <stream> <yuv file>: zarpid, silent with output
# on, decodes the stream to exactly the file.
zarpid_decodes_to() {
  local label=$1 stream=$2 want=$3
  rm -f zarpidV0.0000.yuv
  "$ZARPID" -d null -s -p OutputRecYUVFile=1 -p OutputFileForTexture=zarpid -i "$stream" \
    >zarpid.txt 2>&1 || fail "$label: zarpid exit $? ($(tail -c 300 zarpid.txt))"
  cmp -s zarpidV0.0000.yuv "$want" || fail "$label: zarpid's pictures differ from the reconstruction"
}

# damage <in> <out> <seed> <kind>: kind 0 changes 3 bytes, 1 overwrites 24
# bytes with ones, 2 cuts the stream; positions after the first 64 bytes
# (parameter sets).
damage() {
  local size pos val k
  size=$(stat -c %s "$1")
  cp "$1" "$2"
  read -r -a pick < <(awk -v s="$3" -v n="$size" 'BEGIN { srand(s);
    for (i = 0; i < 4; i++) printf "%d %d ", 64 + int(rand() * (n - 64)), int(rand() * 256) }')
  case $4 in
    0) for k in 0 2 4; do
         pos=${pick[$k]}; val=${pick[$((k + 1))]}
         printf "\\x$(printf %02x "$val")" | dd of="$2" bs=1 seek="$pos" conv=notrunc status=none
       done ;;
    1) printf '\xff%.0s' {1..24} | dd of="$2" bs=1 seek="${pick[0]}" conv=notrunc status=none ;;
    2) truncate -s "${pick[0]}" "$2" ;;
  esac
}

# x264_stream <name> <source> <size> [options]: x264's <name>.264 of the
# 4:2:0 source at 25 Hz, with the options the script keeps in the array
# X264_OPTIONS and then the given ones.
X264_OPTIONS=()
x264_stream() {
  local name=$1 source=$2 size=$3
  shift 3
  x264 --quiet --input-res "$size" --fps 25 "${X264_OPTIONS[@]}" \
    "$@" -o "$name.264" "$source" 2>x264.txt || fail "$name: x264 exit $? ($(head -c 300 x264.txt))"
}

# x264_samples: moving, noisy sources for x264: cif.yuv (176x144, 16
# frames fading in, so that explicit weights are chosen), small.yuv (72x40,
# 12 frames) and combed.yuv (12 frames of 176x144 woven from two fields of
# 72 rows, the second one negated, for field macroblock pairs).
x264_samples() {
  lavfi_source cif.yuv 176x144 16 "rotate=0.05*t*6.28,noise=alls=12:allf=t,fade=in:0:8"
  lavfi_source small.yuv 72x40 12 "rotate=0.2*t*6.28,noise=alls=12:allf=t"
  lavfi_source half.yuv 176x72 24 "rotate=0.03*t*6.28,noise=alls=8:allf=t"
  combed_source half.yuv 176x72 combed.yuv 12
}

# conformance_matches <folder> <name>: zarpid decodes the conformance
# stream <name>.264 to exactly ffmpeg's pictures (zarpid_matches_ffmpeg)
# and to the frame MD5s stored beside it.
conformance_matches() {
  local stream="$1/$2.264"
  [ -f "$stream" ] || fail "conformance stream $2 missing"
  zarpid_matches_ffmpeg "conformance $2" "$stream"
  cmp -s ours.txt <(grep -v '^#' "$1/$2.framemd5" | awk -F', *' '{ print $6 }') ||
    fail "$2: pictures differ from the stored frame MD5s"
}

# depth_views_config <symbol mode> [line...]: appends to encoder_depth.cfg
# the depth component of zargen's two-view samples (depth_0_32x24.yuv,
# views_depth.cfg) with the entropy coder, then the given lines.
depth_views_config() {
  cat >>encoder_depth.cfg <<CFG
InputFile = "depth_0_32x24.yuv"
SourceWidth = 32
SourceHeight = 24
OriginalWidth = 32
OriginalHeight = 24
NumberOfViews = 2
3DVConfigFile = "views_depth.cfg"
SymbolMode = $1
ReconFile1 = "depth_rec.yuv"
GenerateSEIMessage = 0
YUVFormat = 1
ForceYUV400 = 1
CFG
  shift
  local line
  for line in "$@"; do echo "$line" >>encoder_depth.cfg; done
}

# encode <label> [zarvot arguments...]: the encoder codes test.264 and
# recV0.0000.yuv with the script's arrays FIRST (arguments read first, such
# as -f files) and BASE before the given arguments; an exit other than 0 or
# no stream fails.
FIRST=()
BASE=()
encode() {
  local label=$1
  shift
  rm -f test.264 recV0.0000.yuv
  "$ZARVOT" "${FIRST[@]}" "${BASE[@]}" "$@" >out.txt 2>err.txt ||
    fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  [ -s test.264 ] || fail "$label: no stream"
}

# zargen_yuv <out> <width>x<height> <format> <frames>: zargen's moving
# sample in format 400, 420, 422 or 444.
zargen_yuv() {
  "$ZARGEN" yuv --width "${2%x*}" --height "${2#*x}" --format "$3" --frames "$4" --out "$1" >/dev/null ||
    fail "zargen $1 ($2, $3)"
}
