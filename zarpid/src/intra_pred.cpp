/*
 * Builds the intra prediction samples of 4x4, 8x8 and 16x16 blocks in one plane, and of both
 * chroma components together. Apart from the PSIP branches, a call picks the mode, a gather
 * function copies decoded neighbours from slice->dec_picture into one edge line, the neighbours
 * the mode needs are checked, and a kernel writes the result into slice->mb_prediction. The edge
 * line runs from the lowest left sample up to the corner and then right along the row above.
 * Neighbours come straight from the picture, so earlier blocks must already be reconstructed there
 * when a later one is predicted. The Mbaff template flag changes only how neighbours are located.
 */
#include "intra_pred.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "intra_kernels.h"
#include "mb_access.h"
#include "standins.h"
#include "exit_codes.h"

namespace {

// Plane 0 is luma; planes 1 and 2 map to chroma_planes[0] and [1], which lets the luma block
// predictors also run on chroma planes.
inline imgpel** picture_plane(const Slice* s, int plane) {
  const StorablePicture* p = s->dec_picture;
  return plane == 0 ? p->luma_plane : p->chroma_planes[plane - 1];
}

// A neighbour serves intra prediction when it exists and, under constrained
// intra prediction, is intra coded.
inline bool counts(const Slice* s, const NeighbourPosition& nb) {
  // The order of the tests matters: mb_addr is used as an index into intra_block only after the
  // neighbour is known to exist.
  return nb.available &&
         (!s->active_pps->constrained_intra_pred_flag || s->intra_block[nb.mb_addr]);
}

// Formats into the shared fatal buffer, so text must not point into that buffer itself; callers
// pass literals or a local array. Control does not come back, which is why the predictors carry on
// after their checks without an else branch.
[[noreturn]] void missing_neighbour(const Macroblock* mb, const char* text) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "%s at mb %d", text, mb->mb_addr);
  fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
}

// x and y are relative to the macroblock's top left sample and may be -1 or reach past its right
// edge. size selects luma (mb_size[0]) or chroma (mb_size[1]) dimensions and must match the plane
// being read.
template <bool Mbaff>
inline void lookup(Macroblock* mb, int x, int y, const int size[2], NeighbourPosition* pos) {
  if constexpr (Mbaff)
    get_neighbour_mbaff(mb, x, y, size, pos);
  else
    get_neighbour_normal(mb, x, y, size, pos);
}

// ---------------------------------------------------------------- 4x4

enum Need : unsigned { LEFT = 1, UP = 2, UPRIGHT = 4, CORNER = 8 };

// Neighbour samples of a 4x4 block on the shared edge line: s[3 - y] =
// p[-1, y], s[4] = p[-1, -1], s[5 + x] = p[x, -1].
struct Refs4 {
  // The four samples above right follow as s[9 .. 12], so a block uses indices 0 to 12. Samples
  // whose flag is false hold no usable picture data.
  imgpel s[kIntra4x4EdgeSize];
  bool left, up, corner;
};

// Fetches just the groups named in need and leaves the flags of the others false. ioff and joff
// are the block's sample offsets inside the macroblock.
template <bool Mbaff>
void gather4(Macroblock* mb, int plane, int ioff, int joff, unsigned need, Refs4* r) {
  const Slice* slice = mb->parent_slice;
  const int* size = mb->p_Vid->mb_size[0];
  imgpel** img = picture_plane(slice, plane);
  NeighbourPosition pos;
  r->left = r->up = r->corner = false;

  if (need & LEFT) {
    if constexpr (Mbaff) {
      // In an MBAFF frame the macroblock pair to the left may be field coded while this one is
      // frame coded, or the reverse. Adjacent rows can then have left neighbours in different
      // macroblocks and on non-adjacent picture lines, so each row is looked up separately.
      NeighbourPosition rows[4];
      bool all = true;
      for (int k = 0; k < 4; ++k) {
        get_neighbour_mbaff(mb, ioff - 1, joff + k, size, &rows[k]);
        all = all && counts(slice, rows[k]);
      }
      // Under constrained intra prediction a single row next to a non-intra macroblock rules out
      // the whole left edge. Otherwise only existence matters, and the first row answers for all
      // four.
      r->left = slice->active_pps->constrained_intra_pred_flag ? all : rows[0].available != 0;
      if (r->left)
        for (int k = 0; k < 4; ++k) r->s[3 - k] = img[rows[k].picture_y][rows[k].picture_x];
    } else {
      // Without MBAFF the left column lies in one macroblock on consecutive picture lines, so one
      // lookup for the top row is enough. The samples are stored bottom up: row 0 goes to s[3],
      // row 3 to s[0].
      get_neighbour_normal(mb, ioff - 1, joff, size, &pos);
      r->left = counts(slice, pos);
      if (r->left)
        for (int k = 0; k < 4; ++k) r->s[3 - k] = img[pos.picture_y + k][pos.picture_x];
    }
  }
  if (need & UP) {
    lookup<Mbaff>(mb, ioff, joff - 1, size, &pos);
    r->up = counts(slice, pos);
    if (r->up) {
      const imgpel* row = img[pos.picture_y] + pos.picture_x;
      for (int x = 0; x < 4; ++x) r->s[5 + x] = row[x];
    }
  }
  // Must follow the UP step, because the substitute below repeats s[8], which that step fills.
  // When the row above is missing nothing is fetched here, and the caller rejects the mode for
  // lack of UP.
  if ((need & UPRIGHT) && r->up) {
    lookup<Mbaff>(mb, ioff + 4, joff - 1, size, &pos);
    // Blocks 3 and 11 in decoding order: the block above right comes later.
    const bool later = ioff == 4 && (joff == 4 || joff == 12);
    // The later test is needed because the position lies inside the current macroblock: the lookup
    // can name the macroblock, but the samples there are not reconstructed yet. For the block at
    // (4, 4), the position asked for is (8, 3), in the block decoded right after it.
    if (!later && counts(slice, pos)) {
      const imgpel* row = img[pos.picture_y] + pos.picture_x;
      for (int x = 0; x < 4; ++x) r->s[9 + x] = row[x];
    } else {
      // Repeats p[3, -1] over the four missing positions, so modes 3 and 7 still work when only
      // the row directly above exists.
      for (int x = 0; x < 4; ++x) r->s[9 + x] = r->s[8];
    }
  }
  if (need & CORNER) {
    lookup<Mbaff>(mb, ioff - 1, joff - 1, size, &pos);
    r->corner = counts(slice, pos);
    if (r->corner) r->s[4] = img[pos.picture_y][pos.picture_x];
  }
}

