#!/bin/bash
# zarvot's quality measures and run reports: the picture lines' PSNR equals
# ffmpeg's psnr filter (source against the reconstruction) for CAVLC streams
# at three QPs, 4:2:0 and 4:2:2 and a cropped 72x40 size; the final report's
# averages, mode counts and bit rate agree with the picture lines and the
# stream; log.dat, data.txt, stats.dat, the "_cvr.log" files, stat_frame.dat
# and log_mode.dat get their headers once and a row per picture or run; a
# texture-plus-depth run keeps both components' statistics in one file; a
# per-frame source that ends early codes its frames with a warning and
# reports them.
. "$(dirname "$0")/lib/common.sh" "$@"
require ffmpeg "$ZARVOT" "$ZARGEN"
cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$SRC/tests/zarvot/data/encoder_depth.cfg" .
zargen_yuv cif.yuv 176x144 420 5
zargen_yuv cif422.yuv 176x144 422 5
zargen_yuv small.yuv 72x40 420 5

# I pictures of I_PCM macroblocks, P pictures of skipped ones.
BASE=(-p SymbolMode=0 -p GenerateSEIMessage=0 -p FramesToBeEncoded=5 -p IntraPeriod=3
  -p OutputFile=test.264 -p ReconFile1=rec.yuv -p DisableIntra4x4=1 -p DisableIntra16x16=1
  -p EnableIPCM=1 -p PSliceSearch16x16=0 -p PSliceSearch16x8=0 -p PSliceSearch8x16=0
  -p PSliceSearch8x8=0 -p PSliceSearch8x4=0 -p PSliceSearch4x8=0 -p PSliceSearch4x4=0
  -p DisableIntraInInter=1)

# encode <label> <zarvot arguments>: codes test.264 and recV0.0000.yuv (lib/common.sh).

# picture_psnr FILE: "Y U V" of each picture line (single view, Verbose 1).
picture_psnr() {
  grep -E '^[0-9]{5}\(' "$1" | grep -v '(NVB)' | sed 's/^[0-9]*([^)]*)//' | awk '{ print $3, $4, $5 }'
}

# ffmpeg_psnr SOURCE RECON SIZE PIX_FMT: "Y U V" per frame, inf as 0.
ffmpeg_psnr() { ffmpeg_psnr_lines "$@"; }

# same_values LABEL DECIMALS OURS THEIRS: every value printed with DECIMALS
# decimals is the other's value rounded (half a unit of the last decimal).
same_values() {
  paste -d' ' "$3" "$4" | awk -v d="$2" -v label="$1" '
    BEGIN { tol = 0.5 * 10 ^ -d + 2e-6 }
    NF != 6 { print "FAIL: " label ": row " NR ": " $0; bad = 1; exit }
    { for (k = 1; k <= 3; k++) { e = $k - $(k + 3); if (e < 0) e = -e
        if (e > tol) { print "FAIL: " label ": picture " NR - 1 ": " $0; bad = 1; exit } } }
    END { exit bad }' || exit 1
  [ "$(wc -l <"$3")" = "$(wc -l <"$4")" ] || fail "$1: $(wc -l <"$3") lines, $(wc -l <"$4") frames"
}

# check_psnr LABEL SOURCE SIZE PIX_FMT
check_psnr() {
  picture_psnr out.txt >ours.txt
  ffmpeg_psnr "$2" recV0.0000.yuv "$3" "$4" >theirs.txt
  [ -s ours.txt ] || fail "$1: no picture lines"
  same_values "$1" 3 ours.txt theirs.txt
  grep -qv '^0.000 0.000 0.000$' ours.txt || fail "$1: every picture line shows 0"
}

# The final report's PSNR averages are the mean of the picture lines'.
check_averages() {
  local y u v
  read -r y u v < <(awk '{ for (k = 1; k <= 3; k++) s[k] += $k } END { print s[1] / NR, s[2] / NR, s[3] / NR }' ours.txt)
  for c in "Y $y" "U $u" "V $v"; do
    set -- $c
    local avg
    avg=$(sed -n "s/^ $1 { PSNR (dB), cSNR (dB), MSE }   : { *\([0-9.]*\),.*/\1/p" out.txt)
    awk -v a="$avg" -v m="$2" 'BEGIN { e = a - m; if (e < 0) e = -e; exit e > 0.0011 }' ||
      fail "$label: $1 average $avg, mean of the lines $2"
  done
}

