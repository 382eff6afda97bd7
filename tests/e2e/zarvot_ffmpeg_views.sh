#!/bin/bash
# Multiview and texture-plus-depth streams of zarvot: every NAL unit in
# access-unit order (prefix units, delimiters, depth parameter sets), the base
# view decoded by ffmpeg to exactly its reconstruction file, both views
# decoded by zarpid to exactly theirs, the
# reconstruction files per component and view, identical runs, and the
# refusal of view synthesis with depth that is not half the texture size
# (and, with depth of half the size, as not built).
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARGEN" "$ZARPID"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$SRC/tests/zarvot/data/encoder_depth.cfg" "$WORK/"
cd "$WORK" || exit 1
"$ZARGEN" mvd --views 2 --width 64 --height 48 --frames 3 --out-dir . >/dev/null || fail "zargen mvd"
mkdir full && (cd full && "$ZARGEN" mvd --views 2 --width 64 --height 48 --frames 1 --out-dir . \
  --depth-full >/dev/null) || fail "zargen mvd --depth-full"

# nal_units FILE: one "type nal_ref_idc" per NAL unit, with the view id for
# the multiview extension types 14 and 20; all on one line, "|"-separated.
nal_units() {
  od -An -v -tu1 "$1" | tr -s ' \n' '\n' | grep -v '^$' | awk '
    { b[n++] = $1 + 0 }
    END {
      for (i = 0; i + 3 < n; i++) {
        if (b[i] == 0 && b[i+1] == 0 && b[i+2] == 1) {
          h = b[i+3]; t = h % 32; line = t " " int(h / 32) % 4
          if ((t == 14 || t == 20) && i + 6 < n && int(b[i+4] / 128) == 0)
            line = line " " (b[i+5] * 4 + int(b[i+6] / 64))
          printf "%s|", line; i += 3
        }
      }
    }'
}

TEXTURE=(-p InputFile=texture_0_64x48.yuv -p SourceWidth=64 -p SourceHeight=48
  -p OriginalWidth=64 -p OriginalHeight=48 -p NumberOfViews=2 -p 3DVConfigFile=views_texture.cfg
  -p SymbolMode=0 -p FramesToBeEncoded=3 -p IntraPeriod=0 -p GenerateSEIMessage=0
  -p OutputFile=test.264 -p ReconFile1=rec.yuv)

run() {
  local label=$1
  shift
  rm -f test.264 rec*.yuv depth_rec*.yuv
  "$ZARVOT" "$@" >out.txt 2>err.txt || fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
}

base_view_decodes() {
  rm -f dec.yuv
  ffmpeg -hide_banner -nostdin -loglevel "$2" -threads 1 -f h264 -i test.264 -f rawvideo -pix_fmt yuv420p dec.yuv \
    2>ffmpeg.txt || fail "$1: ffmpeg exit $? ($(head -c 300 ffmpeg.txt))"
  [ "$2" = warning ] && [ -s ffmpeg.txt ] && fail "$1: ffmpeg warns: $(head -c 300 ffmpeg.txt)"
  cmp -s dec.yuv recV0.0000.yuv || fail "$1: ffmpeg's base view differs from recV0.0000.yuv"
}

# views_decode <label> <views>: zarpid, decoding every layer, gives exactly
# the reconstruction of each texture view.
views_decode() {
  rm -f zarpidV*.yuv
  "$ZARPID" -d null -p OutputRecYUVFile=1 -p OutputFileForTexture=zarpid -i test.264 -s -mpr 1 \
    >zarpid.txt 2>&1 || fail "$1: zarpid exit $? ($(tail -c 300 zarpid.txt))"
  for ((v = 0; v < $2; v++)); do
    cmp -s zarpidV$v.0000.yuv recV$v.0000.yuv || fail "$1: zarpid's view $v differs from recV$v.0000.yuv"
  done
}

# --- Two texture views (MVC) ---
PARAMS="7 3|15 3|8 3|"
AU0="14 3 0|5 3|20 2 1|"
AU="14 2 0|1 2|20 2 1|"
run "MVC" "${TEXTURE[@]}" -p ProfileIDC=118
units=$(nal_units test.264)
[ "$units" = "$PARAMS$AU0$AU$AU" ] || fail "MVC: units $units"
base_view_decodes "MVC" warning
views_decode "MVC" 2
for v in 0 1; do
  [ "$(stat -c %s recV$v.0000.yuv)" = $((64 * 48 * 3 / 2 * 3)) ] || fail "MVC: recV$v.0000.yuv size"
done
cp test.264 first.264
run "MVC again" "${TEXTURE[@]}" -p ProfileIDC=118
cmp -s test.264 first.264 || fail "MVC: two identical runs wrote different streams"