// Indexed by prediction mode 0 to 8, and also used for 8x8 blocks. An entry lists what to fetch;
// apart from DC (mode 2) and UPRIGHT, which has a substitute, it also lists what must be present.
constexpr unsigned kNeed4x4[9] = {UP,
                                  LEFT,
                                  LEFT | UP,
                                  UP | UPRIGHT,
                                  LEFT | UP | CORNER,
                                  LEFT | UP | CORNER,
                                  LEFT | UP | CORNER,
                                  UP | UPRIGHT,
                                  LEFT};
// Used only in the fatal message, in the same mode order as kNeed4x4.
constexpr const char* kName4x4[9] = {
    "Intra_4x4_Vertical",           "Intra_4x4_Horizontal",          "Intra_4x4_DC",
    "Intra_4x4_Diagonal_Down_Left", "Intra_4x4_Diagonal_Down_Right", "Intra_4x4_Vertical_Right",
    "Intra_4x4_Horizontal_Down",    "Intra_4x4_Vertical_Left",       "Intra_4x4_Horizontal_Up"};

// Mode is a template argument, so the neighbour needs and the kernel are fixed at compile time for
// each of the nine modes.
template <bool Mbaff, int Mode>
int predict4x4(Macroblock* mb, int plane, int ioff, int joff) {
  Slice* slice = mb->parent_slice;
  Refs4 r{};
  gather4<Mbaff>(mb, plane, ioff, joff, kNeed4x4[Mode], &r);
  imgpel** pred = slice->mb_prediction[plane];
  imgpel* dst = pred[joff] + ioff;
  // Taking the stride from the first two row pointers requires the rows of mb_prediction to be
  // evenly spaced in one buffer.
  const int stride = (int)(pred[1] - pred[0]);
  // DC accepts missing neighbours: avail tells the kernel which edges to average, and the plane's
  // default value is passed for the case without either. It returns before the check below, which
  // would otherwise demand both edges.
  if constexpr (Mode == 2) {
    const unsigned avail = (r.left ? INTRA_EDGE_LEFT : 0u) | (r.up ? INTRA_EDGE_UP : 0u);
    intra4x4_predict_mode<2>(dst, stride, r.s, avail, mb->p_Vid->dc_default_value[plane]);
    return 0;
  }
  const unsigned need = kNeed4x4[Mode];
  // UPRIGHT is left out of the test because gather4 has already substituted those samples.
  if (((need & LEFT) && !r.left) || ((need & UP) && !r.up) || ((need & CORNER) && !r.corner)) {
    char text[96];
    snprintf(text, sizeof text, "%s prediction mode not allowed", kName4x4[Mode]);
    missing_neighbour(mb, text);
  }
  intra4x4_predict_mode<Mode>(dst, stride, r.s, 0, 0);
  return 0;
}

using Predictor4x4 = int (*)(Macroblock*, int, int, int);

// Serves as the DC entry of the non-MBAFF table only; the MBAFF table goes straight to plain DC.
// slice->psip_block_4x4 must already be the index of the block being predicted, since it is not
// derived from ioff and joff here.
int dc4x4_or_psip(Macroblock* mb, int plane, int ioff, int joff) {
  const Slice* slice = mb->parent_slice;
  if (slice->psip_enabled && mb->psip_available[slice->psip_block_4x4])
    return standin_build_intra4x4_psip(mb, plane, ioff, joff);
  return predict4x4<false, 2>(mb, plane, ioff, joff);
}