for qp in 20 28 40; do
  label="4:2:0 QP $qp"
  encode "$label" -p InputFile=cif.yuv -p QPISlice=$qp -p QPPSlice=$qp
  check_psnr "$label" cif.yuv 176x144 yuv420p
  check_averages
done
label="4:2:2"
encode "$label" -p InputFile=cif422.yuv -p YUVFormat=2 -p ProfileIDC=122
check_psnr "$label" cif422.yuv 176x144 yuv422p
check_averages
label="72x40"
encode "$label" -p InputFile=small.yuv -p SourceWidth=72 -p SourceHeight=40
check_psnr "$label" small.yuv 72x40 yuv420p
check_averages

# Bit rate: the stream's bits x frame rate / pictures.
bits=$(sed -n 's/^ Total bits *: \([0-9]*\) .*/\1/p' out.txt)
[ "$bits" = $(($(stat -c %s test.264) * 8)) ] || fail "total bits $bits, stream $(stat -c %s test.264) bytes"
rate=$(sed -n 's/^ Bit rate (kbit\/s)  @ 30.00 Hz     : \(.*\)/\1/p' out.txt)
awk -v r="$rate" -v b="$bits" 'BEGIN { e = r - b * 30 / 5 / 1000; exit (e < -0.006 || e > 0.006) }' ||
  fail "bit rate $rate for $bits bits"
tail -n 1 out.txt | grep -qx 'Exit 3DV-Pelor 0.4 (LOW Profile) encoder ver' || fail "last line: $(tail -n 1 out.txt)"

# Mode counts per slice type sum to the macroblocks of that type's pictures
# (2 I and 3 P pictures of 5 x 3 macroblocks).
intra=$(awk -F'[|]' '/^   P Slice  / { p = 1 } /^ Mode/ && /intra/ && !p { s += $2 } END { print s }' stats.dat)
[ "$intra" = 30 ] || fail "intra mode counts $intra, 30 I macroblocks"
inter=$(awk -F'[|]' '/^   P Slice  / { p = 1 } p && /^ Mode/ { s += $2 } /Bit usage/ { p = 0 } END { print s }' stats.dat)
[ "$inter" = 45 ] || fail "P mode counts $inter, 45 P macroblocks"

