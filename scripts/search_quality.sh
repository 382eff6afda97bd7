#!/usr/bin/env bash
# Motion-search quality against full search: codes the first FRAMES pictures
# of tests/conformance/avc/BA1_FT_C.264 (decoded by ffmpeg) with
# cfg/encoder_texture.cfg and Transform8x8Mode 0, IPPP and IBBP
# (NumberBFrames 2), for each SearchMode, and prints per row the bits and
# the mean luma PSNR (ffmpeg's psnr filter on ffmpeg's decoding of the
# stream) of the P and B pictures, their coding and motion-estimation times
# (zarvot's picture lines) and, for EPZS (3), UMHexagonS (1) and simplified
# UMHexagonS (2), the ratios to full search (-1) and the gates: at most 3%
# (EPZS) or 5% more bits, at most 0.1 dB lower, at most a fifth of the
# motion-estimation time.
#
#   scripts/search_quality.sh [--build DIR] [--frames N] [--modes "3 1 2 0 -1"]
#                             [--gops "IPPP IBBP"] [--runs N] [--check] [-p Key=Value]...
#
# Without --build it configures and builds build/release (zarvot only).
# --runs N codes each row N times (default 1) and keeps the shortest times
# (the bits and PSNR do not change).
# --check: exit 3 when a bits or PSNR gate is missed (times are not checked:
# they depend on the machine's load); other failures exit 1. -p items go to
# every zarvot run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

BUILD=""
FRAMES=30
MODES="3 1 2 0 -1"
GOPS="IPPP IBBP"
CHECK=0
RUNS=1
EXTRA=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --frames) FRAMES=$2; shift 2 ;;
    --modes) MODES=$2; shift 2 ;;
    --gops) GOPS=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --check) CHECK=1; shift ;;
    -p) EXTRA+=(-p "$2"); shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--frames N] [--modes LIST] [--gops LIST] [--runs N] [--check] [-p Key=Value]..." >&2
       exit 2 ;;
  esac
done

if [ -z "$BUILD" ]; then
  BUILD=$ROOT/build/release
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j 4 --target zarvot >/dev/null
fi
ZARVOT="$(cd "$BUILD" && pwd)/zarvot/zarvot"
STREAM=$ROOT/tests/conformance/avc/BA1_FT_C.264
[ -x "$ZARVOT" ] || { echo "FAIL: $ZARVOT is not built" >&2; exit 1; }
[ -f "$STREAM" ] || { echo "FAIL: $STREAM is missing" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "FAIL: ffmpeg is not installed" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
fail() { echo "FAIL: $*" >&2; exit 1; }

ffmpeg -hide_banner -nostdin -loglevel error -y -i "$STREAM" -frames:v "$FRAMES" \
  -f rawvideo -pix_fmt yuv420p src.yuv || fail "ffmpeg cannot decode $STREAM"
SIZE=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x "$STREAM")
W=${SIZE%x*}
H=${SIZE#*x}

mode_name() {
  case $1 in
    -1) echo "full search" ;; 0) echo "fast full" ;; 1) echo "UMHex" ;;
    2) echo "simple UMHex" ;; 3) echo "EPZS" ;; *) echo "mode $1" ;;
  esac
}