// The position in the table is the mode number, so the order must match kNeed4x4 and the mode
// arguments of the ZAR_INTRA4X4 lines.
constexpr Predictor4x4 kNormal4x4[9] = {
    build_intra4x4_vertical,        build_intra4x4_horizontal,      dc4x4_or_psip,
    build_intra4x4_diag_down_left,  build_intra4x4_diag_down_right, build_intra4x4_vertical_right,
    build_intra4x4_horizontal_down, build_intra4x4_vertical_left,   build_intra4x4_horizontal_up};
constexpr Predictor4x4 kMbaff4x4[9] = {build_intra4x4_vertical_mbaff,
                                       build_intra4x4_horizontal_mbaff,
                                       build_intra4x4_dc_mbaff,
                                       build_intra4x4_diag_down_left_mbaff,
                                       build_intra4x4_diag_down_right_mbaff,
                                       build_intra4x4_vertical_right_mbaff,
                                       build_intra4x4_horizontal_down_mbaff,
                                       build_intra4x4_vertical_left_mbaff,
                                       build_intra4x4_horizontal_up_mbaff};

// block_x and block_y index the picture-wide 4x4 mode array, unlike ioff and joff, which are
// sample offsets within the macroblock. The return value is 0 after a prediction and 1 for a mode
// above 8, in which case mb_prediction is left as it was.
int dispatch4x4(const Predictor4x4* set, Macroblock* mb, int plane, int ioff, int joff, int block_x,
                int block_y) {
  const int mode = mb->parent_slice->intra_pred_modes[block_y][block_x];
  // Recorded before the range check, so dpcm_mode is updated even when the mode is then refused.
  mb->dpcm_mode = (int8_t)mode;
  if (mode > 8) {
    printf("Error: illegal intra_4x4 prediction mode: %d\n", mode);
    return 1;
  }
  return set[mode](mb, plane, ioff, joff);
}

// ---------------------------------------------------------------- 8x8

// Neighbour samples of an 8x8 block on the shared edge line: s[7 - y] =
// p[-1, y], s[8] = p[-1, -1], s[9 + x] = p[x, -1] (x = 0 .. 15). Missing
// groups hold the default value, a missing above-right half repeats p[7, -1].
struct Refs8 {
  imgpel s[kIntra8x8EdgeSize];
  bool left, up, corner;
  // Packs the flags for the edge filter and the kernel. The above-right half has no bit, since it
  // always holds either real or repeated samples.
  unsigned avail() const {
    return (left ? INTRA_EDGE_LEFT : 0u) | (up ? INTRA_EDGE_UP : 0u) |
           (corner ? INTRA_EDGE_CORNER : 0u);
  }
};

// Unlike gather4 this fetches every group whatever the mode, and fills the missing ones, so
// indices 0 to 24 are set on return. That is why the caller can leave Refs8 uninitialised.
template <bool Mbaff>
void gather8(Macroblock* mb, int plane, int ioff, int joff, Refs8* r) {
  const Slice* slice = mb->parent_slice;
  const int* size = mb->p_Vid->mb_size[0];
  // memset and the fixed-size memcpy calls below count bytes, so this function relies on an imgpel
  // that is one byte wide.
  const imgpel dflt = (imgpel)mb->p_Vid->dc_default_value[plane];
  imgpel** img = picture_plane(slice, plane);
  NeighbourPosition pos;

  if constexpr (Mbaff) {
    NeighbourPosition rows[8];
    bool all = true;
    for (int k = 0; k < 8; ++k) {
      get_neighbour_mbaff(mb, ioff - 1, joff + k, size, &rows[k]);
      all = all && counts(slice, rows[k]);
    }
    // Same rule as for 4x4: all eight rows must be intra coded under constrained intra prediction,
    // otherwise the first row's existence decides.
    r->left = slice->active_pps->constrained_intra_pred_flag ? all : rows[0].available != 0;
    if (r->left)
      for (int k = 0; k < 8; ++k) r->s[7 - k] = img[rows[k].picture_y][rows[k].picture_x];
  } else {
    get_neighbour_normal(mb, ioff - 1, joff, size, &pos);
    r->left = counts(slice, pos);
    if (r->left)
      for (int k = 0; k < 8; ++k) r->s[7 - k] = img[pos.picture_y + k][pos.picture_x];
  }
  if (!r->left) memset(r->s, dflt, 8);

  lookup<Mbaff>(mb, ioff, joff - 1, size, &pos);
  r->up = counts(slice, pos);
  if (r->up)
    memcpy(r->s + 9, img[pos.picture_y] + pos.picture_x, 8);
  else
    memset(r->s + 9, dflt, 8);

  // The lower right block: the block above right comes later.
  bool up_right = false;
  // For the block at (8, 8) the position would be (16, 7), in the macroblock to the right. For the
  // block at (0, 8) it is (8, 7), inside the upper right block, which is already decoded.
  if (!(ioff == 8 && joff == 8)) {
    lookup<Mbaff>(mb, ioff + 8, joff - 1, size, &pos);
    up_right = counts(slice, pos);
  }
  // s[16] is p[7, -1], so the row above must be filled first. When that row is missing too, s[16]
  // holds the default value and the repeat spreads it over this half.
  if (up_right)
    memcpy(r->s + 17, img[pos.picture_y] + pos.picture_x, 8);
  else
    memset(r->s + 17, r->s[16], 8);

  lookup<Mbaff>(mb, ioff - 1, joff - 1, size, &pos);
  r->corner = counts(slice, pos);
  r->s[8] = r->corner ? img[pos.picture_y][pos.picture_x] : dflt;
}

