#!/bin/bash
# The low-complexity mode decision (RDOptimization 0, the key-table default)
# end to end: a configuration that sets only the file, size and frame-count
# keys, and rows with B pictures (spatial and temporal direct, reference B
# pictures), CABAC, the 8x8 transform (Transform8x8Mode 1 and 2), field
# pictures, MBAFF frames (MbInterlace 1 and 3, also of still pictures whose
# pairs are skipped), 4:2:2 and 4:0:0, constrained
# intra prediction, intra refresh rows and restricted references, all
# generated 176x144 streams that decode in ffmpeg without warnings to
# exactly zarvot's reconstruction (and in zarpid too for the CAVLC rows).
# Together the rows use intra 4x4, 8x8 and 16x16, every macroblock
# partition, P skips and B direct macroblocks. The full decision with
# restricted references and four reference frames decodes the same way,
# and MbInterlace 2 is refused with RDOptimization 0.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARPID" "$ZARGEN"

for f in 400 420 422; do
  "$ZARGEN" yuv --width 176 --height 144 --format $f --frames 5 --out in$f.yuv >/dev/null ||
    fail "zargen $f"
done
# Still pictures: whole macroblock pairs are skipped.
head -c $((176 * 144 * 3 / 2)) in420.yuv >frame0.yuv
cat frame0.yuv frame0.yuv frame0.yuv frame0.yuv frame0.yuv >still.yuv
cat >plain.cfg <<'EOF'
InputFile = "in420.yuv"
OutputFile = "test.264"
ReconFile1 = "rec.yuv"
SourceWidth = 176
SourceHeight = 144
FramesToBeEncoded = 5
EOF

# The macroblock modes of all rows, "<slice kind> <mode name>" a line,
# from the statistics file of each run.
: >modes.txt
census() {
  awk -F'|' '
    /Intra +\| +Mode used/ { kind = "I" } /P Slice/ { kind = "P" } /B Slice/ { kind = "B" }
    /^ Mode/ && kind != "" { name = $1; gsub(/^ +Mode +[0-9+]* +| +$/, "", name)
                             if ($2 + 0 > 0) print kind, name }' stats.dat >>modes.txt
}

# row <label> <ffmpeg pixel format or gray> <zarvot arguments>
row() {
  local label=$1 pix=$2
  shift 2
  rm -f test.264 recV0.0000.yuv stats.dat
  "$ZARVOT" -d plain.cfg "$@" >out.txt 2>err.txt ||
    fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  grep -q "RD-optimized mode decision *: not used" out.txt || [[ " $* " == *RDOptimization=1* ]] ||
    fail "$label: not coded with RDOptimization 0"
  if [ "$pix" = gray ]; then
    ffmpeg_decodes_gray_to "$label" test.264 recV0.0000.yuv 176x144 "Increasing reorder buffer"
  else
    ffmpeg_decodes_to "$label" test.264 "$pix" recV0.0000.yuv "Increasing reorder buffer"
  fi
  if ! is_cabac_stream test.264; then zarpid_decodes_to "$label" test.264 recV0.0000.yuv; fi
  census
  echo "ok: $label"
}

# Every other key at its key-table default.
row "defaults" yuv420p
for want in "Profile/Level IDC *: \(88,21\)" "Entropy coding method *: CAVLC" \
  "Motion Estimation Scheme *: Fast Full Search" "Sequence type *: IPPP"; do
  grep -qE "$want" out.txt || fail "defaults: the console does not say $want"
done

SPATIAL=(-p DirectModeType=1)
TEMPORAL=(-p DirectModeType=0 -p NumberReferenceFrames=2)
REFB=(-p NumberBFrames=3 -p HierarchicalCoding=2 -p BReferencePictures=1)
HIGH=(-p ProfileIDC=100)
MAIN=(-p ProfileIDC=77)  # CABAC without the High tools
row "CAVLC reference B, spatial direct" yuv420p "${REFB[@]}" "${SPATIAL[@]}"
row "CAVLC B, temporal direct" yuv420p -p NumberBFrames=2 "${TEMPORAL[@]}"
row "CABAC B, spatial direct" yuv420p "${MAIN[@]}" -p SymbolMode=1 -p NumberBFrames=1 "${SPATIAL[@]}"
row "CABAC reference B, temporal direct" yuv420p "${MAIN[@]}" -p SymbolMode=1 "${REFB[@]}" "${TEMPORAL[@]}"
row "CAVLC Transform8x8Mode 1" yuv420p "${HIGH[@]}" -p Transform8x8Mode=1 -p NumberBFrames=1 \
  "${TEMPORAL[@]}"