# Delimiters: SendAUD 1 opens each access unit, SendAUD 2 adds one per view.
run "MVC SendAUD 1" "${TEXTURE[@]}" -p ProfileIDC=118 -p SendAUD=1
units=$(nal_units test.264)
[ "$units" = "9 0|$PARAMS${AU0}9 0|${AU}9 0|$AU" ] || fail "MVC SendAUD 1: units $units"
run "MVC SendAUD 2" "${TEXTURE[@]}" -p ProfileIDC=118 -p SendAUD=2
units=$(nal_units test.264)
V2="14 2 0|1 2|9 0|20 2 1|"
[ "$units" = "9 0|${PARAMS}14 3 0|5 3|9 0|20 2 1|9 0|${V2}9 0|$V2" ] ||
  fail "MVC SendAUD 2: units $units"

# --- Two texture and two depth views (3D-video, MVC-compatible) ---
depth_views_config 0
THREEDV=("${TEXTURE[@]}" -p ProfileIDC=118 -p 3DVCoding=1 -p SendAUD=1)
D="21 2|21 2|"
run "3DV" -f encoder_texture.cfg "${THREEDV[@]}"
units=$(nal_units test.264)
[ "$units" = "9 0|${PARAMS}15 3|8 3|$AU0${D}9 0|$AU${D}9 0|$AU$D" ] || fail "3DV: units $units"
base_view_decodes "3DV" error
# Depth is coded 4:0:0 at 32x24 and written at the original (texture) size
# in the 4:2:0 layout of its source, with chroma planes of 128.
for f in recV0.0000.yuv recV1.0000.yuv depth_recV0.0000.yuv depth_recV1.0000.yuv; do
  [ "$(stat -c %s "$f" 2>/dev/null)" = $((64 * 48 * 3 / 2 * 3)) ] || fail "3DV: $f missing or sized wrong"
done
od -An -v -tu1 -j $((64 * 48)) -N $((64 * 48 / 2)) depth_recV1.0000.yuv | tr -s ' \n' '\n' |
  grep -qv -e '^128$' -e '^$' && fail "3DV: depth chroma is not 128"

# AcquisitionIdc 0: a depth parameter set after the base texture view of
# every frame from the second on.
sed -i 's/^AcquisitionIdc .*/AcquisitionIdc 0/' views_depth.cfg
run "3DV DPS" -f encoder_texture.cfg "${THREEDV[@]}"
units=$(nal_units test.264)
DPS_AU="14 2 0|1 2|16 3|20 2 1|"
[ "$units" = "9 0|${PARAMS}15 3|16 3|8 3|$AU0${D}9 0|$DPS_AU${D}9 0|$DPS_AU$D" ] ||
  fail "3DV DPS: units $units"

# --- View synthesis needs depth of half the texture size ---
cd full || exit 1
sed -i 's/^VSPAtNonAnchor 0/VSPAtNonAnchor 1/' views_texture.cfg
cp ../encoder_texture.cfg .
sed 's/depth_0_32x24/depth_0_64x48/; s/= 32$/= 64/; s/= 24$/= 48/' ../encoder_depth.cfg >encoder_depth.cfg
"$ZARVOT" -f encoder_texture.cfg "${THREEDV[@]}" -p SymbolMode=1 -p ProfileIDC=138 -p CompatibilityCategory=1 \
  -p FramesToBeEncoded=1 >out.txt 2>err.txt
code=$?
[ $code = 244 ] || fail "VSP with full-size depth: exit $code, 244 expected"
grep -q "View synthesis prediction needs depth of half the texture size: depth 64x48, texture 64x48" \
  err.txt || fail "VSP with full-size depth: message $(head -c 300 err.txt)"

# The same with depth of half the size passes the configuration checks; view
# synthesis itself is not built: the run is refused and leaves no stream.
cd .. || exit 1
sed -i 's/^VSPAtNonAnchor 0/VSPAtNonAnchor 1/' views_texture.cfg
sed -i 's/^AcquisitionIdc .*/AcquisitionIdc 1/' views_depth.cfg  # camera values, as zargen writes them
rm -f test.264
"$ZARVOT" -f encoder_texture.cfg "${THREEDV[@]}" -p SymbolMode=1 -p ProfileIDC=138 -p CompatibilityCategory=1 \
  -p FramesToBeEncoded=1 >out.txt 2>err.txt
code=$?
[ $code = 255 ] || fail "VSP with half-size depth: exit $code, 255 expected ($(tail -c 300 err.txt))"
grep -q "view synthesis prediction (VSPAtAnchor, VSPAtNonAnchor) is not built yet" err.txt ||
  fail "VSP with half-size depth: message $(head -c 300 err.txt)"
[ -e test.264 ] && fail "VSP with half-size depth: the refused run left a stream"

echo "zarvot multiview and 3D-video streams: ok"
