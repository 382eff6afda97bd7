#!/usr/bin/env bash
# Decoder speed against ffmpeg: makes 1080p and 352x288 x264 streams from a
# textured, moving lavfi source (CABAC and CAVLC; intra only, IPPP and a B
# pyramid; deblocking and the 8x8 transform on), checks that zarpid's
# pictures equal ffmpeg's, then times whole processes (median of RUNS runs, taken
# in turn with zarpid forced to its portable kernels and ffmpeg without SIMD)
# decoding to a null sink and writing YUV, and prints frames per second,
# ratios and peak memory. Then times zarvot per SearchMode and
# RDOptimization at 352x288 and 1080p, and reports its compression against
# x264 as BD-rates on natural content (BA1_FT_C). Last, the kernel and
# encoder micro-benchmarks (bench/, built in BENCH_BUILD-kernels with
# -DZAR_BENCHMARKS=ON).
#   scripts/bench.sh [RUNS]     (default 3; BENCH_BUILD selects the build dir,
#                                BENCH_JOBS the build jobs, ENC_RUNS the
#                                encoder runs per setting, default 1)
set -euo pipefail
. "$(dirname "$0")/common.sh"

RUNS=${1:-3}
JOBS=${BENCH_JOBS:-$JOBS}
install_packages cmake g++ ninja-build ffmpeg x264 time libbenchmark-dev python3

BUILD=${BENCH_BUILD:-$ROOT/build/release}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target zarpid zarvot >/dev/null
ZARPID="$BUILD/zarpid/zarpid"
ZARVOT="$BUILD/zarvot/zarvot"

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
LOAD_BEFORE=$(cut -d ' ' -f 1-3 /proc/loadavg)

# timed <tag> <cmd...>: runs the command once, appends "tag microseconds
# peak_kb" to times.txt. summary <tag>: "median_microseconds peak_kb" of its runs.
timed() {
  local tag=$1 t0 t1
  shift
  t0=$(date +%s%N)
  /usr/bin/time -f "%M" -o mem.txt "$@" >/dev/null 2>&1 || fail "exit $? from: $*"
  t1=$(date +%s%N)
  echo "$tag $(((t1 - t0) / 1000)) $(tail -1 mem.txt)" >>times.txt
}
summary() {
  awk -v k="$1" '$1 == k { print $2, $3 }' times.txt | sort -n |
    awk '{ t[NR] = $1; if ($2 > m) m = $2 } END { print t[int((NR + 1) / 2)], m }'
}

FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)

# Each run takes zarpid with the vector kernels, zarpid with the portable
# ones (ZAR_KERNELS=portable), ffmpeg without and with its SIMD in turn, so
# that a change of the machine's load reaches all four alike.
printf '\n%-18s %-5s %7s %7s %7s %7s %7s %7s %7s %6s %6s %6s\n' stream sink "fps" "fps" "fps" "fps" \
  "ratio" "ratio" "ratio" "MB" "MB" "MB"
printf '%-18s %-5s %7s %7s %7s %7s %7s %7s %7s %6s %6s %6s\n' "" "" zarpid "zar-P" "ff-C" "ff" \
  "vs ff" "vs C" "P vs C" zarpid "ff-C" "ff"
for s in "${STREAMS[@]}"; do
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$s.264")
  for sink in null yuv; do
    rm -f times.txt
    for ((i = 0; i < RUNS; i++)); do
      if [ "$sink" = null ]; then
        timed z "$ZARPID" -d null -i "$s.264"
        timed p env ZAR_KERNELS=portable "$ZARPID" -d null -i "$s.264"
        timed c "${FF[@]}" -threads 1 -cpuflags 0 -i "$s.264" -f null -
        timed f "${FF[@]}" -threads 1 -i "$s.264" -f null -
      else
        timed z "$ZARPID" -d null -p OutputRecYUVFile=1 -p OutputFileForTexture=out -i "$s.264"
        timed p env ZAR_KERNELS=portable "$ZARPID" -d null -p OutputRecYUVFile=1 \
          -p OutputFileForTexture=out -i "$s.264"
        timed c "${FF[@]}" -threads 1 -cpuflags 0 -i "$s.264" -f rawvideo out.yuv
        timed f "${FF[@]}" -threads 1 -i "$s.264" -f rawvideo out.yuv
      fi
    done
    rm -f out.yuv outV0.0000.yuv
    echo "$s $sink $frames $(summary z) $(summary p) $(summary c) $(summary f)"
  done