# --- Report files of two runs ---
rm -f log.dat data.txt stats.dat ./*_cvr.log stat_frame.dat log_mode.dat
encode "first run" -p InputFile=cif.yuv
[ "$(wc -l <log.dat)" = 6 ] || fail "log.dat: $(wc -l <log.dat) lines after one run"
[ "$(wc -l <data.txt)" = 1 ] || fail "data.txt: $(wc -l <data.txt) lines after one run"
[ -s stats.dat ] || fail "no stats.dat"
[ -s cif_v0_qp28_t_cvr.log ] || fail "no cif_v0_qp28_t_cvr.log: $(ls)"
encode "second run" -p InputFile=cif.yuv -p ReportFrameStats=1
[ "$(wc -l <log.dat)" = 7 ] || fail "log.dat: $(wc -l <log.dat) lines after two runs"
[ "$(wc -l <data.txt)" = 2 ] || fail "data.txt: $(wc -l <data.txt) lines after two runs"
# stat_frame.dat: three header lines, the column header and its dash line,
# five rows and the closing dash line; log_mode.dat: five header lines, a row.
[ "$(wc -l <stat_frame.dat)" = 11 ] || fail "stat_frame.dat: $(wc -l <stat_frame.dat) lines"
[ "$(grep -c '^| 0.4/LOW Profile' stat_frame.dat)" = 5 ] || fail "stat_frame.dat rows"
[ "$(wc -l <log_mode.dat)" = 6 ] || fail "log_mode.dat: $(wc -l <log_mode.dat) lines"
encode "third run" -p InputFile=cif.yuv -p ReportFrameStats=1
[ "$(wc -l <stat_frame.dat)" = 19 ] || fail "stat_frame.dat: $(wc -l <stat_frame.dat) lines after two runs"
[ "$(wc -l <log_mode.dat)" = 7 ] || fail "log_mode.dat: $(wc -l <log_mode.dat) lines after two runs"

# Pinned contents, dates, times and timings masked: the banner and final
# report of a 72x40 run, and the rows of every file.
mask() {
  sed -E -e 's#\| [0-9]{2}/[0-9]{2} \| [0-9]{2}:[0-9]{2} \|#| MM/DD | HH:MM |#' \
    -e 's/^(00[0-9]{3}\(...\) +[0-9]+ +[0-9]+ +[0-9.]+ +[0-9.]+ +[0-9.]+) +[0-9]+ +[0-9]+ /\1 <T> <M> /' \
    -e 's/(time for the seq\.  : ) *[0-9.]+ sec \( *[0-9.]+ fps\)/\1<T>/' \
    -e 's/^EncTime : .*/EncTime : <T>/' "$@"
}
rm -f log.dat data.txt stats.dat ./*_cvr.log stat_frame.dat log_mode.dat
"$ZARVOT" "${BASE[@]}" -p InputFile=small.yuv -p SourceWidth=72 -p SourceHeight=40 \
  -p FramesToBeEncoded=3 -p ReportFrameStats=1 2>err.txt | sed -n '/^-----.*Karvo/,$p' | mask >report.txt
cat >want.txt <<'EOF'
------------------------------- Karvo  0.4 LOW Pro -------------------------------
 Input YUV file  1                  : small.yuv 
 Output H.264 bitstream            : test.264 
 Output YUV file  1                : recV0.0000.yuv 
 YUV Format                        : YUV 4:2:0 
 Force YUV400					   : 0
 Frames to be encoded              : 3
 Freq. for encoded bitstream       : 30.00
 PicInterlace / MbInterlace        : 0/0
 Transform8x8Mode                  : 0
 ME Metric for Refinement Level 0  : SAD
 ME Metric for Refinement Level 1  : SAD
 ME Metric for Refinement Level 2  : Hadamard SAD
 Mode Decision Metric              : Hadamard SAD
 Motion Estimation for components  : Y
 Image format                      : 72x40 (80x48)
 Error robustness                  : Off
 Search range                      : 16
 Total number of references        : 2
 References for P slices           : 2
 References for B slices (L0, L1)  : 2, 2
 Sequence type                     : IPPP (QP: I 28, P 28) 
 Entropy coding method             : CAVLC
 Profile/Level IDC                 : (100,40)
 Motion Estimation Scheme          : EPZS
 EPZS Pattern                      : Extended Diamond
 EPZS Dual Pattern                 : Extended Diamond
 EPZS Fixed Predictors             : All P + B
 EPZS Temporal Predictors          : Enabled
 EPZS Spatial Predictors           : Enabled
 EPZS Threshold Multipliers        : (1 0 2)
 EPZS Subpel ME                    : Basic
 EPZS Subpel ME BiPred             : Basic
 Search range restrictions         : none
 RD-optimized mode decision        : used
 Data Partitioning Mode            : 1 partition 
 Output File Format                : H.264/AVC Annex B Byte Stream Format 
-------------------------------------------------------------------------------
Frame     Bit/pic    QP   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld Ref  
-------------------------------------------------------------------------------
00000(NVB)          168 
EOF
n=$(wc -l <want.txt)
head -n "$n" report.txt | cmp -s - want.txt || { diff want.txt <(head -n "$n" report.txt); fail "banner"; }
# The final report and the file rows (the column headers are counted above).
mask_files() {
  sed -E -e 's#\| [0-9]{2}/[0-9]{2} \| [0-9]{2}:[0-9]{2} \|#| MM/DD | HH:MM |#' \
    -e 's/\| +[0-9]+   \| +[0-9]+   \|$/| <T> | <M> |/' \
    -e 's/^EncTime : .*/EncTime : <T>/' "$@"
}
{
  tail -n +$((n + 1)) report.txt
  for f in log.dat data.txt stats.dat small_v0_qp28_t_cvr.log stat_frame.dat log_mode.dat; do
    echo "== $f"
    case $f in
      log.dat | log_mode.dat) tail -n 1 "$f" | mask_files ;;
      stat_frame.dat) tail -n 4 "$f" | mask_files ;;
      data.txt) sed -E 's/ [0-9.]+$/ <T>/' "$f" ;;
      *) mask_files "$f" ;;
    esac
  done
} >got.txt
cat >want.txt <<'EOF'
00000(IDR)   46392   28   0.000   0.000   0.000 <T> <M>    FRM    3
00001( P )      80   28  26.051  48.347  43.842 <T> <M>    FRM    2
00002( P )      80   28  23.469  42.358  37.005 <T> <M>    FRM    2
-------------------------------------- Texture Average data all frames  ------------------------------------

 Total encoding time for the seq.  : <T>
 Total ME time for sequence        :   0.000 sec 

 Y { PSNR (dB), cSNR (dB), MSE }   : {  16.507,  26.332, 151.30648 }
 U { PSNR (dB), cSNR (dB), MSE }   : {  30.235,  46.154,   1.57639 }
 V { PSNR (dB), cSNR (dB), MSE }   : {  26.949,  40.958,   5.21481 }

 Total bits                        : 46720 (I 46392, P 160, NVB 168) 
 Bit rate (kbit/s)  @ 30.00 Hz     : 467.20
 Bits to avoid Startcode Emulation : 0 
 Bits for parameter sets           : 168 
 Bits for filler data              : 0 

