#!/usr/bin/env bash
# Streams with the 8x8 transform and intra 8x8 macroblocks decode in
# zarpid to exactly ffmpeg's pictures, frame by frame, with one console line
# per picture and nothing on standard error: x264 streams made here from a
# zargen sample, CAVLC and CABAC, deblocked and (a few) undeblocked
# (intra-only and with P and B pictures; scaling matrices; lossless; 4:2:2
# and 4:4:4; constrained intra prediction; four slices; MBAFF frames of
# field pairs). Each stream must hold intra 8x8
# macroblocks by x264's own count. The same streams damaged (bytes changed,
# runs of ones, cut short) end cleanly: a documented exit code, no hang, no
# sanitizer report.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg x264 "$ZARPID" "$ZARGEN"

zargen_yuv cif.yuv 176x144 420 6
# Interlaced pictures for field macroblock pairs: two fields of 72 rows per
# frame, the second one negated.
zargen_yuv half.yuv 176x72 420 6
combed_source half.yuv 176x72 combed.yuv 3

# check <label> <stream>: zarpid's output equals ffmpeg's frame by frame,
# with one console line per picture.
check() { zarpid_matches_ffmpeg "$@"; }

# x264_stream <name> <source> [--cabac] [options]: a 176x144 CAVLC stream
# (CABAC with --cabac) with the 8x8 transform; x264's summary must count
# intra 8x8 macroblocks ("mb I  I16..4: a% b% c%", b the 8x8 share).
x264_stream() {
  local name=$1 source=$2 entropy=--no-cabac
  shift 2
  [ "${1:-}" = --cabac ] && { entropy=; shift; }
  x264 --input-res 176x144 --fps 25 $entropy --8x8dct --no-progress "$@" \
    -o "$name.264" "$source" >x264.txt 2>&1 || fail "$name: x264 exit $? ($(head -c 300 x264.txt))"
  local share
  share=$(grep -m1 'mb I  I16..4:' x264.txt | awk '{ print $(NF-1) }' | tr -d '%')
  [ -n "$share" ] || fail "$name: no intra macroblock summary from x264"
  awk -v s="$share" 'BEGIN { exit !(s > 0) }' || fail "$name: x264 coded no intra 8x8 macroblock"
}

x264_stream intra cif.yuv --keyint 1 --no-deblock
check "intra only, undeblocked" intra.264
x264_stream intra_qp40 cif.yuv --keyint 1 --qp 40 --no-deblock
check "intra only, QP 40, undeblocked" intra_qp40.264
x264_stream intra_deblocked cif.yuv --keyint 1 --qp 32
check "intra only, deblocked" intra_deblocked.264
x264_stream inter cif.yuv --keyint 30 --bframes 2 --ref 3
check "P and B pictures" inter.264
x264_stream cqm cif.yuv --keyint 30 --bframes 2 --cqm jvt
check "default scaling matrices" cqm.264
x264_stream lossless cif.yuv --keyint 30 --bframes 2 --qp 0
check "lossless" lossless.264
x264_stream i422 cif.yuv --keyint 30 --bframes 2 --output-csp i422
check "4:2:2" i422.264
x264_stream i444 cif.yuv --keyint 30 --bframes 2 --output-csp i444
check "4:4:4" i444.264
x264_stream i444_lossless cif.yuv --keyint 30 --bframes 2 --output-csp i444 --qp 0
check "4:4:4 lossless" i444_lossless.264
x264_stream constrained cif.yuv --keyint 30 --bframes 2 --constrained-intra --slices 2
check "constrained intra prediction, two slices" constrained.264
x264_stream slices cif.yuv --keyint 30 --bframes 2 --slices 4
check "four slices" slices.264
x264_stream mbaff combed.yuv --keyint 1 --interlaced --no-deblock
check "MBAFF field pairs, intra only, undeblocked" mbaff.264
x264_stream mbaff_inter combed.yuv --keyint 30 --interlaced --bframes 2 --ref 3 --constrained-intra
check "MBAFF field pairs, P and B, constrained intra prediction" mbaff_inter.264

# CABAC.
x264_stream cabac_intra cif.yuv --cabac --keyint 1
check "CABAC, intra only" cabac_intra.264
x264_stream cabac_intra_plain cif.yuv --cabac --keyint 1 --qp 40 --no-deblock
check "CABAC, intra only, QP 40, undeblocked" cabac_intra_plain.264
x264_stream cabac_inter cif.yuv --cabac --keyint 30 --bframes 2 --ref 3 --cqm jvt
check "CABAC, P and B pictures, default scaling matrices" cabac_inter.264
x264_stream cabac_lossless cif.yuv --cabac --keyint 30 --bframes 2 --qp 0 --output-csp i444
check "CABAC, 4:4:4 lossless" cabac_lossless.264
x264_stream cabac_i422 cif.yuv --cabac --keyint 30 --bframes 2 --output-csp i422
check "CABAC, 4:2:2" cabac_i422.264
x264_stream cabac_i444 cif.yuv --cabac --keyint 30 --bframes 2 --output-csp i444 --slices 4
check "CABAC, 4:4:4, four slices" cabac_i444.264
x264_stream cabac_mbaff combed.yuv --cabac --keyint 30 --interlaced --bframes 2 --constrained-intra
check "CABAC, MBAFF field pairs, constrained intra prediction" cabac_mbaff.264
x264_stream cabac_mbaff444 combed.yuv --cabac --keyint 1 --interlaced --output-csp i444
check "CABAC, 4:4:4 MBAFF, intra only" cabac_mbaff444.264

# Exit codes of the decoder as a shell sees them (code mod 256).
documented=" 0 1 100 101 150 200 235 255 44 144 244 88 89 90 91 68 232 24 13 4 169 "


runs=0
n=0
for name in intra intra_qp40 lossless i444 i444_lossless constrained mbaff mbaff_inter cabac_intra \
  cabac_lossless cabac_i444 cabac_mbaff cabac_mbaff444; do
  n=$((n + 1))
  for seed in 1 2 3 4 5; do
    for kind in 0 1 2; do
      damage "$name.264" bad.264 $((n * 100 + seed)) $kind
      timeout 120 "$ZARPID" -d null -s -i bad.264 >out.txt 2>err.txt
      rc=$?
      runs=$((runs + 1))
      label="$name, damage $kind seed $seed"
      grep -q "runtime error\|Sanitizer" err.txt && fail "$label: sanitizer report: $(head -c 400 err.txt)"
      [ $rc -eq 124 ] && fail "$label: no end within 120 s"
      [[ "$documented" == *" $rc "* ]] || fail "$label: exit $rc ($(tail -c 300 err.txt))"
    done
  done
done
echo "ok: $runs damaged streams end cleanly"
exit 0