done | awk '{
  zf = $3 / ($4 / 1e6); pf = $3 / ($6 / 1e6); cf = $3 / ($8 / 1e6); ff = $3 / ($10 / 1e6)
  printf "%-18s %-5s %7.1f %7.1f %7.1f %7.1f %7.2f %7.2f %7.2f %6.1f %6.1f %6.1f\n", $1, $2, zf, pf, cf, ff, zf / ff, zf / cf, pf / cf, $5 / 1024, $9 / 1024, $11 / 1024
}'
echo
echo "fps: whole process, median of $RUNS alternating runs; ratio > 1: zarpid faster; MB: peak"
echo "resident memory. zar-P: zarpid with ZAR_KERNELS=portable. ff-C: ffmpeg -threads 1"
echo "-cpuflags 0 (portable C); ff: ffmpeg -threads 1 (with its SIMD)."
echo "load average before the table: $LOAD_BEFORE; after: $(cut -d ' ' -f 1-3 /proc/loadavg)"

# Encoder speed: zarvot with the shipped cfg/encoder_texture.cfg (High
# profile, CABAC, IPPP, two reference frames, adaptive 8x8 transform,
# Hadamard distortions) per SearchMode (with RDOptimization 1) and per
# RDOptimization (with SearchMode 3, EPZS) on the textured source; whole
# process, median of ENC_RUNS runs (default 1: every setting codes for
# seconds). RDOptimization 2 refuses High profiles: it runs in Main profile
# (no 8x8 transform), next to RDOptimization 1 in Main profile. A setting
# that zarvot refuses as not built is listed as such.
ENC_RUNS=${ENC_RUNS:-1}
ZCFG="$ROOT/cfg/encoder_texture.cfg"