-------------------------------------------------------------------------------
Total Bit Rate (kbit/s)  @ 30.00 Hz     : 467.20
-------------------------------------------------------------------------------------------------------
Exit 3DV-Pelor 0.4 (LOW Profile) encoder ver
== log.dat
|  0.4/LOW Profile| MM/DD | HH:MM |                               small.yuv|    3 |  0/0  | 28 | 28 | 30 |  72x40  |    3  |  0 | EPZS |  002 |  16 |  2  | 30.00| CAVLC|   1  |   OFF   |  0  |  0.000|  0.000|  0.000| 16.507| 30.235| 26.949| 463920|   1600|      0|   467200| <T> | <M> |
== data.txt
  3 28 28 0.00 0.00 0.00 46392 0.00 0.00 0.00     0 16.51 30.24 26.95 15517     0 <T>
== stats.dat
 -------------------------------------------------------------- 
  This file contains statistics for the last encoded sequence   
 -------------------------------------------------------------- 
 Sequence                     : small.yuv
 No.of coded pictures         :    3
 Freq. for encoded bitstream  :   30
 I Slice Bitrate(kb/s)        : 463.92
 P Slice Bitrate(kb/s)        :   1.60
 B Slice Bitrate(kb/s)        :   0.00
 Total Bitrate(kb/s)          : 467.20
 ME Level 0 Metric            : SAD
 ME Level 1 Metric            : SAD
 ME Level 2 Metric            : Hadamard SAD
 Mode Decision Metric         : Hadamard SAD
 ME for components            : Y
 Image format                 : 72x40
 Error robustness             : Off
 Search range                 : 16
 Total number of references   : 2
 References for P slices      : 2
 Profile/Level IDC            : (100,40)
 Entropy coding method        : CAVLC
 EPZS Pattern                 : Extended Diamond
 EPZS Dual Pattern            : Extended Diamond
 EPZS Fixed Predictors        : All P + B
 EPZS Temporal Predictors     : Enabled
 EPZS Spatial Predictors      : Enabled
 EPZS Threshold Multipliers   : (1 0 2)
 EPZS Subpel ME               : Basic
 EPZS Subpel ME BiPred        : Basic
 Search range restrictions    : none
 RD-optimized mode decision   : used

 ---------------------|----------------|---------------|
     Item             |     Intra      |   All frames  |
 ---------------------|----------------|---------------|
 SNR Y(dB)            |  0.00          | 16.51         |
 SNR U/V (dB)         |  0.00/ 0.00    | 30.24/26.95   |
 ---------------------|----------------|---------------|

 ---------------------|----------------|---------------|---------------|
     SNR              |        I       |       P       |       B       |
 ---------------------|----------------|---------------|---------------|
 SNR Y(dB)            |      0.000    |     24.760    |     0.000    |
 SNR U(dB)            |      0.000    |     45.353    |     0.000    |
 SNR V(dB)            |      0.000    |     40.423    |     0.000    |
 ---------------------|----------------|---------------|---------------|

 ---------------------|----------------|---------------|---------------|
     Ave Quant        |        I       |       P       |       B       |
 ---------------------|----------------|---------------|---------------|
        QP            |      0.000    |     0.000    |     0.000    |
 ---------------------|----------------|---------------|---------------|

 ---------------------|----------------|
   Intra              |   Mode used    |
 ---------------------|----------------|
 Mode 0  intra 4x4    |      0         |
 Mode 1  intra 8x8    |      0         |
 Mode 2+ intra 16x16  |      0         |
 Mode    intra IPCM   |     15         |
 ---------------------|----------------|

 ---------------------|----------------|-----------------|
   P Slice            |   Mode used    | MotionInfo bits |
 ---------------------|----------------|-----------------|
 Mode  0  (copy)      |     30         |        0.00     |
 Mode  1  (16x16)     |      0         |        0.00     |
 Mode  2  (16x8)      |      0         |        0.00     |
 Mode  3  (8x16)      |      0         |        0.00     |
 Mode  4  (8x8)       |      0         |        0.00     |
 Mode  5  intra 4x4   |      0         |-----------------|
 Mode  6  intra 8x8   |      0         |
 Mode  7+ intra 16x16 |      0         |
 Mode     intra IPCM  |      0         |
 ---------------------|----------------|-----------------|

 ---------------------|----------------|----------------|----------------|----------------|
  Bit usage:          |      Intra     |      Inter     |    B frame     |    SP frame    |
 ---------------------|----------------|----------------|----------------|----------------|
 Header               |     160.00     |      32.50     |       0.00     |
 Mode                 |       0.00     |       0.00     |       0.00     |
 Motion Info          |        ./.     |       0.00     |       0.00     |
 CBP Y/C              |       0.00     |       0.00     |       0.00     |
 Coeffs. Y            |   30824.00     |       0.00     |       0.00     |       0.00     |
 Coeffs. C            |   15360.00     |       0.00     |       0.00     |       0.00     |
 Coeffs. CB           |       0.00     |       0.00     |       0.00     |       0.00     |
 Coeffs. CR           |       0.00     |       0.00     |       0.00     |       0.00     |
 Delta quant          |       0.00     |       0.00     |       0.00     |
 Stuffing Bits        |       0.00     |       0.00     |       0.00     |
 ---------------------|----------------|----------------|----------------|
 average bits/frame   |   46344.00     |      32.50     |       0.00     |
 ---------------------|----------------|----------------|----------------|
