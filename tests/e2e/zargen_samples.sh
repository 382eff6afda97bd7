#!/usr/bin/env bash
# Sample generator: determinism, file sizes, motion, multiview geometry,
# configuration files and argument errors.
. "$(dirname "$0")/lib/common.sh" "$@"
set -o pipefail
ZG="$ZARGEN"

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

[ -x "$ZG" ] || { echo "FAIL: $ZG not built"; exit 1; }

# --- help
"$ZG" --help >help.txt 2>&1 && grep -q "zargen mvd --views V" help.txt || fail "--help"

# --- determinism: two runs give the same bytes, and the bytes are the known ones
"$ZG" yuv --width 176 --height 144 --format 420 --frames 5 --out a.yuv || fail "yuv run 1"
"$ZG" yuv --width 176 --height 144 --format 420 --frames 5 --out b.yuv || fail "yuv run 2"
cmp -s a.yuv b.yuv || fail "yuv runs differ"
"$ZG" mvd --views 3 --width 64 --height 48 --frames 3 --out-dir m1 || fail "mvd run 1"
"$ZG" mvd --views 3 --width 64 --height 48 --frames 3 --out-dir m2 || fail "mvd run 2"
[ "$(cd m1 && md5sum ./* | md5sum)" = "$(cd m2 && md5sum ./* | md5sum)" ] || fail "mvd runs differ"
# Known checksums: the output must not depend on the machine or the build.
sum() { md5sum "$1" | cut -d' ' -f1; }
[ "$(sum a.yuv)" = "46c85540dd8ae378b33de6a9ae2ccb38" ] || fail "yuv checksum $(sum a.yuv)"
[ "$(sum m1/texture_2_64x48.yuv)" = "0a289669b62d7a82e4d60ad2f86e653b" ] || fail "texture checksum $(sum m1/texture_2_64x48.yuv)"
[ "$(sum m1/depth_2_32x24.yuv)" = "487d7f60a1217cc922a2b9d85be79ebc" ] || fail "depth checksum $(sum m1/depth_2_32x24.yuv)"

# --- sizes: format width height frames expected-bytes
while read -r fmt w h n bytes; do
  "$ZG" yuv --width "$w" --height "$h" --format "$fmt" --frames "$n" --out s.yuv || { fail "yuv $fmt ${w}x$h"; continue; }
  [ "$(stat -c %s s.yuv)" = "$bytes" ] || fail "size of $fmt ${w}x$h x$n: $(stat -c %s s.yuv), want $bytes"
done <<'EOF'
400 50 38 3 5700
420 50 38 3 8550
422 50 38 3 11400
444 50 38 3 17100
420 17 19 2 934
422 17 19 1 627
400 16 16 1 256
EOF

# --- motion and chroma content of the single sequences
python3 - <<'EOF' || fail "yuv motion/chroma"
import sys
w, h = 176, 144
fs = w * h * 3 // 2
data = open("a.yuv", "rb").read()
frames = [data[i * fs:(i + 1) * fs] for i in range(5)]
ok = True
for t in range(4):
    a, b = frames[t], frames[t + 1]
    dy = sum(a[i] != b[i] for i in range(w * h))
    dc = sum(a[i] != b[i] for i in range(w * h, fs))
    if dy < w * h // 2 or dc < (fs - w * h) // 4:
        print("frames %d and %d barely differ: %d luma, %d chroma" % (t, t + 1, dy, dc)); ok = False
chroma = frames[0][w * h:]
if max(chroma) - min(chroma) < 60:
    print("chroma nearly flat"); ok = False
luma = frames[0][:w * h]
if len(set(luma)) < 100:
    print("luma has only %d levels" % len(set(luma))); ok = False
sys.exit(0 if ok else 1)
EOF

# --- multiview geometry, depth and configuration files
"$ZG" mvd --views 2 --width 128 --height 96 --frames 4 --out-dir g || fail "mvd 2 views"
"$ZG" mvd --views 2 --width 128 --height 96 --frames 4 --out-dir gf --depth-full || fail "mvd --depth-full"
"$ZG" mvd --views 4 --width 50 --height 38 --frames 2 --out-dir c4 || fail "mvd 4 views"
python3 - <<'EOF' || fail "mvd geometry/config"
import os, sys
ok = True
def bad(msg):
    global ok
    print(msg); ok = False

def words(path):
    return open(path).read().split()

def cameras(path):
    w = words(path)
    cams = {}
    i = 0
    while i < len(w):
        name, vals = w[i], [float(x) for x in w[i + 1:i + 24]]
        if len(vals) != 23: bad("short camera entry " + name)
        cams[name] = vals
        i += 24
    return cams

