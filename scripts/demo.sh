#!/usr/bin/env bash
# Builds the programs, generates the built-in sample, encodes it with zarvot,
# decodes the stream with ffmpeg and compares the decoded pictures with
# zarvot's reconstruction; then decodes the same stream with zarpid, and a
# deblocked x264 stream with P and B pictures, comparing zarpid's pictures
# with both.
set -uo pipefail
. "$(dirname "$0")/common.sh"

install_packages cmake g++ ninja-build ffmpeg x264
# A build directory of its own: the test builds keep their tests.
BIN="$ROOT/build/demo-release"
build "$BIN" -DCMAKE_BUILD_TYPE=Release -DZAR_TESTS=OFF || exit 1

WORK="$ROOT/build/demo"
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1

echo "=== generating the sample (176x144 4:2:0, 10 frames)"
"$BIN/tools/zargen" yuv --width 176 --height 144 --format 420 --frames 10 --out sample_176x144.yuv || exit 1
ls -l sample_176x144.yuv

# The shipped configuration as it stands: the full rate-distortion mode
# decision (RDOptimization 1), CABAC, EPZS motion search and the adaptive
# 8x8 transform. The picture lines show each picture's PSNR, the final
# report the averages and the bit rate.
echo "=== encoding with zarvot (IPPPP IPPPP, CABAC, rate-distortion decision)"
"$BIN/zarvot/zarvot" -d "$ROOT/cfg/encoder_texture.cfg" -p InputFile=sample_176x144.yuv \
  -p IntraPeriod=5 -p OutputFile=sample.264 \
  -p ReconFile1=sample_rec.yuv
code=$?
echo "(zarvot exit code $code)"
[ $code -eq 0 ] || exit 1
ls -l sample.264 sample_recV0.0000.yuv

echo "=== decoding with ffmpeg"
ffmpeg -hide_banner -nostdin -loglevel warning -y -i sample.264 -f rawvideo -pix_fmt yuv420p \
  sample_ffmpeg.yuv || exit 1
if cmp -s sample_ffmpeg.yuv sample_recV0.0000.yuv; then
  echo "ffmpeg's pictures equal zarvot's reconstruction ($(stat -c %s sample_ffmpeg.yuv) bytes)"
else
  echo "ffmpeg's pictures differ from zarvot's reconstruction"
  exit 1
fi

echo "=== decoding zarvot's stream with zarpid"
"$BIN/zarpid/zarpid" -d null -s -p OutputRecYUVFile=1 -p OutputFileForTexture=sample_zarpid \
  -i sample.264 >/dev/null || exit 1
if cmp -s sample_zarpidV0.0000.yuv sample_recV0.0000.yuv; then
  echo "zarpid's pictures equal zarvot's reconstruction"
else
  echo "zarpid's pictures differ from zarvot's reconstruction"
  exit 1
fi

echo "=== encoding the sample with x264 (IPBBBP, CABAC, 8x8 transform, deblocked) and decoding it with zarpid"
x264 --quiet --input-res 176x144 --fps 25 --bframes 3 \
  --b-pyramid normal --ref 3 --weightp 2 -o x264.264 sample_176x144.yuv || exit 1
# The sample is zarpid's reference file: each picture line shows its PSNR.
echo sample_176x144.yuv >reference_files.txt
"$BIN/zarpid/zarpid" -d null -p OutputRecYUVFile=1 -p OutputFileForTexture=x264_zarpid \
  -p TextConfigFile=reference_files.txt -i x264.264
code=$?
echo "(zarpid exit code $code)"
[ $code -eq 0 ] || exit 1
ffmpeg -hide_banner -nostdin -loglevel warning -y -i x264.264 -f rawvideo -pix_fmt yuv420p \
  x264_ffmpeg.yuv || exit 1
if cmp -s x264_ffmpeg.yuv x264_zarpidV0.0000.yuv; then
  echo "zarpid's pictures equal ffmpeg's ($(stat -c %s x264_ffmpeg.yuv) bytes)"
else
  echo "zarpid's pictures differ from ffmpeg's"
  exit 1
fi
