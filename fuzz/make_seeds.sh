#!/usr/bin/env bash
# make_seeds.sh SOURCE_DIR RELEASE_BUILD_DIR OUT_DIR: writes the seed inputs
# of the fuzz targets: OUT_DIR/annexb, OUT_DIR/rtp (the same streams as RTP
# packet files) and OUT_DIR/config. Conformance streams are cut to their
# first bytes so that one input stays cheap.
set -euo pipefail
mkdir -p "$3"
OUT=$(cd "$3" && pwd)
# The end-to-end scripts' start-up: SRC, BUILD, the programs, a scratch
# folder WORK (the current one) and the sample configurations.
. "$(cd "$1" && pwd)/tests/e2e/lib/common.sh" "$2" "$1"
CUT=${FUZZ_SEED_BYTES:-4096}
mkdir -p "$OUT/annexb" "$OUT/rtp" "$OUT/config"

for dir in avc mvc malformed; do
  for f in "$SRC"/tests/conformance/$dir/*.264; do
    head -c "$CUT" "$f" >"$OUT/annexb/${dir}_$(basename "$f")"
  done
done

# Small x264 streams of every kind the decoder reads.
if command -v x264 >/dev/null && command -v ffmpeg >/dev/null; then
  x264_seed() {
    local name=$1 csp=$2
    shift 2
    ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc=size=64x48:rate=25" -frames:v 5 \
      -pix_fmt "$csp" -f rawvideo -y "$WORK/in.yuv"
    x264 --quiet --input-res 64x48 --input-csp "i${csp:3:3}" --fps 25 --frames 5 \
      -o "$OUT/annexb/x264_$name.264" "$@" "$WORK/in.yuv" 2>/dev/null ||
      echo "make_seeds: x264 $name failed, skipped" >&2
  }
  x264_seed baseline yuv420p --profile baseline
  x264_seed cavlc_b yuv420p --no-cabac --bframes 2 --b-pyramid normal --weightb
  x264_seed cavlc_8x8 yuv420p --no-cabac --8x8dct --bframes 1 --weightp 2
  x264_seed cavlc_interlaced yuv420p --no-cabac --tff --bframes 1
  x264_seed cavlc_slices yuv420p --no-cabac --slices 3 --ref 3
  x264_seed cavlc_lossless yuv420p --no-cabac --qp 0
  x264_seed cavlc_422 yuv422p --no-cabac --output-csp i422 --profile high422
  x264_seed cavlc_444 yuv444p --no-cabac --output-csp i444 --profile high444
  x264_seed cabac yuv420p --bframes 2
  x264_seed cabac_interlaced yuv420p --bff
fi

# zarvot's own streams: single view, multiview, texture plus depth.
if [ -x "$ZARVOT" ] && [ -x "$ZARGEN" ]; then
  cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$SRC/tests/zarvot/data/encoder_depth.cfg" "$WORK/"
  (
    cd "$WORK"
    "$ZARGEN" yuv --width 64 --height 48 --format 420 --frames 3 --out single.yuv >/dev/null
    "$ZARGEN" mvd --views 2 --width 64 --height 48 --frames 3 --out-dir . >/dev/null
    zarvot_seed() {
      local name=$1
      shift
      if "$ZARVOT" "$@" -p FramesToBeEncoded=3 -p GenerateSEIMessage=0 -p OutputFile=seed.264 \
        -p ReconFile1=rec.yuv >/dev/null 2>&1; then
        cp seed.264 "$OUT/annexb/zarvot_$name.264"
      else
        echo "make_seeds: zarvot $name failed, skipped" >&2
      fi
    }
    zarvot_seed single -p InputFile=single.yuv -p SourceWidth=64 -p SourceHeight=48 -p SymbolMode=0
    VIEWS=(-p InputFile=texture_0_64x48.yuv -p SourceWidth=64 -p SourceHeight=48
      -p OriginalWidth=64 -p OriginalHeight=48 -p NumberOfViews=2 -p 3DVConfigFile=views_texture.cfg
      -p SymbolMode=0 -p IntraPeriod=0)
    zarvot_seed mvc "${VIEWS[@]}" -p ProfileIDC=118
    depth_views_config 0
    zarvot_seed 3dv -f encoder_texture.cfg "${VIEWS[@]}" -p ProfileIDC=118 -p 3DVCoding=1 -p SendAUD=1
    cp encoder_texture.cfg "$OUT/config/encoder_texture.cfg"
    cp encoder_depth.cfg "$OUT/config/encoder_depth.cfg"
    cp views_texture.cfg views_depth.cfg "$OUT/config/"
  )
fi
cp "$SRC"/cfg/*.cfg "$OUT/config/" 2>/dev/null || true

python3 "$SRC/fuzz/annexb_to_rtp.py" "$OUT/annexb" "$OUT/rtp"
# The reproducers of earlier findings: a run replays them in the fuzz target
# too, where a leak after an exit shows.
cp "$SRC"/tests/fuzz_regressions/*.264 "$OUT/annexb/"
cp "$SRC"/tests/fuzz_regressions/*.rtp "$OUT/rtp/"