def config(path, depth):
    # Keyword order of the view configuration files.
    lines = [l.split() for l in open(path) if l.strip() and not l.lstrip().startswith("#")]
    head = ["ViewCodingOrder"] + (["AcquisitionIdc", "CameraOrder", "CameraParameterFile"] if depth else [])
    nonbase = ["QPOffset", "ReorderAtAnchor", "ReorderAtNonAnchor", "FwdAnchorRefs", "BwdAnchorRefs",
               "FwdNonAnchorRefs", "BwdNonAnchorRefs", "VSPAtAnchor", "VSPAtNonAnchor"]
    dkeys = ["ZNear", "ZFar", "CameraName", "TanslationFile", "ZNearFile", "ZFarFile"]
    order = lines[0][1].split("-")
    want = list(head)
    for k, vid in enumerate(order):
        want += ["ViewId", "InputFile"] + (nonbase if k else []) + (dkeys if depth else [])
    if [l[0] for l in lines] != want: bad(path + ": keywords out of order")
    views = []
    cur = None
    for l in lines:
        if len(l) < 2: bad(path + ": no value for " + l[0])
        if l[0] == "ViewId": cur = {"ViewId": l[1]}; views.append(cur)
        elif cur is not None: cur[l[0]] = " ".join(l[1:])
    return dict((l[0], " ".join(l[1:])) for l in lines[:len(head)]), views

def plane(path, w, h, frame, fsize):
    with open(path, "rb") as f:
        f.seek(frame * fsize)
        d = f.read(fsize)
    return [d[r * w:(r + 1) * w] for r in range(h)], d[w * h:]

