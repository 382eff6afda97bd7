#!/bin/bash
# I_PCM samples of value 0 in ffmpeg: Main profile streams carry them as 1
# and the reconstruction says so; High profile streams carry the source.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg python3 "$ZARVOT"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$WORK/"
cd "$WORK" || exit 1
# One 32x32 4:2:0 frame: black luma with a bright column, chroma 0 and 255.
python3 - <<'EOF' || fail "source"
luma = bytes(200 if x == 5 else 0 for y in range(32) for x in range(32))
open("zero.yuv", "wb").write(luma + bytes(256) + bytes([255]) * 256)
EOF

for profile in 77 100; do
  rm -f test.264 recV0.0000.yuv dec.yuv
  "$ZARVOT" -p SymbolMode=0 -p GenerateSEIMessage=0 -p FramesToBeEncoded=1 -p IntraPeriod=1 \
    -p InputFile=zero.yuv -p SourceWidth=32 -p SourceHeight=32 -p OriginalWidth=32 \
    -p OriginalHeight=32 -p ProfileIDC=$profile -p OutputFile=test.264 -p ReconFile1=rec.yuv \
    -p DisableIntra4x4=1 -p DisableIntra16x16=1 -p EnableIPCM=1 >out.txt 2>err.txt || fail "ProfileIDC $profile: zarvot exit $? ($(head -c 300 err.txt))"
  ffmpeg -hide_banner -nostdin -loglevel warning -i test.264 -f rawvideo -pix_fmt yuv420p dec.yuv \
    2>ffmpeg.txt || fail "ProfileIDC $profile: ffmpeg exit $? ($(head -c 300 ffmpeg.txt))"
  cmp -s dec.yuv recV0.0000.yuv || fail "ProfileIDC $profile: ffmpeg's picture is not the reconstruction"
  if [ $profile = 100 ]; then
    cmp -s recV0.0000.yuv zero.yuv || fail "ProfileIDC 100: the reconstruction is not the source"
  else
    python3 - <<'EOF' || fail "ProfileIDC 77: the zero samples are not raised to 1"
rec, src = open("recV0.0000.yuv", "rb").read(), open("zero.yuv", "rb").read()
assert len(rec) == len(src)
assert all(r == max(s, 1) for r, s in zip(rec, src))
EOF
  fi
done

echo "zarvot I_PCM sample ranges in ffmpeg: ok"
