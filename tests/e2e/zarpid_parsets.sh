#!/usr/bin/env bash
# The encoder's parameter sets read back by the decoder: for one, two and
# three views of the generated texture-plus-depth samples and AcquisitionIdc
# 0, 1 and 2, zarvot writes the stream start (SPS, subset SPS, PPS and, with
# AcquisitionIdc 0, a depth parameter set) and the decoder's readers must give
# back the configured sizes, view ids, references, camera values and depth
# ranges (EncoderParameterSets in zarpid_tests).
set -u
BUILD="$(cd "$1" && pwd)" || exit 1
SRC="$(cd "$2" && pwd)" || exit 1
ZARVOT="$BUILD/zarvot/zarvot"
ZARGEN="$BUILD/tools/zargen"
TESTS="$BUILD/tests/zarpid_tests"
for tool in "$ZARVOT" "$ZARGEN" "$TESTS"; do
  [ -x "$tool" ] || { echo "FAIL: $tool not built"; exit 1; }
done
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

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
EOF
    if ! "$ZARVOT" >enc.txt 2>&1; then
      echo "FAIL: zarvot ($views views, AcquisitionIdc $acq)"; tail -3 enc.txt; fail=1; continue
    fi
    ZAR_PARSET_STREAM="$dir/out.264" ZAR_PARSET_VIEWS=$views ZAR_PARSET_ACQUISITION=$acq \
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
