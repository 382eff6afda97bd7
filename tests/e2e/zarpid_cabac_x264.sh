#!/usr/bin/env bash
# x264 streams decode in zarpid to exactly ffmpeg's pictures, frame by
# frame, with one console line per picture and nothing on standard error:
# x264's default settings (CABAC, 8x8 transform, deblocking, B frames) and
# them with CAVLC, --cqm jvt, lossless, 4:2:2, 4:4:4, --interlaced (MBAFF)
# and four slices; CABAC streams without the 8x8 transform, deblocked (I, P
# and B pictures; B pyramids with spatial and temporal direct; explicit
# weighted P; MBAFF field pairs; four slices; 16 references; constrained
# intra prediction; lossless; 4:2:2 and 4:4:4, also MBAFF) and a few also
# without deblocking; and the CABAC conformance streams without the loop
# filter. Damaged CABAC streams (byte errors, truncation) end with a
# documented exit code, never a crash, a hang or a sanitizer report.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg x264 "$ZARPID"
CONF="$CONF/avc"

x264_samples

# check <label> <stream> [zarpid -p items]: zarpid's output equals ffmpeg's
# frame by frame, with one console line per picture.
check() { zarpid_matches_ffmpeg "$@"; }

# x264_stream <name> <source> <size> [options]: a stream of x264's default
# settings but for the options.
X264_OPTIONS=(--keyint 30)

# Default settings, and them with one change each.
x264_stream default cif.yuv 176x144
check "default settings" default.264
x264_stream default_pyramid cif.yuv 176x144 --bframes 3 --b-pyramid normal --ref 4 --qp 20
check "default settings, B pyramid, 4 references" default_pyramid.264
x264_stream cavlc cif.yuv 176x144 --no-cabac
check "default settings, CAVLC" cavlc.264
x264_stream cqm cif.yuv 176x144 --cqm jvt
check "default settings, --cqm jvt" cqm.264
x264_stream cqm_cavlc cif.yuv 176x144 --cqm jvt --no-cabac
check "default settings, --cqm jvt, CAVLC" cqm_cavlc.264
x264_stream default_lossless cif.yuv 176x144 --qp 0
check "default settings, lossless" default_lossless.264
x264_stream default422 cif.yuv 176x144 --output-csp i422
check "default settings, 4:2:2" default422.264
x264_stream default444 cif.yuv 176x144 --output-csp i444
check "default settings, 4:4:4" default444.264
x264_stream interlaced combed.yuv 176x144 --interlaced --tff
check "default settings, --interlaced" interlaced.264
x264_stream interlaced_cavlc combed.yuv 176x144 --interlaced --tff --no-cabac
check "default settings, --interlaced, CAVLC" interlaced_cavlc.264
x264_stream default_slices cif.yuv 176x144 --slices 4
check "default settings, four slices" default_slices.264

# Without the 8x8 transform and without deblocking.
x264_stream intra cif.yuv 176x144 --no-8x8dct --no-deblock --keyint 1 --qp 24
check "I pictures, undeblocked" intra.264
x264_stream ipp cif.yuv 176x144 --no-8x8dct --no-deblock --bframes 0 --ref 3 --partitions all
check "I and P pictures, all partitions, undeblocked" ipp.264
x264_stream mbaff_plain combed.yuv 176x144 --no-8x8dct --no-deblock --interlaced --tff --bframes 2 \
  --direct temporal --ref 3
check "MBAFF field pairs, undeblocked" mbaff_plain.264

# Without the 8x8 transform, deblocked.
x264_stream spatial cif.yuv 176x144 --no-8x8dct --bframes 3 --b-pyramid normal --direct spatial --ref 3
check "B pyramid, spatial direct" spatial.264
x264_stream temporal cif.yuv 176x144 --no-8x8dct --bframes 3 --b-pyramid normal --direct temporal --ref 3 \
  --partitions all
