#!/bin/bash
# zarvot command line: version texts, usage, range errors, unknown keys and
# switches, missing files, the order of a log of both streams, and a run with
# the default files of the test data.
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
printf 'QPPSlce = 20\nQPISlice = 30\n' >"$WORK/typo.cfg"

# Exit code (as the shell sees it), stream, a text of it and the arguments,
# separated by @.
while IFS='@' read -r code stream text args; do
  [ -z "$code" ] && continue
  # shellcheck disable=SC2086 # the arguments are split at blanks
  expect "$code" "$stream" "$text" -- $args
done <<'TABLE'
0@out@Karvo-0.4@-v
0@out@Karvo 17 (FRExt): compiled Oct  5 2012 20:52:23@-V
0@out@support for more than 8 bits/pel disabled@-V
0@err@## Supported video file formats@-h
0@err@zarvot  -f curenc1.cfg -p FramesToBeEncoded=30@-p QPISlice=30 -h
0@err@            encoder_texture.cfg in local directory.@-h
0@err@            encoder_depth.cfg in local directory.@-h
0@err@   -depd :  use <defdepth.cfg> as default file for the depth parameter initializations@-h
0@err@(read when the texture sets 3DVCoding = 1). Only as the third argument,@-h
0@err@            directly after -d <defenc.cfg>.@-h
0@err@   -depf :  read <curdepthM.cfg> for reseting selected depth parameters (also -DEPF).@-h
0@err@   -depp :  Set depth parameter <DepthParamM> to <DepthValueM> (also -DEPP).@-h
144@err@Error in input parameter QPISlice@-p QPISlice=60
44@err@	Parsing error in config file: Parameter Name 'QPPSlce' not recognized.@-p QPPSlce=20
44@err@Parsing error in config file: 1 parameter name not recognized in the texture configuration.@-p QPPSlce=20
44@err@Parameter Name 'IVMP' not recognized. It belongs to the depth configuration (-depp/-depf).@-p IVMP=1
44@err@Parsing error in config file: 3 parameter names not recognized in the texture configuration.@-f typo.cfg -p IVMP=1 -p Bogus=1
44@err@Error in command line: 'stray' (argument 1) is not a switch; expected -f <file>, -p <name=value>, -depf <file>, -depp <name=value> or -h.@stray
44@err@Error in command line: unknown switch '-x' (argument 3); expected -f <file>, -p <name=value>, -depf <file>, -depp <name=value> or -h.@-p QPISlice=30 -x
44@err@Error in command line: '-d' (argument 3) is read only as the first argument: -d <file> [-depd <file>].@-f typo.cfg -d encoder_texture.cfg
44@err@Error in command line: '-depd' (argument 1) is read only as the third argument, directly after -d <file>.@-depd encoder_depth.cfg
44@err@Error in command line: '-V' (argument 3) is read only as the single argument.@-p QPISlice=30 -V
44@err@Error in command line: the switch '-f' (argument 3) needs a file name.@-p QPISlice=30 -f
44@err@Cannot open configuration file none.cfg.@-f none.cfg
44@err@Cannot open configuration file none.cfg.@-d none.cfg
255@err@Fatal: cannot open Annex B bytestream file '/nonexistent/x.264', exit (-1)@-p OutputFile=/nonexistent/x.264
TABLE

# The version text is the whole output.
(cd "$WORK" && "$ZARVOT" -v >out.txt 2>&1) || fail "zarvot -v"
[ "$(cat "$WORK/out.txt")" = "Karvo-0.4" ] || fail "zarvot -v printed more than the version"

# A log of both streams reads in order: the message that ends the run comes
# last, after everything printed before it.
in_order() {  # in_order <last line> -- args...
  local last=$1
  shift 2
  (cd "$WORK" && "$ZARVOT" "$@" >log.txt 2>&1)
  head -n 1 "$WORK/log.txt" | grep -qxF "Setting Default Parameters..." ||
    fail "zarvot $*: log starts with '$(head -n 1 "$WORK/log.txt")'"
  [ "$(grep -v '^$' "$WORK/log.txt" | tail -n 1)" = "$last" ] ||
    fail "zarvot $*: log ends with '$(grep -v '^$' "$WORK/log.txt" | tail -n 1)'"
}
in_order "Parsing error in config file: 1 parameter name not recognized in the texture configuration." \
  -- -p QPPSlce=20
in_order "Fatal: cannot open Annex B bytestream file '/nonexistent/x.264', exit (-1)" \
  -- -p OutputFile=/nonexistent/x.264
in_order "Error in input parameter QPISlice. Check configuration file. Value should be in [0, 51] range." \
  -- -p QPISlice=60

# Options whose code is not built end the run with a message naming it.
expect 255 err "the loss-aware mode decision (RDOptimization = 3) is not built yet" -- \
  -p SymbolMode=0 -p RDOptimization=3
[ -s "$WORK/test.264" ] && fail "a refused run wrote a stream"

# A whole run with the defaults and CAVLC; FramesToBeEncoded -1 counts the 3
# frames; several items after one -p are read, also split around '='.
expect 0 out "Parsing command line string 'FramesToBeEncoded = -1 SymbolMode = 0 QPISlice  =  30'" \
  -- -p FramesToBeEncoded=-1 SymbolMode=0 QPISlice = 30
[ "$(grep -c "not built yet" "$WORK/out.txt")" -eq "$(grep "not built yet" "$WORK/out.txt" | sort -u | wc -l)" ] ||
  fail "a notice printed twice"
echo "zarvot command line: ok"
