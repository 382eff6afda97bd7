#!/usr/bin/env bash
# Decoder speed against ffmpeg: makes 1080p and 352x288 x264 streams from a
# textured, moving lavfi source (CABAC and CAVLC; intra only, IPPP and a B
# pyramid; deblocking and the 8x8 transform on), checks that zarpid's
# pictures equal ffmpeg's, then times whole processes (median of RUNS runs)
# decoding to a null sink and writing YUV, and prints frames per second,
# ratios and peak memory; then runs the kernel micro-benchmarks (bench/,
# built in BENCH_BUILD-kernels with -DZAR_BENCHMARKS=ON).
#   scripts/bench.sh [RUNS]     (default 3; BENCH_BUILD selects the build dir)
set -euo pipefail
. "$(dirname "$0")/common.sh"

RUNS=${1:-3}
install_packages cmake g++ ninja-build ffmpeg x264 time libbenchmark-dev

BUILD=${BENCH_BUILD:-$ROOT/build/release}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target zarpid >/dev/null
ZARPID="$BUILD/zarpid/zarpid"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
fail() { echo "FAIL: $*" >&2; exit 1; }

# source <name> <size> <frames>: test pattern blended with a zooming
# Mandelbrot set, with grain.
source_yuv() {
  ffmpeg -hide_banner -nostdin -loglevel error -y \
    -f lavfi -i "testsrc2=size=$2:rate=25" -f lavfi -i "mandelbrot=size=$2:rate=25" \
    -filter_complex "[0][1]blend=all_mode=average,noise=alls=6:allf=t" \
    -frames:v "$3" -pix_fmt yuv420p "$1" || fail "source $1"
}

# stream <name> <source> <size> [x264 options]
stream() {
  local name=$1 src=$2 size=$3
  shift 3
  x264 --quiet --preset fast --crf 23 --input-res "$size" --fps 25 --keyint 60 \
    "$@" -o "$name.264" "$src" 2>x264.txt || fail "x264 $name: $(head -c 300 x264.txt)"
}

# Every stream: deblocking (x264's default) and the 8x8 transform (High).
declare -a STREAMS=()
make_set() {
  local tag=$1 size=$2 frames=$3
  echo "making $size streams ($frames pictures)" >&2
  source_yuv "src_$tag.yuv" "$size" "$frames"
  local entropy
  for entropy in cabac cavlc; do
    local opt=()
    [ "$entropy" = cavlc ] && opt=(--no-cabac)
    stream "${tag}_${entropy}_intra" "src_$tag.yuv" "$size" "${opt[@]}" --keyint 1 --8x8dct
    stream "${tag}_${entropy}_ippp" "src_$tag.yuv" "$size" "${opt[@]}" --bframes 0 --8x8dct
    stream "${tag}_${entropy}_bpyr" "src_$tag.yuv" "$size" "${opt[@]}" --bframes 3 --b-pyramid normal --8x8dct
    STREAMS+=("${tag}_${entropy}_intra" "${tag}_${entropy}_ippp" "${tag}_${entropy}_bpyr")
  done
  rm -f "src_$tag.yuv"
}
make_set 1080 1920x1080 60
make_set cif 352x288 300

# Same pictures first: zarpid's YUV equals ffmpeg's.
for s in "${STREAMS[@]}"; do
  ffmpeg -hide_banner -nostdin -loglevel error -y -i "$s.264" -f rawvideo -pix_fmt yuv420p ref.yuv ||
    fail "ffmpeg cannot decode $s"
  "$ZARPID" -d null -p OutputRecYUVFile=1 -p OutputFileForTexture=out -i "$s.264" >zarpid.txt 2>&1 ||
    fail "zarpid exit $? on $s: $(tail -c 300 zarpid.txt)"
  cmp -s ref.yuv outV0.0000.yuv || fail "$s: zarpid's pictures differ from ffmpeg's"
  rm -f ref.yuv outV0.0000.yuv
done
echo "all ${#STREAMS[@]} streams: zarpid's pictures equal ffmpeg's" >&2

# measure <cmd...>: runs RUNS times; prints "median_seconds peak_kb".
measure() {
  local t=() m=() i
  for ((i = 0; i < RUNS; i++)); do
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -f "%M" -o mem.txt "$@" >/dev/null 2>&1 || fail "exit $? from: $*"
    t1=$(date +%s%N)
    t+=($(((t1 - t0) / 1000)))
    m+=("$(tail -1 mem.txt)")
  done
  local med mem
  med=$(printf '%s\n' "${t[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  mem=$(printf '%s\n' "${m[@]}" | sort -n | tail -1)
  echo "$med $mem"
}

FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)

printf '\n%-18s %-5s %7s %7s %7s %7s %7s %6s %6s %6s\n' stream sink "fps" "fps" "fps" "ratio" "ratio" "MB" "MB" "MB"
printf '%-18s %-5s %7s %7s %7s %7s %7s %6s %6s %6s\n' "" "" zarpid "ff-C" "ff" "vs C" "vs ff" zarpid "ff-C" "ff"
for s in "${STREAMS[@]}"; do
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$s.264")
  for sink in null yuv; do
    if [ "$sink" = null ]; then
      z=$(measure "$ZARPID" -d null -i "$s.264")
      c=$(measure "${FF[@]}" -threads 1 -cpuflags 0 -i "$s.264" -f null -)
      f=$(measure "${FF[@]}" -threads 1 -i "$s.264" -f null -)
    else
      z=$(measure "$ZARPID" -d null -p OutputRecYUVFile=1 -p OutputFileForTexture=out -i "$s.264")
      c=$(measure "${FF[@]}" -threads 1 -cpuflags 0 -i "$s.264" -f rawvideo out.yuv)
      f=$(measure "${FF[@]}" -threads 1 -i "$s.264" -f rawvideo out.yuv)
    fi
    rm -f out.yuv outV0.0000.yuv
    echo "$s $sink $frames $z $c $f"
  done
done | awk '{
  zf = $3 / ($4 / 1e6); cf = $3 / ($6 / 1e6); ff = $3 / ($8 / 1e6)
  printf "%-18s %-5s %7.1f %7.1f %7.1f %7.2f %7.2f %6.1f %6.1f %6.1f\n", $1, $2, zf, cf, ff, zf / cf, zf / ff, $5 / 1024, $7 / 1024, $9 / 1024
}'
echo
echo "fps: whole process, median of $RUNS runs; ratio > 1: zarpid faster; MB: peak resident memory."
echo "ff-C: ffmpeg -threads 1 -cpuflags 0 (portable C); ff: ffmpeg -threads 1 (with its SIMD)."
echo "zarvot timing per SearchMode/RDOptimization and BD-rate against x264: not measured;"
echo "they wait for zarvot's mode decision and motion search (stand-ins: I_PCM and all-skip pictures)."

# Kernel micro-benchmarks (a separate build: the option is off for the tests).
KBUILD=${BENCH_BUILD:-$ROOT/build/release}-kernels
cmake -S "$ROOT" -B "$KBUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAR_TESTS=OFF \
  -DZAR_BENCHMARKS=ON >/dev/null
cmake --build "$KBUILD" -j "$JOBS" --target zar_kernel_bench >/dev/null
echo
"$KBUILD/bench/zar_kernel_bench" --benchmark_min_time=0.05 2>/dev/null
