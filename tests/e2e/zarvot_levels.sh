#!/bin/bash
# High-profile streams at levels 5.2 and 6 to 6.2, 1920x1080 and 3840x2160:
# zarvot runs without a level warning, trace_headers reads the level it
# announces, and ffmpeg and zarpid decode the stream to its reconstruction.
# Slices of 8160 macroblocks; one 3840x2160 I_PCM picture in a single slice
# (a NAL unit of 12.4 MB) decodes as well.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARPID" "$ZARGEN"
cp "$SRC/tests/zarvot/data/encoder_texture.cfg" .
zargen_yuv hd.yuv 1920x1080 420 2
zargen_yuv uhd.yuv 3840x2160 420 2

# The mode decision is cheap here (I_PCM intra, a one-sample search): the
# test is about the level limits of large pictures.
for level in 52 60 61 62; do
  for size in "1920 1080 hd.yuv" "3840 2160 uhd.yuv"; do
    set -- $size
    label="LevelIDC $level at $1x$2"
    rm -f test.264 recV0.0000.yuv
    "$ZARVOT" -p ProfileIDC=100 -p LevelIDC=$level -p SymbolMode=0 -p FramesToBeEncoded=2 \
      -p IntraPeriod=0 -p InputFile=$3 -p SourceWidth=$1 -p SourceHeight=$2 -p OriginalWidth=$1 \
      -p OriginalHeight=$2 -p SliceMode=1 -p SliceArgument=8160 -p OutputFile=test.264 -p ReconFile1=rec.yuv \
      -p DisableIntra4x4=1 -p DisableIntra16x16=1 -p EnableIPCM=1 -p SearchRange=1 >out.txt 2>err.txt ||
      fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
    grep -qi "level" err.txt && fail "$label: zarvot warns: $(grep -m1 -i level err.txt)"

    ffmpeg -hide_banner -nostdin -loglevel debug -i test.264 -c copy -bsf:v trace_headers \
      -f null - >trace.txt 2>&1 || fail "$label: trace_headers exit $?"
    grep -qE "\] [0-9]+ +level_idc +[01]+ = $level\$" trace.txt ||
      fail "$label: level_idc is not $level ($(grep -m1 ' level_idc ' trace.txt))"
    grep -qE "\] [0-9]+ +profile_idc +[01]+ = 100\$" trace.txt || fail "$label: profile_idc not 100"

    # Two pictures are too few for ffmpeg's frame-rate estimate; any other warning fails.
    ffmpeg_decodes_to "$label" test.264 yuv420p recV0.0000.yuv "not enough frames to estimate rate"
    zarpid_decodes_to "$label" test.264 recV0.0000.yuv
  done
done
label="one-slice I_PCM picture at 3840x2160"
rm -f test.264 recV0.0000.yuv
"$ZARVOT" -p ProfileIDC=100 -p LevelIDC=52 -p SymbolMode=0 -p FramesToBeEncoded=1 \
  -p IntraPeriod=0 -p InputFile=uhd.yuv -p SourceWidth=3840 -p SourceHeight=2160 \
  -p OriginalWidth=3840 -p OriginalHeight=2160 -p OutputFile=test.264 -p ReconFile1=rec.yuv \
  -p DisableIntra4x4=1 -p DisableIntra16x16=1 -p EnableIPCM=1 >out.txt 2>err.txt || fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
[ "$(stat -c %s test.264)" -gt 12441600 ] || fail "$label: stream of $(stat -c %s test.264) bytes"
ffmpeg_decodes_to "$label" test.264 yuv420p recV0.0000.yuv "not enough frames to estimate rate"
zarpid_decodes_to "$label" test.264 recV0.0000.yuv
echo "levels: ok"
