#!/usr/bin/env bash
# The encoder's deblocking on the decoder's pictures: zarpid's tests decode
# x264 CAVLC streams (four slices; intra pictures with MBAFF, chroma QP offset
# 6 and filter offsets 3:3, whose deblocked pictures must be ffmpeg's; P and
# B pictures) and write each reference picture with its macroblock data and
# its planes before and after deblocking; zarvot's tests load each picture
# into the encoder's records and run_deblocking must give the decoder's
# deblocked picture.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg x264 "$BUILD/tests/zarpid_tests" "$BUILD/tests/zarvot_tests"

lavfi_source half.yuv 176x64 16 "rotate=0.03*t*6.28,noise=alls=8:allf=t"
combed_source half.yuv 176x64 combed.yuv 8

# shared <label> <x264 options>: every reference picture of the stream.
shared() {
  local label=$1
  shift
  x264 --quiet --input-res 176x128 --fps 25 --no-cabac --no-8x8dct --slices 4 "$@" \
    -o s.264 combed.yuv 2>x264.txt || fail "$label: x264 ($(head -c 300 x264.txt))"
  rm -f shared.mbs sharedV0.0000.yuv
  ZAR_SHARED_STREAM=s.264 ZAR_SHARED_OUT=shared \
    "$BUILD/tests/zarpid_tests" --gtest_filter=SharedPictures.* >zarpid.txt 2>&1 ||
    fail "$label: zarpid's tests ($(grep -m3 -E 'Failure|error' zarpid.txt))"
  grep -q "SKIPPED" zarpid.txt && fail "$label: zarpid's test skipped"
  [ -s shared.mbs ] || fail "$label: no macroblock data"
  # Streams of reference pictures only: the decoder's deblocked pictures are ffmpeg's.
  if [[ " $* " == *" --keyint 1 "* || " $* " == *" --bframes 0 "* ]]; then
    ffmpeg -hide_banner -nostdin -loglevel error -y -threads 1 -i s.264 -f rawvideo ffmpeg.yuv ||
      fail "$label: ffmpeg"
    cmp -s ffmpeg.yuv sharedV0.0000.yuv || fail "$label: zarpid's pictures are not ffmpeg's"
  fi
  ZAR_SHARED_IN=shared.mbs "$BUILD/tests/zarvot_tests" --gtest_filter=SharedPictures.* \
    >zarvot.txt 2>&1 || fail "$label: $(grep -m3 -A3 'Failure' zarvot.txt)"
  grep -q "SKIPPED" zarvot.txt && fail "$label: zarvot's test skipped"
  echo "ok: $label"
}

shared "MBAFF intra" --keyint 1 --tff --chroma-qp-offset 6 --deblock 3:3
shared "progressive intra" --keyint 1 --chroma-qp-offset 6 --deblock 3:3
shared "IPPP, three references" --keyint 30 --bframes 0 --ref 3 --deblock -2:1
shared "B pyramid, spatial direct, weighted" --keyint 30 --bframes 3 --b-pyramid normal \
  --direct spatial --weightp 2 --weightb --chroma-qp-offset 6
shared "B pyramid, temporal direct" --keyint 30 --bframes 3 --b-pyramid normal --direct temporal
shared "MBAFF P and B" --keyint 30 --tff --bframes 3 --b-pyramid normal --ref 3 --deblock 3:3
exit 0
