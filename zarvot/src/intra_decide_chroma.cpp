// Chroma intra prediction of the four modes for Cb and Cr through the
// shared chroma predictors, fed with the encoder's reconstructed neighbours
// (frame and MBAFF lookups), and the choosers of the chroma mode.
#include <cstring>

#include "fatal.h"
#include "global.h"
#include "intra_decide.h"
#include "intra_kernels.h"
#include "macroblock.h"
#include "params.h"
#include "slice.h"
#include "exit_codes.h"

namespace {

// ue(v) lengths of intra_chroma_pred_mode 0..3.
constexpr int kChromaModeBits[4] = {1, 3, 3, 5};

// Availability of the chroma neighbours: up, corner and the left column's
// upper and lower halves.
struct ChromaNeighbours {
  // The flags gate the positions: a position is read only while its flag is set. The frame finder
  // leaves left_rows unfilled when the left column is unusable, so reading it without the flag
  // would use garbage.
  int up, corner, left[2];
  NeighbourPosition up_pos, corner_pos;
  // Only the first MbHeightC entries are in use: 8 rows for 4:2:0, 16 for 4:2:2.
  NeighbourPosition left_rows[16];
};

inline int usable(Macroblock* mb, int xN, int yN, NeighbourPosition* pos) {
  VideoParams* p_Vid = mb->p_Vid;
  // xN and yN count chroma samples, so the lookup gets the chroma macroblock size instead of the
  // luma one.
  const int size[2] = {p_Vid->MbWidthC, p_Vid->MbHeightC};
  p_Vid->get_neighbour_position_fn(mb, xN, yN, size, pos);
  // Availability is tested first so that intra_block is indexed only with the address of an
  // available neighbour.
  if (!pos->available) return 0;
  if (mb->p_Inp->UseConstrainedIntraPred && !p_Vid->intra_block[pos->nb_mb_addr]) return 0;
  return 1;
}

// Frame form: one lookup for the whole left column.
void find_neighbours_frame(Macroblock* mb, ChromaNeighbours* n) {
  const int height = mb->p_Vid->MbHeightC;
  NeighbourPosition left;
  n->corner = usable(mb, -1, -1, &n->corner_pos);
  n->up = usable(mb, 0, -1, &n->up_pos);
  const int left_ok = usable(mb, -1, 0, &left);
  // The lookup of row 0 decides for the whole column, so both halves carry the same flag here.
  n->left[0] = n->left[1] = left_ok;
  if (left_ok)
    for (int y = 0; y < height; ++y) {
      // Rows differ only in their picture row: with the top at y_in_pic 32, row 5 gets 37.
      n->left_rows[y] = left;
      n->left_rows[y].y_in_pic = (int16_t)(left.y_in_pic + y);
    }
}

// MBAFF form: every left row on its own; each half counts when all its rows
// are usable.
void find_neighbours_mbaff(Macroblock* mb, ChromaNeighbours* n) {
  const int height = mb->p_Vid->MbHeightC;
  n->corner = usable(mb, -1, -1, &n->corner_pos);
  n->up = usable(mb, 0, -1, &n->up_pos);
  // Both halves start usable, and one unusable row clears its half for good.
  n->left[0] = n->left[1] = 1;
  // The comparison picks the half: with height 8, rows 0 to 3 go to left[0] and rows 4 to 7 to
  // left[1]. The halves can differ when the left rows fall into different macroblocks, one intra
  // and one inter coded.
  for (int y = 0; y < height; ++y)
    n->left[2 * y >= height] &= usable(mb, -1, y, &n->left_rows[y]);
}

// Predicts the usable modes of both components into
// intra16x16_predictions[1 + component][mode].
void predict_modes(Macroblock* mb, const ChromaNeighbours& n) {
  VideoParams* p_Vid = mb->p_Vid;
  Slice* slice = mb->cur_slice;
  const int height = p_Vid->MbHeightC;
  // Entry 1 of the sample value tables serves both Cb and Cr.
  const int mid = p_Vid->mid_sample_value[1];
  const int max_value = p_Vid->max_sample_value[1];
  const bool left_both = n.left[0] && n.left[1];
  unsigned avail = (n.up ? INTRA_EDGE_UP : 0u) | (n.corner ? INTRA_EDGE_CORNER : 0u) |
                   (n.left[0] ? INTRA_EDGE_LEFT : 0u) | (n.left[1] ? INTRA_EDGE_LEFT_LOWER : 0u);
  for (int uv = 0; uv < 2; ++uv) {
    imgpel** rec = p_Vid->recon_picture->imgUV[uv];
    imgpel edge[kIntraChromaEdgeSize];
    // Everything starts at the mid value, so a sample whose neighbour is unusable is still defined
    // when the edge reaches the predictor.
    memset(edge, mid, sizeof edge);
    // The edge runs from the bottom of the left column up to the corner and on along the row
    // above: left row y sits at c - 1 - y, above column x at c + 1 + x.
    const int c = intra_edge_corner(height);
    for (int y = 0; y < height; ++y)
      if (n.left[2 * y >= height])
        edge[c - 1 - y] = rec[n.left_rows[y].y_in_pic][n.left_rows[y].x_in_pic];
    if (n.corner) edge[c] = rec[n.corner_pos.y_in_pic][n.corner_pos.x_in_pic];
    // Eight samples are the full chroma width of both formats that get here, 4:2:0 and 4:2:2.
    if (n.up) memcpy(edge + c + 1, &rec[n.up_pos.y_in_pic][n.up_pos.x_in_pic], 8);
    imgpel**** preds = slice->intra16x16_predictions;
    for (int mode = 0; mode < 4; ++mode) {
      // Mode 0 is built for any availability. A skipped mode keeps whatever its buffer held
      // before, so the choosers must apply these same conditions through mode_needs_met.
      if (mode == 1 && !left_both) continue;
      if (mode == 2 && !n.up) continue;
      if (mode == 3 && !(left_both && n.up && n.corner)) continue;
      imgpel** pred = preds[1 + uv][mode];
      // The stride comes from the first two row pointers, so the rows of a prediction buffer must
      // be evenly spaced.
      const int stride = (int)(pred[1] - pred[0]);
      if (intra_chroma_predict(mode, pred[0], stride, edge, height, avail, mid, max_value))
        fatal_error("predict_chroma_intra_modes: chroma intra mode out of range", EXIT_STOPPED);
    }
  }
}

void predict_and_choose(Macroblock* mb, const ChromaNeighbours& n, int* up, int* left,
                        int* corner) {
  // Each output pointer may be null. Left is reported usable only when both halves are, while the
  // fast chooser receives the halves separately.
  if (up) *up = n.up;
  if (left) *left = n.left[0] && n.left[1];
  if (corner) *corner = n.corner;
  VideoParams* p_Vid = mb->p_Vid;
  // 4:4:4 carries no chroma mode: its planes are predicted like luma.
  if (p_Vid->colour_format != YUV420 && p_Vid->colour_format != YUV422) {
    mb->chroma_intra_mode = 0;
    return;
  }
  predict_modes(mb, n);
  // Without rate-distortion optimisation the mode is settled at once; otherwise chroma_intra_mode
  // is left as it was.
  if (mb->p_Inp->RDOptimization == 0)
    mb->cur_slice->decide_chroma_intra_mode_fast_fn(mb, n.up, n.left, n.corner);
}

// Distortion of a mode over both components, abandoned once above best.
int64_t mode_distortion(Macroblock* mb, int mode, int64_t cost, int64_t best) {
  VideoParams* p_Vid = mb->p_Vid;
  Slice* slice = mb->cur_slice;
  const int width = p_Vid->MbWidthC, height = p_Vid->MbHeightC;
  // Cost may start above zero to include a rate. Once the sum passes best all three loops stop, so
  // a result above best can be a partial sum, good only for rejecting the mode.
  for (int uv = 0; uv < 2 && cost <= best; ++uv) {
    imgpel** src = p_Vid->source_plane[1 + uv] + mb->src_chroma_row;
    imgpel** pred = slice->intra16x16_predictions[1 + uv][mode];
    for (int by = 0; by < height && cost <= best; by += 4)
      for (int bx = 0; bx < width && cost <= best; bx += 4) {
        int16_t diff[16];
        for (int j = 0; j < 4; ++j) {
          const imgpel* s = src[by + j] + mb->chroma_x + bx;
          const imgpel* p = pred[by + j] + bx;
          for (int i = 0; i < 4; ++i) diff[4 * j + i] = (int16_t)(s[i] - p[i]);
        }
        cost += p_Vid->md_dist_4x4(diff, clip_distblk(best));
      }
  }
  return cost;
}

// Mirrors the skip conditions of predict_modes; if the two disagreed, a buffer left from an
// earlier macroblock could be measured.
inline bool mode_needs_met(int mode, int up, const int* left, int corner) {
  const bool left_both = left[0] && left[1];
  switch (mode) {
    case 1: return left_both;
    case 2: return up;
    case 3: return left_both && up && corner;
    default: return true;
  }
}

void choose_fast(Macroblock* mb, int up, const int* left, int corner) {
  const Slice* slice = mb->cur_slice;
  const bool intra_slice = slice->slice_type == I_SLICE || slice->slice_type == SI_SLICE;
  const bool only_dc =
      mb->p_Inp->ChromaIntraDisable && !(mb->p_Inp->IntraDisableInterOnly && intra_slice);
  if (!mb->p_Vid->md_dist_4x4)
    fatal_error("decide_chroma_intra_mode_fast: no block distortion installed", EXIT_STOPPED);
  int64_t best = DISTBLK_MAX;
  int chosen = 0;
  for (int mode = 0; mode < (only_dc ? 1 : 4); ++mode) {
    if (!mode_needs_met(mode, up, left, corner)) continue;
    const int64_t cost = mode_distortion(mb, mode, 0, best);
    // The strict comparison lets the lower mode number win a tie.
    if (cost < best) {
      best = cost;
      chosen = mode;
    }
  }
  mb->chroma_intra_mode = (uint8_t)chosen;
}

// Measures the buffers as they stand and predicts nothing, so predict_modes must have run for this
// macroblock first.
void choose_by_cost(Macroblock* mb, const ChromaNeighbours& n, int lambda) {
  if (!mb->p_Vid->md_dist_4x4)
    fatal_error("decide_chroma_intra_mode_by_cost: no block distortion installed", EXIT_STOPPED);
  int64_t best = DISTBLK_MAX;
  int chosen = 0;
  for (int mode = 0; mode < 4; ++mode) {
    if (!mode_needs_met(mode, n.up, n.left, n.corner)) continue;
    // The mode's rate seeds the cost: lambda 10 gives starts of 10, 30, 30 and 50. A mode whose
    // rate alone exceeds best is dropped without measuring a block.
    const int64_t cost = mode_distortion(mb, mode, (int64_t)kChromaModeBits[mode] * lambda, best);
    if (cost < best) {
      best = cost;
      chosen = mode;
    }
  }
  mb->chroma_intra_mode = (uint8_t)chosen;
}

}  // namespace

