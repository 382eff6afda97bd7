#!/usr/bin/env bash
# The encoder's parameter sets read back by the decoder: for one, two and
# three views of the generated texture-plus-depth samples and AcquisitionIdc
# 0, 1 and 2, zarvot writes the stream start (SPS, subset SPS, PPS and, with
# AcquisitionIdc 0, a depth parameter set) and the decoder's readers must give
# back the configured sizes, view ids, references, camera values and depth
# ranges (EncoderParameterSets in zarpid_tests).
. "$(dirname "$0")/lib/common.sh" "$@"
TESTS="$BUILD/tests/zarpid_tests"
require "$ZARVOT" "$ZARGEN" "$TESTS"

fail=0
for views in 1 2 3; do
  for acq in 0 1 2; do
    dir="$WORK/v${views}a${acq}"
    mkdir -p "$dir"
    cd "$dir" || exit 1
    "$ZARGEN" mvd --views "$views" --width 64 --height 48 --frames 2 --out-dir . >/dev/null ||
      { echo "FAIL: zargen ($views views)"; fail=1; continue; }
    sed -i "s/^AcquisitionIdc .*/AcquisitionIdc $acq/" views_depth.cfg
    cp "$SRC/cfg/encoder_texture.cfg" "$SRC/cfg/encoder_depth.cfg" .
    cat >>encoder_texture.cfg <<EOF
InputFile = "texture_0_64x48.yuv"
FramesToBeEncoded = 1
SourceWidth = 64
SourceHeight = 48
OutputWidth = 64
OutputHeight = 48
OriginalWidth = 64
OriginalHeight = 48
OutputFile = "out.264"
ProfileIDC = 139
LevelIDC = 30
NumberOfViews = $views
3DVConfigFile = "views_texture.cfg"
3DVCoding = 1
CompatibilityCategory = 1
SymbolMode = 0
EOF
    cat >>encoder_depth.cfg <<EOF
InputFile = "depth_0_32x24.yuv"
SourceWidth = 32
SourceHeight = 24
OutputWidth = 32
OutputHeight = 24
ProfileIDC = 139
NumberOfViews = $views
3DVConfigFile = "views_depth.cfg"
ViewSynRDO = 0
SymbolMode = 0
EOF
    if ! "$ZARVOT" >enc.txt 2>&1; then
      echo "FAIL: zarvot ($views views, AcquisitionIdc $acq)"; tail -3 enc.txt; fail=1; continue
    fi
    # The parameter sets are read back: the stream up to its first slice.
    python3 - <<'PY' || { echo "FAIL: no slice in out.264 ($views views, AcquisitionIdc $acq)"; fail=1; continue; }
import sys
data = open("out.264", "rb").read()
pos = 0
while True:
    pos = data.find(b"\x00\x00\x01", pos)
    if pos < 0 or pos + 3 >= len(data):
        sys.exit(1)
    if data[pos + 3] & 0x1F in (1, 5, 20, 21):
        break
    pos += 3
open("sets.264", "wb").write(data[:pos - 1 if pos and data[pos - 1] == 0 else pos])
PY
    ZAR_PARSET_STREAM="$dir/sets.264" ZAR_PARSET_VIEWS=$views ZAR_PARSET_ACQUISITION=$acq \
      "$TESTS" --gtest_filter=EncoderParameterSets.ReadBackTheValuesWritten >dec.txt 2>&1
    rc=$?
    if [ $rc -ne 0 ] || ! grep -q "\[  PASSED  \] 1 test" dec.txt || grep -q "SKIPPED" dec.txt; then
      echo "FAIL: read back ($views views, AcquisitionIdc $acq)"; grep -E "Failure|Expected|Which is|actual" dec.txt | head -20
      fail=1
    fi
  done
done
[ $fail -eq 0 ] && echo "encoder parameter sets read back: ok"
exit $fail
