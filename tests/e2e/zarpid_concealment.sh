#!/usr/bin/env bash
# Whole pictures dropped from x264 and zarvot IPPP and IBP streams, whose
# frame_num values may not have gaps: losing a reference picture ends
# ConcealMode 0 with exit 100 and its message, while ConcealMode 1 and 2
# write every picture, those decoded before the loss exactly ffmpeg's
# decode of the intact stream; with ConcealMode 1 the lost frame is the
# intact stream's picture at the last reference before the gap. A lost
# non-reference B picture comes out in its display place: with ConcealMode 1
# the picture before it (order count q - POCGap), with ConcealMode 2 a
# prediction; every other picture is ffmpeg's decode of the intact stream.
# In IBP streams the references are 4 order counts apart (RefPOCGap 4).
# Nothing is concealed in a stream without losses: with ConcealMode 2 every
# conformance stream of tests/conformance/avc (frame_num gaps that its SPS
# allows among them) decodes to the pictures INDEX.tsv gives.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg x264 python3 "$ZARPID" "$ZARVOT" "$ZARGEN"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$WORK/"
lavfi_source cif.yuv 176x144 12 "rotate=0.05*t*6.28,noise=alls=12:allf=t"
zargen_yuv zcif.yuv 176x144 420 9
X264_OPTIONS=(--keyint 30)
x264_stream x264_ippp cif.yuv 176x144 --bframes 0
x264_stream x264_ibp cif.yuv 176x144 --bframes 1 --b-adapt 0 --b-pyramid none
ZARVOT_BASE=(-d encoder_texture.cfg -p GenerateSEIMessage=0 -p FramesToBeEncoded=9
  -p InputFile=zcif.yuv -p ReconFile1=zrec.yuv)
"$ZARVOT" "${ZARVOT_BASE[@]}" -p OutputFile=zarvot_ippp.264 >zarvot.txt 2>&1 ||
  fail "zarvot IPPP: exit $? ($(tail -c 300 zarvot.txt))"
"$ZARVOT" "${ZARVOT_BASE[@]}" -p OutputFile=zarvot_ibp.264 -p NumberBFrames=1 \
  -p BReferencePictures=0 >zarvot.txt 2>&1 || fail "zarvot IBP: exit $? ($(tail -c 300 zarvot.txt))"

# conceal <stream> <mode> [-p items]: zarpid with ConcealMode <mode>; the
# frame MD5s of its output in ours.txt, its exit code in RC.
conceal() {
  local stream=$1 mode=$2
  shift 2
  rm -f outV0.0000.yuv ours.txt
  "$ZARPID" -d null -s -p OutputRecYUVFile=1 -p OutputFileForTexture=out -p ConcealMode="$mode" \
    "$@" -i "$stream" >out.txt 2>err.txt
  RC=$?
  touch ours.txt
  [ -f outV0.0000.yuv ] && frame_md5s outV0.0000.yuv "$FRAME_BYTES" >ours.txt
}

# line <file> <n>: line n (0 first) of a file.
line() { sed -n "$(($2 + 1))p" "$1"; }

