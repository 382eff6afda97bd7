#!/usr/bin/env bash
# The decoder reads every conformance stream to its end, with all layers and
# without: single-view and multiview streams, CAVLC and CABAC, exit 0 and
# write pictures that are not all zero, the base view exactly the stored
# frame MD5s of every stream (no stand-in notice), and with all layers both
# views of the multiview streams exactly the manifest's hashes; the synthetic
# streams whose dependent pictures are predicted from missing references end
# with the error of a missing reference (500), whatever the order of their
# units; over_level_dpb, whose VUI
# asks for more frames than its level's buffer holds, ends with a clear error (500 or
# 1000); crafted streams end, with ConcealMode 0, 1 and 2, without a crash
# or hang and with one of the documented exit codes, the valid ones without
# a picture with exit 0 and "no picture decoded".
. "$(dirname "$0")/lib/common.sh" "$@"
require python3 "$ZARPID" "$YUV_HASH"
[ -d "$CONF" ] || fail "conformance streams not found at $CONF"

# Multiview streams whose dependent pictures use list entries that are no
# reference picture (or frames inferred for a frame_num gap).
MISSING_REFERENCES=" mvc_base mvc_dep_before_base mvc_late_dependent mvc_dependent_frame_num_gap "

# view_hashes <stream name>: both views decoded with all layers against the
# manifest's base-view and dependent-view hashes.
view_hashes() {
  local row dependent
  row=$(awk -v n="$1" '$1 ~ "/" n "$" { print $4, $5 }' "$CONF/manifest.txt")
  [ -n "$row" ] || { bad "$1: not in the manifest"; return; }
  dependent=$(ls outV*.0000.yuv | grep -v '^outV0\.' | head -n 1)
  [ -n "$dependent" ] || { bad "$1: no dependent view written"; return; }
  [ "$("$YUV_HASH" outV0.0000.yuv) $("$YUV_HASH" "$dependent")" = "$row" ] ||
    bad "$1: views differ from the manifest's hashes"
  views=$((views + 1))
}

fails=0
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }
count=0
cabac=0
compared=0
views=0
for f in "$CONF"/avc/*.264 "$CONF"/mvc/*.264; do
  name=$(basename "$f")
  for layers in 0 1; do
    rm -f outV*.yuv
    timeout 120 "$ZARPID" -d null -s -p OutputRecYUVFile=1 -p OutputFileForTexture=out -i "$f" \
      -mpr $layers >out.txt 2>err.txt
    rc=$?
    count=$((count + 1))
    is_cabac_stream "$f" && cabac=$((cabac + 1))
    what="$name (all layers $layers)"
    if [ "$name" = over_level_dpb.264 ]; then
      if { [ $rc -ne 244 ] && [ $rc -ne 232 ]; } || ! grep -q "MaxDpbSize\|reference" err.txt; then
        bad "$what: exit $rc, expected 500 or 1000"; tail -3 err.txt
      fi
    elif [ $layers = 1 ] && [[ "$MISSING_REFERENCES" == *" ${name%.264} "* ]]; then
      [ $rc -eq 244 ] && grep -qF "is equal to 'no reference picture', invalid bitstream" err.txt ||
        bad "$what: exit $rc, expected 500 for the missing reference ($(head -1 err.txt))"
    elif [ $rc -ne 0 ]; then
      bad "$what: exit $rc"; tail -3 err.txt
    elif [ ! -s outV0.0000.yuv ] || all_zero outV0.0000.yuv; then
      bad "$what: no picture written, or only zero samples"
    elif [ $layers = 0 ]; then
      notice=$(standin_notice out.txt) && { bad "$what: $notice"; continue; }
      [ -f "${f%.264}.framemd5" ] || { bad "$what: no stored frame MD5s"; continue; }
      bytes=$(grep -v '^#' "${f%.264}.framemd5" | awk -F', *' 'NR == 1 { print $5 }')
      grep -v '^#' "${f%.264}.framemd5" | awk -F', *' '{ print $6 }' >theirs.txt
      frame_md5s outV0.0000.yuv "$bytes" >ours.txt
      cmp -s ours.txt theirs.txt || bad "$what: pictures differ from the stored frame MD5s"
      compared=$((compared + 1))
    elif [[ $f == */mvc/* ]]; then
      view_hashes "${name%.264}"
    fi
  done
done
[ $cabac -gt 10 ] || bad "only $cabac CABAC runs"
streams=$(ls "$CONF"/avc/*.264 "$CONF"/mvc/*.264 | wc -l)
[ $compared -eq $((streams - 1)) ] ||
  bad "$compared of $((streams - 1)) streams compared with their frame MD5s"
multiview=$(ls "$CONF"/mvc/*.264 | wc -l)
[ $views -eq $((multiview - 4)) ] ||
  bad "$views of $((multiview - 4)) multiview streams compared with the manifest's hashes"

# Crafted streams; the two valid ones without a slice say that they hold no picture.
for f in "$CONF"/malformed/*.264; do
  for mode in 0 1 2; do
    timeout 120 "$ZARPID" -d null -s -p ConcealMode=$mode -i "$f" -mpr 1 >out.txt 2>err.txt
    rc=$?
    count=$((count + 1))
    if [[ "$DOCUMENTED_EXITS" != *" $rc "* ]] || grep -q "Sanitizer\|runtime error" err.txt; then
      bad "$(basename "$f") (ConcealMode $mode): exit $rc"; tail -5 err.txt
    fi
  done
done
for name in sei_recovery_point sei_short_payload; do
  "$ZARPID" -d null -s -i "$CONF/malformed/$name.264" >out.txt 2>err.txt
  rc=$?
  [ $rc -eq 0 ] && grep -q "^no picture decoded$" out.txt ||
    bad "$name: exit $rc, $(grep -c 'no picture decoded' out.txt) 'no picture decoded' lines"
done
echo "$count runs, $cabac of CABAC streams, $compared compared with their frame MD5s," \
  "$views multiview streams with the manifest's view hashes"
exit $((fails > 0))