constexpr const char* kName8x8[9] = {
    "Intra_8x8_Vertical",           "Intra_8x8_Horizontal",          "Intra_8x8_DC",
    "Intra_8x8_Diagonal_Down_Left", "Intra_8x8_Diagonal_Down_Right", "Intra_8x8_Vertical_Right",
    "Intra_8x8_Horizontal_Down",    "Intra_8x8_Vertical_Left",       "Intra_8x8_Horizontal_Up"};

// Order matters here: gather, check, filter, predict. The filter changes r.s in place, and the
// kernel then works on the smoothed samples.
template <bool Mbaff, int Mode>
int predict8x8(Macroblock* mb, int plane, int ioff, int joff) {
  Slice* slice = mb->parent_slice;
  Refs8 r;
  gather8<Mbaff>(mb, plane, ioff, joff, &r);
  // The neighbours each mode needs are those of 4x4 (the above-right half
  // is substituted when missing); DC needs none.
  constexpr unsigned need = Mode == 2 ? 0u : kNeed4x4[Mode];
  // Although gather8 has put default values in missing groups, a mode that depends on such a group
  // is still refused; only DC may run on them.
  if (((need & LEFT) && !r.left) || ((need & UP) && !r.up) || ((need & CORNER) && !r.corner)) {
    char text[96];
    snprintf(text, sizeof text, "%s prediction mode not allowed", kName8x8[Mode]);
    missing_neighbour(mb, text);
  }
  const unsigned avail = r.avail();
  // Vertical prediction reads only the row above and horizontal only the left column, so those two
  // modes filter just their own side. The remaining modes filter the whole line.
  if constexpr (Mode == 0)
    intra8x8_filter_edge_top(r.s, avail);
  else if constexpr (Mode == 1)
    intra8x8_filter_edge_left(r.s, avail);
  else
    intra8x8_filter_edge(r.s, avail);
  imgpel** pred = slice->mb_prediction[plane];
  intra8x8_predict_mode<Mode>(pred[joff] + ioff, (int)(pred[1] - pred[0]), r.s, avail,
                              mb->p_Vid->dc_default_value[plane]);
  return 0;
}

// psip_available is one array for all block sizes: 4x4 entries start at 0, 8x8 entries at 16 and
// the 16x16 entry is 20. As with 4x4, slice->psip_block_8x8 must be set before the call.
int dc8x8_or_psip(Macroblock* mb, int plane, int ioff, int joff) {
  const Slice* slice = mb->parent_slice;
  if (slice->psip_enabled && mb->psip_available[16 + slice->psip_block_8x8])
    return standin_build_intra8x8_psip(mb, plane, ioff, joff);
  return predict8x8<false, 2>(mb, plane, ioff, joff);
}

// Shares the 4x4 signature, so the same function pointer type serves both sizes. Again the
// position is the mode number.
constexpr Predictor4x4 kNormal8x8[9] = {
    build_intra8x8_vertical,        build_intra8x8_horizontal,      dc8x8_or_psip,
    build_intra8x8_diag_down_left,  build_intra8x8_diag_down_right, build_intra8x8_vertical_right,
    build_intra8x8_horizontal_down, build_intra8x8_vertical_left,   build_intra8x8_horizontal_up};
constexpr Predictor4x4 kMbaff8x8[9] = {build_intra8x8_vertical_mbaff,
                                       build_intra8x8_horizontal_mbaff,
                                       build_intra8x8_dc_mbaff,
                                       build_intra8x8_diag_down_left_mbaff,
                                       build_intra8x8_diag_down_right_mbaff,
                                       build_intra8x8_vertical_right_mbaff,
                                       build_intra8x8_horizontal_down_mbaff,
                                       build_intra8x8_vertical_left_mbaff,
                                       build_intra8x8_horizontal_up_mbaff};

// A mode outside 0..8 cannot come from a sound stream: the block would be
// reconstructed from a stale prediction, so the run ends.
int dispatch8x8(const Predictor4x4* set, Macroblock* mb, int plane, int ioff, int joff) {
  // The mode array is in units of 4x4 blocks, hence the shift: the block at ioff 8 reads column
  // block_x + 2. The entry at the block's top left corner stands for the whole 8x8 block.
  const int mode =
      mb->parent_slice->intra_pred_modes[mb->block_y + (joff >> 2)][mb->block_x + (ioff >> 2)];
  if (mode > 8) {
    char text[96];
    snprintf(text, sizeof text, "illegal intra_8x8 prediction mode %d", mode);
    missing_neighbour(mb, text);
  }
  return set[mode](mb, plane, ioff, joff);
}