check "B pyramid, temporal direct" temporal.264
x264_stream weighted cif.yuv 176x144 --no-8x8dct --bframes 2 --weightp 2 --ref 4
check "weighted P (explicit)" weighted.264
x264_stream slices cif.yuv 176x144 --no-8x8dct --bframes 2 --slices 4 --ref 3
check "four slices" slices.264
x264_stream refs16 cif.yuv 176x144 --no-8x8dct --bframes 3 --partitions all --ref 16 --weightp 2 --qp 20
check "16 references, sub-8x8 partitions" refs16.264
x264_stream constrained cif.yuv 176x144 --no-8x8dct --bframes 2 --constrained-intra
check "constrained intra prediction" constrained.264
x264_stream lossless cif.yuv 176x144 --no-8x8dct --qp 0 --bframes 2 --partitions all --output-csp i444
check "lossless (4:4:4 predictive)" lossless.264
x264_stream skips cif.yuv 176x144 --no-8x8dct --qp 45 --bframes 3 --direct temporal
check "QP 45, skipped macroblocks" skips.264
x264_stream i422 cif.yuv 176x144 --no-8x8dct --output-csp i422 --bframes 2 --partitions all --weightp 2
check "4:2:2" i422.264
x264_stream i444 cif.yuv 176x144 --no-8x8dct --output-csp i444 --bframes 2 --partitions all
check "4:4:4" i444.264
x264_stream mbaff combed.yuv 176x144 --no-8x8dct --interlaced --tff --bframes 3 --b-pyramid normal --direct temporal \
  --partitions all --ref 4
check "MBAFF field pairs, temporal direct" mbaff.264
x264_stream mbaff_spatial combed.yuv 176x144 --no-8x8dct --interlaced --tff --bframes 2 --direct spatial --slices 4 \
  --weightp 2 --ref 3
check "MBAFF field pairs, spatial direct, four slices" mbaff_spatial.264
x264_stream mbaff444 combed.yuv 176x144 --no-8x8dct --interlaced --tff --output-csp i444 --bframes 2 --ref 3
check "4:4:4 MBAFF" mbaff444.264
x264_stream small small.yuv 72x40 --no-8x8dct --bframes 2 --partitions all --merange 64
check "cropped 72x40, vectors outside the picture" small.264

# The CABAC conformance streams without the loop filter.
[ -d "$CONF" ] || fail "conformance streams not found at $CONF"
for name in CANL1_SVA_B CANL1_Sony_E CANL1_TOSHIBA_G CANL2_Sony_E CANL3_SVA_B CANL3_Sony_C \
  CANL4_SVA_B; do
  conformance_matches "$CONF" "$name"
done

# Damaged streams: bytes overwritten at spread positions, and truncation.
documented=" 0 100 101 150 200 235 255 44 144 244 88 89 90 91 68 232 24 13 4 169 "
damaged() {
  local label=$1 stream=$2
  timeout 120 "$ZARPID" -d null -p OutputRecYUVFile=1 -p OutputFileForTexture=bad -i "$stream" \
    >bad.txt 2>bad_err.txt
  local rc=$?
  [[ "$documented" == *" $rc "* ]] || fail "$label: exit $rc ($(tail -c 300 bad_err.txt))"
  grep -q "Sanitizer\|runtime error" bad_err.txt && fail "$label: $(grep -m1 "Sanitizer\|runtime error" bad_err.txt)"
  return 0
}
runs=0
for name in ipp temporal mbaff i444 lossless default interlaced default444; do
  size=$(stat -c %s "$name.264")
  for k in 1 2 3 4 5 6 7 8 9; do
    cp "$name.264" hit.264
    for step in 0 37 101; do
      printf "\\$(printf '%03o' $(((k * 53 + step) & 255)))" |
        dd of=hit.264 bs=1 seek=$(((size * k / 10 + step) % size)) conv=notrunc status=none
    done
    damaged "$name with bytes overwritten ($k)" hit.264
    head -c $((size * k / 10 + k)) "$name.264" >cut.264
    damaged "$name truncated ($k)" cut.264
    runs=$((runs + 2))
  done
done
echo "ok: $runs damaged streams ended cleanly"
exit 0