== small_v0_qp28_t_cvr.log
SeqToken: small
RecToken: rec.yuv
ViewId  : 0
CoderTyp: Pelor 0.3 3DV
Tex/Depz: Texture
BasisQP : 28
Bit-rate: 467.200000
PSNR-Y  : 16.506945
PSNR-U  : 30.235220
PSNR-V  : 26.948885
EncTime : <T>
== stat_frame.dat
| 0.4/LOW Profile| MM/DD | HH:MM |                     small.yuv|  0 | 28 |  0/0  |     46392| 0.0000| 0.0000| 0.0000|     0|     0|     0|    15|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0| 0|     0|     0|     0|     0|     0|     0|     0|     0|
| 0.4/LOW Profile| MM/DD | HH:MM |                     small.yuv|  1 | 28 |  0/0  |        80| 26.0513| 48.3472| 43.8418|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|    15|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0| 0|     0|     0|     0|     0|     0|     0|     0|     0|
| 0.4/LOW Profile| MM/DD | HH:MM |                     small.yuv|  2 | 28 |  0/0  |        80| 23.4695| 42.3584| 37.0048|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|    15|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0| 0|     0|     0|     0|     0|     0|     0|     0|     0|
 --------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------------- 
== log_mode.dat
| 0.4/LOW Profile| MM/DD | HH:MM |                     small.yuv| 28 |     0|     0|     0|    15|     0|     0|     0|     0|     0|     0|    30|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0|     0| 0|     0|     0|     0|     0|     0|     0|     0|     0|
EOF
cmp -s got.txt want.txt || { diff want.txt got.txt | head -20; fail "final report or file rows"; }