// ---------------------------------------------------------------- 16x16

// Neighbour samples of the macroblock on the shared edge line: e[15 - y] =
// p[-1, y], e[16] = p[-1, -1], e[17 + x] = p[x, -1].
struct Refs16 {
  // Indices 0 to 32 are used: 16 left samples, the corner and 16 samples above.
  imgpel e[kIntra16x16EdgeSize];
  bool has_top, has_left, has_corner;
};

// Fetches all three groups for every mode and leaves missing ones untouched, so the caller must
// zero the structure first and go by the flags.
template <bool Mbaff>
void gather16(Macroblock* mb, int plane, Refs16* r) {
  const Slice* slice = mb->parent_slice;
  const int* size = mb->p_Vid->mb_size[0];
  imgpel** img = picture_plane(slice, plane);
  NeighbourPosition up;
  lookup<Mbaff>(mb, 0, -1, size, &up);
  r->has_top = counts(slice, up);
  if (r->has_top) memcpy(r->e + 17, img[up.picture_y] + up.picture_x, 16);
  if constexpr (Mbaff) {
    NeighbourPosition left[17];  // rows -1 .. 15
    bool all = true;
    for (int y = -1; y < 16; ++y) {
      get_neighbour_mbaff(mb, -1, y, size, &left[y + 1]);
      // Row -1 is the corner and has its own flag. Keeping it out of the test lets the left edge
      // stay usable when only the corner macroblock is not intra coded.
      if (y >= 0) all = all && counts(slice, left[y + 1]);
    }
    // left is shifted by one, so left[1] is row 0 and left[0] the corner.
    r->has_left = slice->active_pps->constrained_intra_pred_flag ? all : left[1].available != 0;
    r->has_corner = counts(slice, left[0]);
    if (r->has_left)
      for (int y = 0; y < 16; ++y) r->e[15 - y] = img[left[y + 1].picture_y][left[y + 1].picture_x];
    if (r->has_corner) r->e[16] = img[left[0].picture_y][left[0].picture_x];
  } else {
    NeighbourPosition left, corner;
    get_neighbour_normal(mb, -1, 0, size, &left);
    get_neighbour_normal(mb, -1, -1, size, &corner);
    r->has_left = counts(slice, left);
    r->has_corner = counts(slice, corner);
    if (r->has_left)
      for (int y = 0; y < 16; ++y) r->e[15 - y] = img[left.picture_y + y][left.picture_x];
    if (r->has_corner) r->e[16] = img[corner.picture_y][corner.picture_x];
  }
}

// Writes the whole macroblock from pred[0], so unlike the smaller sizes it takes no offset. DC
// (mode 2) has no check, because its kernel copes with missing edges through avail.
template <bool Mbaff, int Mode>
int predict16x16(Macroblock* mb, int plane) {
  Slice* slice = mb->parent_slice;
  Refs16 r{};
  gather16<Mbaff>(mb, plane, &r);
  if constexpr (Mode == 0) {
    if (!r.has_top) missing_neighbour(mb, "invalid 16x16 intra pred Mode VERT_PRED_16");
  } else if constexpr (Mode == 1) {
    if (!r.has_left) missing_neighbour(mb, "invalid 16x16 intra pred Mode HOR_PRED_16");
  } else if constexpr (Mode == 3) {
    if (!r.has_top || !r.has_left || !r.has_corner)
      missing_neighbour(mb, "invalid 16x16 intra pred Mode PLANE_16");
  }
  imgpel** pred = slice->mb_prediction[plane];
  // The corner has no bit here: plane, the mode that needs it, has already been refused if it is
  // missing.
  const unsigned avail = (r.has_left ? INTRA_EDGE_LEFT : 0u) | (r.has_top ? INTRA_EDGE_UP : 0u);
  // The maximum sample value is passed because plane prediction extrapolates a gradient and its
  // results must be clipped to the sample range.
  intra16x16_predict_mode<Mode>(pred[0], (int)(pred[1] - pred[0]), r.e, avail,
                                mb->p_Vid->dc_default_value[plane],
                                mb->p_Vid->max_sample_value[plane]);
  return 0;
}

// ---------------------------------------------------------------- chroma

// Neighbour samples of both components on the shared edge line (h the
// chroma macroblock height): e[h - 1 - y] = p[-1, y], e[h] = p[-1, -1],
// e[h + 1 + x] = p[x, -1].
struct ChromaRefs {
  imgpel e[2][kIntraChromaEdgeSize];
  bool has_top, has_corner;
  // The halves are kept apart because, in an MBAFF frame under constrained intra prediction, one
  // of the two left macroblocks may be intra coded and the other not. DC can then still use the
  // good half.
  bool left_half[2];  // rows 0 .. h/2 - 1 and h/2 .. h - 1
};

