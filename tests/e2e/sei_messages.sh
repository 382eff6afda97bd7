#!/bin/bash
# SEI messages end to end: ffmpeg's trace_headers reads zarvot's SEI units
# (the user data unit in full, the tone-mapping, depth acquisition and depth
# representation messages by type, size and stop bit) and the streams still
# decode to their reconstruction; zarpid maps RGB output through each
# tone-mapping model and prints the depth acquisition values zarvot wrote;
# x264 streams with buffering periods, picture timing, recovery points and
# frame packing decode in zarpid to exactly ffmpeg's pictures.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg x264 python3 "$ZARVOT" "$ZARGEN" "$ZARPID"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$SRC/tests/zarvot/data/encoder_depth.cfg" "$WORK/"
cd "$WORK" || exit 1

# trace <label> <stream>: trace_headers reads every unit of the stream into trace.txt.
trace() {
  ffmpeg -hide_banner -nostdin -loglevel debug -i "$2" -c copy -bsf:v trace_headers -f null - \
    >trace.txt 2>&1 || fail "$1: trace_headers exit $?"
  grep -qE "Failed to read unit|Invalid value|Overread|decoding failure|out of range" trace.txt &&
    fail "$1: trace_headers: $(grep -m1 -E 'Failed|Invalid|Overread|failure|range' trace.txt)"
}

