#!/bin/bash
# Single-view streams with ReferenceReorder: list 0 of P pictures ordered by
# POC distance, written as list modification commands. Frames with reference
# B pictures (whose initial P list is not in POC order), fields, and the
# temporal-level cut of hierarchical B. ffmpeg and zarpid decode each to
# exactly zarvot's reconstruction, and trace_headers sees the commands.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARGEN" "$ZARPID"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$WORK/"
cd "$WORK" || exit 1
zargen_yuv cif.yuv 176x144 420 7

BASE=(-p GenerateSEIMessage=0 -p FramesToBeEncoded=7 -p InputFile=cif.yuv -p OutputFile=test.264
  -p ReconFile1=rec.yuv -p IntraPeriod=0 -p NumberReferenceFrames=4)

decode_equals() {
  rm -f dec.yuv zarpidV0.0000.yuv
  ffmpeg -hide_banner -nostdin -loglevel error -threads 1 -i test.264 -f rawvideo -pix_fmt yuv420p \
    dec.yuv 2>ffmpeg.txt || fail "$1: ffmpeg exit $? ($(head -c 300 ffmpeg.txt))"
  [ -s ffmpeg.txt ] && fail "$1: ffmpeg: $(head -c 300 ffmpeg.txt)"
  cmp -s dec.yuv recV0.0000.yuv || fail "$1: ffmpeg's pictures differ from the reconstruction"
  "$ZARPID" -d null -s -p OutputRecYUVFile=1 -p OutputFileForTexture=zarpid -i test.264 \
    >zarpid.txt 2>&1 || fail "$1: zarpid exit $? ($(tail -c 300 zarpid.txt))"
  cmp -s zarpidV0.0000.yuv recV0.0000.yuv || fail "$1: zarpid's pictures differ"
}

# modified_lists: slice headers whose list 0 carries commands.
modified_lists() {
  ffmpeg -hide_banner -nostdin -loglevel debug -i test.264 -c copy -bsf:v trace_headers -f null - \
    2>&1 | grep -c 'ref_pic_list_modification_flag_l0 .*= *1$'
}

REFB=(-p NumberBFrames=1 -p BReferencePictures=1)
HIER=(-p NumberBFrames=3 -p HierarchicalCoding=2 -p BReferencePictures=1 -p DisableTLRefReorder=0
  -p TLRefReorderMethod=1)
while read -r label reorder extra; do
  case $extra in refb) set -- "${REFB[@]}" ;; fields) set -- -p PicInterlace=1 ;;
    hier) set -- "${HIER[@]}" ;; cabac) set -- "${REFB[@]}" -p SymbolMode=1 ;; esac
  encode "$label" -p ReferenceReorder="$reorder" "$@"
  grep -q "not built" out.txt && fail "$label: $(grep 'not built' out.txt)"
  decode_equals "$label"
  n=$(modified_lists)
  [ "$n" -gt 0 ] || fail "$label: no slice carries list commands"
done <<'CASES'
frames-1 1 refb
frames-2 2 refb
frames-cabac 1 cabac
fields-1 1 fields
hierarchy-tl 1 hier
CASES

# Without ReferenceReorder the single-view P lists carry no commands.
encode "off" -p ReferenceReorder=0 "${REFB[@]}"
decode_equals "off"
[ "$(modified_lists)" = 0 ] || fail "off: list commands written"
echo "ok: list modification"
