#!/usr/bin/env bash
# CAVLC streams made by x264 (I, P and B slices, four slices per picture, 16
# references, every partition size, the 8x8 transform, skip runs, MBAFF) are
# read by zarpid to their end with exit 0; the same streams damaged (bytes
# changed, runs of ones, cut short) end cleanly: a documented exit code, no
# hang, no sanitizer report.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg x264 "$ZARPID"

ffmpeg -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 \
  -vf "rotate=0.05*t*6.28,noise=alls=12:allf=t" -frames:v 16 -pix_fmt yuv420p src.yuv ||
  fail "ffmpeg source"

# Exit codes of the decoder as a shell sees them (code mod 256).
documented=" 0 1 100 101 150 200 235 255 44 144 244 88 89 90 91 68 232 24 13 4 169 "
runs=0

# run <label> <stream> <expect 0|any>
run() {
  local rc
  timeout 120 "$ZARPID" -d null -s -i "$2" >out.txt 2>err.txt
  rc=$?
  runs=$((runs + 1))
  grep -q "runtime error\|Sanitizer" err.txt && fail "$1: sanitizer report: $(head -c 400 err.txt)"
  [ $rc -eq 124 ] && fail "$1: no end within 120 s"
  if [ "$3" = 0 ]; then
    [ $rc -eq 0 ] || fail "$1: exit $rc ($(tail -c 300 err.txt))"
  else
    [[ "$documented" == *" $rc "* ]] || fail "$1: exit $rc ($(tail -c 300 err.txt))"
  fi
  return 0
}


cases=(
  "intra|--keyint 1"
  "P, 16 references, all partitions|--bframes 0 --ref 16 --partitions all --weightp 2"
  "B, spatial direct|--bframes 3 --b-pyramid normal --direct spatial --partitions all"
  "B, temporal direct|--bframes 2 --direct temporal --no-8x8dct --weightb"
  "four slices|--bframes 2 --slices 4 --ref 16 --partitions all"
  "skip runs|--bframes 2 --qp 45"
  "MBAFF|--interlaced --bframes 2 --ref 4 --partitions all"
)
n=0
for c in "${cases[@]}"; do
  label=${c%%|*}
  opts=${c#*|}
  n=$((n + 1))
  # shellcheck disable=SC2086
  x264 --quiet --no-cabac --keyint 8 --input-res 176x144 --fps 25 $opts -o "s$n.264" src.yuv \
    >/dev/null 2>&1 || fail "$label: x264"
  run "$label" "s$n.264" 0
  for seed in 1 2 3 4 5 6; do
    for kind in 0 1 2; do
      damage "s$n.264" bad.264 $((n * 100 + seed)) $kind
      run "$label, damage $kind seed $seed" bad.264 any
    done
  done
done
echo "ok: $runs runs"
