#!/bin/bash
# The rate-distortion decision with early exits (RDOptimization 2) end to
# end, Main profile: P and B streams with EarlySkipEnable and
# SelectiveIntraEnable on and off, CAVLC and CABAC, MBAFF with MbInterlace 2
# and field pictures decode in ffmpeg without warnings to exactly zarvot's
# reconstruction, and in zarpid too for the CAVLC rows; so do a panning and
# a still sample (field-only MBAFF pairs, no 16x16 search). The trial counts
# of the early skip: rd_mode_early_test.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg python3 "$ZARVOT" "$ZARPID" "$ZARGEN"

"$ZARGEN" yuv --width 176 --height 144 --format 420 --frames 5 --out qcif.yuv >/dev/null ||
  fail "zargen qcif"
# A smooth picture panning one sample to the left per frame.
python3 - <<'PY' || fail "panning sample"
import math
w, h, frames = 176, 144, 5
out = bytearray()
for f in range(frames):
    for y in range(h):
        out += bytes(int(128 + 60 * math.sin((x + f) / 9.0) * math.cos(y / 13.0)) for x in range(w))
    for y in range(h // 2):
        out += bytes(int(128 + 20 * math.sin((x + f / 2) / 7.0)) for x in range(w // 2))
    for y in range(h // 2):
        out += bytes(int(128 + 20 * math.cos(y / 5.0)) for x in range(w // 2))
open("pan.yuv", "wb").write(out)
# The first frame held still.
open("still.yuv", "wb").write(out[: w * h * 3 // 2] * frames)
PY

BASE=(-d "$SRC/tests/zarvot/data/encoder_texture.cfg" -p ProfileIDC=77 -p RDOptimization=2
  -p SearchMode=0 -p Transform8x8Mode=0 -p SearchRange=8 -p GenerateSEIMessage=0
  -p IntraPeriod=0 -p OutputFile=test.264 -p ReconFile1=rec.yuv -p SourceWidth=176
  -p SourceHeight=144 -p OriginalWidth=176 -p OriginalHeight=144 -p FramesToBeEncoded=5)

# row <label> <input> <zarvot arguments>: codes the row and checks its decoding.
row() {
  local label=$1 input=$2
  shift 2
  rm -f test.264 recV0.0000.yuv
  "$ZARVOT" "${BASE[@]}" -p InputFile="$input" "$@" >out.txt 2>err.txt ||
    fail "$label: zarvot exit $? ($(head -c 300 err.txt))"
  ffmpeg_decodes_to "$label" test.264 yuv420p recV0.0000.yuv "Increasing reorder buffer"
  if ! is_cabac_stream test.264; then zarpid_decodes_to "$label" test.264 recV0.0000.yuv; fi
  echo "ok: $label"
}

B=(-p NumberBFrames=1)
for entropy in 0 1; do
  name=$([ $entropy = 0 ] && echo CAVLC || echo CABAC)
  for early in 0 1; do
    for selective in 0 1; do
      flags=(-p SymbolMode=$entropy -p EarlySkipEnable=$early -p SelectiveIntraEnable=$selective)
      row "$name IPPP early $early selective $selective" qcif.yuv "${flags[@]}"
      row "$name IBP early $early selective $selective" qcif.yuv "${flags[@]}" "${B[@]}"
    done
  done
  on=(-p SymbolMode=$entropy -p EarlySkipEnable=1 -p SelectiveIntraEnable=1)
  row "$name MBAFF IBP" qcif.yuv "${on[@]}" -p MbInterlace=2 "${B[@]}"
  row "$name MBAFF IPPP panning" pan.yuv "${on[@]}" -p MbInterlace=2
  row "$name field pictures IBP" qcif.yuv "${on[@]}" -p PicInterlace=1 "${B[@]}"
  row "$name panning" pan.yuv "${on[@]}"
  # Field pairs only: a skipped first pair of a slice infers frame pairs, so
  # its bottom macroblock must not end as a skip.
  row "$name MBAFF field pairs still" still.yuv "${on[@]}" -p MbInterlace=1 -p SliceMode=1 \
    -p SliceArgument=22
done

# Without the 16x16 search the skip still gets its own vector.
row "CAVLC panning without 16x16" pan.yuv -p SymbolMode=0 -p PSliceSearch16x16=0
echo "zarvot RDOptimization 2 streams: ok"
