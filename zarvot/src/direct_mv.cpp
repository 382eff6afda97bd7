#include "direct_mv.h"

#include "fatal.h"
#include "global.h"
#include "mb_layer.h"
#include "pskip_mv.h"
#include "slice.h"

void derive_p_skip_mv(Macroblock* mb) {
  Slice* s = mb->cur_slice;
  const StorablePicture* picture = mb->p_Vid->recon_picture;
  if (!picture || !picture->mv_info)
    fatal_error("derive_p_skip_mv: the picture has no motion records", 600);
  if (!s->all_mv) fatal_error("derive_p_skip_mv: the slice has no trial vectors", 600);
  MvpNeighbour nb[3];
  fetch_mvp_neighbours(mb, nb, 0, 0, 16);
  const Mv v = derive_p_skip_vector(&mb->mvp, nb, picture->mv_info);
  Mv** rows = s->all_mv[0][0][0];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) rows[j][i] = v;
}
