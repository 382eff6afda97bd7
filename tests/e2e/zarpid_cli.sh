#!/usr/bin/env bash
# Command line of the decoder: usage, version, unknown switches and keys,
# open failures, the order of a log of both streams, input that is
# no bitstream, switches kept by later parses, and exit codes.
. "$(dirname "$0")/lib/common.sh" "$@"
require "$ZARPID"
fail=0
check() {  # check <what> <expected rc> <actual rc>
  if [ "$2" != "$3" ]; then echo "FAIL: $1: exit $3, expected $2"; fail=1; else echo "ok: $1"; fi
}
expect_text() {  # expect_text <what> <file> <text>
  if ! grep -qF -- "$3" "$2"; then echo "FAIL: $1: '$3' not in output"; cat "$2"; fail=1; fi
}

printf 'POCScle = 3\n' > typo.cfg
# Exit code (as the shell sees it), stream, a text of it and the arguments,
# separated by @.
while IFS='@' read -r code stream text args; do
  [ -z "$code" ] && continue
  # shellcheck disable=SC2086 # the arguments are split at blanks
  "$ZARPID" $args >out.txt 2>err.txt; check "zarpid $args" "$code" $?
  expect_text "zarpid $args" "$stream.txt" "$text"
done <<'TABLE'
0@err@Usage@-h
0@err@decoder.cfg@-h
0@err@   -d <file>      :  use <file> as default configuration file (first switch only; 'null' reads none);@-h
0@err@Usage@-d null -h
255@out@Karvo 17 (FRExt): compiled@-v
244@err@Cannot open Annex B ByteStream file 'missing.264'@-i missing.264
244@err@Cannot open RTP file 'missing.rtp'@-d null -p FileFormat=1 -i missing.rtp
44@err@Error in command line: unknown switch '-x' (argument 1); expected -f <file>, -p <name=value>, -i <file>, -s, -n <frames>, -mpr <0|1> or -h.@-x
44@err@Error in command line: 'a.264' (argument 2) is not a switch; expected -f <file>, -p <name=value>, -i <file>, -s, -n <frames>, -mpr <0|1> or -h.@-s a.264
44@err@Error in command line: '-d' (argument 3) is read only as the first argument: -d <file> or -d null.@-i a.264 -d b.cfg
44@err@Error in command line: '-v' (argument 3) is read only as the single argument.@-d null -v
44@err@Error in command line: the switch '-i' (argument 1) needs a value.@-i
44@err@Cannot open configuration file missing.cfg.@-d missing.cfg
44@err@Cannot open configuration file missing.cfg.@-f missing.cfg
44@err@	Parsing error in config file: Parameter Name 'Bogus' not recognized.@-p Bogus=3
44@err@Parsing error in config file: 1 parameter name not recognized.@-p Bogus=3
44@err@Parsing error in config file: 2 parameter names not recognized.@-d null -f typo.cfg -p Silent=1 -p Bogus=3
144@err@Error in input parameter FileFormat@-p FileFormat=2
TABLE

# A log of both streams reads in order: the message that ends the run comes
# last, after everything printed before it.
for args in "-p Bogus=3" "-i missing.264" "-p FileFormat=2"; do
  # shellcheck disable=SC2086 # the arguments are split at blanks
  "$ZARPID" $args >log.txt 2>&1
  "$ZARPID" $args >/dev/null 2>err.txt
  first=$(head -n 1 log.txt)
  last=$(grep -v '^$' log.txt | tail -n 1)
  [ "$first" = "Setting Default Parameters..." ] ||
    { echo "FAIL: zarpid $args: log starts with '$first'"; fail=1; }
  [ -n "$last" ] && [ "$last" = "$(grep -v '^$' err.txt | tail -n 1)" ] ||
    { echo "FAIL: zarpid $args: log ends with '$last', not with the error"; fail=1; }
done

# Built-in start values: no decoder.cfg, so "test.264" is looked for.
"$ZARPID" >out.txt 2>err.txt; check "built-in bitstream name" 244 $?
expect_text "built-in bitstream name" err.txt "'test.264'"

# A decoder.cfg naming the stream; an empty file or a directory is no stream.
: > empty.264
printf 'InputFile = "empty.264"  # the stream\nSilent = 1\n' > decoder.cfg
"$ZARPID" >out.txt 2>err.txt; check "decoder.cfg and an empty file" 244 $?
expect_text "decoder.cfg" out.txt "Parameter InputFile = empty.264"
expect_text "empty file" err.txt "Bitstream file 'empty.264' is empty"
rm decoder.cfg
mkdir streams.264
"$ZARPID" -i streams.264 >out.txt 2>err.txt; check "a directory" 244 $?
expect_text "a directory" err.txt "Bitstream file 'streams.264' is a directory"
"$ZARPID" -d null -p FileFormat=1 -i empty.264 >out.txt 2>err.txt; check "an empty RTP file" 244 $?

# Parameter sets and SEI only: a valid stream without a picture.
"$ZARPID" -d null -i "$CONF/malformed/sei_recovery_point.264" >out.txt 2>err.txt
check "no picture" 0 $?
expect_text "no picture" out.txt "no picture decoded"

# The usage example: -p after -i keeps the stream, and the items are read.
cp "$CONF/avc/BA1_Sony_D.264" test.264
mkdir example && cd example || exit 1
"$ZARPID" -i ../test.264 -p OutputRecYUVFile=1 -p Silent=1 >out.txt 2>err.txt
check "usage example" 0 $?
[ -s test_text_decV0.0000.yuv ] || { echo "FAIL: usage example: no test_text_decV0.0000.yuv"; fail=1; }
grep -qE '^[0-9]{5}\(' out.txt && { echo "FAIL: usage example: Silent = 1 not taken"; fail=1; }
# Several items after one -p, one of them split around its '='.
rm -f test_text_decV0.0000.yuv
"$ZARPID" -i ../test.264 -n 3 -p OutputRecYUVFile = 1 Silent=1 >out.txt 2>err.txt
check "items after one -p" 0 $?
[ "$(stat -c %s test_text_decV0.0000.yuv 2>/dev/null)" = $((3 * 176 * 144 * 3 / 2)) ] ||
  { echo "FAIL: items after one -p: not 3 pictures written"; fail=1; }
cd .. || exit 1

# A damaged stream ends with the reader's code.
# An output name in a folder with a dot keeps the folder: only the file's
# own extension is cut.
mkdir -p out.d/v1.2
"$ZARPID" -d null -s -p OutputRecYUVFile=1 -p OutputFileForTexture="$WORK/out.d/v1.2/dec" \
  -i test.264 >out.txt 2>err.txt
check "output in a dotted folder" 0 $?
[ -s out.d/v1.2/decV0.0000.yuv ] && ! ls out.dV0.0000.yuv out.d/v1V0.0000.yuv 2>/dev/null ||
  { echo "FAIL: output in a dotted folder: $(find . -name '*V0.0000.yuv')"; fail=1; }

printf '\x65\x88\x00\x00\x01\x65' > nostart.264
"$ZARPID" -i nostart.264 >out.txt 2>err.txt; check "no start code" 89 $?
expect_text "no start code" err.txt "Error while getting the NALU in file format Annex B"
printf '\x00\x00\x01\x65\x00\x00\x02\x80' > badep.264
"$ZARPID" -i badep.264 >out.txt 2>err.txt; check "emulation prevention" 90 $?
printf '\x00\x00\x01\xe5\x80' > forbidden.264
"$ZARPID" -i forbidden.264 >out.txt 2>err.txt; check "forbidden bit" 91 $?

exit $fail
