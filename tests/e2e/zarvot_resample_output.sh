#!/bin/bash
# Reconstruction output at OriginalWidth x OriginalHeight of texture-plus-depth
# streams with reduced-resolution depth: zarvot's texture files equal this
# test's own six-tap resampling of the coded (cropped) reconstruction, above
# and below the coded size; its depth files, and zarpid's, equal the 3x3
# maximum of the coded depth enlarged two times (two-tap filter at other
# sizes). With the original size equal to the texture size zarpid's depth
# files equal zarvot's, for half-size and full-size depth, 2 and 3 views. The
# depth is coded as I_PCM, so the coded depth is the source.
. "$(dirname "$0")/lib/common.sh" "$@"
require "$ZARVOT" "$ZARPID" "$ZARGEN"

cat >resample.py <<'EOF'
"""The resampler of the reconstruction output, written out per sample."""
import sys

TAPS6 = [[0, 0, 32, 0, 0, 0], [0, -2, 32, 2, 0, 0], [1, -3, 31, 4, -1, 0], [1, -4, 30, 6, -1, 0],
         [1, -4, 28, 9, -2, 0], [1, -4, 27, 11, -3, 0], [1, -5, 25, 14, -3, 0],
         [1, -5, 22, 17, -4, 1], [1, -5, 20, 20, -5, 1], [1, -4, 17, 22, -5, 1],
         [0, -3, 14, 25, -5, 1], [0, -3, 11, 27, -4, 1], [0, -2, 9, 28, -4, 1],
         [0, -1, 6, 30, -4, 1], [0, -1, 4, 31, -3, 1], [0, 0, 2, 32, -2, 0]]
TAPS2 = [[0, 0, 32 - 2 * p, 2 * p, 0, 0] for p in range(16)]

