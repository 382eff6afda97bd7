#!/bin/bash
# zarvot command line: version texts, usage, a range error, a stray argument,
# a missing default file and a run with the default files of the test data.
. "$(dirname "$0")/lib/common.sh" "$@"
require "$ZARVOT"

# expect <exit code> <stream: out|err> <text> -- args...
expect() {
  local code=$1 stream=$2 text=$3
  shift 4
  (cd "$WORK" && "$ZARVOT" "$@" >out.txt 2>err.txt)
  local rc=$?
  [ "$rc" -eq "$code" ] || fail "zarvot $*: exit $rc, expected $code ($(head -c 300 "$WORK/err.txt"))"
  grep -qF -- "$text" "$WORK/$stream.txt" || fail "zarvot $*: '$text' not on std$stream"
}

# Without the default files the run stops before anything else.
expect 44 err "Cannot open configuration file encoder_texture.cfg." -- -p QPISlice=30

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$SRC/tests/zarvot/data/encoder_depth.cfg" "$WORK/"
head -c $((176 * 144 * 3 / 2 * 3)) /dev/zero >"$WORK/input_176x144.yuv"

expect 0 out "Karvo-0.4" -- -v
expect 0 out "Karvo 17 (FRExt): compiled Oct  5 2012 20:52:23" -- -V
expect 0 out "support for more than 8 bits/pel disabled" -- -V
expect 255 err "## Supported video file formats" -- -h
expect 255 err "zarvot  -f curenc1.cfg -p FramesToBeEncoded=30" -- -p QPISlice=30 -h
expect 144 err "Error in input parameter QPISlice" -- -p QPISlice=60
expect 44 err "Error in command line, ac 1, around string 'stray', missing -f or -p parameters?" -- stray
expect 44 err "Cannot open configuration file none.cfg." -- -f none.cfg
expect 44 err "needs a file name" -- -p QPISlice=30 -f

# The version text is the whole output.
(cd "$WORK" && "$ZARVOT" -v >out.txt 2>&1) || fail "zarvot -v"
[ "$(cat "$WORK/out.txt")" = "Karvo-0.4" ] || fail "zarvot -v printed more than the version"

# Options whose code is not built end the run with a message naming it.
expect 255 err "rate control (RateControlEnable = 1) is not built yet" -- -p SymbolMode=0 \
  -p RateControlEnable=1
[ -s "$WORK/test.264" ] && fail "a refused run wrote a stream"

# A whole run with the defaults and CAVLC; FramesToBeEncoded -1 counts the 3
# frames; several items after one -p are read, also split around '='.
expect 0 out "Parsing command line string 'FramesToBeEncoded = -1 SymbolMode = 0 QPISlice  =  30'" \
  -- -p FramesToBeEncoded=-1 SymbolMode=0 QPISlice = 30
[ "$(grep -c "not built yet" "$WORK/out.txt")" -eq "$(grep "not built yet" "$WORK/out.txt" | sort -u | wc -l)" ] ||
  fail "a notice printed twice"
echo "zarvot command line: ok"
