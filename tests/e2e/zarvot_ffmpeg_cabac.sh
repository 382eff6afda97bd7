#!/bin/bash
# CABAC streams of zarvot decoded by ffmpeg and by zarpid to exactly the
# reconstruction:
# I_PCM intra pictures, P pictures of decided inter macroblocks and B pictures, SliceMode 1
# and 2 (each size-limited slice within its byte budget), field pairs, picture
# and macroblock-adaptive frame/field coding, FixedModelNumber 0-2 and
# ContextInitMethod 1, 4:0:0 to 4:4:4, and the base view of multiview and
# texture-plus-depth streams.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARPID" "$ZARGEN"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$SRC/tests/zarvot/data/encoder_depth.cfg" .
zargen_yuv cif.yuv 176x144 420 3
for f in 400 420 422 444; do
  zargen_yuv in$f.yuv 64x48 $f 3
done

# CABAC, no user-data SEI, chroma QP offsets 0, deblocking off.
BASE=(-p SymbolMode=1 -p GenerateSEIMessage=0 -p ChromaQPOffset=0 -p CbQPOffset=0
  -p CrQPOffset=0 -p DFParametersFlag=1 -p DFDisableRefISlice=1 -p DFDisableNRefISlice=1
  -p DFDisableRefPSlice=1 -p DFDisableNRefPSlice=1 -p DFDisableRefBSlice=1
  -p DFDisableNRefBSlice=1 -p FramesToBeEncoded=3 -p OutputFile=test.264 -p ReconFile1=rec.yuv
  -p ProfileIDC=100 -p DisableIntra4x4=1 -p DisableIntra16x16=1 -p EnableIPCM=1)
CIF=(-p InputFile=cif.yuv)
SMALL=(-p SourceWidth=64 -p SourceHeight=48 -p OriginalWidth=64 -p OriginalHeight=48)

# encode <label> <zarvot arguments> (lib/common.sh): codes test.264 and
# recV0.0000.yuv; the configuration files in FIRST are read before the
# common settings.
FIRST=()

# zarpid_decodes <label>: zarpid decodes test.264 to exactly the
# reconstruction, without a stand-in notice or a message on standard error.
zarpid_decodes() {
  rm -f outV0.0000.yuv
  "$ZARPID" -d null -p OutputRecYUVFile=1 -p OutputFileForTexture=out -i test.264 \
    >zarpid.txt 2>zarpid_err.txt || fail "$1: zarpid exit $? ($(head -c 300 zarpid_err.txt))"
  [ -s zarpid_err.txt ] && fail "$1: zarpid wrote to standard error: $(head -c 300 zarpid_err.txt)"
  standin_notice zarpid.txt >notice.txt && fail "$1: zarpid: $(cat notice.txt)"
  cmp -s outV0.0000.yuv recV0.0000.yuv || fail "$1: zarpid's pictures differ from the reconstruction"
}

# decodes <label> <pix_fmt> [ffmpeg log level]: ffmpeg (without a message
# at the warning level) and zarpid decode test.264 to exactly the
# reconstruction.
decodes() {
  zarpid_decodes "$1"
  rm -f dec.yuv
  ffmpeg -hide_banner -nostdin -loglevel "${3:-warning}" -threads 1 -i test.264 -f rawvideo -pix_fmt "$2" \
    dec.yuv 2>ffmpeg.txt || fail "$1: ffmpeg exit $? ($(head -c 300 ffmpeg.txt))"
  [ "${3:-warning}" = warning ] && [ -s ffmpeg.txt ] &&
    fail "$1: ffmpeg warns: $(head -c 300 ffmpeg.txt)"
  cmp -s dec.yuv recV0.0000.yuv || fail "$1: ffmpeg's pictures differ from the reconstruction"
}

# slice_sizes: the RBSP bytes of every slice NAL unit of test.264, one a line.
slice_sizes() {
  od -An -v -tu1 test.264 | tr -s ' \n' '\n' | grep -v '^$' | awk '
    function flush() { if (t == 1 || t == 5) print size }
    { b[n++] = $1 + 0 }
    END {
      t = -1
      for (i = 0; i < n; i++) {
        if (i + 2 < n && b[i] == 0 && b[i+1] == 0 && b[i+2] == 1) {
          flush(); t = b[i+3] % 32; size = -1; zeros = 0; i += 2; continue
        }
        if (zeros >= 2 && b[i] == 3) { zeros = 0; continue }
        zeros = b[i] == 0 ? zeros + 1 : 0
        size++
      }
      flush()
    }'
}

# slice_fields: slice_type and cabac_init_idc of every slice header.
slice_fields() {
  ffmpeg -hide_banner -nostdin -loglevel debug -i test.264 -c copy -bsf:v trace_headers -f null - \
    2>&1 | grep -E "slice_type|cabac_init_idc" | awk '{print $5 "=" $NF}' | tr '\n' ' '
}

# --- Intra pictures of I_PCM macroblocks, then P and B pictures ---
encode "I" "${CIF[@]}" -p IntraPeriod=1
decodes "I" yuv420p
cmp -s recV0.0000.yuv cif.yuv || fail "I: the I_PCM reconstruction is not the source"

