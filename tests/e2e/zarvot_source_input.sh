#!/bin/bash
# Source input of zarvot: zargen's texture-plus-depth set coded with the
# shipped configuration files and decoded back by zarpid, warnings on sources
# that are not whole frames, sources shorter than FramesToBeEncoded (every
# view and component stops at the shortest one's last frame), and the modes
# of the files both programs create.
. "$(dirname "$0")/lib/common.sh" "$@"
require "$ZARVOT" "$ZARPID" "$ZARGEN"
umask 022

# au_views <stream>: the slices of every access unit (the stream is written
# with SendAUD = 1), one line per unit: "t<view>" for texture, "d<view>" for
# depth.
au_views() {
  python3 - "$1" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
aus, i = [], 0
while True:
    i = data.find(b"\x00\x00\x01", i)
    if i < 0 or i + 3 >= len(data):
        break
    h = data[i + 3]
    t = h & 31
    if t == 9:
        aus.append([])
    elif t in (1, 5):
        aus[-1].append("t0")
    elif t in (20, 21) and not data[i + 4] & 128:
        view = data[i + 5] * 4 + (data[i + 6] >> 6)
        aus[-1].append(("t" if t == 20 else "d") + str(view))
    i += 3
for au in aus:
    print(" ".join(au))
EOF
}

# decode <label>: zarpid decodes every layer of test.264 into decV* and
# ddecV*.
decode() {
  rm -f decV*.yuv ddecV*.yuv
  "$ZARPID" -d null -p OutputRecYUVFile=1 -p OutputFileForTexture=dec -p OutputFileForDepth=ddec \
    -i test.264 -s -mpr 1 >zarpid.txt 2>&1 || fail "$1: zarpid exit $? ($(tail -c 300 zarpid.txt))"
}

# same_views <label> <views> <depth views> <width>x<height>: zarpid's texture
# views equal the reconstruction files recV*, its depth views the luma of
# drecV* (written in the 4:2:0 layout of their source).
same_views() {
  local v
  for ((v = 0; v < $2; v++)); do
    cmp -s decV$v.0000.yuv recV$v.0000.yuv || fail "$1: zarpid's texture view $v differs from recV$v"
  done
  python3 - "$3" "$4" <<'EOF' || fail "$1: zarpid's depth differs from the reconstruction"
import sys
sys.path.insert(0, ".")
from depth_planes import frames
views, (w, h) = int(sys.argv[1]), map(int, sys.argv[2].split("x"))
for v in range(views):
    rec = frames("drecV%d.0000.yuv" % v, w, h, w * h * 3 // 2)
    dec = frames("ddecV%d.0000.yuv" % v, w, h, w * h)
    if not rec or rec != dec:
        print("depth view %d: %d reconstructed, %d decoded frames, equal %s" % (v, len(rec), len(dec), rec == dec))
        sys.exit(1)
EOF
}

cat >depth_planes.py <<'EOF'
import math

def frames(path, w, h, frame_bytes):
    """The luma planes of a file of frame_bytes-byte frames."""
    data = open(path, "rb").read()
    if len(data) % frame_bytes:
        raise SystemExit("%s: %d bytes are not whole %d-byte frames" % (path, len(data), frame_bytes))
    return [data[i:i + w * h] for i in range(0, len(data), frame_bytes)]

def max3x3(p, w, h):
    def at(x, y):
        return p[min(max(y, 0), h - 1) * w + min(max(x, 0), w - 1)]
    return bytes(max(at(x + dx, y + dy) for dx in (-1, 0, 1) for dy in (-1, 0, 1))
                 for y in range(h) for x in range(w))

def psnr(a, b):
    mse = sum((x - y) ** 2 for x, y in zip(a, b)) / len(a)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)
EOF

# --- zargen's texture-plus-depth set with the shipped configuration files ---
mkdir shipped && cd shipped || exit 1
cp ../depth_planes.py .
"$ZARGEN" mvd --views 2 --width 64 --height 48 --frames 3 --depth-full --out-dir . >/dev/null ||
  fail "zargen mvd"
