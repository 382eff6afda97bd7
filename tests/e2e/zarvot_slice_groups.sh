#!/bin/bash
# Slice groups: zarvot's Baseline CAVLC streams with every map type (2, 3 and
# 8 groups where the type allows, both directions and two change rates of
# the evolving types, an explicit map from a file, a rectangle reaching the
# last map unit of a padded 176x136 picture), one slice per group and slices
# of 7 macroblocks, and Extended streams with field pictures and MBAFF.
# zarpid decodes each to exactly the reconstruction (ffmpeg does not decode
# slice groups), and each picture has a slice per non-empty group.
. "$(dirname "$0")/lib/common.sh" "$@"
require "$ZARVOT" "$ZARGEN" "$ZARPID"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" .
zargen_yuv cif.yuv 176x144 420 3
zargen_yuv short.yuv 176x136 420 3

FIRST=(-d encoder_texture.cfg)
BASE=(-p ProfileIDC=66 -p SymbolMode=0 -p Transform8x8Mode=0 -p IntraPeriod=0
  -p FramesToBeEncoded=3 -p InputFile=cif.yuv -p OutputFile=test.264 -p ReconFile1=rec.yuv
  -p SearchRange=8 -p SliceGroupConfigFileName=groups.cfg)
EXTENDED=(-p ProfileIDC=88 -p LevelIDC=30)
ODD=(-p InputFile=short.yuv -p SourceHeight=136 -p OriginalHeight=136)

# Slice group files: runs of map type 0, rectangles of type 2, an explicit
# map of type 6 for 11 x 9 and 11 x 5 map units.
ids() { python3 -c "import sys; print('\n'.join(str((u * 7 + u // 11) % $2) for u in range($1)))"; }
echo -e "6\n13" >runs2.cfg
echo -e "4\n9\n19" >runs3.cfg
echo -e "0\n1\n2\n3\n4\n5\n6\n7" >runs8.cfg
echo -e "12\n36\n40\n51" >rects3.cfg
echo -e "24\n58" >rects2.cfg
echo -e "0\n0\n2\n2\n4\n4\n6\n6\n8\n8\n10\n10\n12\n12" >rects8.cfg
echo -e "60\n98" >corner.cfg
ids 99 2 >map2.cfg
ids 99 3 >map3.cfg
ids 99 8 >map8.cfg
ids 55 3 >map_fields.cfg

# slices <stream>: the number of slice NAL units (types 1 and 5).
slices() {
  python3 -c '
import re, sys
data = open(sys.argv[1], "rb").read()
print(sum(1 for m in re.finditer(b"\x00\x00\x01", data) if data[m.start() + 3] & 31 in (1, 5)))' "$1"
}

