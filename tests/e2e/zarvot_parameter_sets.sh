#!/bin/bash
# Parameter sets written by zarvot runs: single-view SPS and PPS read by
# ffmpeg's trace_headers filter (an independent parser), and the unit order
# of a two-view texture-plus-depth run.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARGEN"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$SRC/tests/zarvot/data/encoder_depth.cfg" "$WORK/"
cd "$WORK" || exit 1
head -c $((176 * 144 * 3 / 2)) /dev/zero >input_176x144.yuv
head -c $((176 * 144 * 2)) /dev/zero >in422.yuv
head -c $((1920 * 1080 * 3 / 2)) /dev/zero >in1080.yuv

# run <expected field lines...> -- <zarvot arguments>: each expected line is
# "name = value" as trace_headers prints it.
run() {
  local want=()
  while [ "$1" != "--" ]; do want+=("$1"); shift; done
  shift
  rm -f test.264
  "$ZARVOT" -p FramesToBeEncoded=1 -p SymbolMode=0 "$@" >out.txt 2>err.txt || fail "zarvot $*: exit $? ($(head -c 300 err.txt))"
  ffmpeg -hide_banner -loglevel debug -f h264 -i test.264 -c copy -bsf:v trace_headers -f null - \
    >trace.txt 2>&1
  grep -qE "Failed to read unit|Invalid value|Overread|decoding failure|out of range" trace.txt &&
    fail "zarvot $*: ffmpeg reports $(grep -m1 -E 'Failed|Invalid|Overread|failure|range' trace.txt)"
  grep -q "Picture Parameter Set" trace.txt || fail "zarvot $*: no picture parameter set read"
  local w
  for w in "${want[@]}"; do
    local name=${w%% = *} value=${w##* = }
    grep -qE "\] [0-9]+ +$name +[01]+ = $value\$" trace.txt ||
      fail "zarvot $*: $name is not $value ($(grep -m1 -E " $name " trace.txt))"
  done
}

run "profile_idc = 100" "entropy_coding_mode_flag = 1" -- -p ProfileIDC=100 -p SymbolMode=1
run "profile_idc = 100" "level_idc = 40" "chroma_format_idc = 1" "entropy_coding_mode_flag = 0" \
  "frame_cropping_flag = 0" -- -p ProfileIDC=100
run "profile_idc = 77" "level_idc = 11" "constraint_set3_flag = 1" "entropy_coding_mode_flag = 0" \
  -- -p ProfileIDC=77 -p LevelIDC=9 -p SymbolMode=0 -p FrameRate=15
run "profile_idc = 122" "chroma_format_idc = 2" "second_chroma_qp_index_offset = 3" \
  -- -p ProfileIDC=122 -p YUVFormat=2 -p InputFile=in422.yuv -p CrQPOffset=3
run "pic_width_in_mbs_minus1 = 119" "pic_height_in_map_units_minus1 = 67" "frame_crop_bottom_offset = 4" \
  -- -p InputFile=in1080.yuv -p SourceWidth=1920 -p SourceHeight=1080 -p OriginalWidth=1920 \
  -p OriginalHeight=1080
run "sar_width = 12" "sar_height = 11" "time_scale = 60000" "cpb_cnt_minus1 = 1" \
  "max_dec_frame_buffering = 16" -- -p EnableVUISupport=1 -p VUI_aspect_ratio_info_present_flag=1 \
  -p VUI_aspect_ratio_idc=255 -p VUI_sar_width=12 -p VUI_sar_height=11 \
  -p VUI_timing_info_present_flag=1 -p VUI_nal_hrd_parameters_present_flag=1 \
  -p VUI_nal_cpb_cnt_minus1=1 -p VUI_bitstream_restriction_flag=1
run "pic_parameter_set_id = 2" "weighted_bipred_idc = 2" -- -p GenerateMultiplePPS=1

# Two texture views and two depth views: both components' sets in one stream.
"$ZARGEN" mvd --views 2 --width 64 --height 48 --frames 2 --out-dir . >/dev/null || fail "zargen mvd"
cat >>encoder_texture.cfg <<'EOF'
InputFile = "texture_0_64x48.yuv"
SourceWidth = 64
SourceHeight = 48
OriginalWidth = 64
OriginalHeight = 48
ProfileIDC = 118
NumberOfViews = 2
3DVConfigFile = "views_texture.cfg"
3DVCoding = 1
SymbolMode = 0
EOF
cat >>encoder_depth.cfg <<'EOF'
InputFile = "depth_0_32x24.yuv"
SourceWidth = 32
SourceHeight = 24
OriginalWidth = 32
OriginalHeight = 24
YUVFormat = 1
NumberOfViews = 2
3DVConfigFile = "views_depth.cfg"
SymbolMode = 0
EOF
rm -f test.264
"$ZARVOT" >out.txt 2>err.txt || fail "3D-video run: exit $? ($(head -c 300 err.txt))"
types=$(od -An -v -tx1 test.264 | tr -s ' \n' ' ' | grep -oE '00 00 00 01 [0-9a-f]{2}' |
  while read -r _ _ _ _ header; do printf '%d ' $((0x$header & 31)); done)
# The sets of both components, then per access unit the prefix, base and
# non-base texture slices and the two depth slices.
[ "$types" = "7 15 8 15 8 14 5 20 21 21 14 1 20 21 21 " ] || fail "3D-video run: unit types $types"
echo "zarvot parameter sets: ok"