encode "IPP" "${CIF[@]}" -p IntraPeriod=0
pbits=$(grep "( P )" out.txt | awk '{print $4}')
[ "$(echo "$pbits" | wc -w)" = 2 ] || fail "IPP: P picture lines: $pbits"
# Each P picture takes under a tenth of the I_PCM picture's bits.
ibits=$(grep "(IDR)" out.txt | awk '{print $2}')
for b in $pbits; do [ "$b" -lt $((ibits / 10)) ] || fail "IPP: a P picture of $b bits (I: $ibits)"; done
decodes "IPP" yuv420p

encode "IBP" "${CIF[@]}" -p IntraPeriod=0 -p NumberBFrames=1
grep -q "( B )" out.txt || fail "IBP: no B picture"
decodes "IBP" yuv420p

# --- Slices ---
encode "SliceMode 1" "${CIF[@]}" -p IntraPeriod=0 -p SliceMode=1 -p SliceArgument=7
decodes "SliceMode 1" yuv420p
# 1000 bytes hold two I_PCM macroblocks: the third is taken out again.
encode "SliceMode 2" "${CIF[@]}" -p IntraPeriod=1 -p SliceMode=2 -p SliceArgument=1000
decodes "SliceMode 2" yuv420p
sizes=$(slice_sizes)
[ "$(echo "$sizes" | wc -l)" -gt 40 ] || fail "SliceMode 2: only $(echo "$sizes" | wc -l) slices"
for s in $sizes; do [ "$s" -le 1000 ] || fail "SliceMode 2: a slice of $s bytes"; done

# --- Fields and frame/field adaptive coding ---
encode "field pairs" "${CIF[@]}" -p IntraPeriod=0 -p PicInterlace=1
decodes "field pairs" yuv420p
encode "PAFF" "${CIF[@]}" -p IntraPeriod=0 -p PicInterlace=2
decodes "PAFF" yuv420p
for m in 1 2; do
  encode "MBAFF $m" "${CIF[@]}" -p IntraPeriod=0 -p MbInterlace=$m
  decodes "MBAFF $m" yuv420p
done

# --- Context models ---
for n in 0 1 2; do
  encode "FixedModelNumber $n" "${CIF[@]}" -p IntraPeriod=0 -p FixedModelNumber=$n
  decodes "FixedModelNumber $n" yuv420p
  fields=$(slice_fields)
  [ "$fields" = "slice_type=7 slice_type=5 cabac_init_idc=$n slice_type=5 cabac_init_idc=$n " ] ||
    fail "FixedModelNumber $n: slice headers $fields"
done
encode "ContextInitMethod 1" "${CIF[@]}" -p IntraPeriod=0 -p NumberBFrames=1 \
  -p ContextInitMethod=1 -p SliceMode=1 -p SliceArgument=33
decodes "ContextInitMethod 1" yuv420p

# --- Colour formats (4:0:0 decodes with grey chroma: compare luma) ---
encode "4:0:0" "${SMALL[@]}" -p IntraPeriod=0 -p YUVFormat=0 -p InputFile=in400.yuv
rm -f dec420.yuv
ffmpeg -hide_banner -nostdin -loglevel warning -threads 1 -i test.264 -f rawvideo -pix_fmt yuv420p \
  dec420.yuv 2>ffmpeg.txt || fail "4:0:0: ffmpeg exit $?"
[ -s ffmpeg.txt ] && fail "4:0:0: ffmpeg warns: $(head -c 300 ffmpeg.txt)"
for f in 0 1 2; do
  cmp -s <(tail -c +$((f * 4608 + 1)) dec420.yuv | head -c 3072) \
    <(tail -c +$((f * 3072 + 1)) recV0.0000.yuv | head -c 3072) ||
    fail "4:0:0: frame $f differs from the reconstruction"
done
zarpid_decodes "4:0:0"
encode "4:2:0" "${SMALL[@]}" -p IntraPeriod=0 -p YUVFormat=1 -p InputFile=in420.yuv
decodes "4:2:0" yuv420p
encode "4:2:2" "${SMALL[@]}" -p IntraPeriod=0 -p YUVFormat=2 -p InputFile=in422.yuv \
  -p ProfileIDC=122
decodes "4:2:2" yuv422p
encode "4:4:4" "${SMALL[@]}" -p IntraPeriod=0 -p YUVFormat=3 -p InputFile=in444.yuv \
  -p ProfileIDC=244
decodes "4:4:4" yuv444p

# --- The base view of multiview and texture-plus-depth streams ---
mkdir views && cd views || exit 1
cp ../encoder_texture.cfg ../encoder_depth.cfg .
"$ZARGEN" mvd --views 2 --width 64 --height 48 --frames 3 --out-dir . >/dev/null || fail "zargen mvd"
TEXTURE=(-p InputFile=texture_0_64x48.yuv -p SourceWidth=64 -p SourceHeight=48
  -p OriginalWidth=64 -p OriginalHeight=48 -p NumberOfViews=2 -p 3DVConfigFile=views_texture.cfg
  -p IntraPeriod=0)
encode "MVC" "${TEXTURE[@]}" -p ProfileIDC=118
decodes "MVC" yuv420p
depth_views_config 1
FIRST=(-f encoder_texture.cfg)
encode "3DV" "${TEXTURE[@]}" -p ProfileIDC=118 -p 3DVCoding=1
[ -s depth_recV1.0000.yuv ] || fail "3DV: no depth reconstruction"
decodes "3DV" yuv420p error

echo "zarvot CABAC streams in ffmpeg and zarpid: ok"
