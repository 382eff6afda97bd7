#!/bin/bash
# Damaged streams (fuzzing reproducers in tests/fuzz_regressions and the
# malformed conformance streams): each ends with the exit code and message
# of tests/fuzz_regressions/expected.tsv (the first line on standard error;
# for an exit without one, a text on standard output), within the time limit
# and, in the sanitizer build, without a sanitizer report.
. "$(dirname "$0")/lib/common.sh" "$@"
require "$ZARPID"
TABLE="$SRC/tests/fuzz_regressions/expected.tsv"
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=0:${ASAN_OPTIONS:-}"
failures=0
count=0
while IFS=$'\t' read -r file format code message; do
  case "$file" in '#'* | '') continue ;; esac
  count=$((count + 1))
  rm -f "$WORK"/*.yuv
  timeout 60 "$ZARPID" -d null -p FileFormat="$format" -p OutputRecYUVFile=1 -p DisplayDecParams=0 \
    -p OutputFileForTexture="$WORK/t.yuv" -p OutputFileForDepth="$WORK/d.yuv" \
    -i "$SRC/tests/$file" -s >"$WORK/out.txt" 2>"$WORK/err.txt"
  got=$?
  first=$(grep -v -e '^$' "$WORK/err.txt" | head -n 1)
  if grep -q -E 'AddressSanitizer|LeakSanitizer|runtime error:' "$WORK/err.txt"; then
    echo "FAIL: $file: sanitizer report"
    grep -m 3 -E 'ERROR|runtime error|#[0-3] ' "$WORK/err.txt"
    failures=$((failures + 1))
  elif [ "$got" != "$code" ]; then
    echo "FAIL: $file: exit $got, expected $code ($first)"
    failures=$((failures + 1))
  elif [ -n "$first" ] && [ "$first" != "$message" ]; then
    echo "FAIL: $file: message '$first', expected '$message'"
    failures=$((failures + 1))
  elif [ -z "$first" ] && [ "$message" != "-" ] && ! grep -qF -- "$message" "$WORK/out.txt"; then
    echo "FAIL: $file: '$message' not on standard output"
    failures=$((failures + 1))
  fi
done <"$TABLE"
[ "$count" -gt 0 ] || { echo "FAIL: no entries in $TABLE"; exit 1; }
[ "$failures" -eq 0 ] || exit 1
echo "$count damaged streams end as documented"