def positions(N, n, down, chroma, columns):
    out = []
    for j in range(n):
        if down:
            out.append(((4 if chroma and columns else 8) * (N - n) + n // 2 + 16 * N * j) // n)
        elif N == n:
            out.append(16 * j)
        elif not chroma:
            s = ((n // 2) + 32768 * N) // n & 0xFFFF
            out.append((s - 30720 + j * (2 * s & 0xFFFF)) >> 12)
        else:
            s = ((n // 2) + 16384 * N) // n & 0xFFFF
            out.append(((s - 14336) if columns else (2 * s - 30720)) + j * (4 * s & 0xFFFF) >> 12)
    return out

def trunc_div(a, b):
    return -(-a // b) if a < 0 else a // b

def resample(p, W, H, w, h, depth, chroma=False, record=None):
    """Plane p (W x H, row by row) to w x h; record: the luma sizes the
    resampler was set up with (chroma planes are half of them)."""
    RW, RH, Rw, Rh = record or (W, H, w, h)
    if depth and Rw == 2 * RW and Rh == 2 * RH:
        out = bytearray(w * h)
        def put(y, x, v):
            if y < h and x < w:
                out[y * w + x] = v
        P = lambda y, x: p[y * W + x]
        for i in range(H):
            for j in range(W):
                s00 = P(i, j)
                s01 = P(i, j + 1) if j + 1 < W else s00
                put(2 * i, 2 * j, s00)
                put(2 * i, 2 * j + 1, (s00 + s01 + 1) >> 1)
                if i + 1 < H:
                    s10 = P(i + 1, j)
                    s11 = P(i + 1, j + 1) if j + 1 < W else s10
                    put(2 * i + 1, 2 * j, (s00 + s10 + 1) >> 1)
                    put(2 * i + 1, 2 * j + 1, (s00 + s01 + s10 + s11 + 2) >> 2 if j + 1 < W
                        else (s00 + s10 + 1) >> 1)
        out[(2 * H - 1) * w:2 * H * w] = out[(2 * H - 2) * w:(2 * H - 1) * w]
        return bytes(out)
    down = Rw <= RW and Rh <= RH
    taps = TAPS2 if depth else TAPS6
    xs, ys = positions(W, w, down, chroma, True), positions(H, h, down, chroma, False)
    rows = [[sum(t * p[y * W + min(max((q >> 4) - 2 + k, 0), W - 1)]
                 for k, t in enumerate(taps[q & 15])) for q in xs] for y in range(H)]
    return bytes(min(max(trunc_div(sum(t * rows[min(max((q >> 4) - 2 + k, 0), H - 1)][x]
                                       for k, t in enumerate(taps[q & 15])) + 512, 1024), 0), 255)
                 for q in ys for x in range(w))

def max3x3(p, w, h):
    rows = [p[y * w:(y + 1) * w] for y in range(h)]
    rows = [bytes(map(max, r, r[:1] + r[:-1], r[1:] + r[-1:])) for r in rows]
    return b"".join(bytes(map(max, rows[max(y - 1, 0)], rows[y], rows[min(y + 1, h - 1)]))
                    for y in range(h))

def frames(path, size):
    data = open(path, "rb").read()
    return [data[i:i + size] for i in range(0, len(data), size)]

def crop(p, W, w, h):
    return b"".join(p[y * W:y * W + w] for y in range(h))

def cut(src, size, out, part):
    """The top-left part of the luma of 4:2:0 frames, as 4:2:0 frames with 128 chroma."""
    W, H = map(int, size.split("x"))
    w, h = map(int, part.split("x"))
    open(out, "wb").write(b"".join(crop(f, W, w, h) + bytes([128]) * (w * h // 2)
                                   for f in frames(src, W * H * 3 // 2)))

def texture(src, size, out, orig):
    """4:2:0 frames of src resampled to orig."""
    W, H = map(int, size.split("x"))
    w, h = map(int, orig.split("x"))
    data = b""
    for f in frames(src, W * H * 3 // 2):
        data += resample(f[:W * H], W, H, w, h, False)
        for c in range(2):
            o = W * H + c * (W // 2) * (H // 2)
            data += resample(f[o:o + (W // 2) * (H // 2)], W // 2, H // 2, w // 2, h // 2, False,
                             True, (W, H, w, h))
    open(out, "wb").write(data)

def depth(src, size, out, orig):
    """The maximum of the source luma resampled to orig, with 128 chroma planes."""
    W, H = map(int, size.split("x"))
    w, h = map(int, orig.split("x"))
    data = b""
    for f in frames(src, W * H * 3 // 2):
        luma = f[:W * H] if (W, H) == (w, h) else resample(f[:W * H], W, H, w, h, True)
        data += max3x3(luma, w, h) + bytes([128]) * (w * h // 2)
    open(out, "wb").write(data)

if __name__ == "__main__":
    # Lines "cut|texture|depth <source> <WxH> <out file> <wxh>" on standard input.
    for line in sys.stdin:
        what, *args = line.split()
        {"cut": cut, "texture": texture, "depth": depth}[what](*args)
EOF

# label | views | texture source | depth source | texture output (SourceResize) | original size
CASES='
half-size depth, 2 views|2|64x48|32x24|-|64x48
half-size depth, 3 views|3|64x48|32x24|-|64x48
half-size depth, 3 views, original size above the coded size|3|64x48|32x24|-|80x64
cropped texture and depth, original size below the coded size|2|56x40|28x20|-|60x44
original size below the cropped size|2|64x48|32x24|72x56|64x48
full-size depth, 2 views|2|64x48|64x48|-|64x48
full-size depth, 3 views|3|64x48|64x48|-|64x48'

# each_case <function>: runs the function in the directory of every case,
# with the fields of its line and the output size ow x oh; the jobs for
# resample.py that it writes to descriptor 3 then run at once.
each_case() {
  local n=0
  rm -f jobs.txt
  while IFS='|' read -r label views tex dep out orig; do
    [ -n "$label" ] || continue
    n=$((n + 1))
    mkdir -p "case$n" && cd "case$n" || exit 1
    tw=${tex%x*} th=${tex#*x} dw=${dep%x*} dh=${dep#*x} ow=$tw oh=$th
    [ "$out" != - ] && ow=${out%x*} oh=${out#*x}
    "$1" 3>jobs.txt
    sed "s| \([^ ]*\.yuv\)| case$n/\1|g" jobs.txt >>../jobs.txt
    cd .. || exit 1
  done <<<"$CASES"
  [ -s jobs.txt ] && { python3 resample.py <jobs.txt || fail "resample.py"; }
}

# Sources: zargen's views; half-size depth cut to the size wanted.
sources() {
  local full=() v
  [ "$tex" = "$dep" ] && full=(--depth-full)
  "$ZARGEN" mvd --views "$views" --width "$tw" --height "$th" --frames 2 "${full[@]}" --out-dir . \
    >/dev/null || fail "$label: zargen mvd"
  sed -i -E 's/^(Fwd|Bwd)(Non)?AnchorRefs .*/\1\2AnchorRefs 0/; s/depth_([0-9]+)_[0-9]+x[0-9]+\.yuv/depth_\1.yuv/' \
    views_depth.cfg
  for ((v = 0; v < views; v++)); do
    if [ "$tex" = "$dep" ]; then
      mv "depth_${v}_$dep.yuv" "depth_$v.yuv"
    else
      echo "cut depth_${v}_$((tw / 2))x$((th / 2)).yuv $((tw / 2))x$((th / 2)) depth_$v.yuv $dep" >&3
    fi
  done
}

# Both programs; the files this test expects: zarvot writes at the original
# size, zarpid writes texture as coded and resamples depth to the coded
# texture size.
programs() {
  cp "$SRC/cfg/encoder_texture.cfg" "$SRC/cfg/encoder_depth.cfg" .
  local resize=() notice v
  [ "$out" != - ] && resize=(-p SourceResize=1 -p OutputWidth="$ow" -p OutputHeight="$oh")
  local args=(-p InputFile="texture_0_$tex.yuv" -p SourceWidth="$tw" -p SourceHeight="$th"
    -p OriginalWidth="${orig%x*}" -p OriginalHeight="${orig#*x}" -p FramesToBeEncoded=2
    -p IntraPeriod=1 -p ProfileIDC=118 -p NumberOfViews="$views" -p 3DVConfigFile=views_texture.cfg
    -p 3DVCoding=1 -p ReconFile1=rec.yuv "${resize[@]}"
    -depp InputFile=depth_0.yuv -depp SourceWidth="$dw" -depp SourceHeight="$dh"
    -depp NumberOfViews="$views" -depp 3DVConfigFile=views_depth.cfg -depp ReconFile1=drec.yuv
    -depp DisableIntra4x4=1 -depp DisableIntra16x16=1 -depp Transform8x8Mode=0 -depp EnableIPCM=1)
  "$ZARVOT" -p OutputOriResPic=0 "${args[@]}" >out.txt 2>err.txt ||
    fail "$label: zarvot at the coded size, exit $? ($(tail -c 300 err.txt))"
  mkdir coded && mv test.264 recV*.yuv coded/
  "$ZARVOT" "${args[@]}" >out.txt 2>err.txt || fail "$label: zarvot exit $? ($(tail -c 300 err.txt))"
  notice=$(standin_notice out.txt | grep -i resampl) && fail "$label: zarvot: $notice"
  cmp -s test.264 coded/test.264 || fail "$label: the output size changed the stream"
  "$ZARPID" -d null -p OutputRecYUVFile=1 -p OutputFileForTexture=dec -p OutputFileForDepth=ddec \
    -p WriteUVForDepth=1 -i test.264 -s -mpr 1 >zarpid.txt 2>&1 ||
    fail "$label: zarpid exit $? ($(tail -c 300 zarpid.txt))"
  notice=$(standin_notice zarpid.txt) && fail "$label: zarpid: $notice"
  cw=$(((ow + 15) / 16 * 16)) ch=$(((oh + 15) / 16 * 16))
  local target=$dep
  [ "$tex" != "$dep" ] && target=${cw}x$ch
  for ((v = 0; v < views; v++)); do
    if [ "$orig" = "${ow}x$oh" ]; then
      cp "coded/recV$v.0000.yuv" "want_rec$v.yuv"
    else
      echo "texture coded/recV$v.0000.yuv ${ow}x$oh want_rec$v.yuv $orig" >&3
    fi
    echo "depth depth_$v.yuv $dep want_drec$v.yuv $orig" >&3
    echo "depth depth_$v.yuv $dep want_ddec$v.yuv $target" >&3
  done
}

compare() {
  local v
  cw=$(((ow + 15) / 16 * 16)) ch=$(((oh + 15) / 16 * 16))
  for ((v = 0; v < views; v++)); do
    cmp -s "recV$v.0000.yuv" "want_rec$v.yuv" ||
      fail "$label: texture view $v is not the resampled reconstruction"
    cmp -s "decV$v.0000.yuv" "coded/recV$v.0000.yuv" || fail "$label: zarpid's texture view $v"
    cmp -s "drecV$v.0000.yuv" "want_drec$v.yuv" ||
      fail "$label: depth view $v is not the maximum of the resampled depth"
    cmp -s "ddecV$v.0000.yuv" "want_ddec$v.yuv" || fail "$label: zarpid's depth view $v"
    if [ "$orig" = "${cw}x$ch" ]; then
      cmp -s "ddecV$v.0000.yuv" "drecV$v.0000.yuv" ||
        fail "$label: zarpid's depth view $v is not zarvot's"
    fi
  done
  echo "ok: $label"
}

each_case sources
each_case programs
each_case compare

# Sizes the resampler cannot take end the set-up (exit 500).
# zarvot items | message on standard error
cd case1 || exit 1
while IFS='|' read -r items text; do
  # shellcheck disable=SC2086
  "$ZARVOT" -p InputFile=texture_0_64x48.yuv -p SourceWidth=64 -p SourceHeight=48 \
    -p FramesToBeEncoded=1 -p ProfileIDC=118 -p NumberOfViews=2 -p 3DVConfigFile=views_texture.cfg \
    -p 3DVCoding=1 -depp InputFile=depth_0.yuv -depp SourceWidth=32 -depp SourceHeight=24 \
    -depp NumberOfViews=2 -depp 3DVConfigFile=views_depth.cfg $items >out.txt 2>err.txt
  rc=$?
  [ $rc = 244 ] && grep -qxF -- "$text" err.txt ||
    fail "$items: exit $rc, 244 and '$text' expected ($(tail -c 300 err.txt))"
  echo "ok: refused: $items"
done <<'EOF'
-p OriginalWidth=80 -p OriginalHeight=48 -p SourceResize=1 -p OutputWidth=96 -p OutputHeight=32|initSampleResize: resampling 96x32 to 80x48 would grow one dimension and shrink the other
-p OriginalWidth=80 -p OriginalHeight=64 -p ProfileIDC=128 -p YUVFormat=2|Writing the texture reconstruction at OriginalWidth x OriginalHeight needs YUVFormat 0 or 1, not 2.
EOF
echo "zarvot resampled output: ok"
