#!/bin/bash
# Extended-profile streams with data partitioning (PartitionMode 1, CAVLC):
# P and B slices carry their headers in partition A, intra residual in B and
# inter residual in C. zarpid decodes each to exactly zarvot's
# reconstruction (ffmpeg does not decode data partitions), and the stream
# really holds partitions A and C. Rows: IPPP with intra macroblocks in P
# slices, one slice and many (slice_id above 0), IBP, fields.
. "$(dirname "$0")/lib/common.sh" "$@"
require "$ZARVOT" "$ZARGEN" "$ZARPID"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$WORK/"
cd "$WORK" || exit 1
"$ZARGEN" yuv --width 176 --height 144 --format 420 --frames 5 --out cif.yuv >/dev/null ||
  fail "zargen 176x144"

FIRST=(-d encoder_texture.cfg)
BASE=(-p ProfileIDC=88 -p LevelIDC=30 -p SymbolMode=0 -p Transform8x8Mode=0 -p PartitionMode=1
  -p GenerateSEIMessage=0 -p FramesToBeEncoded=5 -p InputFile=cif.yuv -p SourceWidth=176
  -p SourceHeight=144 -p OutputFile=test.264 -p ReconFile1=rec.yuv -p SearchRange=8)

# nal_types <stream>: the NAL unit types in order, one per line.
nal_types() {
  python3 -c '
import re, sys
data = open(sys.argv[1], "rb").read()
for m in re.finditer(b"\x00\x00\x01", data):
    print(data[m.start() + 3] & 31)' "$1"
}

# label | zarvot arguments
ROWS=(
  "IPPP|-p NumberBFrames=0 -p QPPSlice=28"
  "IPPP sparse residual|-p NumberBFrames=0 -p QPPSlice=40"
  "IPPP slices of 11 macroblocks|-p NumberBFrames=0 -p SliceMode=1 -p SliceArgument=11"
  "IBP|-p NumberBFrames=1 -p QPBSlice=30"
  "IPPP fields|-p NumberBFrames=0 -p PicInterlace=1"
)
for row in "${ROWS[@]}"; do
  label=${row%%|*}
  read -r -a args <<<"${row#*|}"
  encode "$label" "${args[@]}"
  types=$(nal_types test.264 | sort -u | tr '\n' ' ')
  [[ " $types" == *" 2 "* && " $types" == *" 4 "* ]] ||
    fail "$label: no partitions A and C in the stream (NAL unit types $types)"
  zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  echo "ok: $label (NAL unit types $types)"
done