# zarvot_args <source> <WxH> <frames> <stream> [key=value...]: zarvot's
# command line into the array ZARGS.
zarvot_args() {
  local src=$1 w=${2%x*} h=${2#*x} n=$3 out=$4
  shift 4
  ZARGS=("$ZARVOT" -d "$ZCFG" -p InputFile="$src" -p SourceWidth="$w" -p SourceHeight="$h"
    -p OutputWidth="$w" -p OutputHeight="$h" -p OriginalWidth="$w" -p OriginalHeight="$h"
    -p FramesToBeEncoded="$n" -p OutputFile="$out" -p ReconFile1=rec.yuv -p StatsFile=stats.dat)
  local kv
  for kv in "$@"; do ZARGS+=(-p "$kv"); done
}

# encode_row <source> <WxH> <frames> <SearchMode> <RDOptimization>
# <ProfileIDC>: prints "WxH SearchMode RDOptimization profile frames
# microseconds peak_kb", "- -" for a setting that is not built.
encode_row() {
  local src=$1 size=$2 n=$3 sm=$4 rdo=$5 profile=$6 t=() m=() i
  local opt=(SearchMode="$sm" RDOptimization="$rdo" ProfileIDC="$profile")
  [ "$profile" -lt 100 ] && opt+=(Transform8x8Mode=0)
  zarvot_args "$src" "$size" "$n" enc.264 "${opt[@]}"
  for ((i = 0; i < ENC_RUNS; i++)); do
    local t0 t1 rc=0
    t0=$(date +%s%N)
    /usr/bin/time -f "%M" -o mem.txt "${ZARGS[@]}" >zarvot.txt 2>&1 || rc=$?
    t1=$(date +%s%N)
    if [ "$rc" -ne 0 ]; then
      grep -q "^zarvot: .* is not built" zarvot.txt && { echo "$size $sm $rdo $profile $n - -"; return; }
      fail "zarvot exit $rc at $size SearchMode $sm RDOptimization $rdo: $(tail -c 300 zarvot.txt)"
    fi
    t+=($(((t1 - t0) / 1000)))
    m+=("$(tail -1 mem.txt)")
  done
  rm -f enc.264 rec*.yuv stats.dat
  local med mem
  med=$(printf '%s\n' "${t[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  mem=$(printf '%s\n' "${m[@]}" | sort -n | tail -1)
  echo "$size $sm $rdo $profile $n $med $mem"
}

# Frame counts keep the whole script under 15 minutes: 1080p codes an I and
# a P picture, its full search runs at about 0.1 pictures per second.
ENC_SIZES=("352x288 20" "1920x1080 2")
echo >&2
echo "timing zarvot (${ENC_SIZES[*]} pictures)" >&2
printf '\n%-10s %-10s %-14s %-7s %6s %9s %6s\n' size SearchMode RDOptimization profile frames "fps" "MB"
for entry in "${ENC_SIZES[@]}"; do
  read -r size n <<<"$entry"
  source_yuv enc_src.yuv "$size" "$n"
  for setting in "-1 1 100" "0 1 100" "1 1 100" "2 1 100" "3 1 100" "3 0 100" "3 1 77" "3 2 77"; do
    read -r sm rdo profile <<<"$setting"
    encode_row enc_src.yuv "$size" "$n" "$sm" "$rdo" "$profile"
  done
  rm -f enc_src.yuv
done | awk '{
  name = $4 == 100 ? "High" : $4 == 77 ? "Main" : $4
  if ($6 == "-") printf "%-10s %-10s %-14s %-7s %6d %9s %6s\n", $1, $2, $3, name, $5, "not built", "-"
  else printf "%-10s %-10s %-14s %-7s %6d %9.3f %6.1f\n", $1, $2, $3, name, $5, $5 / ($6 / 1e6), $7 / 1024
}'
echo
echo "zarvot: cfg/encoder_texture.cfg (QP 28, CABAC, IPPP, 2 reference frames, SearchRange 16;"
echo "Main: ProfileIDC 77 and Transform8x8Mode 0, as RDOptimization 2 needs);"
echo "fps: whole process, median of $ENC_RUNS run(s); MB: peak resident memory."
echo "SearchMode -1 full, 0 fast full, 1 UMHexagonS, 2 simplified UMHexagonS, 3 EPZS."

# Compression against x264 on natural content: the first 60 pictures of
# BA1_FT_C (352x288) at four QPs. zarvot with its shipped settings (QP of
# I and P slices, B slices 2 higher); x264 --qp at the same values (with
# its default ratios: I pictures about 3 lower, B pictures about 2 higher). Every stream decoded by ffmpeg
# and compared with the source by its psnr filter; rates from file sizes
# at 30 pictures per second. BD-rates of zarvot against each x264 preset,
# and of zarvot with rate-distortion optimised quantisation (UseRDOQuant 1)
# against x264 placebo and against zarvot without it: positive means that
# many more bits for the same PSNR.
BD_FRAMES=60
BD_QPS=(22 27 32 37)
BD_SIZE=352x288
echo "coding BA1_FT_C at QP ${BD_QPS[*]} (zarvot, zarvot RDOQ, x264 placebo, x264 medium)" >&2
"${FF[@]}" -i "$ROOT/tests/conformance/avc/BA1_FT_C.264" -frames:v "$BD_FRAMES" \
  -f rawvideo -pix_fmt yuv420p natural.yuv || fail "ffmpeg cannot decode BA1_FT_C"
[ "$(stat -c %s natural.yuv)" -eq $((352 * 288 * 3 / 2 * BD_FRAMES)) ] ||
  fail "BA1_FT_C: fewer than $BD_FRAMES pictures"

# rd_point <stream> <curve file> [reconstruction]: appends "kbit/s psnr_y
# psnr_yuv611" of the stream, decoded by ffmpeg (pictures equal to the
# encoder's reconstruction when given) and compared with the source.
rd_point() {
  "${FF[@]}" -i "$1" -f rawvideo -pix_fmt yuv420p dec.yuv || fail "ffmpeg cannot decode $1"
  [ "$(stat -c %s dec.yuv)" -eq "$(stat -c %s natural.yuv)" ] || fail "$1: not $BD_FRAMES pictures"
  [ $# -lt 3 ] || cmp -s dec.yuv "$3" || fail "$1: ffmpeg's pictures differ from the reconstruction"
  local raw=(-f rawvideo -pix_fmt yuv420p -s "$BD_SIZE") psnr
  psnr=$(ffmpeg -hide_banner -nostdin "${raw[@]}" -i dec.yuv "${raw[@]}" -i natural.yuv \
    -lavfi "[0:v][1:v]psnr" -f null - 2>&1 | grep -o 'PSNR y:[0-9.]* u:[0-9.]* v:[0-9.]*') ||
    fail "no PSNR for $1"
  awk -v bytes="$(stat -c %s "$1")" -v n="$BD_FRAMES" -v p="$psnr" 'BEGIN {
    split(p, f, /[ :]/); y = f[3]; u = f[5]; v = f[7]
    printf "%.2f %.4f %.4f\n", bytes * 8 * 30 / n / 1000, y, (6 * y + u + v) / 8
  }' >>"$2"
  rm -f dec.yuv
}

rm -f rd_zarvot.txt rd_rdoq.txt rd_placebo.txt rd_medium.txt
for qp in "${BD_QPS[@]}"; do
  for rdoq in 0 1; do
    zarvot_args natural.yuv "$BD_SIZE" "$BD_FRAMES" z.264 QPISlice="$qp" QPPSlice="$qp" \
      QPBSlice=$((qp + 2)) UseRDOQuant=$rdoq
    "${ZARGS[@]}" >zarvot.txt 2>&1 || fail "zarvot exit $? at QP $qp: $(tail -c 300 zarvot.txt)"
    rd_point z.264 "$([ $rdoq = 1 ] && echo rd_rdoq.txt || echo rd_zarvot.txt)" recV0.0000.yuv
  done
  for preset in placebo medium; do
    opt=(--preset "$preset")
    [ "$preset" = placebo ] && opt+=(--tune psnr)
    x264 --quiet "${opt[@]}" --qp "$qp" --input-res "$BD_SIZE" --fps 30 -o x.264 natural.yuv \
      2>x264.txt || fail "x264 $preset QP $qp: $(head -c 300 x264.txt)"
    rd_point x.264 "rd_$preset.txt"
  done
  rm -f z.264 x.264 recV0.0000.yuv stats.dat
done

printf '\n%-4s  %-24s  %-24s  %-24s  %-24s\n' "" "zarvot" "zarvot UseRDOQuant 1" \
  "x264 placebo --tune psnr" "x264 medium"
printf '%-4s' QP
for k in 1 2 3 4; do printf '  %8s %7s %7s' kbit/s "Y dB" "YUV dB"; done
echo
paste -d ' ' rd_zarvot.txt rd_rdoq.txt rd_placebo.txt rd_medium.txt | awk -v qps="${BD_QPS[*]}" '{
  split(qps, q, " ")
  printf "%-4s", q[NR]
  for (k = 0; k < 4; ++k) printf "  %8.1f %7.2f %7.2f", $(3 * k + 1), $(3 * k + 2), $(3 * k + 3)
  printf "\n"
}'
# bd_row <label> <anchor curve> <test curve>
bd_row() {
  local y yuv
  y=$(python3 "$ROOT/scripts/bdrate.py" <(cut -d ' ' -f 1,2 "$2") <(cut -d ' ' -f 1,2 "$3")) ||
    fail "BD-rate: $1"
  yuv=$(python3 "$ROOT/scripts/bdrate.py" <(cut -d ' ' -f 1,3 "$2") <(cut -d ' ' -f 1,3 "$3")) ||
    fail "BD-rate: $1"
  printf '%-52s %13s%% %21s%%\n' "$1" "$y" "$yuv"
}
printf '\n%-52s %14s %22s\n' "" "BD-rate (Y)" "BD-rate (YUV 6:1:1)"
bd_row "zarvot against x264 --preset placebo --tune psnr" rd_placebo.txt rd_zarvot.txt
bd_row "zarvot against x264 --preset medium" rd_medium.txt rd_zarvot.txt
bd_row "zarvot UseRDOQuant 1 against x264 placebo --tune psnr" rd_placebo.txt rd_rdoq.txt
bd_row "zarvot UseRDOQuant 1 against zarvot" rd_zarvot.txt rd_rdoq.txt
echo
echo "BA1_FT_C, first $BD_FRAMES pictures, $BD_SIZE; PSNR: ffmpeg's psnr filter (Y: luma;"
echo "YUV: (6 Y + U + V) / 8); BD-rate: cubic fit of log-rate over the shared PSNR interval"
echo "(scripts/bdrate.py), positive: zarvot needs more bits for the same PSNR."
rm -f natural.yuv

# Kernel micro-benchmarks (a separate build: the option is off for the tests).
KBUILD=${BENCH_BUILD:-$ROOT/build/release}-kernels
cmake -S "$ROOT" -B "$KBUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAR_TESTS=OFF \
  -DZAR_BENCHMARKS=ON >/dev/null
cmake --build "$KBUILD" -j "$JOBS" --target zar_kernel_bench zar_encoder_bench >/dev/null
echo
"$KBUILD/bench/zar_kernel_bench" --benchmark_min_time=0.05 2>/dev/null
echo
"$KBUILD/bench/zar_encoder_bench" --benchmark_min_time=0.05 2>/dev/null
