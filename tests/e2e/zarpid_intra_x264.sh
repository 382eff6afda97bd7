#!/usr/bin/env bash
# Intra-only CAVLC streams decode in zarpid to exactly ffmpeg's pictures,
# frame by frame, with one console line per picture and nothing on standard
# error: x264 streams made here from a zargen sample without deblocking and
# without the 8x8 transform (one and four slices; low, high and lossless QP;
# 4:2:2, 4:4:4 and 4:0:0; scaling matrices; constrained intra prediction; a
# cropped size; MBAFF frames), and the conformance streams of intra pictures
# without deblocking.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg x264 "$ZARPID" "$ZARGEN"
CONF="$CONF/avc"

zargen_yuv cif.yuv 176x144 420 5
zargen_yuv small.yuv 72x40 420 3
# Interlaced pictures for field macroblock pairs: two fields of 72 rows per
# frame, the second one negated.
zargen_yuv half.yuv 176x72 420 6
combed_source half.yuv 176x72 combed.yuv 3

# check <label> <stream> [zarpid -p items]: zarpid's output equals ffmpeg's
# frame by frame, with one console line per picture and no stand-in notice.
check() { zarpid_matches_ffmpeg "$@"; }

# x264_stream <name> <source> <size> [options]: an intra-only CAVLC stream
# without deblocking and without the 8x8 transform.
X264_OPTIONS=(--keyint 1 --no-cabac --no-8x8dct --no-deblock)

x264_stream one cif.yuv 176x144
check "x264, one slice" one.264
x264_stream four cif.yuv 176x144 --slices 4
check "x264, four slices" four.264
x264_stream qp10 cif.yuv 176x144 --qp 10
check "x264, QP 10" qp10.264
x264_stream qp51 cif.yuv 176x144 --qp 51
check "x264, QP 51" qp51.264
x264_stream lossless cif.yuv 176x144 --qp 0
check "x264, lossless" lossless.264
x264_stream i422 cif.yuv 176x144 --output-csp i422 --slices 2
check "x264, 4:2:2" i422.264
x264_stream i444 cif.yuv 176x144 --output-csp i444
check "x264, 4:4:4" i444.264
x264_stream i400 cif.yuv 176x144 --output-csp i400
check "x264, 4:0:0 (grey chroma written)" i400.264 WriteUVForTexture=1
x264_stream cqm cif.yuv 176x144 --cqm jvt
check "x264, default scaling matrices" cqm.264
x264_stream constrained cif.yuv 176x144 --constrained-intra --slices 3
check "x264, constrained intra prediction" constrained.264
x264_stream small small.yuv 72x40
check "x264, cropped 72x40" small.264
x264_stream mbaff cif.yuv 176x144 --interlaced
check "x264, MBAFF frame pairs" mbaff.264
x264_stream mbaff_field combed.yuv 176x144 --interlaced --slices 2
check "x264, MBAFF field pairs, two slices" mbaff_field.264
x264_stream mbaff422 combed.yuv 176x144 --interlaced --output-csp i422 --constrained-intra
check "x264, MBAFF field pairs 4:2:2" mbaff422.264
x264_stream mbaff_lossless combed.yuv 176x144 --interlaced --qp 0
check "x264, MBAFF field pairs lossless" mbaff_lossless.264

# The conformance streams of intra pictures with CAVLC and no deblocking.
[ -d "$CONF" ] || fail "conformance streams not found at $CONF"
for name in NL1_Sony_D NLMQ1_JVC_C SVA_NL1_B; do
  conformance_matches "$CONF" "$name"
done
exit 0