# messages_read <label> <type>...: each SEI unit of trace.txt holds the
# types given, in order; each payload of a type trace_headers does not
# decompose has as many payload bytes as its size and is followed by the
# stop bit or the next message.
messages_read() {
  local label=$1
  shift
  local got
  got=$(awk '
    function check() { if (raw && raw != size) bad = bad " (" size " bytes, " raw " read)"; raw = 0 }
    /Supplemental Enhancement Information/ { unit = 1; line = ""; next }
    !unit { next }
    /payload_type_byte/ { check(); line = line (line == "" ? "" : " ") $NF; next }
    /ff_byte/ { ff += 255; next }
    /payload_size_byte/ { size = $NF + ff; ff = 0; next }
    $5 ~ /^payload_byte\[/ { raw++; next }
    /rbsp_stop_one_bit/ { check(); unit = 0; print line }
    END { if (bad != "") print "sizes" bad }' trace.txt | sort -u | tr '\n' ';')
  [ "$got" = "$(printf '%s;' "$@")" ] || fail "$label: SEI units hold '$got', expected '$*'"
}

# --- Unregistered user data: the whole text, "Empty Message" when it is empty ---
zargen_yuv in.yuv 64x48 420 3
ONE=(-d encoder_texture.cfg -p InputFile=in.yuv -p SourceWidth=64 -p SourceHeight=48
  -p OutputFile=test.264 -p ReconFile1=rec.yuv -p SymbolMode=0 -p IntraPeriod=0
  -p NumberBFrames=1 -p FramesToBeEncoded=3)
TEXT300=$(printf 'x%.0s' $(seq 300))
for case in "empty||13|30" "300|$TEXT300|300|317"; do
  IFS='|' read -r label text chars size <<<"$case"
  args=("${ONE[@]}" -p GenerateSEIMessage=1)
  [ -n "$text" ] && args+=(-p SEIMessageText="$text")
  "$ZARVOT" "${args[@]}" >out.txt 2>err.txt ||
    fail "user data $label: zarvot exit $? ($(head -c 300 err.txt))"
  trace "user data $label" test.264
  grep -q "User Data Unregistered" trace.txt || fail "user data $label: not decomposed"
  sizes=$(awk '/last_payload_size_byte/ { s = $NF } /ff_byte/ { f += 255 }
               /User Data Unregistered/ { print s + f; exit }' trace.txt)
  [ "$sizes" = "$size" ] || fail "user data $label: payload size $sizes, $size expected"
  bytes=$(grep -c "user_data_payload_byte\[" trace.txt)
  [ "$bytes" = $((chars + 1)) ] || fail "user data $label: $bytes payload bytes, $((chars + 1)) expected"
  if [ -z "$text" ]; then
    got=$(grep "user_data_payload_byte\[" trace.txt | head -13 | awk '{ printf "%c", $NF }')
    [ "$got" = "Empty Message" ] || fail "user data: text '$got'"
  fi
  ffmpeg_decodes_to "user data $label" test.264 yuv420p recV0.0000.yuv
  zarpid_decodes_to "user data $label" test.264 recV0.0000.yuv
done
echo "ok: user data units"

# --- Tone mapping: one message per model, RGB output mapped through it ---
# The 4:4:4 pictures say they are RGB (matrix_coefficients 0): zarpid writes
# the planes in G, B, R order (V, Y, U as coded), mapped through the table.
zargen_yuv in444.yuv 32x32 444 1
RGB=(-d encoder_texture.cfg -p InputFile=in444.yuv -p SourceWidth=32 -p SourceHeight=32
  -p YUVFormat=3 -p ProfileIDC=244 -p LevelIDC=30 -p OutputFile=test.264 -p ReconFile1=rec.yuv
  -p SymbolMode=0 -p IntraPeriod=1 -p FramesToBeEncoded=1 -p GenerateSEIMessage=0
  -p EnableVUISupport=1 -p VUI_video_signal_type_present_flag=1
  -p VUI_colour_description_present_flag=1 -p VUI_matrix_coefficients=0
  -p ToneMappingSEIPresentFlag=1 -p ToneMappingFile=tone.cfg)
tone_file() {
  printf 'tone_map_id = 0\ntone_map_cancel_flag = 0\ntone_map_repetition_period = 1\n'
  printf 'coded_data_bit_depth = 8\nsei_bit_depth = 8\n# the model\nmodel_id = %s\n' "$1"
  case $1 in
    0) printf 'min_value = 40\nmax_value = 200\n' ;;
    1) printf 'sigmoid_midpoint = 128\nsigmoid_width = 64\n' ;;
    2) printf 'start_of_coded_interval =\n'
       for ((i = 0; i < 256; i++)); do echo $((i * 3 / 4 + 20)); done ;;
    3) printf 'num_pivots = 3\ncoded_pivot_value = 30 100 180\nsei_pivot_value = 10 150 160\n' ;;
  esac
}
# expected_rgb <model>: the reconstruction through the model's table, in output order.
expected_rgb() {
  python3 - "$1" recV0.0000.yuv <<'PY' >expected.rgb
import math, sys
model, data = int(sys.argv[1]), open(sys.argv[2], "rb").read()
nc = ns = 256
lut = [0] * nc
if model == 0:
    lo, hi = 40, 200
    lut = [0 if i <= lo else ns - 1 if i >= hi else (i - lo) * (ns - 1) // (hi - lo) for i in range(nc)]
elif model == 1:
    lut = [int((ns - 1) / (1 + math.exp(-6 * (i - 128) / 64)) + 0.5) for i in range(nc)]
elif model == 2:
    start = [i * 3 // 4 + 20 for i in range(ns)]
    for i in range(ns - 1):
        for j in range(start[i], start[i + 1]):
            lut[j] = i
    for j in range(start[ns - 1], nc):
        lut[j] = ns - 1
else:
    pivots = [(0, 0), (30, 10), (100, 150), (180, 160), (nc - 1, ns - 1)]
    for (m, l), (o, h) in zip(pivots, pivots[1:]):
        for j in range(m, o + 1):
            lut[j] = l + int((j - m) * (h - l) / (o - m))
plane = len(data) // 3
y, u, v = data[:plane], data[plane:2 * plane], data[2 * plane:]
sys.stdout.buffer.write(bytes(lut[s] for s in v + y + u))
PY
}
for model in 0 1 2 3; do
  tone_file $model >tone.cfg
  "$ZARVOT" "${RGB[@]}" >out.txt 2>err.txt || fail "tone model $model: zarvot exit $? ($(head -c 300 err.txt))"
  trace "tone model $model" test.264
  messages_read "tone model $model" 23
  rm -f zarpidV0.0000.yuv
  "$ZARPID" -d null -s -p OutputRecYUVFile=1 -p OutputFileForTexture=zarpid -i test.264 \
    >zarpid.txt 2>zerr.txt || fail "tone model $model: zarpid exit $? ($(head -c 300 zerr.txt))"
  [ -s zerr.txt ] && fail "tone model $model: zarpid writes to standard error: $(head -c 300 zerr.txt)"
  grep -q "Warning" zarpid.txt && fail "tone model $model: zarpid warns: $(grep -m1 Warning zarpid.txt)"
  expected_rgb $model
  cmp -s zarpidV0.0000.yuv expected.rgb || fail "tone model $model: mapped output differs"
  ffmpeg_decodes_to "tone model $model" test.264 gbrp recV0.0000.yuv
done
echo "ok: tone-mapping models 0 to 3"

# --- Depth acquisition (type 50) and depth representation (type 51) ---
mkdir mvd && cd mvd || exit 1
"$ZARGEN" mvd --views 2 --width 64 --height 48 --frames 3 --out-dir . >/dev/null || fail "zargen mvd"
cp ../encoder_texture.cfg ../encoder_depth.cfg .
depth_views_config 0
TEX=(-f encoder_texture.cfg -p InputFile=texture_0_64x48.yuv -p SourceWidth=64 -p SourceHeight=48
  -p OriginalWidth=64 -p OriginalHeight=48 -p NumberOfViews=2 -p 3DVConfigFile=views_texture.cfg
  -p SymbolMode=0 -p FramesToBeEncoded=3 -p GenerateSEIMessage=0 -p OutputFile=test.264
  -p ReconFile1=rec.yuv -p 3DVCoding=1 -p ProfileIDC=118 -p SEI_DepthAcquisitionInfo=1)
# idc, IntraPeriod, the frames of each message, the values per item.
for case in "1 8 3 1" "1 0 3 1" "2 2 2,1 2,1" "2 0 3 3"; do
  read -r idc period frames values <<<"$case"
  label="AcquisitionIdc $idc IntraPeriod $period"
  sed -i "s/^AcquisitionIdc .*/AcquisitionIdc $idc/" views_depth.cfg
  "$ZARVOT" "${TEX[@]}" -p IntraPeriod=$period >out.txt 2>err.txt ||
    fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  got=$(grep '^numFrames' out.txt | awk '{ print $2 }' | paste -sd,)
  [ "$got" = "$frames" ] || fail "$label: numFrames $got, $frames expected"
  "$ZARPID" -d null -p OutputRecYUVFile=1 -p OutputFileForTexture=zarpid -i test.264 -s -mpr 1 \
    >zarpid.txt 2>zerr.txt || fail "$label: zarpid exit $? ($(head -c 300 zerr.txt))"
  [ -s zerr.txt ] && fail "$label: zarpid writes to standard error: $(head -c 300 zerr.txt)"
  grep -q "Warning" zarpid.txt && fail "$label: zarpid warns: $(grep -m1 Warning zarpid.txt)"
  for v in 0 1; do
    cmp -s zarpidV$v.0000.yuv recV$v.0000.yuv || fail "$label: view $v differs from its reconstruction"
  done
  # Per message and view: the eight items, each with its values (rotation one).
  got=$(awk '/^[a-z_]+$/ { item = $1; if (item == "rotation") r++; next }
             /^view[0-9]/ { n[item]++ }
             END { printf "%d %d %d %d %d", n["focal_length_x"], n["z_near"], n["translation"], n["rotation"], r }' zarpid.txt)
  messages=$(echo "$frames" | tr ',' '\n' | wc -l)
  total=$((${values//,/+}))
  [ "$got" = "$((2 * total)) $((2 * total)) $((2 * total)) $((2 * messages)) $((2 * messages))" ] ||
    fail "$label: values per item $got"
  # The values are the camera file's: focal length 64, principal point
  # (32, 24), z range 16 to 128, view 1 one unit to the right.
  for want in "focal_length_x:view0 (    0) 64.000000" "principal_point_y:view1 (    0) 24.000000" \
    "z_far:view0 (    0) 128.000000" "translation:view1 (    0) 1.000000" "z_near:view1 (    0) 16.000000"; do
    grep -A1 "^${want%%:*}\$" zarpid.txt | grep -qF "${want#*:}" || fail "$label: no '${want#*:}' for ${want%%:*}"
  done
  python3 "$E2E_LIB/nal_units.py" base-units test.264 base.264
  trace "$label" base.264
  messages_read "$label" 50
  base_view=recV0.0000.yuv
  ffmpeg_decodes_to "$label" base.264 yuv420p "$base_view"
done
echo "ok: depth acquisition messages"

# One view with depth (3D-video, 138): the depth component sends its depth
# representation; zarpid reads it and decodes both layers.
sed -i 's/^NumberOfViews = 2/NumberOfViews = 1/' encoder_depth.cfg
"$ZARVOT" -d encoder_texture.cfg -depd encoder_depth.cfg -p InputFile=texture_0_64x48.yuv \
  -p SourceWidth=64 -p SourceHeight=48 -p OriginalWidth=64 -p OriginalHeight=48 -p SymbolMode=0 \
  -p FramesToBeEncoded=2 -p IntraPeriod=0 -p GenerateSEIMessage=0 -p OutputFile=test.264 \
  -p ReconFile1=rec.yuv -p 3DVCoding=1 -p ProfileIDC=138 -p CompatibilityCategory=1 \
  >out.txt 2>err.txt || fail "depth representation: zarvot exit $? ($(head -c 300 err.txt))"
"$ZARPID" -d null -p OutputRecYUVFile=1 -p OutputFileForTexture=zarpid -p OutputFileForDepth=zdepth \
  -p WriteUVForDepth=1 -i test.264 -s -mpr 1 >zarpid.txt 2>zerr.txt ||
  fail "depth representation: zarpid exit $? ($(head -c 300 zerr.txt))"
[ -s zerr.txt ] && fail "depth representation: zarpid writes to standard error: $(head -c 300 zerr.txt)"
grep -q "Warning" zarpid.txt && fail "depth representation: zarpid warns: $(grep -m1 Warning zarpid.txt)"
cmp -s zarpidV0.0000.yuv recV0.0000.yuv || fail "depth representation: texture differs"
cmp -s zdepthV0.0000.yuv depth_recV0.0000.yuv || fail "depth representation: depth differs"
python3 "$E2E_LIB/nal_units.py" base-units test.264 base.264
trace "depth representation" base.264
messages_read "depth representation" 51
echo "ok: depth representation message"
cd .. || exit 1

# --- x264 streams with SEI messages ---
lavfi_source src.yuv 176x144 12 null
for opts in "--nal-hrd vbr --vbv-bufsize 600 --vbv-maxrate 400 --bitrate 300" \
  "--intra-refresh --keyint 6 --bframes 2" "--frame-packing 3 --pic-struct"; do
  # shellcheck disable=SC2086
  x264 --quiet --input-res 176x144 --fps 25 $opts -o x264.264 src.yuv >x264.txt 2>&1 ||
    fail "x264 $opts: $(head -c 300 x264.txt)"
  zarpid_matches_ffmpeg "x264 $opts" x264.264
  grep -q "Warning" out.txt && fail "x264 $opts: zarpid warns: $(grep -m1 Warning out.txt)"
done
echo "SEI messages: ok"