// Finds positions once with the chroma macroblock size and reads both components from them, as the
// two chroma planes share one geometry.
template <bool Mbaff>
void gather_chroma(Macroblock* mb, ChromaRefs* r) {
  const Slice* slice = mb->parent_slice;
  const VideoParams* p_Vid = mb->p_Vid;
  const int* size = p_Vid->mb_size[1];
  const int w = p_Vid->mb_chroma_width;
  const int h = p_Vid->mb_chroma_height;
  imgpel** img[2] = {slice->dec_picture->chroma_planes[0], slice->dec_picture->chroma_planes[1]};

  NeighbourPosition up;
  lookup<Mbaff>(mb, 0, -1, size, &up);
  r->has_top = counts(slice, up);
  if (r->has_top)
    for (int uv = 0; uv < 2; ++uv)
      memcpy(r->e[uv] + h + 1, img[uv][up.picture_y] + up.picture_x, w);

  if constexpr (Mbaff) {
    // Seventeen entries cover the corner and up to 16 rows, the chroma macroblock height in 4:2:2
    // and 4:4:4.
    NeighbourPosition left[17];  // rows -1 .. h - 1
    for (int y = -1; y < h; ++y) get_neighbour_mbaff(mb, -1, y, size, &left[y + 1]);
    if (slice->active_pps->constrained_intra_pred_flag) {
      for (int half = 0; half < 2; ++half) {
        bool all = true;
        // With h = 8, half 0 tests rows 0 to 3 and half 1 rows 4 to 7; the + 1 skips the corner
        // entry.
        for (int y = half * h / 2; y < (half + 1) * h / 2; ++y)
          all = all && counts(slice, left[y + 1]);
        r->left_half[half] = all;
      }
    } else {
      r->left_half[0] = r->left_half[1] = left[1].available != 0;
    }
    r->has_corner = counts(slice, left[0]);
    for (int uv = 0; uv < 2; ++uv) {
      // The comparison picks the half a row belongs to: with h = 8, row 3 gives 6 >= 8, so half 0,
      // and row 4 gives 8 >= 8, so half 1. Rows of an unusable half keep the zeros set by the
      // caller.
      for (int y = 0; y < h; ++y)
        if (r->left_half[2 * y >= h])
          r->e[uv][h - 1 - y] = img[uv][left[y + 1].picture_y][left[y + 1].picture_x];
      if (r->has_corner) r->e[uv][h] = img[uv][left[0].picture_y][left[0].picture_x];
    }
  } else {
    NeighbourPosition left, corner;
    get_neighbour_normal(mb, -1, 0, size, &left);
    get_neighbour_normal(mb, -1, -1, size, &corner);
    // One macroblock supplies the whole left column here, so both halves always agree.
    r->left_half[0] = r->left_half[1] = counts(slice, left);
    r->has_corner = counts(slice, corner);
    for (int uv = 0; uv < 2; ++uv) {
      if (r->left_half[0])
        for (int y = 0; y < h; ++y)
          r->e[uv][h - 1 - y] = img[uv][left.picture_y + y][left.picture_x];
      if (r->has_corner) r->e[uv][h] = img[uv][corner.picture_y][corner.picture_x];
    }
  }
}

// INTRA_EDGE_LEFT stands for the upper half only; the lower half has a bit of its own, so a full
// left edge sets both.
inline unsigned chroma_avail(const ChromaRefs& r) {
  return (r.has_top ? INTRA_EDGE_UP : 0u) | (r.left_half[0] ? INTRA_EDGE_LEFT : 0u) |
         (r.left_half[1] ? INTRA_EDGE_LEFT_LOWER : 0u) | (r.has_corner ? INTRA_EDGE_CORNER : 0u);
}

// Both components with one chroma mode (0 DC, 1 horizontal, 2 vertical, 3
// plane) once its neighbours are known to be usable.
void chroma_predict(Macroblock* mb, const ChromaRefs& r, int mode) {
  const VideoParams* p_Vid = mb->p_Vid;
  const int h = p_Vid->mb_chroma_height;
  const unsigned avail = chroma_avail(r);
  for (int uv = 0; uv < 2; ++uv) {
    imgpel** pred = mb->parent_slice->mb_prediction[1 + uv];
    intra_chroma_predict(mode, pred[0], (int)(pred[1] - pred[0]), r.e[uv], h, avail,
                         p_Vid->dc_default_value[1 + uv], p_Vid->max_sample_value[1 + uv]);
  }
}

void chroma_dc(Macroblock* mb, const ChromaRefs& r) { chroma_predict(mb, r, 0); }

// Both halves are required, because each row is predicted from its own left sample.
void chroma_horizontal(Macroblock* mb, const ChromaRefs& r) {
  if (!r.left_half[0] || !r.left_half[1])
    missing_neighbour(mb, "unexpected HOR_PRED_8 chroma intra prediction mode");
  chroma_predict(mb, r, 1);
}

void chroma_vertical(Macroblock* mb, const ChromaRefs& r) {
  if (!r.has_top) missing_neighbour(mb, "unexpected VERT_PRED_8 chroma intra prediction mode");
  chroma_predict(mb, r, 2);
}

