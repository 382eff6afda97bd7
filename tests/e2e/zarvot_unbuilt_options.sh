#!/bin/bash
# Options whose code is not built yet. A refused command line ends with its
# exit code and message and leaves no output file (with depth, the stream and
# texture reconstruction files that the texture set-up opens before the depth
# configuration is read are removed again); a run that reaches a stand-in
# prints its notice once and ends with exit 0. Depth-based motion vector
# prediction of a non-base texture view codes its pictures.
. "$(dirname "$0")/lib/common.sh" "$@"
require "$ZARVOT" "$ZARGEN"

cp "$SRC/tests/zarvot/data/encoder_texture.cfg" "$SRC/tests/zarvot/data/encoder_depth.cfg" "$WORK/"
cd "$WORK" || exit 1
"$ZARGEN" yuv --width 176 --height 144 --format 420 --frames 2 --out input_176x144.yuv >/dev/null ||
  fail "zargen yuv"
"$ZARGEN" mvd --views 2 --width 64 --height 48 --frames 3 --out-dir . >/dev/null || fail "zargen mvd"
depth_views_config 1
sed -i 's/^AcquisitionIdc .*/AcquisitionIdc 1/' views_depth.cfg  # camera values, as zargen writes them
sed 's/^VSPAtNonAnchor 0/VSPAtNonAnchor 1/' views_texture.cfg >views_vsp.cfg

# @MVC and @3DV stand for two texture views, and for two texture and two
# depth views.
MVC=(-p InputFile=texture_0_64x48.yuv -p SourceWidth=64 -p SourceHeight=48 -p OriginalWidth=64
  -p OriginalHeight=48 -p NumberOfViews=2 -p 3DVConfigFile=views_texture.cfg -p SymbolMode=1
  -p FramesToBeEncoded=3 -p IntraPeriod=0 -p GenerateSEIMessage=0 -p ProfileIDC=118)
THREEDV=(-f encoder_texture.cfg "${MVC[@]}" -p ProfileIDC=118 -p 3DVCoding=1)

LISTS="multiview reference list modification (init_view_list_modification) is not built yet: the lists keep their initial order"

# exit code | std stream | message | zarvot arguments
ROWS=(
  "255|err|zarvot: the loss-aware mode decision (RDOptimization = 3) is not built yet; set RDOptimization = 0, 1 or 2.|-p RDOptimization=3"
  "255|err|zarvot: luminance compensation (AdaptiveLuminanceCompensation = 1) is not built yet; set AdaptiveLuminanceCompensation = 0.|@MVC -p AdaptiveLuminanceCompensation=1"
  "0|out|$LISTS|@MVC"
  "0|out|the marking of multiview anchor pictures (mvc_anchor_based_ref_management_frame_pic) is not built yet: the sliding window marks the pictures|@MVC -p IntraPeriod=2"
  "255|err|zarvot: view synthesis prediction (VSPAtAnchor, VSPAtNonAnchor) is not built yet; set VSPAtAnchor 0 and VSPAtNonAnchor 0 in the view configuration file.|@3DV -p ProfileIDC=138 -p CompatibilityCategory=1 -p 3DVConfigFile=views_vsp.cfg"
  "255|err|zarvot: depth PSIP prediction (PSIP = 1) is not built yet; set PSIP = 0.|@3DV -depp PSIP=1"
  "255|err|zarvot: inter-view motion prediction of depth (IVMP = 1) is not built yet; set IVMP = 0.|@3DV -depp IVMP=1"
  "0|out|$LISTS|@3DV -p ProfileIDC=138 -p CompatibilityCategory=1 -p DepthBasedMVP=1 -p 3DVCodingOrder=T0D0D1T1"
)

outputs() { ls test.264 ./*rec*.yuv stats.dat log.dat data.txt ./*.log 2>/dev/null; }

for row in "${ROWS[@]}"; do
  IFS='|' read -r code stream text args <<<"$row"
  read -r -a words <<<"$args"
  argv=()
  for w in "${words[@]}"; do
    case $w in
      @MVC) argv+=("${MVC[@]}") ;;
      @3DV) argv+=("${THREEDV[@]}") ;;
      *) argv+=("$w") ;;
    esac
  done
  rm -f $(outputs)
  "$ZARVOT" "${argv[@]}" >out.txt 2>err.txt
  rc=$?
  [ "$rc" -eq "$code" ] || fail "zarvot $args: exit $rc, expected $code ($(tail -c 300 err.txt))"
  [ "$(grep -cxF -- "$text" "$stream.txt")" -eq 1 ] ||
    fail "zarvot $args: '$text' not once on std$stream ($(tail -c 300 "$stream.txt"))"
  if [ "$code" -eq 0 ]; then
    [ -s test.264 ] || fail "zarvot $args: no stream"
  else
    left=$(outputs)
    [ -z "$left" ] && [ ! -e test.264 ] || fail "zarvot $args: a refused run left $left"
  fi
  echo "ok: $args"
done
echo "zarvot options whose code is not built: ok"
