#!/usr/bin/env bash
# Deblocked CAVLC streams decode in zarpid to exactly ffmpeg's pictures, frame
# by frame: x264 streams made here with the loop filter and without the 8x8
# transform (IPPP with three references, B pyramids with spatial and temporal
# direct, weighted P and B, four slices, MBAFF, filter offsets, a chroma QP
# offset, 4:2:2 and 4:4:4, QP 10 and 45), and the CAVLC conformance streams
# that use neither the 8x8 transform nor SP/SI slices.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg x264 "$ZARPID"

lavfi_source cif.yuv 176x144 12 "rotate=0.05*t*6.28,noise=alls=12:allf=t,fade=in:0:6"
lavfi_source half.yuv 176x72 24 "rotate=0.03*t*6.28,noise=alls=8:allf=t"
combed_source half.yuv 176x72 combed.yuv 12

# check <label> <stream> [zarpid -p items]: zarpid's output equals ffmpeg's
# frame by frame, with one console line per picture (ours.txt holds its
# frame MD5s).
check() { zarpid_matches_ffmpeg "$@"; }

# x264_stream <name> <source> <size> [options]: a deblocked CAVLC stream
# without the 8x8 transform.
X264_OPTIONS=(--keyint 30 --no-cabac --no-8x8dct)

x264_stream base cif.yuv 176x144 --profile baseline --ref 3
check "IPPP, three references" base.264
x264_stream spatial cif.yuv 176x144 --bframes 3 --b-pyramid normal --direct spatial --ref 3
check "B pyramid, spatial direct" spatial.264
x264_stream temporal cif.yuv 176x144 --bframes 3 --b-pyramid normal --direct temporal --ref 3
check "B pyramid, temporal direct" temporal.264
x264_stream weighted cif.yuv 176x144 --bframes 3 --weightp 2 --weightb --ref 4
check "weighted P and B" weighted.264
x264_stream slices cif.yuv 176x144 --bframes 2 --slices 4 --ref 3 --partitions all
check "four slices, all partitions" slices.264
x264_stream weak cif.yuv 176x144 --bframes 2 --deblock -2:1
check "filter offsets -2:1" weak.264
x264_stream strong cif.yuv 176x144 --bframes 2 --deblock 3:3 --chroma-qp-offset 6
check "filter offsets 3:3, chroma QP offset 6" strong.264
x264_stream q10 cif.yuv 176x144 --bframes 2 --qp 10
check "QP 10" q10.264
x264_stream q45 cif.yuv 176x144 --bframes 3 --qp 45 --direct temporal
check "QP 45" q45.264
x264_stream i422 cif.yuv 176x144 --output-csp i422 --bframes 2 --partitions all --deblock 3:3
check "4:2:2" i422.264
x264_stream i444 cif.yuv 176x144 --output-csp i444 --bframes 2 --partitions all --deblock 3:3
check "4:4:4" i444.264
x264_stream mbaff combed.yuv 176x144 --tff --bframes 3 --b-pyramid normal --direct temporal \
  --partitions all --ref 4 --weightb --deblock 3:3
check "MBAFF, temporal direct" mbaff.264
x264_stream mbaff_spatial combed.yuv 176x144 --tff --bframes 2 --direct spatial --slices 4 \
  --weightp 2 --ref 3 --chroma-qp-offset 6 --qp 30
check "MBAFF, spatial direct, four slices" mbaff_spatial.264
x264_stream mbaff422 combed.yuv 176x144 --tff --bframes 2 --output-csp i422 --deblock 3:3 \
  --chroma-qp-offset 6
check "MBAFF 4:2:2" mbaff422.264
x264_stream mbaff444 combed.yuv 176x144 --tff --bframes 2 --output-csp i444 --deblock 3:3
check "MBAFF 4:4:4" mbaff444.264
x264_stream mbaff_intra combed.yuv 176x144 --tff --keyint 1 --slices 4 --chroma-qp-offset 6 \
  --deblock 3:3
check "MBAFF intra, four slices" mbaff_intra.264

# Every CAVLC conformance stream that uses neither the 8x8 transform nor SP/SI
# slices (entropy mode and transform flag read from their picture parameter sets).
CONFORMANCE=(
  BA1_FT_C BA1_Sony_D BA2_Sony_F BA3_SVA_C BAMQ1_JVC_C BAMQ2_JVC_C
  BASQP1_Sony_C CVBS3_Sony_C CVSE2_Sony_B CVSE3_Sony_H CVSEFDFT3_Sony_E HCBP2_A
  HCMP1_A LS_SVA_D MR1_BT_A MR2_TANDBERG_E MR3_TANDBERG_B MR4_TANDBERG_C
  NL1_Sony_D NL2_Sony_H NL3_SVA_E NLMQ1_JVC_C NLMQ2_JVC_C SL1_SVA_B
  SVA_BA1_B SVA_BA2_D SVA_Base_B SVA_CL1_E SVA_FM1_E SVA_NL1_B
  SVA_NL2_E cavlc_mot_frm0_full_B
)
if [ -d "$CONF/avc" ]; then
  for name in "${CONFORMANCE[@]}"; do
    conformance_matches "$CONF/avc" "$name"
  done
else
  echo "conformance streams not found at $CONF: those cases skipped"
fi
exit 0
