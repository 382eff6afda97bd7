#!/usr/bin/env bash
# fuzz.sh SECONDS [TARGET]: builds the libFuzzer targets (Clang, ZAR_FUZZ) and
# runs them for SECONDS in total on FUZZ_JOBS worker processes (default: all
# cores): half for the decoder on Annex B input, a quarter each for the
# decoder on RTP files and for the encoder's configuration reader; with a
# TARGET (zarpid_fuzz_annexb, zarpid_fuzz_rtp, zarvot_config_fuzz) only that
# one, for all of SECONDS. The workers run in-process (libFuzzer -jobs): each
# runs inputs one after another in its own process and stops on the first
# crash, sanitizer report, leak, timeout (1 s per input) or out-of-memory
# (2 GB). New corpus entries stay in build/fuzz/corpus/TARGET, findings go to
# build/fuzz/findings/TARGET, worker logs to build/fuzz/work/TARGET; any
# finding fails the run. SECONDS 0 replays the seeds once, without mutation.
# FUZZ_JOBS sets the workers, FUZZ_MAX_LEN the longest decoder input (4096).
set -euo pipefail
. "$(dirname "$0")/common.sh"

SECONDS_TOTAL=${1:?usage: fuzz.sh SECONDS [TARGET]}
ONLY=${2:-}
WORKERS=${FUZZ_JOBS:-$JOBS}
# Longest decoder input (bytes); shorter inputs run faster.
MAX_LEN=${FUZZ_MAX_LEN:-4096}

install_packages cmake g++ clang ninja-build ffmpeg x264 python3
install_packages "libclang-rt-$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)-dev"

OUT="$ROOT/build/fuzz"
cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DZAR_FUZZ=ON -DZAR_TESTS=OFF >/dev/null
cmake --build "$OUT" -j "$JOBS" --target zarpid_fuzz_annexb zarpid_fuzz_rtp zarvot_config_fuzz

# Seeds: made once; the encoder streams need the normal build's programs.
SEEDS="$OUT/seeds"
if [ ! -f "$SEEDS/.done" ]; then
  cmake -S "$ROOT" -B "$ROOT/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$ROOT/build/release" -j "$JOBS" --target zarvot zargen >/dev/null
  rm -rf "$SEEDS"
  bash "$ROOT/fuzz/make_seeds.sh" "$ROOT" "$ROOT/build/release" "$SEEDS"
  touch "$SEEDS/.done"
fi

# Shorter allocation stacks and a smaller quarantine: each run makes
# hundreds of allocations, and their bookkeeping is a good part of its time.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:malloc_context_size=8:quarantine_size_mb=64:${ASAN_OPTIONS:-}"
status=0
# run_target NAME SEED_DIR SECONDS [libFuzzer options]
run_target() {
  local name=$1 seeds=$2 seconds=$3
  shift 3
  local corpus="$OUT/corpus/$name" findings="$OUT/findings/$name" work="$OUT/work/$name"
  mkdir -p "$corpus" "$findings" "$work/tmp"
  if [ "$seconds" -eq 0 ]; then
    echo "=== fuzz: $name replays its seeds"
  else
    echo "=== fuzz: $name for ${seconds}s on $WORKERS workers"
  fi
  # A scratch folder as the current one: files a fuzzed input names land there.
  # The targets' per-process input files go under build/ too (TMPDIR). The
  # entropic schedule is off: its per-feature bookkeeping took more than a
  # quarter of each run of the decoder.
  local mode=(-jobs="$WORKERS" -workers="$WORKERS" -max_total_time="$seconds" "$corpus")
  [ "$seconds" -eq 0 ] && mode=(-runs=0)
  rm -f "$work"/fuzz-*.log
  if ! (cd "$work" && TMPDIR="$work/tmp" "$OUT/fuzz/$name" "${mode[@]}" "$seeds" \
    -timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 -close_fd_mask=3 -entropic=0 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$@" >"$work/log.txt" 2>&1); then
    status=1
  fi
  # The figures: executions of all workers, the largest coverage a worker
  # reached, the corpus kept.
  local logs=("$work/log.txt")
  compgen -G "$work/fuzz-*.log" >/dev/null && logs=("$work"/fuzz-*.log)
  local runs cov ft
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${logs[@]}" | awk '{s += $1} END {print s + 0}')
  cov=$(grep -h -o 'cov: [0-9]*' "${logs[@]}" | awk '$2 > m {m = $2} END {print m + 0}')
  ft=$(grep -h -o 'ft: [0-9]*' "${logs[@]}" | awk '$2 > m {m = $2} END {print m + 0}')
  echo "$name: $runs executions, coverage $cov edges, $ft features (most of one worker)," \
    "corpus $(find "$corpus" -type f | wc -l) files ($(du -sk "$corpus" | cut -f1) KiB)"
  if grep -q -h -E '^==[0-9]+==ERROR|runtime error:|^SUMMARY:|Test unit written' "${logs[@]}"; then
    status=1
  fi
  if ls "$findings" | grep -q .; then
    echo "FINDING in $name (logs: $work):"
    ls "$findings"
    grep -h -E -m 5 'ERROR|runtime error|SUMMARY' "${logs[@]}" || true
    status=1
  fi
}

if [ -n "$ONLY" ]; then
  case "$ONLY" in
    zarpid_fuzz_annexb) run_target "$ONLY" "$SEEDS/annexb" "$SECONDS_TOTAL" -max_len="$MAX_LEN" -dict="$ROOT/fuzz/h264.dict" ;;
    zarpid_fuzz_rtp) run_target "$ONLY" "$SEEDS/rtp" "$SECONDS_TOTAL" -max_len="$MAX_LEN" -dict="$ROOT/fuzz/h264.dict" ;;
    zarvot_config_fuzz) run_target "$ONLY" "$SEEDS/config" "$SECONDS_TOTAL" -max_len=8192 ;;
    *) echo "fuzz.sh: unknown target $ONLY" >&2; exit 2 ;;
  esac
  exit $status
fi
half=$((SECONDS_TOTAL / 2))
quarter=$((SECONDS_TOTAL / 4))
if [ "$SECONDS_TOTAL" -gt 0 ]; then
  [ "$quarter" -ge 1 ] || quarter=1
  [ "$half" -ge 1 ] || half=1
fi
run_target zarpid_fuzz_annexb "$SEEDS/annexb" "$half" -max_len="$MAX_LEN" -dict="$ROOT/fuzz/h264.dict"
run_target zarpid_fuzz_rtp "$SEEDS/rtp" "$quarter" -max_len="$MAX_LEN" -dict="$ROOT/fuzz/h264.dict"
run_target zarvot_config_fuzz "$SEEDS/config" "$quarter" -max_len=8192
exit $status