for name in x264_ippp x264_ibp zarvot_ippp zarvot_ibp; do
  stream=$name.264
  gap=()
  [[ $name == *ibp ]] && gap=(-p RefPOCGap=4)
  ffmpeg_frames "$stream" theirs.txt
  # Decoding order: nal_ref_idc and slice type; display place from the order counts.
  python3 "$E2E_LIB/nal_units.py" pictures "$stream" >pictures.txt
  "$ZARPID" -d null -i "$stream" >intact.txt 2>&1 || fail "$name: zarpid exit $?"
  grep -E '^[0-9]{5}\(' intact.txt | sed -E 's/^[0-9]+\([^)]*\) *//' | awk '{ print $1 }' >pocs.txt
  [ "$(wc -l <pocs.txt)" -eq "$FRAMES" ] && [ "$(wc -l <pictures.txt)" -eq "$FRAMES" ] ||
    fail "$name: $(wc -l <pocs.txt) pictures decoded, $(wc -l <pictures.txt) coded, $FRAMES by ffmpeg"
  place() { sort -n pocs.txt | grep -nx "$(line pocs.txt "$1")" | cut -d: -f1 | awk '{ print $1 - 1 }'; }

  # The fourth picture, a reference P picture, is lost.
  lost=3
  [ "$(line pictures.txt $lost)" = "2 0" ] || fail "$name: picture $lost is not a reference P picture"
  python3 "$E2E_LIB/nal_units.py" drop-pictures "$stream" lost.264 $lost
  conceal lost.264 0 "${gap[@]}"
  [ $RC -eq 100 ] && grep -qF "An unintentional loss of pictures occurs! Exit" err.txt ||
    fail "$name, reference lost, ConcealMode 0: exit $RC ($(head -c 200 err.txt))"
  last_ref=$((lost - 1))
  while [ "$(line pictures.txt $last_ref | cut -d' ' -f1)" = 0 ]; do last_ref=$((last_ref - 1)); done
  for mode in 1 2; do
    what="$name, reference lost, ConcealMode $mode"
    conceal lost.264 $mode "${gap[@]}"
    [ $RC -eq 0 ] || fail "$what: exit $RC ($(head -c 200 err.txt))"
    grep -q "no decoded picture to conceal" out.txt && fail "$what: $(grep -m1 conceal out.txt)"
    [ "$(wc -l <ours.txt)" -eq "$FRAMES" ] || fail "$what: $(wc -l <ours.txt) of $FRAMES pictures"
    for ((k = 0; k < lost; k++)); do
      [ "$(line ours.txt "$(place $k)")" = "$(line theirs.txt "$(place $k)")" ] ||
        fail "$what: picture $k, decoded before the loss, differs"
    done
    if [ $mode = 1 ]; then
      [ "$(line ours.txt "$(place $lost)")" = "$(line theirs.txt "$(place $last_ref)")" ] ||
        fail "$what: the concealed frame is not the picture at the last reference before the gap"
    fi
  done
  echo "ok: $name, reference picture $lost lost: exit 100 without concealment, $FRAMES pictures with"

  [[ $name == *ibp ]] || continue
  # A non-reference B picture after the fourth picture is lost.
  lost=$(awk 'NR > 4 && $1 == 0 { print NR - 1; exit }' pictures.txt)
  [ -n "$lost" ] || fail "$name: no non-reference picture"
  python3 "$E2E_LIB/nal_units.py" drop-pictures "$stream" lost.264 "$lost"
  at=$(place "$lost")
  for mode in 1 2; do
    what="$name, non-reference picture lost, ConcealMode $mode"
    conceal lost.264 $mode
    [ $RC -eq 0 ] || fail "$what: exit $RC ($(head -c 200 err.txt))"
    [ "$(wc -l <ours.txt)" -eq "$FRAMES" ] || fail "$what: $(wc -l <ours.txt) of $FRAMES pictures"
    awk -v at="$at" 'NR - 1 != at' ours.txt >ours_rest.txt
    awk -v at="$at" 'NR - 1 != at' theirs.txt >theirs_rest.txt
    same_frames "$what, the other pictures" ours_rest.txt theirs_rest.txt
    if [ $mode = 1 ]; then
      [ "$(line ours.txt "$at")" = "$(line theirs.txt $((at - 1)))" ] ||
        fail "$what: the concealed picture is not the one before it"
    fi
  done
  echo "ok: $name, non-reference picture $lost lost: concealed in its place"
done

# Streams without losses: nothing is concealed.
streams=0
for f in "$CONF"/avc/*.264; do
  name=$(basename "$f" .264)
  [ "$name" = over_level_dpb ] && continue
  want=$(awk -F'\t' -v n="avc/$name.264" '$1 == n { print $9 }' "$CONF/INDEX.tsv")
  [ -n "$want" ] || fail "$name: not in INDEX.tsv"
  rm -f outV0.0000.yuv
  "$ZARPID" -d null -s -p OutputRecYUVFile=1 -p OutputFileForTexture=out -p ConcealMode=2 \
    -i "$f" >out.txt 2>err.txt || fail "$name, ConcealMode 2: exit $? ($(head -c 200 err.txt))"
  [ "$(md5sum <outV0.0000.yuv | cut -d' ' -f1)" = "$want" ] ||
    fail "$name, ConcealMode 2: pictures differ from the stream's"
  streams=$((streams + 1))
done
echo "ok: $streams conformance streams decode with ConcealMode 2 to their pictures"