row "CABAC Transform8x8Mode 1" yuv420p "${HIGH[@]}" -p Transform8x8Mode=1 -p SymbolMode=1 \
  -p NumberBFrames=2 "${SPATIAL[@]}"
row "CABAC Transform8x8Mode 2" yuv420p "${HIGH[@]}" -p Transform8x8Mode=2 -p SymbolMode=1 \
  -p NumberBFrames=1 "${SPATIAL[@]}"
row "CAVLC Transform8x8Mode 2" yuv420p "${HIGH[@]}" -p Transform8x8Mode=2 -p NumberBFrames=1 \
  "${TEMPORAL[@]}"
row "CAVLC field pictures" yuv420p -p PicInterlace=1 -p NumberBFrames=1 "${SPATIAL[@]}"
row "CABAC field pictures, temporal direct" yuv420p "${MAIN[@]}" -p PicInterlace=1 -p SymbolMode=1 \
  -p NumberBFrames=1 "${TEMPORAL[@]}"
row "CAVLC MBAFF MbInterlace 1" yuv420p -p MbInterlace=1 -p NumberBFrames=1 "${SPATIAL[@]}"
row "CABAC MBAFF MbInterlace 3" yuv420p "${MAIN[@]}" -p MbInterlace=3 -p SymbolMode=1 -p NumberBFrames=1 \
  "${SPATIAL[@]}"
# A skipped pair sends no field flag: the bottom macroblock of a pair whose
# neighbours imply frame macroblocks is not skipped after a skipped top.
row "CAVLC MBAFF MbInterlace 1, still pictures" yuv420p -p MbInterlace=1 -p InputFile=still.yuv
row "CABAC MBAFF MbInterlace 1, still pictures, B" yuv420p "${MAIN[@]}" -p MbInterlace=1 -p SymbolMode=1 \
  -p NumberBFrames=1 "${SPATIAL[@]}" -p InputFile=still.yuv
row "CAVLC 4:2:2" yuv422p -p InputFile=in422.yuv -p YUVFormat=2 -p ProfileIDC=122
row "CABAC 4:0:0" gray -p InputFile=in400.yuv -p YUVFormat=0 "${HIGH[@]}" -p SymbolMode=1
row "CAVLC constrained intra" yuv420p -p UseConstrainedIntraPred=1 -p NumberBFrames=1 \
  "${SPATIAL[@]}"
row "CAVLC MbLineIntraUpdate" yuv420p -p MbLineIntraUpdate=1
row "CAVLC restricted references" yuv420p -p RestrictRefFrames=1 -p MbLineIntraUpdate=1 \
  -p NumberReferenceFrames=4
RESTRICTED=(-p RDOptimization=1 -p MbLineIntraUpdate=1 -p NumberReferenceFrames=4
  -p Transform8x8Mode=0)
row "RDOptimization 1, restricted references" yuv420p "${RESTRICTED[@]}" -p RestrictRefFrames=1
# The restriction refuses references: without it the stream differs.
cp test.264 restricted.264
"$ZARVOT" -d plain.cfg "${RESTRICTED[@]}" -p RestrictRefFrames=0 >out.txt 2>err.txt ||
  fail "unrestricted references: zarvot exit $? ($(head -c 300 err.txt))"
cmp -s test.264 restricted.264 && fail "RestrictRefFrames 1 changes nothing"
echo "ok: the restriction changes the stream"

# Together: every intra kind, every partition, P skips and B direct.
for want in "I intra 4x4" "I intra 8x8" "intra 16x16" "P (copy)" "B (copy)" "(16x16)" \
  "(16x8)" "(8x16)" "(8x8)"; do
  grep -qF "$want" modes.txt || fail "no row coded a macroblock as $want"
done
echo "ok: the rows use every intra kind, every partition, P skip and B direct"

# The frame/field choice per macroblock pair needs the rate-distortion decision.
"$ZARVOT" -d plain.cfg -p MbInterlace=2 >out.txt 2>err.txt
rc=$?
[ $rc -eq 244 ] || fail "MbInterlace 2: exit $rc, not 244"
grep -q "MB AFF is not compatible with non-rd-optimized coding." out.txt err.txt ||
  fail "MbInterlace 2: no message"
echo "ok: MbInterlace 2 refused"

echo "zarvot low-complexity decision streams: ok"
