#!/bin/bash
# scripts/bdrate.py: its known cases, and a curve pair through the file
# interface (the same curve at 80% of the rate: -20%).
. "$(dirname "$0")/lib/common.sh" "$@"
require python3

python3 "$SRC/scripts/bdrate.py" --self-test >self.txt 2>&1 || fail "self-test: $(cat self.txt)"
printf '%s\n' "# rate psnr" "1000 32.1" "1800 35.0" "3100 38.2" "5200 41.0" >anchor.txt
awk '/^#/ { next } { print $1 * 0.8, $2 }' anchor.txt >test.txt
got=$(python3 "$SRC/scripts/bdrate.py" anchor.txt test.txt) || fail "bdrate.py exit $?"
[ "$got" = "-20.00" ] || fail "80% of the rate: BD-rate $got, expected -20.00"
head -3 anchor.txt >short.txt
python3 "$SRC/scripts/bdrate.py" short.txt test.txt >/dev/null 2>err.txt && fail "three points accepted"
grep -q "at least four points" err.txt || fail "three points: $(cat err.txt)"
echo "PASS"