# run <gop> <mode>: codes the pictures; prints "bits psnr coding_ms me_ms"
# over the P and B pictures.
run() {
  local gop=$1 mode=$2 nb=0
  [ "$gop" = IBBP ] && nb=2
  rm -f test.264 rec*.yuv psnr.txt
  "$ZARVOT" -d "$ROOT/cfg/encoder_texture.cfg" -p InputFile=src.yuv -p StatsFile=stats.dat \
    -p SourceWidth="$W" -p SourceHeight="$H" -p OriginalWidth="$W" -p OriginalHeight="$H" \
    -p OutputWidth="$W" -p OutputHeight="$H" -p FramesToBeEncoded="$FRAMES" \
    -p Transform8x8Mode=0 -p NumberBFrames=$nb -p SearchMode="$mode" \
    -p OutputFile=test.264 -p ReconFile1=rec.yuv ${EXTRA[@]+"${EXTRA[@]}"} >out.txt 2>err.txt ||
    fail "$gop SearchMode $mode: zarvot exit $? ($(head -c 300 err.txt))"
  ffmpeg -hide_banner -nostdin -loglevel error -y -i test.264 \
    -f rawvideo -pix_fmt yuv420p -s "${W}x$H" -i src.yuv \
    -lavfi "[0:v][1:v]psnr=stats_file=psnr.txt" -f null - 2>ffmpeg.txt ||
    fail "$gop SearchMode $mode: ffmpeg cannot decode the stream ($(head -c 300 ffmpeg.txt))"
  # Picture lines: "NNNNN( P )  bits qp snry snru snrv time_ms met_ms ...",
  # NNNNN the display index; psnr.txt: "n:<index + 1> ... psnr_y:<dB> ...".
  awk '
    FNR == NR {
      for (i = 1; i <= NF; ++i) {
        if ($i ~ /^n:/) n = substr($i, 3) - 1
        if ($i ~ /^psnr_y:/) y[n] = substr($i, 8)
      }
      next
    }
    /^[0-9][0-9][0-9][0-9][0-9]\( [PB] \)/ {
      idx = substr($0, 1, 5) + 0
      rest = substr($0, 11)
      split(rest, f, " ")
      bits += f[1]; coding += f[6]; me += f[7]
      if (!(idx in y)) { print "missing PSNR of picture " idx > "/dev/stderr"; exit 1 }
      psnr += (y[idx] == "inf" ? 99 : y[idx]); pics++
    }
    END {
      if (pics == 0) { print "no P or B picture" > "/dev/stderr"; exit 1 }
      printf "%d %.3f %d %d\n", bits, psnr / pics, coding, me
    }' psnr.txt out.txt || fail "$gop SearchMode $mode: cannot read the picture lines"
}

STATUS=0
printf '%-5s %-16s %9s %8s %10s %8s | %8s %8s %7s  %s\n' GOP SearchMode "bits" "PSNR-Y" \
  "coding ms" "ME ms" "bits" "dB" "ME" "gates (bits, PSNR, ME time)"
for gop in $GOPS; do
  declare -A R=()
  for mode in $MODES; do
    R[$mode]=$(run "$gop" "$mode")
    for ((k = 1; k < RUNS; ++k)); do
      again=$(run "$gop" "$mode")
      read -r bits psnr coding me <<<"${R[$mode]}"
      read -r bits2 psnr2 coding2 me2 <<<"$again"
      [ "$bits $psnr" = "$bits2 $psnr2" ] || fail "$gop SearchMode $mode: a second run codes otherwise"
      R[$mode]="$bits $psnr $((coding2 < coding ? coding2 : coding)) $((me2 < me ? me2 : me))"
    done
  done
  ref=${R[-1]:-}
  for mode in $MODES; do
    read -r bits psnr coding me <<<"${R[$mode]}"
    cmp="" gate=""
    if [ -n "$ref" ] && [ "$mode" != -1 ]; then
      read -r rbits rpsnr _ rme <<<"$ref"
      limit=5
      [ "$mode" = 3 ] && limit=3
      cmp=$(awk -v b="$bits" -v p="$psnr" -v m="$me" -v rb="$rbits" -v rp="$rpsnr" -v rm="$rme" \
        -v lim="$limit" -v gated="$([[ $mode =~ ^[123]$ ]] && echo 1 || echo 0)" 'BEGIN {
          db = (b / rb - 1) * 100; dp = p - rp; mr = rm > 0 ? m / rm : 0
          g = ""
          if (gated) {
            g = sprintf("%s %s %s", db <= lim ? "ok" : "MISSED", dp >= -0.1 ? "ok" : "MISSED",
                        mr <= 0.2 ? "ok" : "MISSED")
          }
          printf "%+7.2f%% %+8.3f %7.3f  %s\n", db, dp, mr, g
        }')
      gate=${cmp##*  }
      [[ $mode =~ ^[123]$ ]] || gate=""
    fi
    printf '%-5s %-16s %9d %8.3f %10d %8d | %s\n' "$gop" "$mode ($(mode_name "$mode"))" \
      "$bits" "$psnr" "$coding" "$me" "${cmp:-}"
    if [ "$CHECK" = 1 ] && [ -n "$gate" ]; then
      read -r gb gp _ <<<"$gate"
      [ "$gb" = ok ] && [ "$gp" = ok ] || STATUS=3
    fi
  done
  unset R
done
exit $STATUS