void chroma_plane(Macroblock* mb, const ChromaRefs& r) {
  if (!r.has_top || !r.left_half[0] || !r.left_half[1] || !r.has_corner)
    missing_neighbour(mb, "unexpected PLANE_8 chroma intra prediction mode");
  chroma_predict(mb, r, 3);
}

template <bool Mbaff>
void predict_chroma(Macroblock* mb) {
  const int mode = mb->chroma_pred_mode;
  // A mode out of range ends the run as an internal error rather than a bitstream error. After
  // this test the default branch of the switch can only mean mode 3.
  if (mode < 0 || mode > 3) fatal_error("illegal chroma intra prediction mode", EXIT_INTERNAL);
  ChromaRefs r{};
  gather_chroma<Mbaff>(mb, &r);
  switch (mode) {
    case 0:
      chroma_dc(mb, r);
      break;
    case 1:
      chroma_horizontal(mb, r);
      break;
    case 2:
      chroma_vertical(mb, r);
      break;
    default:
      chroma_plane(mb, r);
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------- 4x4 entries

int build_intra4x4_prediction(Macroblock* currMB, int plane, int ioff, int joff, int block_x,
                              int block_y) {
  // The choice follows the slice's flag, not the coding of the single macroblock: even a frame
  // macroblock in an MBAFF frame may have field coded neighbours.
  if (currMB->parent_slice->MbaffFrameFlag)
    return build_intra4x4_mbaff(currMB, plane, ioff, joff, block_x, block_y);
  return build_intra4x4_normal(currMB, plane, ioff, joff, block_x, block_y);
}

int build_intra4x4_normal(Macroblock* currMB, int plane, int ioff, int joff, int block_x,
                          int block_y) {
  return dispatch4x4(kNormal4x4, currMB, plane, ioff, joff, block_x, block_y);
}

int build_intra4x4_mbaff(Macroblock* currMB, int plane, int ioff, int joff, int block_x,
                         int block_y) {
  return dispatch4x4(kMbaff4x4, currMB, plane, ioff, joff, block_x, block_y);
}

// Each use defines two public functions, the plain one and its _mbaff twin, which the mode tables
// above refer to through their declarations in the header.
#define ZAR_INTRA4X4(name, mode)                                                     \
  int build_intra4x4_##name(Macroblock* mb, int plane, int ioff, int joff) {         \
    return predict4x4<false, mode>(mb, plane, ioff, joff);                           \
  }                                                                                  \
  int build_intra4x4_##name##_mbaff(Macroblock* mb, int plane, int ioff, int joff) { \
    return predict4x4<true, mode>(mb, plane, ioff, joff);                            \
  }
// The number must equal the position of the name in kNormal4x4 and kMbaff4x4; a mismatch would
// still compile but predict with another mode.
ZAR_INTRA4X4(vertical, 0)
ZAR_INTRA4X4(horizontal, 1)
ZAR_INTRA4X4(dc, 2)
ZAR_INTRA4X4(diag_down_left, 3)
ZAR_INTRA4X4(diag_down_right, 4)
ZAR_INTRA4X4(vertical_right, 5)
ZAR_INTRA4X4(horizontal_down, 6)
ZAR_INTRA4X4(vertical_left, 7)
ZAR_INTRA4X4(horizontal_up, 8)
#undef ZAR_INTRA4X4

// ---------------------------------------------------------------- 8x8 entries

int build_intra8x8_prediction(Macroblock* currMB, int plane, int ioff, int joff) {
  const Slice* slice = currMB->parent_slice;
  // For 8x8 blocks dpcm_mode is set only here. Calling build_intra8x8_normal or
  // build_intra8x8_mbaff directly leaves it at its former value, whereas the 4x4 path sets it in
  // its dispatcher.
  currMB->dpcm_mode =
      (int8_t)slice->intra_pred_modes[currMB->block_y + (joff >> 2)][currMB->block_x + (ioff >> 2)];
  if (slice->MbaffFrameFlag) return build_intra8x8_mbaff(currMB, plane, ioff, joff);
  return build_intra8x8_normal(currMB, plane, ioff, joff);
}

int build_intra8x8_normal(Macroblock* currMB, int plane, int ioff, int joff) {
  return dispatch8x8(kNormal8x8, currMB, plane, ioff, joff);
}

int build_intra8x8_mbaff(Macroblock* currMB, int plane, int ioff, int joff) {
  return dispatch8x8(kMbaff8x8, currMB, plane, ioff, joff);
}

#define ZAR_INTRA8X8(name, mode)                                                     \
  int build_intra8x8_##name(Macroblock* mb, int plane, int ioff, int joff) {         \
    return predict8x8<false, mode>(mb, plane, ioff, joff);                           \
  }                                                                                  \
  int build_intra8x8_##name##_mbaff(Macroblock* mb, int plane, int ioff, int joff) { \
    return predict8x8<true, mode>(mb, plane, ioff, joff);                            \
  }
