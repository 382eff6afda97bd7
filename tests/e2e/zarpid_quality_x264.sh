#!/bin/bash
# zarpid's comparison with a reference file: with the source as reference,
# every picture line shows the PSNR ffmpeg's psnr filter gives for the
# source against ffmpeg's decoded pictures (x264 CAVLC streams without the
# 8x8 transform and deblocking: one IDR, several IDRs, B frames, a cropped
# size; and zarvot streams); the summary's averages are the mean of the
# lines; log.dec gets its header once and a row per run, dataDec.txt a line
# per run with the frame count; a reference file two frames short warns once
# and stops measuring.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg x264 "$ZARPID" "$ZARVOT" "$ZARGEN"
cp "$SRC/tests/zarvot/data/encoder_texture.cfg" .

lavfi_source cif.yuv 176x144 14 "rotate=0.1*t*6.28,noise=alls=14:allf=t"
lavfi_source small.yuv 72x40 10 "rotate=0.1*t*6.28,noise=alls=14:allf=t"

x264_stream() {
  local out=$1 in=$2 size=$3
  shift 3
  x264 --quiet --no-progress --input-res "$size" --fps 25 --no-cabac --no-deblock --no-8x8dct \
    "$@" -o "$out" "$in" 2>x264.txt || fail "x264 $out: $(head -c 300 x264.txt)"
}

# zarpid_lines OUT: "frame Y U V" per picture line, in frame order.
zarpid_lines() {
  grep -E '^[0-9]{5}\(' "$1" | sed 's/^\([0-9]\{5\}\)([^)]*)/\1 /' |
    awk '{ printf "%d %s %s %s\n", $1, $5, $6, $7 }' | sort -n -k1,1
}

# ffmpeg_psnr REFERENCE DECODED SIZE: "frame Y U V" per frame, inf as 0.
ffmpeg_psnr() {
  ffmpeg_psnr_lines "$1" "$2" "$3" yuv420p shortest=1 >psnr_lines.txt
  awk '{ print NR - 1, $0 }' psnr_lines.txt
}

# check LABEL STREAM REFERENCE SIZE [CODED_SIZE]
check() {
  local label=$1 stream=$2 ref=$3 size=$4 coded=${5:-$4}
  rm -f dec.yuv log.dec dataDec.txt
  ffmpeg -hide_banner -nostdin -loglevel error -i "$stream" -f rawvideo -pix_fmt yuv420p dec.yuv \
    2>ffmpeg.txt || fail "$label: ffmpeg exit $? ($(head -c 300 ffmpeg.txt))"
  echo "$ref" >reflist.txt
  "$ZARPID" -d null -p TextConfigFile=reflist.txt -i "$stream" >out.txt 2>err.txt ||
    fail "$label: zarpid exit $? ($(head -c 300 err.txt))"
  [ -s err.txt ] && fail "$label: zarpid wrote to standard error: $(head -c 300 err.txt)"
  zarpid_lines out.txt >ours.txt
  ffmpeg_psnr "$ref" dec.yuv "$size" >theirs.txt
  [ "$(wc -l <ours.txt)" = "$(wc -l <theirs.txt)" ] ||
    fail "$label: $(wc -l <ours.txt) lines, $(wc -l <theirs.txt) frames"
  paste -d' ' ours.txt theirs.txt | awk -v label="$label" '
    { if ($1 != $5) { print "FAIL: " label ": frame " $1 " against " $5; exit 1 }
      for (k = 2; k <= 4; k++) { e = $k - $(k + 4); if (e < 0) e = -e
        if (e > 0.00005 + 2e-6) { print "FAIL: " label ": frame " $1 ": " $0; exit 1 } } }' || exit 1
  # The summary's averages are the mean of the lines.
  local k=2
  for c in Y U V; do
    local avg mean
    avg=$(sed -n "s/^SNR $c(dB)           : //p" out.txt)
    mean=$(awk -v k=$k '{ s += $k } END { print s / NR }' ours.txt)
    awk -v a="$avg" -v m="$mean" 'BEGIN { e = a - m; if (e < 0) e = -e; exit e > 0.00011 }' ||
      fail "$label: $c average $avg, mean of the lines $mean"
    k=$((k + 1))
  done
  # log.dec: five header lines and the row; dataDec.txt: one line whose
  # first value counts the I, P and reference pictures.
  [ "$(wc -l <log.dec)" = 6 ] || fail "$label: log.dec has $(wc -l <log.dec) lines"
  local refs
  refs=$(grep -E '^[0-9]{5}\(' out.txt | grep -vc '^.....( b )')
  [ "$(wc -l <dataDec.txt)" = 1 ] || fail "$label: dataDec.txt lines"
  [ "$(awk '{ print $1 }' dataDec.txt)" = "$refs" ] || fail "$label: dataDec.txt: $(cat dataDec.txt), $refs pictures"
  grep -qF "|$(printf '%3d' "$refs") |$(echo "$coded" | awk -Fx '{ printf "%4dx%-4d", $1, $2 }')| 420 | CAVLC|" \
    log.dec || fail "$label: log.dec row: $(tail -n 1 log.dec)"
}