// The finder runs for every colour format, and predict_and_choose then returns early for formats
// without a chroma mode.
void predict_chroma_intra_modes(Macroblock* mb, int* up, int* left, int* corner) {
  ChromaNeighbours n;
  find_neighbours_frame(mb, &n);
  predict_and_choose(mb, n, up, left, corner);
}

void predict_chroma_intra_modes_mbaff(Macroblock* mb, int* up, int* left, int* corner) {
  ChromaNeighbours n;
  find_neighbours_mbaff(mb, &n);
  predict_and_choose(mb, n, up, left, corner);
}

void decide_chroma_intra_mode_fast(Macroblock* mb, int up, const int* left, int corner) {
  choose_fast(mb, up, left, corner);
}

// The source rows of a field macroblock come from its field's source
// planes (src_chroma_row), so both forms measure alike.
void decide_chroma_intra_mode_fast_mbaff(Macroblock* mb, int up, const int* left, int corner) {
  choose_fast(mb, up, left, corner);
}

// Neighbours are looked up again only for their flags, which decide the modes that may compete.
void decide_chroma_intra_mode_by_cost(Macroblock* mb, int lambda) {
  ChromaNeighbours n;
  find_neighbours_frame(mb, &n);
  choose_by_cost(mb, n, lambda);
}

// Pairs with predict_chroma_intra_modes_mbaff: the same row-by-row lookup gives the same flags, so
// only modes that were predicted are compared.
void decide_chroma_intra_mode_by_cost_mbaff(Macroblock* mb, int lambda) {
  ChromaNeighbours n;
  find_neighbours_mbaff(mb, &n);
  choose_by_cost(mb, n, lambda);
}
