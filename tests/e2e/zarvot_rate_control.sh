#!/bin/bash
# Rate control end to end on a generated 176x144 sample at 30 Hz: the
# frame-level control of IPPP reaches its target within 10% and a higher
# target gives more bits at a lower mean QP; basic units, B pictures,
# all-intra coding, hierarchical B pictures, the typed budgets of
# RCUpdateMode 3, field pictures and MBAFF frames give streams that ffmpeg
# and zarpid decode to exactly zarvot's reconstruction; RCUpdateMode 4
# writes the stream of the configured QPs. scripts/rate_control_table.sh
# measures every mode over 150 frames.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARPID" "$ZARGEN"

"$ZARGEN" yuv --width 176 --height 144 --format 420 --frames 30 --out in.yuv >/dev/null ||
  fail "zargen"
cat >plain.cfg <<'EOF'
InputFile = "in.yuv"
OutputFile = "test.264"
ReconFile1 = "rec.yuv"
SourceWidth = 176
SourceHeight = 144
FramesToBeEncoded = 10
RateControlEnable = 1
EOF

# The mean QP of the picture lines of a console output.
mean_qp() {
  awk '/^[0-9][0-9][0-9][0-9][0-9]\(/ { sub(/^[^)]*\)/, ""); n++; s += $2 }
       END { if (n) printf "%.2f", s / n }' "$1"
}

# row <label> <bit rate> <zarvot arguments>: the stream decodes to the
# reconstruction; sets KBPS and QP.
row() {
  local label=$1 rate=$2
  shift 2
  rm -f test.264 recV0.0000.yuv
  "$ZARVOT" -d plain.cfg -p Bitrate="$rate" "$@" >out.txt 2>err.txt ||
    fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  grep -q "Write into invalid memory" err.txt && fail "$label: $(head -n 1 err.txt)"
  ffmpeg_decodes_to "$label" test.264 yuv420p recV0.0000.yuv "Increasing reorder buffer"
  zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  KBPS=$(awk '/^Total Bit Rate/ { print $NF }' out.txt)
  QP=$(mean_qp out.txt)
  echo "ok: $label: $KBPS kbit/s, mean QP $QP"
}

# The frame-level control of IPPP meets its target; half the target takes
# fewer bits at a higher mean QP.
row "RCUpdateMode 0, IPPP" 128000 -p FramesToBeEncoded=30
awk -v k="$KBPS" 'BEGIN { exit !(k >= 115.2 && k <= 140.8) }' ||
  fail "IPPP at 128 kbit/s gave $KBPS kbit/s"
high_kbps=$KBPS high_qp=$QP
row "RCUpdateMode 0, IPPP, half the rate" 64000 -p FramesToBeEncoded=30
awk -v a="$KBPS" -v b="$high_kbps" -v qa="$QP" -v qb="$high_qp" \
  'BEGIN { exit !(a < b && qa > qb) }' ||
  fail "64 kbit/s: $KBPS kbit/s at QP $QP against $high_kbps kbit/s at QP $high_qp"

B=(-p NumberBFrames=1 -p DirectModeType=1)
row "basic units of 11, B pictures, CABAC" 128000 -p BasicUnit=11 "${B[@]}" -p SymbolMode=1 \
  -p ProfileIDC=77
row "RCUpdateMode 1, all intra, basic units of 33" 128000 -p RCUpdateMode=1 -p IntraPeriod=1 \
  -p BasicUnit=33
row "RCUpdateMode 2, hierarchical B" 128000 -p RCUpdateMode=2 -p NumberBFrames=3 \
  -p HierarchicalCoding=2 -p DirectModeType=1
row "RCUpdateMode 3, B pictures, intra period 4" 128000 -p RCUpdateMode=3 "${B[@]}" \
  -p IntraPeriod=4
row "field pictures, basic units of 11" 128000 -p PicInterlace=1 -p BasicUnit=11
row "MBAFF frames" 128000 -p MbInterlace=2 -p RDOptimization=1

# RCUpdateMode 4 controls nothing: the stream of the configured QPs.
row "RCUpdateMode 4" 1000 -p RCUpdateMode=4
cp test.264 mode4.264
"$ZARVOT" -d plain.cfg -p RateControlEnable=0 >out.txt 2>err.txt ||
  fail "without rate control: zarvot exit $?"
cmp -s test.264 mode4.264 || fail "RCUpdateMode 4 changed the stream"
echo "ok: RCUpdateMode 4 writes the stream of the configured QPs"

echo "zarvot rate control: ok"