def check_set(d, W, H, N, V, full):
    dw, dh = (W, H) if full else (W // 2, H // 2)
    head, tv = config(os.path.join(d, "views_texture.cfg"), False)
    dhead, dv = config(os.path.join(d, "views_depth.cfg"), True)
    if head["ViewCodingOrder"] != "-".join(str(i) for i in range(V)): bad("coding order")
    if dhead["AcquisitionIdc"] != "1" or dhead["CameraOrder"] != head["ViewCodingOrder"]: bad("depth header")
    cams = cameras(os.path.join(d, dhead["CameraParameterFile"]))
    for i in range(V):
        t, dp = tv[i], dv[i]
        if t["ViewId"] != str(i) or dp["ViewId"] != str(i): bad("view ids")
        if t["InputFile"] != "texture_%d_%dx%d.yuv" % (i, W, H): bad("texture name " + t["InputFile"])
        if dp["InputFile"] != "depth_%d_%dx%d.yuv" % (i, dw, dh): bad("depth name " + dp["InputFile"])
        if os.path.getsize(os.path.join(d, t["InputFile"])) != N * (W * H + 2 * (W // 2) * (H // 2)): bad("texture size")
        if os.path.getsize(os.path.join(d, dp["InputFile"])) != N * (dw * dh + 2 * (dw // 2) * (dh // 2)): bad("depth size")
        if i:
            for k in ("FwdAnchorRefs", "FwdNonAnchorRefs"):
                if t[k] != "1 %d" % (i - 1) or dp[k] != t[k]: bad(k)
            for k in ("BwdAnchorRefs", "BwdNonAnchorRefs"):
                if t[k] != "0": bad(k)
        c = cams[dp["CameraName"]]
        if c[0] != c[4] or c[2] != W / 2 or c[5] != H / 2 or c[8] != 1: bad("intrinsics of view %d" % i)
        if c[11:14] + c[15:18] + c[19:22] != [1, 0, 0, 0, 1, 0, 0, 0, 1]: bad("rotation")
        lists = [(dp["TanslationFile"], c[14]), (dp["ZNearFile"], float(dp["ZNear"])), (dp["ZFarFile"], float(dp["ZFar"]))]
        for name, value in lists:
            vals = [float(x) for x in words(os.path.join(d, name))]
            if vals != [value] * N: bad("list file " + name)
    return tv, dv, cams

def check_geometry(d, W, H, N, full):
    tv, dv, cams = check_set(d, W, H, N, 2, full)
    s = 1 if full else 2
    dw, dh = W // s, H // s
    c0, c1 = cams[dv[0]["CameraName"]], cams[dv[1]["CameraName"]]
    f, zn, zf = c1[0], float(dv[1]["ZNear"]), float(dv[1]["ZFar"])
    if zn >= zf: bad("znear >= zfar")
    tfs, dfs = W * H * 3 // 2, dw * dh + 2 * (dw // 2) * (dh // 2)
    seen = set()
    for t in range(N):
        ty = [plane(os.path.join(d, v["InputFile"]), W, H, t, tfs)[0] for v in tv]
        dyc = [plane(os.path.join(d, v["InputFile"]), dw, dh, t, dfs) for v in dv]
        dy = [p[0] for p in dyc]
        if any(set(p[1]) != {128} for p in dyc): bad("depth chroma not 128")
        levels = sorted(set(x for row in dy[0] for x in row))
        if levels[0] != 0 or levels[-1] != 255 or len(levels) != 3: bad("depth levels %s" % levels)
        for v in levels:
            z = 1 / (v / 255 * (1 / zn - 1 / zf) + 1 / zf)
            disp = f * (c1[14] - c0[14]) / z  # view1(x) == view0(x + disp)
            di = round(disp)
            if abs(disp - di) > 0.02: bad("disparity %f not integral" % disp); continue
            seen.add((v, di))
            # Texture pixels well inside the plane in both views.
            def inside(p, x, y):
                u, r = x // s, y // s
                return all(0 <= u + a < dw and 0 <= r + b < dh and p[r + b][u + a] == v
                           for a in (-1, 0, 1) for b in (-1, 0, 1))
            pts = [(x, y) for y in range(H) for x in range(W)
                   if 0 <= x + di < W and inside(dy[1], x, y) and inside(dy[0], x + di, y)]
            if len(pts) < 40: bad("only %d points on depth %d" % (len(pts), v)); continue
            wrong = [p for p in pts if ty[1][p[1]][p[0]] != ty[0][p[1]][p[0] + di]]
            if wrong: bad("frame %d depth %d: %d of %d samples off the shift %d" % (t, v, len(wrong), len(pts), di))
            near = [p for p in pts if 0 <= p[0] + di + 1 < W]
            if sum(ty[1][y][x] == ty[0][y][x + di + 1] for x, y in near) > len(near) // 2:
                bad("shift %d fits as well as %d" % (di + 1, di))
        # The nearest plane is never hidden: its region moves by whole depth samples.
        dn = round(f * (c1[14] - c0[14]) / zn) // s
        r1 = set((x + dn, y) for y in range(dh) for x in range(dw) if dy[1][y][x] == 255)
        r0 = set((x, y) for y in range(dh) for x in range(dw) if dy[0][y][x] == 255)
        if set(p for p in r1 if p[0] < dw) != set(p for p in r0 if p[0] >= dn) or not r0:
            bad("near region of view 1 is not view 0's shifted by %d" % dn)
    # Near = 255 is the largest disparity, far = 0 the smallest.
    if sorted(seen) != sorted(seen, key=lambda e: e[1]) or len(seen) != 3: bad("depth order %s" % sorted(seen))
    # Depth frames change over time.
    a = plane(os.path.join(d, dv[0]["InputFile"]), dw, dh, 0, dfs)[0]
    b = plane(os.path.join(d, dv[0]["InputFile"]), dw, dh, N - 1, dfs)[0]
    if a == b: bad("depth does not move")
    for v in tv:
        fr = [plane(os.path.join(d, v["InputFile"]), W, H, t, tfs)[0] for t in range(N)]
        if any(fr[t] == fr[t + 1] for t in range(N - 1)): bad("texture frames repeat")

check_geometry("g", 128, 96, 4, False)
check_geometry("gf", 128, 96, 4, True)
check_set("c4", 50, 38, 2, 4, False)
sys.exit(0 if ok else 1)
EOF

# --- bad arguments: exit 1 with a message and no output file
while read -r args; do
  # shellcheck disable=SC2086
  "$ZG" $args >out.txt 2>err.txt
  rc=$?
  [ "$rc" = 1 ] || fail "'$args' exited $rc"
  [ -s err.txt ] || fail "'$args' printed no message"
  [ -e bad.yuv ] && { fail "'$args' wrote a file"; rm -f bad.yuv; }
done <<'EOF'

frob
yuv
yuv --width 64 --height 48 --format 420 --frames 2
yuv --width 64 --height 48 --format 421 --frames 2 --out bad.yuv
yuv --width 15 --height 48 --format 420 --frames 2 --out bad.yuv
yuv --width 64 --height 4x --format 420 --frames 2 --out bad.yuv
yuv --width 64 --height 48 --format 420 --frames 0 --out bad.yuv
yuv --width 64 --height 48 --format 420 --frames -3 --out bad.yuv
yuv --width 64 --height 48 --format 420 --frames 2 --out bad.yuv --width 64
yuv --width 64 --height 48 --format 420 --frames 2 --out bad.yuv --depth-full
yuv --width 64 --height 48 --format 420 --frames 2 --out
yuv --width 64 --height 48 --format 420 --frames 2 --out bad.yuv --speed 3
mvd --views 0 --width 64 --height 48 --frames 2 --out-dir bad.yuv
mvd --views 17 --width 64 --height 48 --frames 2 --out-dir bad.yuv
mvd --width 64 --height 48 --frames 2 --out-dir bad.yuv
mvd --views 2 --width 64 --height 48 --frames 2 --out-dir bad.yuv --depth-full --depth-full
--help extra
EOF
"$ZG" yuv --width 64 --height 48 --format 420 --frames 1 --out "$WORK/no/such/dir/x.yuv" 2>err.txt
rc=$?
[ "$rc" = 2 ] && grep -q "cannot write" err.txt || fail "unwritable output exited $rc"

[ "$fails" = 0 ] && echo "zargen samples: all checks passed"
exit $((fails > 0))