cp "$SRC/cfg/encoder_texture.cfg" "$SRC/cfg/encoder_depth.cfg" .
cat >>encoder_texture.cfg <<'EOF'
InputFile = "texture_0_64x48.yuv"
SourceWidth = 64
SourceHeight = 48
OriginalWidth = 64
OriginalHeight = 48
OutputWidth = 64
OutputHeight = 48
FramesToBeEncoded = 3
ProfileIDC = 118
NumberOfViews = 2
3DVConfigFile = "views_texture.cfg"
3DVCoding = 1
ReconFile1 = "rec.yuv"
EOF
# Only the files, sizes and views: the format keys are the shipped ones.
cat >>encoder_depth.cfg <<'EOF'
InputFile = "depth_0_64x48.yuv"
SourceWidth = 64
SourceHeight = 48
OutputWidth = 64
OutputHeight = 48
NumberOfViews = 2
3DVConfigFile = "views_depth.cfg"
ReconFile1 = "drec.yuv"
EOF
"$ZARVOT" >out.txt 2>err.txt || fail "shipped configuration: zarvot exit $? ($(tail -c 300 err.txt))"
decode "shipped configuration"
same_views "shipped configuration" 2 2 64x48
# The depth written is the 3x3 maximum of the coded depth: it is close to
# the maximum of the source frames.
python3 - <<'EOF' || fail "shipped configuration: depth far from its source"
import sys
from depth_planes import frames, max3x3, psnr
w, h, fs = 64, 48, 64 * 48 * 3 // 2
for v in (0, 1):
    src = frames("depth_%d_64x48.yuv" % v, w, h, fs)
    rec = frames("drecV%d.0000.yuv" % v, w, h, fs)
    low = [round(psnr(r, max3x3(s, w, h)), 1) for r, s in zip(rec, src)]
    if len(rec) != 3 or min(low) < 30:
        print("depth view %d: PSNR %s" % (v, low))
        sys.exit(1)
EOF
# Output files are created like the stream: 0666 less the umask.
for f in test.264 recV0.0000.yuv recV1.0000.yuv drecV0.0000.yuv drecV1.0000.yuv decV0.0000.yuv \
  decV1.0000.yuv ddecV0.0000.yuv ddecV1.0000.yuv; do
  [ "$(stat -c %a "$f")" = 644 ] || fail "$f has mode $(stat -c %a "$f") under umask 022"
done
cd .. || exit 1

# --- Sources that are not whole frames of the configured size and format ---
zargen_yuv src.yuv 48x32 420 3  # 3 frames of 2304 bytes
{ head -c 100 /dev/zero; cat src.yuv; } >head.yuv
mkdir whole
head -c 2304 src.yuv >whole/f0.yuv
tail -c 2304 src.yuv >whole/f1.yuv
cp -r whole frames
head -c 2000 src.yuv >frames/f2.yuv  # a short last file ends the frames
# code <exit> <input> <size> [zarvot -p items...]: one view coded from the
# input; the exit code as the shell sees it.
code() {
  local want=$1 input=$2 size=$3 item
  shift 3
  local args=(-p InputFile="$input" -p OutputFile=test.264 -p ReconFile1=rec.yuv -p SymbolMode=0
    -p SourceWidth="${size%x*}" -p SourceHeight="${size#*x}" -p OutputWidth="${size%x*}"
    -p OutputHeight="${size#*x}" -p OriginalWidth="${size%x*}" -p OriginalHeight="${size#*x}")
  for item in "$@"; do args+=(-p "$item"); done
  "$ZARVOT" -d "$SRC/cfg/encoder_texture.cfg" "${args[@]}" >out.txt 2>err.txt
  local rc=$?
  [ $rc = "$want" ] || fail "$input as $size $*: exit $rc, $want expected ($(tail -c 300 err.txt))"
}
# input | size | items | what standard error holds ("-": no warning on the source)
while IFS='|' read -r input size items text; do
  # shellcheck disable=SC2086
  code 0 "$input" "$size" FramesToBeEncoded=2 $items
  if [ "$text" = - ]; then
    grep -q "input file" err.txt && fail "$input as $size $items: $(grep "input file" err.txt)"
  else
    grep -qF "$text" err.txt || fail "$input as $size $items: no warning '$text' ($(head -c 300 err.txt))"
  fi
