#!/usr/bin/env bash
# fuzz.sh SECONDS: builds the libFuzzer targets (Clang, ZAR_FUZZ) and runs
# them on all cores for SECONDS in total: half for the decoder on Annex B
# input, a quarter each for the decoder on RTP files and for the encoder's
# configuration reader. New corpus entries stay in build/fuzz/corpus/TARGET,
# findings go to build/fuzz/findings/TARGET; any finding fails the run.
# FUZZ_JOBS sets the number of worker processes (default: all cores).
# SECONDS 0 replays the seeds once, without mutation: any crash, sanitizer
# report or leak on them fails the run.
set -euo pipefail
. "$(dirname "$0")/common.sh"

SECONDS_TOTAL=${1:?usage: fuzz.sh SECONDS}
WORKERS=${FUZZ_JOBS:-$JOBS}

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

export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:${ASAN_OPTIONS:-}"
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
  # The targets' per-process input files go under build/ too (TMPDIR).
  local mode=(-fork="$WORKERS" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0
    -max_total_time="$seconds" "$corpus")
  [ "$seconds" -eq 0 ] && mode=(-runs=0)
  if ! (cd "$work" && TMPDIR="$work/tmp" "$OUT/fuzz/$name" "${mode[@]}" "$seeds" \
    -timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 -close_fd_mask=1 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$@" >"$work/log.txt" 2>&1); then
    status=1
  fi
  grep -E '^#[0-9]+: cov' "$work/log.txt" | tail -n 1 || true
  if ls "$findings" | grep -q .; then
    echo "FINDING in $name (log: $work/log.txt):"
    ls "$findings"
    grep -E -m 5 'ERROR|runtime error|SUMMARY' "$work/log.txt" || true
    status=1
  fi
}

half=$((SECONDS_TOTAL / 2))
quarter=$((SECONDS_TOTAL / 4))
if [ "$SECONDS_TOTAL" -gt 0 ]; then
  [ "$quarter" -ge 1 ] || quarter=1
  [ "$half" -ge 1 ] || half=1
fi
run_target zarpid_fuzz_annexb "$SEEDS/annexb" "$half" -max_len=4096 -dict="$ROOT/fuzz/h264.dict"
run_target zarpid_fuzz_rtp "$SEEDS/rtp" "$quarter" -max_len=4096 -dict="$ROOT/fuzz/h264.dict"
run_target zarvot_config_fuzz "$SEEDS/config" "$quarter" -max_len=8192
exit $status
