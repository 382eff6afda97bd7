#!/bin/bash
# TIFF input of zarvot. Sequences of RGB TIFF files (II and MM, 8 and 16
# bits, one and several strips, T_SHORT and T_LONG values) code to the same
# stream as the same pictures given raw: converted here to YUV 4:2:0, 4:2:2
# and 4:4:4 with the reader's integer weights and chroma filters (both
# matrices, both ranges), or kept as interleaved RGB. Damaged files end the
# run through the report-and-exit of the source readers (exit -1) with their
# messages.
. "$(dirname "$0")/lib/common.sh" "$@"
require "$ZARVOT"

cat >tiffgen.py <<'EOF'
"""RGB pictures as TIFF files and as the raw frames the reader makes of them."""
import struct
import sys

W, H = 32, 32

def pictures(frames, bits):
    """Per frame W x H pixels of R, G, B on the 16-bit scale (8-bit ones as v * 257)."""
    out = []
    for f in range(frames):
        px = []
        for y in range(H):
            for x in range(W):
                r = (x * 8 + f * 40) % 256
                g = (y * 8 + x * 3) % 256
                b = 255 if (x // 8 + y // 8 + f) % 2 else (x * y) % 256
                if (x - 16) ** 2 + (y - 12) ** 2 < 30:
                    r, g, b = 255, 0, 0  # saturated: V clips at full range
                rgb = [r, g, b]
                if bits == 16:
                    rgb = [v * 256 + (x * 37 + y * 11 + k * 101) % 256 for k, v in enumerate(rgb)]
                else:
                    rgb = [v * 257 for v in rgb]
                px.append(rgb)
        out.append(px)
    return out

def tiff(px, big, bits, strips, long_type, edit=None, width=W, height=H):
    """The file of one picture: header, directory, value arrays, strips."""
    e = ">" if big else "<"
    t = 4 if long_type else 3
    rows = (height + strips - 1) // strips
    size = bits // 8
    counts = [min(rows, height - s * rows) * width * 3 * size for s in range(strips)]
    entries = {256: (t, [width]), 257: (t, [height]), 258: (3, [bits] * 3), 259: (3, [1]),
               262: (3, [2]), 273: (t, [0] * strips), 277: (3, [3]), 278: (t, [rows]),
               279: (t, counts), 284: (3, [1])}
    data = b"".join(struct.pack(e + ("B" if bits == 8 else "H") * 3,
                                *[v >> 8 if bits == 8 else v for v in p]) for p in px)
    def build(offsets):
        ent = dict(entries)
        ent[273] = (ent[273][0], offsets)
        if edit:
            edit(ent)
        head = (b"MM" if big else b"II") + struct.pack(e + "HI", 42, 8)
        arrays_at = 8 + 2 + 12 * len(ent) + 4
        ifd, arrays = struct.pack(e + "H", len(ent)), b""
        for tag in sorted(ent):
            typ, vals = ent[tag]
            fmt = "H" if typ == 3 else "I"
            raw = struct.pack(e + fmt * len(vals), *vals)
            if len(raw) <= 4:
                field = raw + b"\0" * (4 - len(raw))
            else:
                field = struct.pack(e + "I", arrays_at + len(arrays))
                arrays += raw
            ifd += struct.pack(e + "HHI", tag, typ, len(vals)) + field
        return head + ifd + struct.pack(e + "I", 0) + arrays
    start = len(build([0] * strips))
    offsets = [start + sum(counts[:s]) for s in range(strips)]
    return build(offsets) + data

def weights(code, standard):
    kr, kg, kb = (0.2126, 0.7152, 0.0722) if code == 1 else (0.299, 0.587, 0.114)
    b = 65536
    if standard:
        yo, sy, sc = int((b * 16 / 256 + 0.5) * 16384), 16384 * 219 / 255, 16384 * 224 / 255
    else:
        yo, sy, sc = 8192, 16384, 16384
    co = int((b * 0.5 + 0.5) * 16384)
    y = [int(sy * k + 0.5) for k in (kr, kg, kb)]
    u = [int(0.5 / (kb - 1) * sc * kr - 0.5), int(0.5 / (kb - 1) * sc * kg - 0.5), int(0.5 * sc + 0.5)]
    v = [u[2], int(0.5 / (kr - 1) * sc * kg - 0.5), int(0.5 / (kr - 1) * sc * kb - 0.5)]
    return y, u, v, yo, co

def clip(v, standard):
    return v if standard else min(max(v, 0), 65535)

def half_columns(plane, w, h):
    taps = [(0, 2048), (1, 1228), (3, -262), (5, 47), (7, 11)]
    out = []
    for y in range(h):
        row = plane[y * w:(y + 1) * w]
        s = lambda x: row[min(max(x, 0), w - 1)]
        for x in range(0, w, 2):
            acc = 2048 + sum(c * (s(x - d) + s(x + d)) if d else c * s(x) for d, c in taps)
            out.append(min(max(int(acc / 4096), 0), 65535))
    return out

def half_rows(plane, w, h):
    taps = [(0, 225), (1, 69), (2, -30), (3, -16), (4, 6), (5, 2)]
    out = []
    for y in range(0, h, 2):
        s = lambda r, x: plane[min(max(r, 0), h - 1) * w + x]
        for x in range(w):
            acc = 256 + sum(c * (s(y - d, x) + s(y + 1 + d, x)) for d, c in taps)
            out.append(min(max(int(acc / 512), 0), 65535))
    return out

def raw_frame(px, fmt, code, standard):
    """The frame as a raw file holds it, 8-bit samples: planar 4:2:0 and 4:2:2,
    packed Y, U, V for 4:4:4, packed R, G, B for rgb."""
    if fmt == "rgb":
        return bytes(v >> 8 for p in px for v in p)
    (yr, yg, yb), (ur, ug, ub), (vr, vg, vb), yo, co = weights(code, standard)
    yuv = [(clip((yr * r + yg * g + yb * b + yo) >> 14, standard),
            clip((ur * r + ug * g + ub * b + co) >> 14, standard),
            clip((vr * r + vg * g + vb * b + co) >> 14, standard)) for r, g, b in px]
    if fmt == "444":
        return bytes(v >> 8 for p in yuv for v in p)
    planes = [[p[0] for p in yuv]]
    for c in (1, 2):
        half = half_columns([p[c] for p in yuv], W, H)
        planes.append(half if fmt == "422" else half_rows(half, W // 2, H))
    return bytes(v >> 8 for plane in planes for v in plane)

def sequence(case, fmt, code, standard, order, bits, strips, value_type):
    """Two pictures as case/pic00.tif, case/pic01.tif and case/raw.yuv."""
    for f, px in enumerate(pictures(2, int(bits))):
        open("%s/pic%02d.tif" % (case, f), "wb").write(
            tiff(px, order == "MM", int(bits), int(strips), value_type == "L"))
        open("%s/raw.yuv" % case, "ab").write(raw_frame(px, fmt, int(code), int(standard)))

def damaged(name):
    """One picture, damaged as named, into bad_<name>.tif."""
    px = pictures(1, 8)[0]
    edits = {
        "rows1081": lambda e: e.__setitem__(257, (3, [1081])),
        "strips1081": lambda e: e.__setitem__(273, (4, [8] * 1081)),
        "counts": lambda e: e.__setitem__(279, (4, e[279][1][:1])),
        "offset": lambda e: e.__setitem__(273, (4, [100000, e[273][1][1]])),
        "compressed": lambda e: e.__setitem__(259, (3, [5])),
        "bits": lambda e: e.__setitem__(258, (3, [8, 8, 16])),
        "short": lambda e: e.__setitem__(279, (4, [e[279][1][0] - 3, e[279][1][1]])),
    }
    data = tiff(px, False, 8, 2, False, edits.get(name))
    if name == "cut":
        data = data[:len(data) - 100]
    elif name == "header":
        data = data[:5]
    elif name == "directory":
        data = data[:4] + struct.pack("<I", 5000) + data[8:]
    elif name == "magic":
        data = b"II" + struct.pack("<H", 43) + data[4:]
    elif name == "width":
        data = tiff(px[:30 * 32], False, 8, 2, False, width=30)
    open("bad_%s.tif" % name, "wb").write(data)

if __name__ == "__main__":
    # Lines "seq <case dir> <fmt> <code> <standard> <order> <bits> <strips> <type>"
    # and "bad <name>" on standard input.
    for line in sys.stdin:
        words = line.split()
        if words and words[0] == "seq":
            sequence(*words[1:])
        elif words:
            damaged(words[1])
EOF

# zarvot on the pictures of <input>: 32x32, 2 frames; further -p items follow.
code() {
  local input=$1 item
  shift
  local args=(-p InputFile="$input" -p SourceWidth=32 -p SourceHeight=32 -p OriginalWidth=32
    -p OriginalHeight=32 -p FramesToBeEncoded=2 -p OutputFile=test.264 -p ReconFile1=rec.yuv)
  for item in "$@"; do args+=(-p "$item"); done
  "$ZARVOT" -d "$SRC/cfg/encoder_texture.cfg" "${args[@]}" >out.txt 2>err.txt
}

# case | format | VideoCode | StandardRange | byte order | bits | strips | value type
CASES='
1|420|1|0|II|8|1|S
2|420|1|1|MM|16|3|L
3|420|3|0|MM|8|2|S
4|420|3|1|II|16|1|L
5|422|1|0|MM|16|1|S
6|422|1|1|II|8|4|L
7|422|3|0|II|16|2|L
8|422|3|1|MM|8|1|S
9|444|1|0|II|8|3|S
10|444|1|1|MM|16|1|L
11|444|3|0|MM|16|4|S
12|444|3|1|II|8|1|L
13|rgb|1|0|MM|8|2|L
14|rgb|1|0|II|16|1|S'
# Damaged files and sources the reader cannot fill; damage | zarvot items |
# message on standard error.
DAMAGED='
cut||read_strips:  strip 1 (1536 bytes at offset 1676) passes the end of the file (3112 bytes)
offset||read_strips:  strip 0 (1536 bytes at offset 100000) passes the end of the file (3220 bytes)
short||read_strips:  the strips hold 3069 bytes, not the 3072 of 32x32 pixels of three 8-bit samples
header||ImageFileHeader:  a file of 5 bytes has no whole header
directory||readDirectoryEntry:  the directory at offset 5000 lies past the end of the file (3212 bytes)
rows1081||readDirectoryEntry:  ImageLength (1081) exceeds builtin maximum of 1080
strips1081||readDirectoryEntry:  StripOffsets count (1081) exceeds builtin maximum of 1080
counts||readDirectoryEntry:  StripByteCounts has 1 values, StripOffsets 2
width||ReadTIFFImage:  Tiff width (30) different from encoder input width (32) . Exiting...
magic||ImageFileHeader.arbitrary != 42
compressed||Only uncompressed TIFF files supported
bits||BitsPerSample must be the same for all samples
none|YUVFormat=3 ProfileIDC=244 RGBInput=1|ReadTIFFImage:  RGB input file has not been declared as interleaved but only interleaved is supported
none|RGBInput=1 Interleaved=1|ReadTIFFImage:  RGB input needs YUVFormat 3 (4:4:4), not 1
none|YUVFormat=3 ProfileIDC=244|ReadTIFFImage:  4:4:4 input is read as packed Y, U, V samples: it must be declared as interleaved (Interleaved = 1)
none|Interleaved=1|ReadTIFFImage:  4:2:0 and 4:2:2 input is read as planes: it must not be declared as interleaved (Interleaved = 0)'

# All files at once.
{
  while IFS='|' read -r n rest; do
    [ -n "$n" ] && mkdir "case$n" && echo "seq case$n ${rest//|/ }"
  done <<<"$CASES"
  while IFS='|' read -r damage _; do
    [ -n "$damage" ] && echo "bad $damage"
  done <<<"$DAMAGED"
} | python3 tiffgen.py || fail "tiffgen"

while IFS='|' read -r n fmt vc sr order bits strips type; do
  [ -n "$n" ] || continue
  label="$fmt VideoCode $vc StandardRange $sr, $order $bits-bit, $strips strips, type $type"
  case $fmt in
    420) keys=(YUVFormat=1) ;;
    422) keys=(YUVFormat=2 ProfileIDC=122) ;;
    444) keys=(YUVFormat=3 ProfileIDC=244 Interleaved=1) ;;
    rgb) keys=(YUVFormat=3 ProfileIDC=244 Interleaved=1 RGBInput=1) ;;
  esac
  keys+=(VideoCode="$vc" StandardRange="$sr")
  code "case$n/raw.yuv" "${keys[@]}" || fail "$label, raw: zarvot exit $? ($(tail -c 300 err.txt))"
  mv test.264 raw.264
  code "case$n/pic%02d.tif" "${keys[@]}" ||
    fail "$label, TIFF: zarvot exit $? ($(tail -c 300 err.txt))"
  [ -s raw.264 ] && cmp -s raw.264 test.264 || fail "$label: the TIFF pictures code to another stream"
  echo "ok: $label"
done <<<"$CASES"

# A TIFF name without a frame number is one picture.
head -c 1536 case1/raw.yuv >first.yuv
code first.yuv FramesToBeEncoded=1 && mv test.264 first.264 || fail "one picture, raw: zarvot exit $?"
code case1/pic00.tif FramesToBeEncoded=1 && cmp -s first.264 test.264 ||
  fail "one TIFF file: another stream ($(tail -c 300 err.txt))"

# Damaged files end the run with exit -1 and their message.
while IFS='|' read -r damage items text; do
  [ -n "$damage" ] || continue
  # shellcheck disable=SC2086
  code "bad_$damage.tif" FramesToBeEncoded=1 $items
  rc=$?
  [ $rc = 255 ] || fail "$damage: zarvot exit $rc, 255 expected ($(tail -c 300 err.txt))"
  grep -qxF -- "$text" err.txt || fail "$damage: no '$text' ($(tail -c 300 err.txt))"
  echo "ok: $damage $items"
done <<<"$DAMAGED"
echo "zarvot TIFF input: ok"
