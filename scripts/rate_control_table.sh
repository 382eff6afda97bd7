#!/usr/bin/env bash
# Rate control over a generated 176x144 sample at 30 Hz (tools/zargen,
# FRAMES pictures, 150 by default): for each row (RCUpdateMode 0 at frame
# level and with basic units of 11 macroblocks, IPPP and with B pictures;
# RCUpdateMode 1 all intra; RCUpdateMode 2 hierarchical B; RCUpdateMode 3)
# and each target of 64, 128 and 256 kbit/s, the achieved rate, its
# deviation from the target and the mean QP of the picture lines, as a
# Markdown table; then the ChannelType 1 check (the P pictures after the
# 58th take about 1.5 times the bits). Every stream is decoded by ffmpeg and
# zarpid and compared with zarvot's reconstruction.
#
#   scripts/rate_control_table.sh [--build DIR] [--frames N] [--jobs N] [--check]
#
# Without --build it configures and builds build/release (zarvot, zarpid,
# zargen). --check: exit 3 when an RCUpdateMode 0 row misses its target by
# more than 10%, or when a row's higher target does not give more bits at a
# lower mean QP; other failures exit 1.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

BUILD=""
FRAMES=150
JOBS=6
CHECK=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --frames) FRAMES=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --check) CHECK=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--frames N] [--jobs N] [--check]" >&2
       exit 2 ;;
  esac
done