# --- Bit rates of multiview and texture-plus-depth runs ---
# rate_of OUT: the closing line's rate; stream_rate PICTURES VIEWS: the
# stream's bits x 30 Hz / (pictures / views) in kbit/s.
closing_rate() { sed -n 's/^Total Bit Rate (kbit\/s)  @ 30.00 Hz     : *//p' out.txt; }
same_rate() {
  local want
  want=$(awk -v b=$(($(stat -c %s test.264) * 8)) -v p="$2" -v v="$3" \
    'BEGIN { printf "%.2f", b * 30 / int(p / v) / 1000 }')
  [ "$(closing_rate)" = "$want" ] || fail "$1: closing bit rate $(closing_rate), stream $want"
}
mkdir views && cd views || exit 1
cp ../encoder_texture.cfg ../encoder_depth.cfg .
"$ZARGEN" mvd --views 2 --width 64 --height 48 --frames 3 --out-dir . >/dev/null || fail "zargen mvd"
TEXTURE=(-p InputFile=texture_0_64x48.yuv -p SourceWidth=64 -p SourceHeight=48
  -p OriginalWidth=64 -p OriginalHeight=48 -p NumberOfViews=2 -p 3DVConfigFile=views_texture.cfg
  -p SymbolMode=0 -p FramesToBeEncoded=3 -p IntraPeriod=0 -p GenerateSEIMessage=0
  -p OutputFile=test.264 -p ReconFile1=rec.yuv)
"$ZARVOT" "${TEXTURE[@]}" -p ProfileIDC=118 >out.txt 2>err.txt || fail "MVC: zarvot exit $?"
same_rate "MVC" 6 2
bits=$(sed -n 's/^ Total bits *: \([0-9]*\) .*/\1/p' out.txt)
[ "$bits" = $(($(stat -c %s test.264) * 8)) ] || fail "MVC: total bits $bits"
for v in 0 1; do [ -s texture_0_64x48_v${v}_qp28_t_cvr.log ] || [ -s texture_1_64x48_v${v}_qp28_t_cvr.log ] ||
  fail "MVC: no _cvr.log of view $v: $(ls ./*_cvr.log)"; done

# Texture plus depth with one StatsFile: both components' statistics stay.
depth_views_config 0 'StatsFile = "stats.dat"'
rm -f stats.dat
"$ZARVOT" -f encoder_texture.cfg "${TEXTURE[@]}" -p ProfileIDC=118 -p 3DVCoding=1 -p SendAUD=1 \
  >out.txt 2>err.txt || fail "3DV: zarvot exit $? ($(head -c 300 err.txt))"
same_rate "3DV" 12 4
[ "$(grep -c 'This file contains statistics' stats.dat)" = 2 ] || fail "3DV: stats.dat lost a component"
[ "$(grep -c '^ No.of coded pictures         :    6$' stats.dat)" = 2 ] || fail "3DV: stats.dat counts"
tex=$(sed -n '/Texture Average/,/Depth Average/s/^ Total bits *: \([0-9]*\) .*/\1/p' out.txt)
dep=$(sed -n '/Depth Average/,$s/^ Total bits *: \([0-9]*\) .*/\1/p' out.txt)
[ $((tex + dep)) = $(($(stat -c %s test.264) * 8)) ] || fail "3DV: total bits $tex + $dep"
for f in depth_0_32x24_v0_qp34_d_cvr.log depth_1_32x24_v1_qp34_d_cvr.log; do
  [ -s $f ] || fail "3DV: no $f"
done
cd .. || exit 1

# --- A per-frame source that ends before FramesToBeEncoded ---
rm -f log.dat data.txt
frame_bytes=$((176 * 144 * 3 / 2))
for n in 0 1; do dd if=cif.yuv of=f_$n.yuv bs=$frame_bytes skip=$n count=1 status=none; done
"$ZARVOT" "${BASE[@]}" -p InputFile=f_%1d.yuv -p SourceWidth=176 -p SourceHeight=144 >out.txt 2>err.txt
code=$?
[ $code = 0 ] || fail "missing frame file: exit $code"
grep -q '^Warning: input file f_%1d.yuv holds 2 frames from StartFrame 0: 2 frames of every view are coded, not 5$' \
  err.txt || fail "missing frame file: no warning ($(head -c 300 err.txt))"
grep -q 'Texture Average data all frames' out.txt || fail "missing frame file: no final report"
tail -n 1 out.txt | grep -qx 'Exit 3DV-Pelor 0.4 (LOW Profile) encoder ver' || fail "missing frame file: last line"
[ "$(wc -l <log.dat)" = 6 ] && [ "$(wc -l <data.txt)" = 1 ] || fail "missing frame file: no log rows"
grep -q '^  2 28 28 ' data.txt || fail "missing frame file: data.txt $(cat data.txt)"
[ "$(stat -c %s recV0.0000.yuv)" = $((2 * frame_bytes)) ] || fail "missing frame file: reconstruction size"
echo "ok"