done <<'EOF'
src.yuv|48x32||-
src.yuv|32x32||Warning: input file src.yuv holds 6912 bytes after its header, not a whole number of 1536-byte frames (32x32, 4:2:0, 8-bit samples); the last 768 bytes are not coded
head.yuv|48x32|InputHeaderLength=100|-
head.yuv|48x32||Warning: input file head.yuv holds 7012 bytes after its header, not a whole number of 2304-byte frames (48x32, 4:2:0, 8-bit samples); the last 100 bytes are not coded
src.yuv|48x32|InputHeaderLength=100|Warning: input file src.yuv holds 6812 bytes after its header, not a whole number of 2304-byte frames (48x32, 4:2:0, 8-bit samples); the last 2204 bytes are not coded
src.yuv|48x32|YUVFormat=0|Warning: input file src.yuv holds 6912 bytes after its header, not a whole number of 1536-byte frames (48x32, 4:0:0, 8-bit samples); the last 768 bytes are not coded
src.yuv|48x32|ForceYUV400=1|-
whole/f%1d.yuv|48x32||-
whole/f%1d.yuv|32x32||Warning: input file whole/f0.yuv holds 2304 bytes after its header, not one 1536-byte frame (32x32, 4:2:0, 8-bit samples)
frames/f%1d.yuv|48x32||Warning: input file frames/f2.yuv holds 2000 bytes after its header, not one 2304-byte frame (48x32, 4:2:0, 8-bit samples)
EOF
# A source shorter than FramesToBeEncoded codes the frames it has; one with
# none stops the run.
code 0 src.yuv 32x32 FramesToBeEncoded=10
grep -qF "Warning: input file src.yuv holds 4 frames from StartFrame 0: 4 frames of every view are coded, not 10" \
  err.txt || fail "short source: $(head -c 300 err.txt)"
[ "$(stat -c %s recV0.0000.yuv)" = $((4 * 1536)) ] ||
  fail "short source: reconstruction of $(stat -c %s recV0.0000.yuv) bytes"
code 0 src.yuv 48x32 FramesToBeEncoded=10 FrameSkip=1
grep -qF "holds 3 frames from StartFrame 0: 2 frames of every view are coded, not 10" err.txt ||
  fail "short source with FrameSkip: $(head -c 300 err.txt)"
code 244 src.yuv 48x32 StartFrame=3
grep -qF "Not enough frames to encode (0): input file src.yuv holds 0 frames from StartFrame 3." \
  err.txt || fail "source without frames: $(head -c 300 err.txt)"
code 244 frames/f%1d.yuv 48x32 StartFrame=2
grep -qF "Not enough frames to encode (0): input file frames/f%1d.yuv holds 0 frames from StartFrame 2." \
  err.txt || fail "per-frame source without frames: $(head -c 300 err.txt)"

# --- Multiview sources with one view shorter ---
mkdir short && cd short || exit 1
cp ../depth_planes.py .
cp "$SRC/cfg/encoder_depth.cfg" .
cat >>encoder_depth.cfg <<'EOF'
InputFile = "depth_0_64x48.yuv"
SourceWidth = 64
SourceHeight = 48
OutputWidth = 64
OutputHeight = 48
NumberOfViews = 2
3DVConfigFile = "views_depth.cfg"
ReconFile1 = "drec.yuv"
EOF
# label | file cut to 3 frames | zarvot arguments | slices of every access unit
while IFS='|' read -r label cut args units; do
  "$ZARGEN" mvd --views 2 --width 64 --height 48 --frames 4 --depth-full --out-dir . >/dev/null ||
    fail "zargen mvd"
  truncate -s $((3 * 4608)) "$cut"
  rm -f test.264 recV*.yuv drecV*.yuv
  # shellcheck disable=SC2086
  "$ZARVOT" -d "$SRC/cfg/encoder_texture.cfg" -p InputFile=texture_0_64x48.yuv -p SourceWidth=64 \
    -p SourceHeight=48 -p OriginalWidth=64 -p OriginalHeight=48 -p OutputWidth=64 \
    -p OutputHeight=48 -p FramesToBeEncoded=4 -p NumberOfViews=2 -p SendAUD=1 \
    -p 3DVConfigFile=views_texture.cfg -p SymbolMode=0 -p ReconFile1=rec.yuv $args \
    >out.txt 2>err.txt || fail "$label: zarvot exit $? ($(tail -c 300 err.txt))"
  grep -qF "Warning: input file $cut holds 3 frames from StartFrame 0: 3 frames of every view are coded, not 4" \
    err.txt || fail "$label: no warning on the short view ($(head -c 300 err.txt))"
  got=$(au_views test.264 | sort | uniq -c | tr -s ' ')
  [ "$got" = " 3 $units" ] || fail "$label: access units $(au_views test.264 | tr '\n' '|')"
  decode "$label"
  same_views "$label" 2 "$(ls drecV*.yuv 2>/dev/null | wc -l)" 64x48
done <<'EOF'
MVC|texture_1_64x48.yuv|-p ProfileIDC=118|t0 t1
MVC with B pictures|texture_0_64x48.yuv|-p ProfileIDC=118 -p NumberBFrames=1|t0 t1
texture and depth|depth_1_64x48.yuv|-p ProfileIDC=118 -p 3DVCoding=1|t0 t1 d0 d1
EOF
cd .. || exit 1

echo "zarvot source input: ok"
