#!/bin/bash
# High-profile streams at levels 5.2 and 6 to 6.2, 1920x1080 and 3840x2160:
# zarvot runs without a level warning, trace_headers reads the level it
# announces, and ffmpeg and zarpid decode the stream to its reconstruction.
# Slices of 8160 macroblocks keep each I_PCM slice within zarpid's NAL unit
# buffer.
set -u
BUILD=$1
SRC=$2
ZARVOT="$BUILD/zarvot/zarvot"
ZARGEN="$BUILD/tools/zargen"
ZARPID="$BUILD/zarpid/zarpid"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
command -v ffmpeg >/dev/null || fail "ffmpeg is not installed"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$WORK/"
cd "$WORK" || exit 1
"$ZARGEN" yuv --width 1920 --height 1080 --format 420 --frames 2 --out hd.yuv >/dev/null ||
  fail "zargen 1920x1080"
"$ZARGEN" yuv --width 3840 --height 2160 --format 420 --frames 2 --out uhd.yuv >/dev/null ||
  fail "zargen 3840x2160"

for level in 52 60 61 62; do
  for size in "1920 1080 hd.yuv" "3840 2160 uhd.yuv"; do
    set -- $size
    label="LevelIDC $level at $1x$2"
    rm -f test.264 recV0.0000.yuv
    "$ZARVOT" -p ProfileIDC=100 -p LevelIDC=$level -p SymbolMode=0 -p FramesToBeEncoded=2 \
      -p IntraPeriod=0 -p InputFile=$3 -p SourceWidth=$1 -p SourceHeight=$2 -p OriginalWidth=$1 \
      -p OriginalHeight=$2 -p SliceMode=1 -p SliceArgument=8160 -p OutputFile=test.264 -p ReconFile1=rec.yuv >out.txt 2>err.txt ||
      fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
    grep -qi "level" err.txt && fail "$label: zarvot warns: $(grep -m1 -i level err.txt)"

    ffmpeg -hide_banner -nostdin -loglevel debug -i test.264 -c copy -bsf:v trace_headers \
      -f null - >trace.txt 2>&1 || fail "$label: trace_headers exit $?"
    grep -qE "\] [0-9]+ +level_idc +[01]+ = $level\$" trace.txt ||
      fail "$label: level_idc is not $level ($(grep -m1 ' level_idc ' trace.txt))"
    grep -qE "\] [0-9]+ +profile_idc +[01]+ = 100\$" trace.txt || fail "$label: profile_idc not 100"

    rm -f dec.yuv
    ffmpeg -hide_banner -nostdin -loglevel warning -i test.264 -f rawvideo -pix_fmt yuv420p \
      dec.yuv 2>ffmpeg.txt || fail "$label: ffmpeg exit $? ($(head -c 300 ffmpeg.txt))"
    # Two pictures are too few for ffmpeg's frame-rate estimate; any other warning fails.
    grep -v "not enough frames to estimate rate" ffmpeg.txt >warnings.txt
    [ -s warnings.txt ] && fail "$label: ffmpeg warns: $(head -c 300 warnings.txt)"
    cmp -s dec.yuv recV0.0000.yuv || fail "$label: ffmpeg's pictures differ from the reconstruction"
    rm -f zarpidV0.0000.yuv
    "$ZARPID" -d null -s -p OutputRecYUVFile=1 -p OutputFileForTexture=zarpid -i test.264 \
      >zarpid.txt 2>&1 || fail "$label: zarpid exit $? ($(tail -c 300 zarpid.txt))"
    cmp -s zarpidV0.0000.yuv recV0.0000.yuv ||
      fail "$label: zarpid's pictures differ from the reconstruction"
  done
done
echo "levels: ok"