# label | slices per picture (0: not counted) | group file | zarvot arguments
ROWS=(
  "interleaved, 2 groups|2|runs2.cfg|-p num_slice_groups_minus1=1 -p slice_group_map_type=0"
  "interleaved, 3 groups|3|runs3.cfg|-p num_slice_groups_minus1=2 -p slice_group_map_type=0"
  "interleaved, 8 groups|8|runs8.cfg|-p num_slice_groups_minus1=7 -p slice_group_map_type=0"
  "dispersed, 2 groups|2||-p num_slice_groups_minus1=1 -p slice_group_map_type=1"
  "dispersed, 3 groups|3||-p num_slice_groups_minus1=2 -p slice_group_map_type=1"
  "dispersed, 8 groups|8||-p num_slice_groups_minus1=7 -p slice_group_map_type=1"
  "foreground, 2 groups|2|rects2.cfg|-p num_slice_groups_minus1=1 -p slice_group_map_type=2"
  "foreground, 3 groups|3|rects3.cfg|-p num_slice_groups_minus1=2 -p slice_group_map_type=2"
  "foreground, 8 groups|8|rects8.cfg|-p num_slice_groups_minus1=7 -p slice_group_map_type=2"
  "foreground to the last map unit at 176x136|2|corner.cfg|-p num_slice_groups_minus1=1 -p slice_group_map_type=2 ${ODD[*]}"
  "box-out clockwise, rate 1|2||-p num_slice_groups_minus1=1 -p slice_group_map_type=3"
  "box-out counter-clockwise, rate 30|2||-p num_slice_groups_minus1=1 -p slice_group_map_type=3 -p slice_group_change_direction_flag=1 -p slice_group_change_rate_minus1=29"
  "raster scan, rate 17|2||-p num_slice_groups_minus1=1 -p slice_group_map_type=4 -p slice_group_change_rate_minus1=16"
  "raster scan reversed, rate 1|2||-p num_slice_groups_minus1=1 -p slice_group_map_type=4 -p slice_group_change_direction_flag=1"
  "wipe, rate 1|2||-p num_slice_groups_minus1=1 -p slice_group_map_type=5"
  "wipe reversed, rate 40|2||-p num_slice_groups_minus1=1 -p slice_group_map_type=5 -p slice_group_change_direction_flag=1 -p slice_group_change_rate_minus1=39"
  "explicit, 2 groups|2|map2.cfg|-p num_slice_groups_minus1=1 -p slice_group_map_type=6"
  "explicit, 3 groups|3|map3.cfg|-p num_slice_groups_minus1=2 -p slice_group_map_type=6"
  "explicit, 8 groups|8|map8.cfg|-p num_slice_groups_minus1=7 -p slice_group_map_type=6"
  "dispersed, slices of 7|0||-p num_slice_groups_minus1=2 -p slice_group_map_type=1 -p SliceMode=1 -p SliceArgument=7"
  "foreground, slices of 7|0|rects3.cfg|-p num_slice_groups_minus1=2 -p slice_group_map_type=2 -p SliceMode=1 -p SliceArgument=7"
  "Extended fields, dispersed|0||${EXTENDED[*]} -p PicInterlace=1 -p num_slice_groups_minus1=2 -p slice_group_map_type=1"
  "Extended fields, explicit|0|map_fields.cfg|${EXTENDED[*]} -p PicInterlace=1 -p num_slice_groups_minus1=2 -p slice_group_map_type=6"
  "Extended MBAFF, foreground|0|rects3.cfg|${EXTENDED[*]} -p MbInterlace=1 -p num_slice_groups_minus1=2 -p slice_group_map_type=2"
  "Extended MBAFF with B, raster scan|0||${EXTENDED[*]} -p MbInterlace=1 -p NumberBFrames=1 -p num_slice_groups_minus1=1 -p slice_group_map_type=4 -p slice_group_change_rate_minus1=20"
)
for row in "${ROWS[@]}"; do
  IFS='|' read -r label per_picture file args <<<"$row"
  read -r -a args <<<"$args"
  rm -f groups.cfg
  [ -n "$file" ] && cp "$file" groups.cfg
  encode "$label" "${args[@]}"
  grep -iE 'exceeds|not built|slice group' out.txt err.txt && fail "$label: zarvot warns"
  if [ "$per_picture" -gt 0 ]; then
    n=$(slices test.264)
    [ "$n" -eq $((3 * per_picture)) ] || fail "$label: $n slices for 3 pictures of $per_picture groups"
  fi
  zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  echo "ok: $label"
done

# A rectangle whose corners are swapped is refused.
echo -e "98\n60" >groups.cfg
"$ZARVOT" "${FIRST[@]}" "${BASE[@]}" -p num_slice_groups_minus1=1 -p slice_group_map_type=2 \
  >out.txt 2>err.txt
rc=$?
[ $rc -eq 244 ] || fail "swapped corners: exit $rc"
grep -q "top_left of slice group # 0 lies right of or below its bottom_right" err.txt ||
  fail "swapped corners: $(head -c 300 err.txt)"
# Slice groups are announced in Baseline and Extended only.
"$ZARVOT" "${FIRST[@]}" "${BASE[@]}" -p ProfileIDC=77 -p num_slice_groups_minus1=1 \
  -p slice_group_map_type=1 >out.txt 2>err.txt
rc=$?
[ $rc -eq 244 ] || fail "Main with slice groups: exit $rc"
grep -q "(FMO) is only allowed in Baseline" err.txt || fail "Main with slice groups: $(head -c 300 err.txt)"
echo "slice groups: ok"