if [ -z "$BUILD" ]; then
  BUILD=$ROOT/build/release
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j 4 --target zarvot zarpid zargen >/dev/null
fi
BUILD="$(cd "$BUILD" && pwd)"
ZARVOT=$BUILD/zarvot/zarvot
ZARPID=$BUILD/zarpid/zarpid
ZARGEN=$BUILD/tools/zargen
for p in "$ZARVOT" "$ZARPID" "$ZARGEN"; do
  [ -x "$p" ] || { echo "FAIL: $p is not built" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "FAIL: ffmpeg is not installed" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
fail() { echo "FAIL: $*" >&2; exit 1; }

"$ZARGEN" yuv --width 176 --height 144 --format 420 --frames "$FRAMES" --out in.yuv >/dev/null ||
  fail "zargen"
cat >plain.cfg <<EOF
InputFile = "$WORK/in.yuv"
OutputFile = "test.264"
ReconFile1 = "rec.yuv"
SourceWidth = 176
SourceHeight = 144
FramesToBeEncoded = $FRAMES
RateControlEnable = 1
EOF

# name|mode|zarvot arguments
ROWS=(
  "0, frame level, IPPP|0|"
  "0, BasicUnit 11, IPPP|0|-p BasicUnit=11"
  "0, frame level, IBPBP|0|-p NumberBFrames=1 -p DirectModeType=1"
  "0, BasicUnit 11, IBPBP|0|-p BasicUnit=11 -p NumberBFrames=1 -p DirectModeType=1"
  "1, all intra|1|-p RCUpdateMode=1 -p IntraPeriod=1"
  "2, hierarchical B (3)|2|-p RCUpdateMode=2 -p NumberBFrames=3 -p HierarchicalCoding=2 -p DirectModeType=1"
  "3, IPPP|3|-p RCUpdateMode=3"
  "3, IBPBP|3|-p RCUpdateMode=3 -p NumberBFrames=1 -p DirectModeType=1"
)
RATES=(64000 128000 256000)

# run <dir> <bit rate> <arguments...>: codes, decodes with ffmpeg and zarpid
# and compares; leaves out.txt and a status line in result.txt.
run() {
  local dir=$1 rate=$2
  shift 2
  mkdir -p "$dir"
  cd "$dir"
  if ! "$ZARVOT" -d ../plain.cfg -p Bitrate="$rate" "$@" >out.txt 2>err.txt; then
    echo "zarvot exit $?: $(head -c 200 err.txt)" >result.txt
    return
  fi
  ffmpeg -hide_banner -nostdin -loglevel error -threads 1 -i test.264 -f rawvideo \
    -pix_fmt yuv420p dec.yuv 2>ffmpeg.txt || { echo "ffmpeg failed" >result.txt; return; }
  cmp -s dec.yuv recV0.0000.yuv || { echo "ffmpeg's pictures differ" >result.txt; return; }
  "$ZARPID" -d null -s -p OutputRecYUVFile=1 -p OutputFileForTexture=zarpid -i test.264 \
    >zarpid.txt 2>&1 || { echo "zarpid failed" >result.txt; return; }
  cmp -s zarpidV0.0000.yuv recV0.0000.yuv || { echo "zarpid's pictures differ" >result.txt; return; }
  echo ok >result.txt
}

jobs_running() { jobs -rp | wc -l; }
i=0
for row in "${ROWS[@]}" "channel|0|-p ChannelType=1"; do
  IFS='|' read -r _ _ args <<<"$row"
  read -r -a argv <<<"$args"
  rates=("${RATES[@]}")
  [[ $row == channel* ]] && rates=(128000)
  for rate in "${rates[@]}"; do
    while [ "$(jobs_running)" -ge "$JOBS" ]; do sleep 0.2; done
    (run "r$i.$rate" "$rate" "${argv[@]}") &
  done
  i=$((i + 1))
done
wait

mean_qp() {
  awk '/^[0-9][0-9][0-9][0-9][0-9]\(/ { sub(/^[^)]*\)/, ""); n++; s += $2 }
       END { if (n) printf "%.2f", s / n }' "$1"
}

missed=0
echo "| RCUpdateMode, coding | target kbit/s | achieved kbit/s | deviation | mean QP |"
echo "|---|---:|---:|---:|---:|"
i=0
for row in "${ROWS[@]}"; do
  IFS='|' read -r name mode _ <<<"$row"
  prev_kbps="" prev_qp=""
  for rate in "${RATES[@]}"; do
    d="r$i.$rate"
    [ "$(cat "$d/result.txt")" = ok ] || fail "$name at $rate bit/s: $(cat "$d/result.txt")"
    kbps=$(awk '/^Total Bit Rate/ { print $NF }' "$d/out.txt")
    qp=$(mean_qp "$d/out.txt")
    dev=$(awk -v k="$kbps" -v r="$rate" 'BEGIN { printf "%+.1f%%", (k * 1000 - r) * 100 / r }')
    echo "| $name | $((rate / 1000)) | $kbps | $dev | $qp |"
    if [ "$mode" = 0 ] && ! awk -v k="$kbps" -v r="$rate" 'BEGIN { d = k * 1000 / r - 1; exit !(d >= -0.1 && d <= 0.1) }'; then
      echo "MISSED: $name at $rate bit/s is off by $dev" >&2
      missed=1
    fi
    if [ -n "$prev_kbps" ] &&
       ! awk -v a="$prev_kbps" -v b="$kbps" -v qa="$prev_qp" -v qb="$qp" 'BEGIN { exit !(b > a && qb < qa) }'; then
      echo "MISSED: $name at $rate bit/s: $kbps kbit/s at QP $qp after $prev_kbps kbit/s at QP $prev_qp" >&2
      missed=1
    fi
    prev_kbps=$kbps prev_qp=$qp
  done
  i=$((i + 1))
done

# ChannelType 1: P pictures before the rise (display 30 to 58) and after it
# (60 to the end, past the first pictures of the new rate).
d="r$i.128000"
[ "$(cat "$d/result.txt")" = ok ] || fail "ChannelType 1: $(cat "$d/result.txt")"
if [ "$FRAMES" -gt 90 ]; then
  read -r before after < <(awk '/^[0-9][0-9][0-9][0-9][0-9]\( P \)/ {
      n = substr($0, 1, 5) + 0; sub(/^[^)]*\)/, "")
      if (n >= 30 && n <= 58) { b += $1; nb++ } else if (n >= 70) { a += $1; na++ } }
    END { printf "%.0f %.0f\n", b / nb, a / na }' "$d/out.txt")
  ratio=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a / b }')
  echo
  echo "ChannelType 1 at 128 kbit/s: $before bits per P picture before the 59th, $after from the 70th on ($ratio times)"
  if ! awk -v r="$ratio" 'BEGIN { exit !(r >= 1.3 && r <= 1.7) }'; then
    echo "MISSED: ChannelType 1 changed the P pictures' bits by $ratio" >&2
    missed=1
  fi
fi

[ $CHECK = 1 ] && [ $missed = 1 ] && exit 3
exit 0