// As with 4x4, the numbers must follow the order of kNormal8x8 and kMbaff8x8.
ZAR_INTRA8X8(vertical, 0)
ZAR_INTRA8X8(horizontal, 1)
ZAR_INTRA8X8(dc, 2)
ZAR_INTRA8X8(diag_down_left, 3)
ZAR_INTRA8X8(diag_down_right, 4)
ZAR_INTRA8X8(vertical_right, 5)
ZAR_INTRA8X8(horizontal_down, 6)
ZAR_INTRA8X8(vertical_left, 7)
ZAR_INTRA8X8(horizontal_up, 8)
#undef ZAR_INTRA8X8

// ---------------------------------------------------------------- 16x16 entries

int build_intra16x16_prediction(Macroblock* currMB, int plane, int mode) {
  if (currMB->parent_slice->MbaffFrameFlag) return build_intra16x16_mbaff(currMB, plane, mode);
  return build_intra16x16_normal(currMB, plane, mode);
}

// Returns 0 after a prediction. An illegal mode only prints a message and returns 1 with
// mb_prediction unchanged, so the caller has to look at the result.
int build_intra16x16_normal(Macroblock* currMB, int plane, int mode) {
  switch (mode) {
    case 0:
      return build_intra16x16_vertical(currMB, plane);
    case 1:
      return build_intra16x16_horizontal(currMB, plane);
    case 2: {
      const Slice* slice = currMB->parent_slice;
      // Entry 20 is the flag of the whole macroblock, after the 4x4 and 8x8 entries. A
      // DEPTH_INTRA_SKIP macroblock gets plain DC even when that flag is set.
      if (slice->psip_enabled && currMB->psip_available[20] && currMB->mb_type != DEPTH_INTRA_SKIP)
        return standin_build_intra16x16_psip(currMB, plane);
      return build_intra16x16_dc(currMB, plane);
    }
    case 3:
      return build_intra16x16_plane(currMB, plane);
    default:
      printf("illegal 16x16 intra prediction mode input: %d\n", mode);
      return 1;
  }
}

// Differs from the normal version in DC, which has no PSIP branch here.
int build_intra16x16_mbaff(Macroblock* currMB, int plane, int mode) {
  switch (mode) {
    case 0:
      return build_intra16x16_vertical_mbaff(currMB, plane);
    case 1:
      return build_intra16x16_horizontal_mbaff(currMB, plane);
    case 2:
      return build_intra16x16_dc_mbaff(currMB, plane);
    case 3:
      return build_intra16x16_plane_mbaff(currMB, plane);
    default:
      printf("illegal 16x16 intra prediction mode input: %d\n", mode);
      return 1;
  }
}

int build_intra16x16_vertical(Macroblock* mb, int plane) {
  return predict16x16<false, 0>(mb, plane);
}
int build_intra16x16_horizontal(Macroblock* mb, int plane) {
  return predict16x16<false, 1>(mb, plane);
}
int build_intra16x16_dc(Macroblock* mb, int plane) { return predict16x16<false, 2>(mb, plane); }
int build_intra16x16_plane(Macroblock* mb, int plane) { return predict16x16<false, 3>(mb, plane); }
int build_intra16x16_vertical_mbaff(Macroblock* mb, int plane) {
  return predict16x16<true, 0>(mb, plane);
}
int build_intra16x16_horizontal_mbaff(Macroblock* mb, int plane) {
  return predict16x16<true, 1>(mb, plane);
}
int build_intra16x16_dc_mbaff(Macroblock* mb, int plane) {
  return predict16x16<true, 2>(mb, plane);
}
int build_intra16x16_plane_mbaff(Macroblock* mb, int plane) {
  return predict16x16<true, 3>(mb, plane);
}

// ---------------------------------------------------------------- chroma entries

void build_chroma_prediction(Macroblock* currMB) { predict_chroma<false>(currMB); }
// The chroma pair does not look at MbaffFrameFlag, so the caller must choose the version that fits
// the slice.
void build_chroma_prediction_mbaff(Macroblock* currMB) { predict_chroma<true>(currMB); }

// This and the three functions below run one fixed mode without reading chroma_pred_mode. They
// locate neighbours the non-MBAFF way, so they fit only slices without MBAFF. DC alone cannot end
// the run over a missing neighbour.
void build_chroma_dc(Macroblock* currMB) {
  ChromaRefs r{};
  gather_chroma<false>(currMB, &r);
  chroma_dc(currMB, r);
}
void build_chroma_horizontal(Macroblock* currMB) {
  ChromaRefs r{};
  gather_chroma<false>(currMB, &r);
  chroma_horizontal(currMB, r);
}
void build_chroma_vertical(Macroblock* currMB) {
  ChromaRefs r{};
  gather_chroma<false>(currMB, &r);
  chroma_vertical(currMB, r);
}
void build_chroma_plane(Macroblock* currMB) {
  ChromaRefs r{};
  gather_chroma<false>(currMB, &r);
  chroma_plane(currMB, r);
}