x264_stream one.264 cif.yuv 176x144 --keyint 100 --bframes 0 --ref 2
check "one IDR" one.264 cif.yuv 176x144
x264_stream idrs.264 cif.yuv 176x144 --keyint 4 --min-keyint 4 --no-scenecut --bframes 0
check "several IDRs" idrs.264 cif.yuv 176x144
x264_stream bframes.264 cif.yuv 176x144 --keyint 6 --min-keyint 6 --no-scenecut --bframes 2 \
  --b-pyramid normal --ref 3
check "B frames" bframes.264 cif.yuv 176x144
grep -q '( b )' out.txt || fail "B frames: no non-reference B picture"
x264_stream small.264 small.yuv 72x40 --bframes 1
check "72x40 cropped" small.264 small.yuv 72x40 80x48

# zarvot's stream (I_PCM and skipped P pictures).
"$ZARVOT" -p SymbolMode=0 -p GenerateSEIMessage=0 -p FramesToBeEncoded=6 -p IntraPeriod=3 \
  -p InputFile=cif.yuv -p OutputFile=zarvot.264 -p ReconFile1=rec.yuv >zarvot.txt 2>&1 ||
  fail "zarvot exit $?"
check "zarvot" zarvot.264 cif.yuv 176x144

# Two texture views (MVC), each measured against its own file: zarpid's
# lines, in decoding order, show the PSNR of zarvot's lines (whose
# reconstruction zarpid decodes); the frame count is the base view's.
mkdir mvc && cd mvc || exit 1
cp ../encoder_texture.cfg .
"$ZARGEN" mvd --views 2 --width 64 --height 48 --frames 4 --out-dir . >/dev/null || fail "zargen mvd"
"$ZARVOT" -p InputFile=texture_0_64x48.yuv -p SourceWidth=64 -p SourceHeight=48 \
  -p OriginalWidth=64 -p OriginalHeight=48 -p NumberOfViews=2 -p 3DVConfigFile=views_texture.cfg \
  -p SymbolMode=0 -p FramesToBeEncoded=4 -p IntraPeriod=0 -p GenerateSEIMessage=0 \
  -p ProfileIDC=118 -p OutputFile=mvc.264 -p ReconFile1=rec.yuv >zarvot.txt 2>&1 || fail "MVC: zarvot exit $?"
printf 'texture_0_64x48.yuv\ntexture_1_64x48.yuv\n' >reflist.txt
"$ZARPID" -d null -p TextConfigFile=reflist.txt -i mvc.264 -mpr 1 >out.txt 2>err.txt ||
  fail "MVC: zarpid exit $?"
grep -E '^[0-9]{5}\(' zarvot.txt | grep -v NVB | sed 's/^[0-9]*([^)]*)//' | awk '{ print $5, $6, $7 }' >ours.txt
grep -E '^[0-9]{5}\(' out.txt | sed 's/^[0-9]*([^)]*)//' | awk '{ print $4, $5, $6 }' >theirs.txt
[ "$(wc -l <ours.txt)" = 8 ] && [ "$(wc -l <theirs.txt)" = 8 ] || fail "MVC: picture lines"
paste -d' ' ours.txt theirs.txt | awk '
  { for (k = 1; k <= 3; k++) { e = $k - $(k + 3); if (e < 0) e = -e
      if (e > 0.00055) { print "FAIL: MVC: picture " NR ": " $0; exit 1 } } }' || exit 1
[ "$(awk '{ print $1 }' dataDec.txt)" = 4 ] || fail "MVC: dataDec.txt $(cat dataDec.txt)"
[ "$(grep -c '^View_1 ' log.dec)" = 2 ] || fail "MVC: log.dec groups"
cd .. || exit 1

# A second run appends one row to log.dec and one line to dataDec.txt;
# without a reference file the PSNR columns are 0.
"$ZARPID" -d null -i one.264 >out.txt 2>err.txt || fail "no reference: zarpid exit $?"
[ "$(wc -l <log.dec)" = 7 ] || fail "second run: log.dec has $(wc -l <log.dec) lines"
[ "$(wc -l <dataDec.txt)" = 2 ] || fail "second run: dataDec.txt lines"
tail -n 1 log.dec | grep -q '|0.0000|0.0000|0.0000|0.0000|0.0000|0.0000|$' ||
  fail "no reference: log.dec row $(tail -n 1 log.dec)"
grep -q '^SNR Y(dB)           : 0.0000$' out.txt || fail "no reference: summary"

# A reference file two frames short: one warning, the last two frames are
# not measured, the averages cover the others.
head -c $((176 * 144 * 3 / 2 * 12)) cif.yuv >short.yuv
echo short.yuv >reflist.txt
"$ZARPID" -d null -p TextConfigFile=reflist.txt -i one.264 >out.txt 2>err.txt || fail "short: exit $?"
[ "$(grep -c '^Warning: could not read from reconstructed file$' out.txt)" = 1 ] || fail "short: warnings"
zarpid_lines out.txt | head -n 12 >ours.txt
avg=$(sed -n "s/^SNR Y(dB)           : //p" out.txt)
mean=$(awk '{ s += $2 } END { print s / NR }' ours.txt)
awk -v a="$avg" -v m="$mean" 'BEGIN { e = a - m; if (e < 0) e = -e; exit e > 0.00011 }' ||
  fail "short: Y average $avg, mean of the first 12 lines $mean"
echo "ok"
