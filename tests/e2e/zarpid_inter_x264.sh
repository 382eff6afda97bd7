#!/usr/bin/env bash
# CAVLC streams with P and B pictures decode in zarpid to exactly ffmpeg's
# pictures, frame by frame, with one console line per picture and nothing on
# standard error: x264 streams made here without deblocking and without the
# 8x8 transform (baseline IPPP with three references; B pyramids with
# spatial and temporal direct; explicit weighted P and implicit weighted B;
# constrained intra prediction; four slices; 8x8 and smaller partitions;
# 4:2:2, 4:4:4 and lossless; MBAFF field pairs; a cropped size with vectors
# far outside the picture), and the conformance streams of P pictures
# without deblocking.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg x264 "$ZARPID"
CONF="$CONF/avc"

x264_samples

# check <label> <stream> [zarpid -p items]: zarpid's output equals ffmpeg's
# frame by frame, with one console line per picture and no stand-in notice.
check() { zarpid_matches_ffmpeg "$@"; }

# x264_stream <name> <source> <size> [options]: a CAVLC stream without
# deblocking and without the 8x8 transform.
X264_OPTIONS=(--keyint 30 --no-cabac --no-8x8dct --no-deblock)

x264_stream base cif.yuv 176x144 --profile baseline --ref 3
check "baseline IPPP, three references" base.264
x264_stream spatial cif.yuv 176x144 --bframes 3 --b-pyramid normal --direct spatial --ref 3
check "B pyramid, spatial direct" spatial.264
x264_stream temporal cif.yuv 176x144 --bframes 3 --b-pyramid normal --direct temporal --ref 3
check "B pyramid, temporal direct" temporal.264
x264_stream weighted cif.yuv 176x144 --bframes 3 --weightp 2 --weightb --ref 4
check "weighted P (explicit) and B (implicit)" weighted.264
x264_stream constrained cif.yuv 176x144 --bframes 2 --constrained-intra
check "constrained intra prediction" constrained.264
x264_stream slices cif.yuv 176x144 --bframes 2 --slices 4 --ref 3
check "four slices" slices.264
x264_stream p8x8 cif.yuv 176x144 --bframes 2 --partitions p8x8,b8x8,i4x4 --ref 3
check "8x8 partitions" p8x8.264
x264_stream sub8x8 cif.yuv 176x144 --bframes 3 --partitions all --ref 16 --weightp 2 --qp 20
check "sub-8x8 partitions, 16 references" sub8x8.264
x264_stream i422 cif.yuv 176x144 --output-csp i422 --bframes 2 --partitions all --weightp 2
check "4:2:2" i422.264
x264_stream i444 cif.yuv 176x144 --output-csp i444 --bframes 2 --partitions all --weightb
check "4:4:4" i444.264
x264_stream lossless cif.yuv 176x144 --qp 0 --bframes 2 --partitions all
check "lossless" lossless.264
x264_stream skips cif.yuv 176x144 --qp 45 --bframes 3 --direct temporal
check "QP 45, skip runs" skips.264
x264_stream small small.yuv 72x40 --bframes 2 --partitions all --merange 64
check "cropped 72x40, vectors outside the picture" small.264
x264_stream mbaff combed.yuv 176x144 --interlaced --bframes 3 --b-pyramid normal --direct temporal \
  --partitions all --ref 4 --weightb
check "MBAFF field pairs, temporal direct" mbaff.264
x264_stream mbaff_spatial combed.yuv 176x144 --interlaced --bframes 2 --direct spatial --slices 2 \
  --weightp 2 --ref 3
check "MBAFF field pairs, spatial direct, two slices" mbaff_spatial.264

# The conformance streams of P pictures with CAVLC and no deblocking.
[ -d "$CONF" ] || fail "conformance streams not found at $CONF"
for name in NL2_Sony_H NL3_SVA_E NLMQ2_JVC_C SVA_CL1_E SVA_NL2_E; do
  conformance_matches "$CONF" "$name"
done
exit 0
