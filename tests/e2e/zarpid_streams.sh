#!/usr/bin/env bash
# The decoder reads every conformance stream to its end: single-view and
# multiview streams exit 0 (also with all layers), except over_level_dpb,
# whose VUI asks for more frames than its level's buffer holds and which ends
# with a clear error (500 or 1000); crafted streams end without a crash or
# hang and with one of the documented exit codes.
set -u
BUILD="$1"
SRC="$2"
ZARPID="$BUILD/zarpid/zarpid"
CONF="$SRC/tests/conformance"
if [ ! -d "$CONF" ]; then
  echo "conformance streams not found at $CONF: skipped"
  exit 0
fi
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# Exit codes of the decoder, as a shell sees them (code mod 256).
documented=" 0 100 101 150 200 235 255 44 144 244 88 89 90 91 68 232 24 13 4 169 "
fail=0
count=0
for f in "$CONF"/avc/*.264 "$CONF"/mvc/*.264; do
  for layers in 0 1; do
    timeout 120 "$ZARPID" -d null -s -i "$f" -mpr $layers >out.txt 2>err.txt
    rc=$?
    count=$((count + 1))
    if [ "$(basename "$f")" = over_level_dpb.264 ]; then
      if { [ $rc -ne 244 ] && [ $rc -ne 232 ]; } || ! grep -q "MaxDpbSize\|reference" err.txt; then
        echo "FAIL: over_level_dpb.264 (all layers $layers): exit $rc, expected 500 or 1000"
        tail -3 err.txt; fail=1
      fi
    elif [ $rc -ne 0 ]; then
      echo "FAIL: $(basename "$f") (all layers $layers): exit $rc"; tail -3 err.txt; fail=1
    fi
  done
done
for f in "$CONF"/malformed/*.264; do
  timeout 120 "$ZARPID" -d null -s -i "$f" -mpr 1 >out.txt 2>err.txt
  rc=$?
  count=$((count + 1))
  if [[ "$documented" != *" $rc "* ]] || grep -q "Sanitizer\|runtime error" err.txt; then
    echo "FAIL: $(basename "$f"): exit $rc"; tail -5 err.txt; fail=1
  fi
done
echo "$count runs"
exit $fail
