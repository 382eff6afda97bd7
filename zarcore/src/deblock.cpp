/*
 * Removes block edges from a decoded picture one macroblock at a time, in the manner of the H.264
 * loop filter. For each 4-sample edge filter_mb_edges first has 16 strengths (bS 0 to 4) computed
 * from macroblock kinds, coefficients and motion, then passes them to luma and chroma filters that
 * turn the QPs of both sides into thresholds and change the samples in place. The frame and MBAFF
 * variants of these steps are reached through pointers in DeblockPicture, which also caches the
 * position of the current macroblock. Order matters: a macroblock's vertical edges come before its
 * horizontal ones, and macroblocks run in ascending address.
 */
#include "deblock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kernels.h"
#include "pel_lanes.h"
#include "quant_common.h"

// Indexed by the clipped result of index_of with the alpha offset. The entries at 0 to 15 are 0,
// and since a line is filtered only when |q0 - p0| < alpha, such an index switches the edge off
// whatever its strengths are.
const uint8_t DEBLOCK_ALPHA[52] = {0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,
                                   0,  0,  0,  4,  4,  5,  6,   7,   8,   9,   10,  12,  13,
                                   15, 17, 20, 22, 25, 28, 32,  36,  40,  45,  50,  56,  63,
                                   71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
// Indexed with the beta offset, so it can sit at another index than alpha. It limits the steps on
// either side of the edge (|p1 - p0|, |q1 - q0|) and also decides whether p2 and q2 are close
// enough for p1 and q1 to be changed.
const uint8_t DEBLOCK_BETA[52] = {0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  2, 2,
                                  2, 3, 3, 3, 3, 4, 4,  4,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10,
                                  11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// The row is the same index as for alpha and the column is the strength. The normal filter uses
// columns 1 to 3; strength 4 has its own formulas and takes no clipping value from here.
const uint8_t DEBLOCK_TC0[52][5] = {
    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},    {0, 0, 0, 1, 1},    {0, 0, 0, 1, 1},    {0, 0, 0, 1, 1},
    {0, 0, 0, 1, 1},    {0, 0, 1, 1, 1},    {0, 0, 1, 1, 1},    {0, 1, 1, 1, 1},
    {0, 1, 1, 1, 1},    {0, 1, 1, 1, 1},    {0, 1, 1, 1, 1},    {0, 1, 1, 2, 2},
    {0, 1, 1, 2, 2},    {0, 1, 1, 2, 2},    {0, 1, 1, 2, 2},    {0, 1, 2, 3, 3},
    {0, 1, 2, 3, 3},    {0, 2, 2, 3, 3},    {0, 2, 2, 4, 4},    {0, 2, 3, 4, 4},
    {0, 2, 3, 4, 4},    {0, 3, 3, 5, 5},    {0, 3, 4, 6, 6},    {0, 3, 4, 6, 6},
    {0, 4, 5, 7, 7},    {0, 4, 5, 8, 8},    {0, 4, 6, 9, 9},    {0, 5, 7, 10, 10},
    {0, 6, 8, 11, 11},  {0, 6, 8, 13, 13},  {0, 7, 10, 14, 14}, {0, 8, 11, 16, 16},
    {0, 9, 12, 18, 18}, {0, 10, 13, 20, 20}, {0, 11, 15, 23, 23}, {0, 13, 17, 25, 25}};

namespace {

// Chroma edge (chroma sample offset) of luma edge k, -4 for none: [horizontal][4:2:2][k].
constexpr int kChromaEdge[2][2][4] = {{{0, -4, 4, -4}, {0, -4, 4, -4}},
                                      {{0, -4, 4, -4}, {0, 4, 8, 12}}};

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }
inline imgpel clip_pel(int v) { return (imgpel)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Macroblocks of these two slice types are treated like intra ones in the strength rules, even
// when they are inter coded.
inline bool sp_or_si(const DeblockMb* m) {
  return m->slice_type == DBS_SP || m->slice_type == DBS_SI;
}

// bS 2: the luma blocks with coefficients (also in joint 4:4:4, as decoders filter it).
inline uint32_t coded_mask(const DeblockMb* m) { return m->coded; }

// Position of a macroblock in the picture.
struct MbPos {
  int mx;        // column in macroblocks
  int y0;        // first luma row
  int dy;        // luma rows from one macroblock line to the next (2: field MB of an MBAFF frame)
  int y0c;       // first chroma row
  int mrow;      // first row of its 4x4 motion records
  int pair_row;  // MBAFF: pair row; else macroblock row
  int bottom;    // MBAFF: bottom macroblock of its pair
};

// Rows of chroma in one macroblock: 8 for format 1 and 16 otherwise. Callers use it for formats 1
// and 2, since format 3 filters its chroma planes with the luma functions.
inline int mb_height_c(const DeblockPicture* pic) { return pic->chroma_format == 1 ? 8 : 16; }

// Does the divisions that mb_pos avoids. Without MBAFF and with 10 macroblocks per row, address 25
// gives column 5, row 2, luma row 32 and motion row 8.
MbPos mb_pos_of(const DeblockPicture* pic, int addr) {
  MbPos p;
  const int w = pic->width_mbs;
  const int hc = mb_height_c(pic);
  if (!pic->mbaff) {
    p.mx = addr % w;
    p.pair_row = addr / w;
    p.bottom = 0;
    p.y0 = 16 * p.pair_row;
    p.dy = 1;
    p.y0c = hc * p.pair_row;
    p.mrow = 4 * p.pair_row;
    return p;
  }
  // MBAFF addresses count pairs: 2n is the top and 2n + 1 the bottom macroblock of pair n. With 10
  // columns, address 23 is the bottom of pair 11, so column 1 of pair row 1.
  const int pair = addr >> 1;
  p.mx = pair % w;
  p.pair_row = pair / w;
  p.bottom = addr & 1;
  const bool field = pic->mbs[addr].field != 0;
  // A field macroblock starts on row 0 or 1 of its pair and takes every second row; a frame
  // macroblock starts on row 0 or 16. Address 23 above starts at luma row 33 as a field macroblock
  // and at 48 as a frame one.
  p.y0 = 32 * p.pair_row + (field ? p.bottom : 16 * p.bottom);
  p.y0c = 2 * hc * p.pair_row + (field ? p.bottom : hc * p.bottom);
  p.dy = field ? 2 : 1;
  // Motion records are stored by macroblock, not by picture row: the top macroblock owns the first
  // four rows of the pair and the bottom one the next four, in field pairs too.
  p.mrow = 4 * (2 * p.pair_row + p.bottom);
  return p;
}

// The cache in DeblockPicture is a raw buffer filled and read with memcpy, so a changed MbPos must
// keep the sizes equal or the copies would run over it.
static_assert(sizeof(MbPos) == sizeof(DeblockPicture::pos), "MbPos fits the position cache");

// The position of the macroblock filter_mb_edges works on comes from its
// cache (no division per edge).
inline MbPos mb_pos(const DeblockPicture* pic, int addr) {
  // The owner must be this very picture object, so a copy of the structure, whose owner field
  // still points at the original, does not use the cached position by mistake. A miss just
  // computes the position afresh.
  if (pic->pos_owner == pic && pic->pos_addr == addr) {
    MbPos p;
    memcpy(&p, pic->pos, sizeof p);
    return p;
  }
  return mb_pos_of(pic, addr);
}

// MBAFF: the macroblock holding luma row y (frame rows) of macroblock column mx,
// with the row inside that macroblock.
int mbaff_mb_at(const DeblockPicture* pic, int mx, int y, int* row_in_mb) {
  // A pair covers 32 luma rows. With 10 columns, column 1 and y = 37 give top = 22 and r = 5: in a
  // field pair that is row 2 of macroblock 23, in a frame pair row 5 of macroblock 22.
  const int top = 2 * ((y >> 5) * pic->width_mbs + mx);
  const int r = y & 31;
  if (pic->mbs[top].field) {
    *row_in_mb = r >> 1;
    return top + (r & 1);
  }
  *row_in_mb = r & 15;
  return top + (r >> 4);
}

// Gives the same value as MbPos::mrow, for a neighbour macroblock whose full position is not
// needed.
inline int motion_row_of(const DeblockPicture* pic, int addr) {
  if (!pic->mbaff) return 4 * (addr / pic->width_mbs);
  const int pair = addr >> 1;
  return 4 * (2 * (pair / pic->width_mbs) + (addr & 1));
}

// The horizontal limit is fixed at 4 vector units. The vertical one is passed in because
// filter_mb_edges lowers it from 4 to 2 for field macroblocks and field pictures.
inline bool mv_differs(const Mv& a, const Mv& b, int mvlimit) {
  return std::abs(a.mv_x - b.mv_x) >= 4 || std::abs(a.mv_y - b.mv_y) >= mvlimit;
}

// bS 1 or 0 from the references and vectors of two inter blocks; the references
// are compared as pictures, whatever list holds them.
int motion_strength(const MotionRecord& p, const MotionRecord& q, int mvlimit) {
  static const Mv zero = {0, 0};
  // The same references and vectors (the common case inside a partition): bS 0.
  if (p.ref_pic[0] == q.ref_pic[0] && p.ref_pic[1] == q.ref_pic[1] &&
      memcmp(p.ref_idx, q.ref_idx, sizeof p.ref_idx) == 0 && memcmp(p.mv, q.mv, sizeof p.mv) == 0)
    return 0;
  // A negative reference index means the list is unused. Its picture becomes null and its vector
  // zero, so leftover data in the record cannot influence the result.
  const StorablePicture* p0 = p.ref_idx[0] >= 0 ? p.ref_pic[0] : nullptr;
  const StorablePicture* p1 = p.ref_idx[1] >= 0 ? p.ref_pic[1] : nullptr;
  const StorablePicture* q0 = q.ref_idx[0] >= 0 ? q.ref_pic[0] : nullptr;
  const StorablePicture* q1 = q.ref_idx[1] >= 0 ? q.ref_pic[1] : nullptr;
  const Mv& pm0 = p0 ? p.mv[0] : zero;
  const Mv& pm1 = p1 ? p.mv[1] : zero;
  const Mv& qm0 = q0 ? q.mv[0] : zero;
  const Mv& qm1 = q1 ? q.mv[1] : zero;
  // The two references are compared as an unordered pair. If p uses picture A through list 0 and q
  // uses A through list 1, the crossed test holds and their vectors are still compared; any other
  // picture on one side gives 1.
  if (!((p0 == q0 && p1 == q1) || (p0 == q1 && p1 == q0))) return 1;
  // With two different pictures there is one possible pairing of the vectors, straight or crossed,
  // fixed by which picture matches p0.
  if (p0 != p1) {
    if (p0 == q0) return mv_differs(pm0, qm0, mvlimit) || mv_differs(pm1, qm1, mvlimit);
    return mv_differs(pm0, qm1, mvlimit) || mv_differs(pm1, qm0, mvlimit);
  }
  // Both references are the same picture, so either pairing may be the right one and the strength
  // is 1 only if both fail. Vectors (0,0),(8,0) against (8,0),(0,0) differ straight but agree
  // crossed, which gives 0.
  return (mv_differs(pm0, qm0, mvlimit) || mv_differs(pm1, qm1, mvlimit)) &&
         (mv_differs(pm0, qm1, mvlimit) || mv_differs(pm1, qm0, mvlimit));
}

// The DC mode is looked up where each intra kind keeps it: i16_mode equal to 2 for 16x16, bit 1 of
// depth_dc for 8x8 and bit 0 for 4x4.
bool is_dc_kind(const DeblockMb* m) {
  return (m->kind == DBK_I16x16 && m->i16_mode == 2) || (m->kind == DBK_I8x8 && (m->depth_dc & 2)) ||
         (m->kind == DBK_I4x4 && (m->depth_dc & 1));
}

// Depth pictures: the strength of the whole edge from the macroblock kinds, or -1
// when no depth rule applies.
int depth_strength(const DeblockMb* q, const DeblockMb* p, bool vertical, bool mb_edge,
                   bool field_picture, int intra_bs) {
  // A macroblock edge counts as 1 and an inner edge as 0; the top edge of a field picture is
  // handled like an inner one.
  const int edge_value = mb_edge && (vertical || !field_picture) ? 1 : 0;
  // The order of the tests decides the result. Two DC macroblocks of the same kind give 0 and must
  // be caught before the general DC test, which would give 1 on a macroblock edge.
  if (q->kind == DBK_I16x16 && p->kind == DBK_I16x16 && q->i16_mode == 2 && p->i16_mode == 2)
    return 0;
  if (q->kind == DBK_I8x8 && p->kind == DBK_I8x8 && (q->depth_dc & 2) && (p->depth_dc & 2)) return 0;
  if (q->kind == DBK_I4x4 && p->kind == DBK_I4x4 && (q->depth_dc & 1) && (p->depth_dc & 1)) return 0;
  if (is_dc_kind(q) || is_dc_kind(p)) return edge_value;
  const bool qs = q->kind == DBK_DEPTH_INTRA_SKIP, ps = p->kind == DBK_DEPTH_INTRA_SKIP;
  if (qs && ps) {
    // The mode for which a skipped pair needs no filtering depends on the edge direction: 1 for a
    // vertical edge, 0 for a horizontal one. Both sides must have it.
    const int flat = vertical ? 1 : 0;
    if (q->i16_mode == flat && p->i16_mode == flat) return 0;
    // For an inner edge both sides are the same macroblock and edge_value is 0, so a skipped depth
    // macroblock gets 0 on all its inner edges.
    return edge_value ? 2 : 0;
  }
  if (qs || ps) return intra_bs;
  return -1;
}

// Per 4x4 block along an edge whose two sides are p and q with the given rows and
// columns of motion records and block indices.
inline int block_strength(const DeblockPicture* pic, const DeblockMb* p, const DeblockMb* q,
                          int pb, int qb, int prow, int pcol, int qrow, int qcol, int mvlimit) {
  // Bit 4 * row + column of the coded mask stands for a 4x4 block. Coefficients on either side
  // settle the strength at 2, so motion is looked at only when both blocks have none.
  if (((coded_mask(q) >> qb) & 1) || ((coded_mask(p) >> pb) & 1)) return 2;
  return motion_strength(pic->motion[prow][pcol], pic->motion[qrow][qcol], mvlimit);
}

// Strengths are kept per line, 16 to an edge, while most rules work per 4x4 block; block b
// therefore fills entries 4b to 4b + 3.
void fill_blocks(uint8_t* s, int b, int v) {
  s[4 * b] = s[4 * b + 1] = s[4 * b + 2] = s[4 * b + 3] = (uint8_t)v;
}

// True when the blocks on both sides of inner edge 4, 8 or 12 of q lie in
// one partition, whose motion every 4x4 block repeats (a P skip, 16x16 or
// view-synthesis skip macroblock; a 16x8 or 8x16 one away from its partition
// border). Depth pictures may take per-block motion from their texture and
// are not covered.
inline bool one_motion_across(const DeblockPicture* pic, const DeblockMb* q, int edge,
                              bool vertical) {
  if (pic->is_depth) return false;
  switch (q->kind) {
    case DBK_16x16:
    case DBK_VSP:
      return true;
    case DBK_COPY:
      // In other slice types, such as B, a copied macroblock may carry different motion in its
      // parts, so it goes through the comparison per block.
      return q->slice_type == DBS_P;
    case DBK_16x8:
      // A 16x8 macroblock changes partition at its horizontal edge 8; its vertical edges run
      // inside the partitions. The 8x16 case below is the same with the directions exchanged.
      return vertical || edge != 8;
    case DBK_8x16:
      return !vertical || edge != 8;
    default:
      return false;
  }
}

// Inner edge (edge 4, 8 or 12) of macroblock q at motion row mrow and column mcol.
void inner_strength(uint8_t* s, const DeblockPicture* pic, const DeblockMb* q, int mrow, int mcol,
                    int edge, bool vertical, int mvlimit) {
  // Inner edges of intra macroblocks, and of SP and SI slices, take 3; strength 4 is kept for
  // macroblock edges.
  if (sp_or_si(q) || q->intra) {
    memset(s, 3, 16);
    return;
  }
  const int e = edge >> 2;
  if (one_motion_across(pic, q, edge, vertical)) {
    // Both sides carry one partition's motion: only the coefficients count.
    const uint32_t coded = coded_mask(q);
    // Block indices on both sides of the edge. For edge 8 (e = 2) and i = 1 a vertical edge lies
    // between blocks 5 and 6, a horizontal one between blocks 5 and 9.
    for (int i = 0; i < 4; ++i) {
      const int pb = vertical ? 4 * i + e - 1 : 4 * (e - 1) + i;
      const int qb = vertical ? 4 * i + e : 4 * e + i;
      fill_blocks(s, i, ((coded >> pb) | (coded >> qb)) & 1 ? 2 : 0);
    }
    return;
  }
  for (int i = 0; i < 4; ++i) {
    int v;
    if (vertical)
      v = block_strength(pic, q, q, 4 * i + e - 1, 4 * i + e, mrow + i, mcol + e - 1, mrow + i,
                         mcol + e, mvlimit);
    else
      v = block_strength(pic, q, q, 4 * (e - 1) + i, 4 * e + i, mrow + e - 1, mcol + i, mrow + e,
                         mcol + i, mvlimit);
    fill_blocks(s, i, v);
  }
}

// Tests the 16 strengths as two words, copied with memcpy because s need not be aligned for them.
bool all_zero(const uint8_t* s) {
  uint64_t a, b;
  memcpy(&a, s, 8);
  memcpy(&b, s + 8, 8);
  return (a | b) == 0;
}

// The average QP is rounded up, then moved by the slice offset, which can push it outside the
// tables, hence the clip. QPs 30 and 33 with offset -2 give 32 - 2 = 30.
int index_of(int qp_p, int qp_q, int offset) {
  return clip3(0, 51, ((qp_p + qp_q + 1) >> 1) + offset);
}

// Planes 1 and 2 come here when 4:4:4 chroma is filtered with the luma functions; each then uses
// its own chroma QP.
int plane_qp(const DeblockMb* m, int plane) { return plane == 0 ? m->qp : m->qpc[plane - 1]; }

// MBAFF: the top edge (0, or 16 for the second one) of macroblock addr: first q0 row,
// rows from q0 to q1 (and p0 to p1), and the macroblock holding p0 with its row.
struct TopEdge {
  int q_row;
  int across;
  int p_addr;
  int p_row;
};

// A frame macroblock at the top of its pair borders both fields of a field pair above. Its top
// edge is then filtered twice, once against each field, as edge 0 and edge 16.
bool frame_mb_below_field_pair(const DeblockPicture* pic, int addr, const MbPos& pos) {
  return !pic->mbs[addr].field && !pos.bottom && pos.pair_row > 0 &&
         pic->mbs[2 * ((pos.pair_row - 1) * pic->width_mbs + pos.mx)].field;
}

TopEdge mbaff_top_edge(const DeblockPicture* pic, int addr, const MbPos& pos, int edge) {
  TopEdge t;
  if (frame_mb_below_field_pair(pic, addr, pos)) {
    // Stepping two rows keeps to one field. With y0 = 32, edge 0 filters row 32 against row 30,
    // the last row of the top field macroblock; edge 16 filters row 33 against row 31, the last of
    // the bottom one.
    t.across = 2;
    t.q_row = pos.y0 + (edge == 16 ? 1 : 0);
  } else {
    // In the other cases the step is the macroblock's own row distance, so a field macroblock
    // reaches past the edge into rows of its own parity and a frame macroblock to the row just
    // above.
    t.across = pos.dy;
    t.q_row = pos.y0;
  }
  t.p_addr = mbaff_mb_at(pic, pos.mx, t.q_row - t.across, &t.p_row);
  return t;
}

// The line groups of an MBAFF left edge that share one neighbour macroblock.
struct LineGroup {
  int line0;  // first line
  int n;      // lines
  int lstep;  // lines from one to the next
  int bs0;    // strength entry of the first line
  int bstep;  // strength entries from one line to the next
};

// Needs a left neighbour (pos.mx > 0). One group is returned when both pairs have the same
// structure, otherwise two, each with its own neighbour macroblock and so its own QP. The group
// count does not depend on the chroma argument.
int left_edge_groups(const DeblockPicture* pic, int addr, const MbPos& pos, bool chroma,
                     LineGroup* g) {
  const bool qf = pic->mbs[addr].field != 0;
  const bool lf = pic->mbs[2 * (pos.pair_row * pic->width_mbs + pos.mx - 1)].field != 0;
  const int n = chroma ? mb_height_c(pic) : 16;
  const int unit = 16 / n;  // strength entries per line
  if (qf == lf) {
    g[0] = {0, n, 1, 0, unit};
    return 1;
  }
  if (!qf) {  // frame macroblock, field pair on the left: lines alternate between its fields
    g[0] = {0, n / 2, 2, 0, 2 * unit};
    g[1] = {1, n / 2, 2, 1, 2 * unit};
  } else {  // field macroblock, frame pair on the left: halves
    g[0] = {0, n / 2, 1, 0, unit};
    g[1] = {n / 2, n / 2, 1, 8, unit};
  }
  return 2;
}

}  // namespace

int deblock_chroma_qp(int qp, int offset) { return chroma_qp_of(qp, offset, 0); }

// ---------------------------------------------------------------- sample filters

namespace {

using zar_lanes::i16x8;

#if defined(ZAR_SSE2)
inline i16x8 max_lanes(i16x8 a, i16x8 b) { return (i16x8)_mm_max_epi16((__m128i)a, (__m128i)b); }
inline i16x8 min_lanes(i16x8 a, i16x8 b) { return (i16x8)_mm_min_epi16((__m128i)a, (__m128i)b); }
#else
inline i16x8 max_lanes(i16x8 a, i16x8 b) { return a > b ? a : b; }
inline i16x8 min_lanes(i16x8 a, i16x8 b) { return a < b ? a : b; }
#endif
// Negation cannot overflow here, because the lanes hold differences of 8-bit samples.
inline i16x8 abs_lanes(i16x8 v) { return max_lanes(v, -v); }
inline i16x8 clamp_lanes(i16x8 v, i16x8 lo, i16x8 hi) { return min_lanes(max_lanes(v, lo), hi); }
inline i16x8 clamp_pel_lanes(i16x8 v) { return clamp_lanes(v, i16x8{}, zar_lanes::splat(255)); }
inline bool any_lane(i16x8 m) {
  uint64_t w[2];
  memcpy(w, &m, sizeof w);
  return (w[0] | w[1]) != 0;
}

// Eight strengths (strength[i * step]) to lanes.
inline i16x8 strength_lanes(const uint8_t* strength, int step) {
  // The strengths are gathered into the eight bytes of one word, which is then widened to 16-bit
  // lanes. Step 1 needs no gathering.
  uint64_t bits;
  if (step == 1) {
    memcpy(&bits, strength, 8);
#if defined(ZAR_SSE2)
  } else if (step == 2) {
    // strength[0..7] and [7..14] straight into registers (a copy through
    // memory would stall the load): the low bytes of the first's 16-bit
    // lanes and the high bytes of the second's.
    uint64_t lo, hi;
    memcpy(&lo, strength, 8);
    // Starting at 7 keeps the last byte read at index 14, the last one needed. An MBAFF 4:2:2 edge
    // can start at entry 1 of the 16 with step 2, and reading index 15 from there would run past
    // the array.
    memcpy(&hi, strength + 7, 8);
    const __m128i a = _mm_and_si128(_mm_cvtsi64_si128((long long)lo), _mm_set1_epi16(0xFF));
    const __m128i b = _mm_srli_epi16(_mm_cvtsi64_si128((long long)hi), 8);
    return (i16x8)_mm_unpacklo_epi64(a, b);
#endif
  } else {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = strength[i * step];
    memcpy(&bits, b, 8);
  }
  return zar_lanes::widen_pels(bits);
}

// Thresholds spread over all lanes, computed once per edge, so that the lane filters need no table
// access for each line.
struct EdgeLimits {
  i16x8 alpha, beta, strong_limit;
  i16x8 tc0[4];  // tC0 of bS 1..3 at [bS]
};

EdgeLimits edge_limits(int alpha, int beta, const uint8_t* tc0_row) {
  EdgeLimits l;
  l.alpha = zar_lanes::splat(alpha);
  l.beta = zar_lanes::splat(beta);
  // Limit on |q0 - p0| for the long form of the strength 4 filter: alpha 40 gives 12.
  l.strong_limit = zar_lanes::splat((alpha >> 2) + 2);
  for (int b = 0; b < 4; ++b) l.tc0[b] = zar_lanes::splat(tc0_row[b]);
  return l;
}

// Lanes with strength 0 or 4 also receive the value for 3. That has no effect, as the callers mask
// out the former and replace the latter with the strong result.
inline i16x8 tc0_lanes(i16x8 bs, const EdgeLimits& l) {
  return bs == 1 ? l.tc0[1] : (bs == 2 ? l.tc0[2] : l.tc0[3]);
}

// Eight luma lines of an edge: v[0..7] hold p3, p2, p1, p0, q0, q1, q2, q3 of
// the lines in lanes; v[1..6] get the filtered p2..q2. False when no line changes.
bool luma_lanes(i16x8* v, i16x8 bs, const EdgeLimits& l) {
  const i16x8 p3 = v[0], p2 = v[1], p1 = v[2], p0 = v[3], q0 = v[4], q1 = v[5], q2 = v[6],
              q3 = v[7];
  const i16x8 d = q0 - p0, ad = abs_lanes(d);
  // A lane is filtered when its strength is not 0, the step across the edge is below alpha and the
  // steps beside it are below beta. A larger step is taken for picture content and left alone.
  const i16x8 filt = (bs != 0) & (ad < l.alpha) & (abs_lanes(p1 - p0) < l.beta) &
                     (abs_lanes(q1 - q0) < l.beta);
  // Leaves v untouched, which luma_columns relies on when just one of its two halves changes.
  if (!any_lane(filt)) return false;
  const i16x8 ap = abs_lanes(p2 - p0) < l.beta, aq = abs_lanes(q2 - q0) < l.beta;
  const i16x8 tc0 = tc0_lanes(bs, l);
  // With tC0 = 2, and p2 close to p0 but q2 far from q0, tc becomes 2 + 1 = 3.
  const i16x8 tc = tc0 - ap - aq;  // the masks are -1 where set
  // For p1 = 60, p0 = 62, q0 = 70, q1 = 71 this is (32 - 11 + 4) >> 3 = 3. With tc at least 3, p0
  // becomes 65 and q0 becomes 67, so the step of 8 shrinks to 2.
  const i16x8 delta = clamp_lanes(((d << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
  const i16x8 avg = (p0 + q0 + 1) >> 1;
  i16x8 np0 = clamp_pel_lanes(p0 + delta), nq0 = clamp_pel_lanes(q0 - delta);
  // The clamp uses tC0, not the raised tc. No clamp to 0..255 is needed: the unclamped result is
  // the mean of p2 and avg, and the clamped one lies between that and p1.
  i16x8 np1 = ap ? p1 + clamp_lanes((p2 + avg - (p1 << 1)) >> 1, -tc0, tc0) : p1;
  i16x8 nq1 = aq ? q1 + clamp_lanes((q2 + avg - (q1 << 1)) >> 1, -tc0, tc0) : q1;
  i16x8 np2 = p2, nq2 = q2;
  const i16x8 strong = filt & (bs == 4);
  // The strong filter is worked out only if some lane has strength 4; it then replaces the normal
  // result in those lanes alone.
  if (any_lane(strong)) {
    const i16x8 small = ad < l.strong_limit;
    // Each side chooses on its own. A flat side with a small step gets three new samples from the
    // long filter; otherwise just p0 (or q0) changes, through the short three-sample one.
    const i16x8 sp = ap & small, sq = aq & small;
    const i16x8 pq = p0 + q0;
    const i16x8 sp0 = sp ? (p2 + ((p1 + pq) << 1) + q1 + 4) >> 3 : ((p1 << 1) + p0 + q1 + 2) >> 2;
    const i16x8 sq0 = sq ? (q2 + ((q1 + pq) << 1) + p1 + 4) >> 3 : ((q1 << 1) + q0 + p1 + 2) >> 2;
    const i16x8 sp1 = sp ? (p2 + p1 + pq + 2) >> 2 : p1;
    const i16x8 sq1 = sq ? (q2 + q1 + pq + 2) >> 2 : q1;
    // The weights add up to 8, so the largest sum is 8 * 255 + 4 = 2044 and fits a 16-bit lane.
    const i16x8 sp2 = sp ? ((p3 << 1) + p2 * 3 + p1 + pq + 4) >> 3 : p2;
    const i16x8 sq2 = sq ? ((q3 << 1) + q2 * 3 + q1 + pq + 4) >> 3 : q2;
    np0 = strong ? sp0 : np0;
    nq0 = strong ? sq0 : nq0;
    np1 = strong ? sp1 : np1;
    nq1 = strong ? sq1 : nq1;
    np2 = strong ? sp2 : p2;
    nq2 = strong ? sq2 : q2;
  }
  // Unfiltered lanes get their old samples back, so a caller can store all eight lanes without
  // looking at the mask.
  v[1] = filt ? np2 : p2;
  v[2] = filt ? np1 : p1;
  v[3] = filt ? np0 : p0;
  v[4] = filt ? nq0 : q0;
  v[5] = filt ? nq1 : q1;
  v[6] = filt ? nq2 : q2;
  return true;
}

// Eight chroma lines: v[0..3] hold p1, p0, q0, q1; v[1], v[2] get p0, q0.
bool chroma_lanes(i16x8* v, i16x8 bs, const EdgeLimits& l) {
  const i16x8 p1 = v[0], p0 = v[1], q0 = v[2], q1 = v[3];
  const i16x8 d = q0 - p0;
  const i16x8 filt = (bs != 0) & (abs_lanes(d) < l.alpha) & (abs_lanes(p1 - p0) < l.beta) &
                     (abs_lanes(q1 - q0) < l.beta);
  if (!any_lane(filt)) return false;
  const i16x8 strong = bs == 4;
  // Chroma uses tC0 + 1 as its clipping value, so a strength from 1 to 3 can move a sample by 1
  // even where tC0 is 0.
  const i16x8 tc = tc0_lanes(bs, l) + 1;
  const i16x8 delta = clamp_lanes(((d << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
  // At strength 4 the weighted mean of three samples stays within 0..255 by itself; the normal
  // result needs the clamp.
  const i16x8 np0 = strong ? ((p1 << 1) + p0 + q1 + 2) >> 2 : clamp_pel_lanes(p0 + delta);
  const i16x8 nq0 = strong ? ((q1 << 1) + q0 + p1 + 2) >> 2 : clamp_pel_lanes(q0 - delta);
  v[1] = filt ? np0 : p0;
  v[2] = filt ? nq0 : q0;
  return true;
}

// A horizontal luma edge of 16 adjacent columns (q0 row at q0p).
void luma_rows(imgpel* q0p, ptrdiff_t stride, const uint8_t* strength, const EdgeLimits& l) {
  for (int c = 0; c < 16; c += 8) {
    i16x8 v[8];
    // Rows -4 to +3 around the edge are read and -3 to +2 written back; p3 and q3 are inputs only.
    for (int k = 0; k < 8; ++k) v[k] = zar_lanes::load_pels<8>(q0p + (k - 4) * stride + c);
    if (!luma_lanes(v, strength_lanes(strength + c, 1), l)) continue;
    for (int k = 1; k < 7; ++k) zar_lanes::store_pels<8>(q0p + (k - 4) * stride + c, v[k]);
  }
}

// Lines 0..15 (at q0p + i * stride) of a vertical edge: samples p3..q3 of line i
// to t[k][i] and back.
void gather_lines(const imgpel* q0p, ptrdiff_t stride, imgpel t[8][16]) {
#if defined(ZAR_SSE2)
  __m128i r[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm_loadl_epi64((const __m128i*)(q0p + i * stride - 4));
  __m128i a[8], b[8], c[8];
  // Transposes by interleaving ever larger units: bytes of neighbouring lines, then 2-byte groups,
  // then 4-byte groups, and last the two halves of lines, until each register holds one column of
  // 16 lines.
  for (int i = 0; i < 8; ++i) a[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
  for (int i = 0; i < 4; ++i) {
    b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
    b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
  }
  // b[0], b[1]: lines 0-3, columns 0-3 and 4-7; b[2], b[3]: lines 4-7; ...
  for (int h = 0; h < 2; ++h) {
    const int o = 4 * h;  // lines 0-7 then 8-15
    c[o + 0] = _mm_unpacklo_epi32(b[o + 0], b[o + 2]);  // columns 0, 1 of 8 lines
    c[o + 1] = _mm_unpackhi_epi32(b[o + 0], b[o + 2]);  // columns 2, 3
    c[o + 2] = _mm_unpacklo_epi32(b[o + 1], b[o + 3]);  // columns 4, 5
    c[o + 3] = _mm_unpackhi_epi32(b[o + 1], b[o + 3]);  // columns 6, 7
  }
  for (int k = 0; k < 4; ++k) {
    _mm_storeu_si128((__m128i*)t[2 * k], _mm_unpacklo_epi64(c[k], c[4 + k]));
    _mm_storeu_si128((__m128i*)t[2 * k + 1], _mm_unpackhi_epi64(c[k], c[4 + k]));
  }
#else
  for (int i = 0; i < 16; ++i)
    for (int k = 0; k < 8; ++k) t[k][i] = q0p[i * stride + k - 4];
#endif
}

#if defined(ZAR_SSE2)
// col[k]: sample k (p3 .. q3) of lines 0..15.
void scatter_columns(imgpel* q0p, ptrdiff_t stride, const __m128i col[8]) {
  __m128i a[8], b[8];
  for (int k = 0; k < 4; ++k) {
    // Undoes gather_lines with the interleaving run from columns to lines. All eight samples of a
    // line are written, so p3 and q3 are rewritten with the values they had.
    a[2 * k] = _mm_unpacklo_epi8(col[2 * k], col[2 * k + 1]);      // lines 0-7
    a[2 * k + 1] = _mm_unpackhi_epi8(col[2 * k], col[2 * k + 1]);  // lines 8-15
  }
  for (int h = 0; h < 2; ++h) {
    // columns 0-3 and 4-7 of lines 8h .. 8h + 3 and 8h + 4 .. 8h + 7
    b[4 * h + 0] = _mm_unpacklo_epi16(a[h], a[2 + h]);
    b[4 * h + 1] = _mm_unpackhi_epi16(a[h], a[2 + h]);
    b[4 * h + 2] = _mm_unpacklo_epi16(a[4 + h], a[6 + h]);
    b[4 * h + 3] = _mm_unpackhi_epi16(a[4 + h], a[6 + h]);
  }
  for (int h = 0; h < 2; ++h) {
    for (int j = 0; j < 2; ++j) {
      const __m128i lo = _mm_unpacklo_epi32(b[4 * h + j], b[4 * h + 2 + j]);
      const __m128i hi = _mm_unpackhi_epi32(b[4 * h + j], b[4 * h + 2 + j]);
      imgpel* d = q0p + (8 * h + 4 * j) * stride - 4;
      _mm_storel_epi64((__m128i*)d, lo);
      _mm_storel_epi64((__m128i*)(d + stride), _mm_unpackhi_epi64(lo, lo));
      _mm_storel_epi64((__m128i*)(d + 2 * stride), hi);
      _mm_storel_epi64((__m128i*)(d + 3 * stride), _mm_unpackhi_epi64(hi, hi));
    }
  }
}
#else
void scatter_lines(imgpel* q0p, ptrdiff_t stride, const imgpel t[8][16]) {
  for (int i = 0; i < 16; ++i)
    for (int k = 1; k < 7; ++k) q0p[i * stride + k - 4] = t[k][i];
}
#endif

// A vertical luma edge of 16 lines, filtered as rows of the transposed samples.
void luma_columns(imgpel* q0p, ptrdiff_t stride, const uint8_t* strength, const EdgeLimits& l) {
  alignas(16) imgpel t[8][16];
  gather_lines(q0p, stride, t);
#if defined(ZAR_SSE2)
  // The filtered lanes go back to samples in registers (a store to t and a
  // wider load of it would stall).
  i16x8 v[2][8];
  bool changed = false;
  for (int h = 0; h < 2; ++h) {
    for (int k = 0; k < 8; ++k) v[h][k] = zar_lanes::load_pels<8>(&t[k][8 * h]);
    // If just one half changes, the other still holds the samples loaded into it, so both can be
    // packed and written together.
    if (luma_lanes(v[h], strength_lanes(strength + 8 * h, 1), l)) changed = true;
  }
  if (!changed) return;
  __m128i col[8];
  for (int k = 0; k < 8; ++k) col[k] = _mm_packus_epi16((__m128i)v[0][k], (__m128i)v[1][k]);
  scatter_columns(q0p, stride, col);
#else
  bool changed = false;
  for (int c = 0; c < 16; c += 8) {
    i16x8 v[8];
    for (int k = 0; k < 8; ++k) v[k] = zar_lanes::load_pels<8>(&t[k][c]);
    if (!luma_lanes(v, strength_lanes(strength + c, 1), l)) continue;
    changed = true;
    for (int k = 1; k < 7; ++k) zar_lanes::store_pels<8>(&t[k][c], v[k]);
  }
  // Groups that were skipped keep their gathered samples in t, so writing all 16 lines back does
  // not alter them.
  if (changed) scatter_lines(q0p, stride, t);
#endif
}

// A horizontal chroma edge of 8 adjacent columns, column i taking strength[i * bs_step].
void chroma_rows(imgpel* q0p, ptrdiff_t stride, const uint8_t* strength, int bs_step,
                 const EdgeLimits& l) {
  i16x8 v[4];
  for (int k = 0; k < 4; ++k) v[k] = zar_lanes::load_pels<8>(q0p + (k - 2) * stride);
  if (!chroma_lanes(v, strength_lanes(strength, bs_step), l)) return;
  zar_lanes::store_pels<8>(q0p - stride, v[1]);
  zar_lanes::store_pels<8>(q0p, v[2]);
}

// A vertical chroma edge of 8 lines (line i at q0p + i * stride).
void chroma_columns(imgpel* q0p, ptrdiff_t stride, const uint8_t* strength, int bs_step,
                    const EdgeLimits& l) {
  i16x8 v[4];
#if defined(ZAR_SSE2)
  __m128i a[4];
  for (int k = 0; k < 4; ++k) {
    uint32_t x, y;
    // Each line gives four bytes, p1, p0, q0, q1. Two rounds of interleaving after this one put
    // each sample position of the eight lines side by side.
    memcpy(&x, q0p + 2 * k * stride - 2, 4);
    memcpy(&y, q0p + (2 * k + 1) * stride - 2, 4);
    a[k] = _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)x), _mm_cvtsi32_si128((int)y));
  }
  const __m128i b0 = _mm_unpacklo_epi16(a[0], a[1]), b1 = _mm_unpacklo_epi16(a[2], a[3]);
  const __m128i c0 = _mm_unpacklo_epi32(b0, b1);  // p1 then p0 of lines 0-7
  const __m128i c1 = _mm_unpackhi_epi32(b0, b1);  // q0 then q1
  const __m128i zero = _mm_setzero_si128();
  v[0] = (i16x8)_mm_unpacklo_epi8(c0, zero);
  v[1] = (i16x8)_mm_unpackhi_epi8(c0, zero);
  v[2] = (i16x8)_mm_unpacklo_epi8(c1, zero);
  v[3] = (i16x8)_mm_unpackhi_epi8(c1, zero);
  if (!chroma_lanes(v, strength_lanes(strength, bs_step), l)) return;
  const __m128i pq = _mm_packus_epi16((__m128i)v[1], (__m128i)v[2]);
  // Puts p0 and q0 of a line next to each other, so that both are written back as one 2-byte copy
  // starting at the p0 position.
  const __m128i w = _mm_unpacklo_epi8(pq, _mm_srli_si128(pq, 8));  // p0, q0 of each line
  alignas(16) uint16_t pairs[8];
  _mm_store_si128((__m128i*)pairs, w);
  for (int i = 0; i < 8; ++i) memcpy(q0p + i * stride - 1, &pairs[i], 2);
#else
  alignas(8) imgpel t[4][8];
  for (int i = 0; i < 8; ++i) {
    const imgpel* s = q0p + i * stride - 2;
    for (int k = 0; k < 4; ++k) t[k][i] = s[k];
  }
  for (int k = 0; k < 4; ++k) v[k] = zar_lanes::load_pels<8>(t[k]);
  if (!chroma_lanes(v, strength_lanes(strength, bs_step), l)) return;
  zar_lanes::store_pels<8>(t[1], v[1]);
  zar_lanes::store_pels<8>(t[2], v[2]);
  for (int i = 0; i < 8; ++i) {
    q0p[i * stride - 1] = t[1][i];
    q0p[i * stride] = t[2][i];
  }
#endif
}

}  // namespace

// Handles 16 adjacent columns with one strength each. The along distance and the strength step are
// not used, because deblock_luma_lines comes here only when both are 1.
void portable_deblock_luma_rows(imgpel* q0, ptrdiff_t across, ptrdiff_t, const uint8_t* strength,
                                int, int alpha, int beta, const uint8_t* tc0_row) {
  luma_rows(q0, across, strength, edge_limits(alpha, beta, tc0_row));
}

// The counterpart for a vertical edge: here the distance across the edge is the ignored one, being
// 1, and along is the step from line to line.
void portable_deblock_luma_columns(imgpel* q0, ptrdiff_t, ptrdiff_t along, const uint8_t* strength,
                                   int, int alpha, int beta, const uint8_t* tc0_row) {
  luma_columns(q0, along, strength, edge_limits(alpha, beta, tc0_row));
}

// Filters the same edge in two planes with shared strengths but separate thresholds. There are 8
// lines per plane with strength step 2, as 16 luma strengths cover 8 chroma samples in 4:2:0.
void portable_deblock_chroma_pair(imgpel* const* q0, ptrdiff_t across, ptrdiff_t along,
                                  const uint8_t* strength, const int* alpha, const int* beta,
                                  const uint8_t* const* tc0_rows) {
  for (int c = 0; c < 2; ++c) {
    // deblock_chroma_pair hands thresholds over without testing them, so a plane whose alpha or
    // beta is 0 has to be skipped here.
    if (alpha[c] == 0 || beta[c] == 0) continue;
    const EdgeLimits l = edge_limits(alpha[c], beta[c], tc0_rows[c]);
    // An along distance of 1 means neighbouring lines are neighbouring columns, so the edge is
    // horizontal.
    if (along == 1)
      chroma_rows(q0[c], across, strength, 2, l);
    else
      chroma_columns(q0[c], along, strength, 2, l);
  }
}

// q0p points at q0 of the first line; across leads from q0 to q1, along to the next line. index_a
// selects alpha and tC0, index_b beta. Both must already be in 0..51, as index_of delivers them.
void deblock_luma_lines(imgpel* q0p, ptrdiff_t across, ptrdiff_t along, int n,
                        const uint8_t* strength, int bs_step, int index_a, int index_b) {
  const int alpha = DEBLOCK_ALPHA[index_a], beta = DEBLOCK_BETA[index_b];
  // With either threshold at 0 no line could pass the tests below, so the result is the same and
  // the work is saved.
  if (alpha == 0 || beta == 0) return;
  const uint8_t* tc0_row = DEBLOCK_TC0[index_a];
  // A full 16-line edge goes to the kernels. The groups of 8 lines from an MBAFF left edge with
  // mixed structure use the loop below, which applies the same formulas to one line at a time.
  if (n == 16 && bs_step == 1 && (along == 1 || across == 1)) {
    if (along == 1)
      zar_kernels.deblock_luma_rows(q0p, across, along, strength, bs_step, alpha, beta, tc0_row);
    else
      zar_kernels.deblock_luma_columns(q0p, across, along, strength, bs_step, alpha, beta,
                                       tc0_row);
    return;
  }
  const int strong_limit = (alpha >> 2) + 2;
  for (int i = 0; i < n; ++i, q0p += along) {
    const int bs = strength[i * bs_step];
    if (!bs) continue;
    imgpel* s = q0p;
    // The samples are held in locals before anything is written, so the formulas below see
    // unfiltered values whatever the order of the stores.
    const int p0 = s[-across], q0 = s[0], p1 = s[-2 * across], q1 = s[across];
    const int d = q0 - p0;
    if (std::abs(d) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
    const int p2 = s[-3 * across], q2 = s[2 * across];
    const bool ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0) < beta;
    if (bs < 4) {
      const int tc0 = tc0_row[bs];
      // Each side that is flat up to its third sample adds 1 to the clipping value, and also gets
      // its second sample adjusted below.
      const int tc = tc0 + ap + aq;
      const int delta = clip3(-tc, tc, ((d * 4) + (p1 - q1) + 4) >> 3);
      const int avg = (p0 + q0 + 1) >> 1;
      s[-across] = clip_pel(p0 + delta);
      s[0] = clip_pel(q0 - delta);
      if (ap) s[-2 * across] = (imgpel)(p1 + clip3(-tc0, tc0, (p2 + avg - (p1 << 1)) >> 1));
      if (aq) s[across] = (imgpel)(q1 + clip3(-tc0, tc0, (q2 + avg - (q1 << 1)) >> 1));
    } else {
      const bool small = std::abs(d) < strong_limit;
      if (ap && small) {
        const int p3 = s[-4 * across];
        s[-across] = (imgpel)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
        s[-2 * across] = (imgpel)((p2 + p1 + p0 + q0 + 2) >> 2);
        s[-3 * across] = (imgpel)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
      } else {
        s[-across] = (imgpel)((2 * p1 + p0 + q1 + 2) >> 2);
      }
      if (aq && small) {
        const int q3 = s[3 * across];
        s[0] = (imgpel)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
        s[across] = (imgpel)((p0 + q0 + q1 + q2 + 2) >> 2);
        s[2 * across] = (imgpel)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
      } else {
        s[0] = (imgpel)((2 * q1 + q0 + p1 + 2) >> 2);
      }
    }
  }
}

void deblock_chroma_lines(imgpel* q0p, ptrdiff_t across, ptrdiff_t along, int n,
                          const uint8_t* strength, int bs_step, int index_a, int index_b) {
  const int alpha = DEBLOCK_ALPHA[index_a], beta = DEBLOCK_BETA[index_b];
  if (alpha == 0 || beta == 0) return;
  const uint8_t* tc0_row = DEBLOCK_TC0[index_a];
  // Whole groups of 8 lines go through the lanes with any strength step, so 16 lines of 4:2:2 are
  // done in two rounds. The 4-line groups of a mixed 4:2:0 MBAFF edge are left to the loop below.
  if ((n == 8 || n == 16) && (along == 1 || across == 1)) {
    const EdgeLimits l = edge_limits(alpha, beta, tc0_row);
    for (int c = 0; c < n; c += 8) {
      if (along == 1)
        chroma_rows(q0p + c, across, strength + c * bs_step, bs_step, l);
      else
        chroma_columns(q0p + c * along, along, strength + c * bs_step, bs_step, l);
    }
    return;
  }
  for (int i = 0; i < n; ++i, q0p += along) {
    const int bs = strength[i * bs_step];
    if (!bs) continue;
    imgpel* s = q0p;
    const int p0 = s[-across], q0 = s[0], p1 = s[-2 * across], q1 = s[across];
    const int d = q0 - p0;
    if (std::abs(d) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
    if (bs < 4) {
      const int tc = tc0_row[bs] + 1;
      const int delta = clip3(-tc, tc, ((d * 4) + (p1 - q1) + 4) >> 3);
      s[-across] = clip_pel(p0 + delta);
      s[0] = clip_pel(q0 - delta);
    } else {
      s[-across] = (imgpel)((2 * p1 + p0 + q1 + 2) >> 2);
      s[0] = (imgpel)((2 * q1 + q0 + p1 + 2) >> 2);
    }
  }
}

// ---------------------------------------------------------------- strengths

namespace {

// Strengths of a vertical (left) or horizontal (top) edge of a frame or field
// picture's macroblock; the top macroblock edge of a field picture is at most 3.
template <bool kVertical>
void frame_strengths(uint8_t* s, DeblockPicture* pic, int addr, int edge, int mvlimit) {
  const DeblockMb* q = &pic->mbs[addr];
  const MbPos pos = mb_pos(pic, addr);
  const int mcol = 4 * pos.mx;
  if (edge) {
    // Depth rules are tried first with the macroblock as its own neighbour. A result of -1 means
    // none applies and the ordinary inner rules follow; SP and SI slices skip the depth result and
    // get 3.
    if (pic->is_depth) {
      const int v = depth_strength(q, q, kVertical, false, pic->field_picture != 0, 3);
      if (v >= 0 && !sp_or_si(q)) {
        memset(s, v, 16);
        return;
      }
    }
    inner_strength(s, pic, q, pos.mrow, mcol, edge, kVertical, mvlimit);
    return;
  }
  // There is no check that the neighbour exists; filter_mb_edges asks for edge 0 only when it
  // does.
  const DeblockMb* p = kVertical ? q - 1 : q - pic->width_mbs;
  const int intra_bs = !kVertical && pic->field_picture ? 3 : 4;
  // This test comes before the depth rules, so SP and SI slices get the full intra strength in
  // depth pictures too.
  if (sp_or_si(q) || sp_or_si(p)) {
    memset(s, intra_bs, 16);
    return;
  }
  if (pic->is_depth) {
    const int v = depth_strength(q, p, kVertical, true, pic->field_picture != 0, intra_bs);
    if (v >= 0) {
      memset(s, v, 16);
      return;
    }
  }
  if (q->intra || p->intra) {
    memset(s, intra_bs, 16);
    return;
  }
  // A left edge pairs column 3 of the left macroblock with column 0 of this one; a top edge pairs
  // blocks 12 to 15 of the upper macroblock with blocks 0 to 3 of this one.
  for (int i = 0; i < 4; ++i) {
    const int v = kVertical ? block_strength(pic, p, q, 4 * i + 3, 4 * i, pos.mrow + i, mcol - 1,
                                             pos.mrow + i, mcol, mvlimit)
                            : block_strength(pic, p, q, 12 + i, i, pos.mrow - 1, mcol + i,
                                             pos.mrow, mcol + i, mvlimit);
    fill_blocks(s, i, v);
  }
}

}  // namespace

void compute_bs_vertical(uint8_t* s, DeblockPicture* pic, int addr, int edge, int mvlimit) {
  frame_strengths<true>(s, pic, addr, edge, mvlimit);
}

void compute_bs_horizontal(uint8_t* s, DeblockPicture* pic, int addr, int edge, int mvlimit) {
  frame_strengths<false>(s, pic, addr, edge, mvlimit);
}

void compute_bs_vertical_mbaff(uint8_t* s, DeblockPicture* pic, int addr, int edge, int mvlimit) {
  const DeblockMb* q = &pic->mbs[addr];
  const MbPos pos = mb_pos(pic, addr);
  const int mcol = 4 * pos.mx;
  if (edge) {
    inner_strength(s, pic, q, pos.mrow, mcol, edge, true, mvlimit);
    return;
  }
  const bool q_strong = sp_or_si(q) || q->intra;
  // Strengths are worked out for each line, not each block, because neighbouring lines may border
  // different macroblocks when one pair is field coded and the other is not.
  for (int k = 0; k < 16; ++k) {
    int prow_mb;
    const int paddr = mbaff_mb_at(pic, pos.mx - 1, pos.y0 + pos.dy * k, &prow_mb);
    const DeblockMb* p = &pic->mbs[paddr];
    const bool mixed = p->field != q->field;
    // Notes for the current macroblock that a field and a frame macroblock met; filter_mb_edges
    // clears it before the first edge.
    if (mixed) pic->mixed_edge = 1;
    int v;
    if (q_strong || sp_or_si(p) || p->intra)
      v = 4;
    else if (((coded_mask(q) >> (4 * (k >> 2))) & 1) ||
             ((coded_mask(p) >> (4 * (prow_mb >> 2) + 3)) & 1))
      v = 2;
    else if (mixed)
      v = 1;
    else
      v = motion_strength(pic->motion[motion_row_of(pic, paddr) + (prow_mb >> 2)][mcol - 1],
                          pic->motion[pos.mrow + (k >> 2)][mcol], mvlimit);
    s[k] = (uint8_t)v;
  }
}

void compute_bs_horizontal_mbaff(uint8_t* s, DeblockPicture* pic, int addr, int edge,
                                 int mvlimit) {
  const DeblockMb* q = &pic->mbs[addr];
  const MbPos pos = mb_pos(pic, addr);
  const int mcol = 4 * pos.mx;
  // Edge 16 is not an inner edge but the second pass over the top edge, so it takes the same path
  // as edge 0.
  if (edge != 0 && edge != 16) {
    inner_strength(s, pic, q, pos.mrow, mcol, edge, false, mvlimit);
    return;
  }
  const TopEdge t = mbaff_top_edge(pic, addr, pos, edge);
  const DeblockMb* p = &pic->mbs[t.p_addr];
  const bool mixed = p->field != q->field;
  if (mixed) pic->mixed_edge = 1;
  if (sp_or_si(q) || sp_or_si(p) || q->intra || p->intra) {
    // Strength 4 on a horizontal edge needs frame macroblocks on both sides; with a field
    // macroblock on either side it is limited to 3.
    memset(s, !q->field && !p->field ? 4 : 3, 16);
    return;
  }
  // The neighbour's row decides which of its block rows touches the edge: p_row 14 or 15 gives
  // block row 3, so blocks 12 to 15.
  const int prow = motion_row_of(pic, t.p_addr) + (t.p_row >> 2);
  const int pb = 4 * (t.p_row >> 2);
  for (int i = 0; i < 4; ++i) {
    int v;
    if (((coded_mask(q) >> i) & 1) || ((coded_mask(p) >> (pb + i)) & 1))
      v = 2;
    else if (mixed)
      v = 1;
    else
      v = motion_strength(pic->motion[prow][mcol + i], pic->motion[pos.mrow][mcol + i], mvlimit);
    fill_blocks(s, i, v);
  }
}

// ---------------------------------------------------------------- edge filters

void deblock_luma_edge_vertical(DeblockPicture* pic, int plane, const uint8_t* strength,
                                int addr, int edge) {
  const DeblockMb* q = &pic->mbs[addr];
  // For an inner edge both sides are the same macroblock and the averaged QP is simply its own.
  const DeblockMb* p = edge ? q : q - 1;
  const MbPos pos = mb_pos(pic, addr);
  const ptrdiff_t stride = pic->stride[plane];
  imgpel* q0 = pic->base[plane] + pos.y0 * stride + 16 * pos.mx + edge;
  const int qp_p = plane_qp(p, plane), qp_q = plane_qp(q, plane);
  // The filter offsets come from the macroblock being filtered, also on an edge shared with a
  // neighbour that has different ones.
  deblock_luma_lines(q0, 1, stride, 16, strength, 1, index_of(qp_p, qp_q, q->alpha_offset),
                     index_of(qp_p, qp_q, q->beta_offset));
}

void deblock_luma_edge_horizontal(DeblockPicture* pic, int plane, const uint8_t* strength,
                                  int addr, int edge) {
  const DeblockMb* q = &pic->mbs[addr];
  const DeblockMb* p = edge ? q : q - pic->width_mbs;
  const MbPos pos = mb_pos(pic, addr);
  const ptrdiff_t stride = pic->stride[plane];
  imgpel* q0 = pic->base[plane] + (pos.y0 + edge) * stride + 16 * pos.mx;
  const int qp_p = plane_qp(p, plane), qp_q = plane_qp(q, plane);
  deblock_luma_lines(q0, stride, 1, 16, strength, 1, index_of(qp_p, qp_q, q->alpha_offset),
                     index_of(qp_p, qp_q, q->beta_offset));
}

// chroma_edge says where the edge lies in chroma samples, while luma_edge says whether it is the
// macroblock edge and so which neighbour supplies the QP.
void deblock_chroma_edge_vertical(DeblockPicture* pic, int component, const uint8_t* strength,
                                  int addr, int chroma_edge, int luma_edge) {
  const DeblockMb* q = &pic->mbs[addr];
  const DeblockMb* p = luma_edge ? q : q - 1;
  const MbPos pos = mb_pos(pic, addr);
  const int plane = 1 + component;
  const ptrdiff_t stride = pic->stride[plane];
  const int n = mb_height_c(pic);
  imgpel* q0 = pic->base[plane] + pos.y0c * stride + 8 * pos.mx + chroma_edge;
  const int qp_p = p->qpc[component], qp_q = q->qpc[component];
  // The 16 strengths are spread over the chroma rows: step 2 for the 8 rows of 4:2:0, step 1 for
  // the 16 rows of 4:2:2.
  deblock_chroma_lines(q0, 1, stride, n, strength, 16 / n, index_of(qp_p, qp_q, q->alpha_offset),
                       index_of(qp_p, qp_q, q->beta_offset));
}

void deblock_chroma_edge_horizontal(DeblockPicture* pic, int component, const uint8_t* strength,
                                    int addr, int chroma_edge, int luma_edge) {
  const DeblockMb* q = &pic->mbs[addr];
  const DeblockMb* p = luma_edge ? q : q - pic->width_mbs;
  const MbPos pos = mb_pos(pic, addr);
  const int plane = 1 + component;
  const ptrdiff_t stride = pic->stride[plane];
  imgpel* q0 = pic->base[plane] + (pos.y0c + chroma_edge) * stride + 8 * pos.mx;
  const int qp_p = p->qpc[component], qp_q = q->qpc[component];
  // Chroma is 8 samples wide in both 4:2:0 and 4:2:2, so column i uses strength 2i.
  deblock_chroma_lines(q0, stride, 1, 8, strength, 2, index_of(qp_p, qp_q, q->alpha_offset),
                       index_of(qp_p, qp_q, q->beta_offset));
}

namespace {

// One chroma edge of both planes of a 4:2:0 frame or field picture (equal strides).
void deblock_chroma_pair(DeblockPicture* pic, bool vertical, const uint8_t* strength, int addr,
                         int chroma_edge, int luma_edge) {
  const DeblockMb* q = &pic->mbs[addr];
  const DeblockMb* p = luma_edge ? q : (vertical ? q - 1 : q - pic->width_mbs);
  const MbPos pos = mb_pos(pic, addr);
  const ptrdiff_t stride = pic->stride[1];
  const ptrdiff_t offset = vertical ? pos.y0c * stride + 8 * pos.mx + chroma_edge
                                    : (pos.y0c + chroma_edge) * stride + 8 * pos.mx;
  // One offset serves both planes because their strides are equal, which filter_edge checks before
  // it calls this.
  imgpel* q0[2] = {pic->base[1] + offset, pic->base[2] + offset};
  int alpha[2], beta[2];
  const uint8_t* tc0[2];
  // The two components may have different QPs, so thresholds are looked up for each of them.
  for (int c = 0; c < 2; ++c) {
    const int qp_p = p->qpc[c], qp_q = q->qpc[c];
    const int index_a = index_of(qp_p, qp_q, q->alpha_offset);
    alpha[c] = DEBLOCK_ALPHA[index_a];
    beta[c] = DEBLOCK_BETA[index_of(qp_p, qp_q, q->beta_offset)];
    tc0[c] = DEBLOCK_TC0[index_a];
  }
  if (vertical)
    zar_kernels.deblock_chroma_pair_columns(q0, 1, stride, strength, alpha, beta, tc0);
  else
    zar_kernels.deblock_chroma_pair_rows(q0, stride, 1, strength, alpha, beta, tc0);
}

}  // namespace

void deblock_luma_edge_vertical_mbaff(DeblockPicture* pic, int plane, const uint8_t* strength,
                                      int addr, int edge) {
  const DeblockMb* q = &pic->mbs[addr];
  const MbPos pos = mb_pos(pic, addr);
  const ptrdiff_t stride = pic->stride[plane];
  // For a field macroblock the next line of the edge is two picture rows down.
  const ptrdiff_t line = pos.dy * stride;
  imgpel* q0 = pic->base[plane] + pos.y0 * stride + 16 * pos.mx + edge;
  const int qp_q = plane_qp(q, plane);
  if (edge) {
    deblock_luma_lines(q0, 1, line, 16, strength, 1, index_of(qp_q, qp_q, q->alpha_offset),
                       index_of(qp_q, qp_q, q->beta_offset));
    return;
  }
  LineGroup g[2];
  const int groups = left_edge_groups(pic, addr, pos, false, g);
  for (int k = 0; k < groups; ++k) {
    int row;
    // The first line of a group is enough to find the neighbour, since all lines of a group border
    // the same macroblock.
    const DeblockMb* p =
        &pic->mbs[mbaff_mb_at(pic, pos.mx - 1, pos.y0 + pos.dy * g[k].line0, &row)];
    const int qp_p = plane_qp(p, plane);
    deblock_luma_lines(q0 + g[k].line0 * line, 1, g[k].lstep * line, g[k].n,
                       strength + g[k].bs0, g[k].bstep, index_of(qp_p, qp_q, q->alpha_offset),
                       index_of(qp_p, qp_q, q->beta_offset));
  }
}

void deblock_luma_edge_horizontal_mbaff(DeblockPicture* pic, int plane, const uint8_t* strength,
                                        int addr, int edge) {
  const DeblockMb* q = &pic->mbs[addr];
  const MbPos pos = mb_pos(pic, addr);
  const ptrdiff_t stride = pic->stride[plane];
  const int qp_q = plane_qp(q, plane);
  if (edge != 0 && edge != 16) {
    // A field macroblock's inner edges are counted in its own rows: starting at row 33, edge 4
    // lies at picture row 41 and is filtered against row 39.
    imgpel* q0 = pic->base[plane] + (pos.y0 + pos.dy * edge) * stride + 16 * pos.mx;
    deblock_luma_lines(q0, pos.dy * stride, 1, 16, strength, 1,
                       index_of(qp_q, qp_q, q->alpha_offset), index_of(qp_q, qp_q, q->beta_offset));
    return;
  }
  const TopEdge t = mbaff_top_edge(pic, addr, pos, edge);
  const int qp_p = plane_qp(&pic->mbs[t.p_addr], plane);
  imgpel* q0 = pic->base[plane] + t.q_row * stride + 16 * pos.mx;
  deblock_luma_lines(q0, t.across * stride, 1, 16, strength, 1,
                     index_of(qp_p, qp_q, q->alpha_offset), index_of(qp_p, qp_q, q->beta_offset));
}

void deblock_chroma_edge_vertical_mbaff(DeblockPicture* pic, int component,
                                        const uint8_t* strength, int addr, int chroma_edge,
                                        int luma_edge) {
  const DeblockMb* q = &pic->mbs[addr];
  const MbPos pos = mb_pos(pic, addr);
  const int plane = 1 + component;
  const ptrdiff_t stride = pic->stride[plane];
  const ptrdiff_t line = pos.dy * stride;
  const int n = mb_height_c(pic);
  imgpel* q0 = pic->base[plane] + pos.y0c * stride + 8 * pos.mx + chroma_edge;
  const int qp_q = q->qpc[component];
  if (luma_edge) {
    deblock_chroma_lines(q0, 1, line, n, strength, 16 / n, index_of(qp_q, qp_q, q->alpha_offset),
                         index_of(qp_q, qp_q, q->beta_offset));
    return;
  }
  LineGroup lg[2], cg[2];
  const int groups = left_edge_groups(pic, addr, pos, false, lg);
  left_edge_groups(pic, addr, pos, true, cg);
  for (int k = 0; k < groups; ++k) {
    int row;
    const DeblockMb* p =
        &pic->mbs[mbaff_mb_at(pic, pos.mx - 1, pos.y0 + pos.dy * lg[k].line0, &row)];
    const int qp_p = p->qpc[component];
    deblock_chroma_lines(q0 + cg[k].line0 * line, 1, cg[k].lstep * line, cg[k].n,
                         strength + cg[k].bs0, cg[k].bstep, index_of(qp_p, qp_q, q->alpha_offset),
                         index_of(qp_p, qp_q, q->beta_offset));
  }
}

void deblock_chroma_edge_horizontal_mbaff(DeblockPicture* pic, int component,
                                          const uint8_t* strength, int addr, int chroma_edge,
                                          int luma_edge) {
  const DeblockMb* q = &pic->mbs[addr];
  const MbPos pos = mb_pos(pic, addr);
  const int plane = 1 + component;
  const ptrdiff_t stride = pic->stride[plane];
  const int qp_q = q->qpc[component];
  if (luma_edge != 0 && luma_edge != 16) {
    imgpel* q0 = pic->base[plane] + (pos.y0c + pos.dy * chroma_edge) * stride + 8 * pos.mx;
    deblock_chroma_lines(q0, pos.dy * stride, 1, 8, strength, 2,
                         index_of(qp_q, qp_q, q->alpha_offset),
                         index_of(qp_q, qp_q, q->beta_offset));
    return;
  }
  const TopEdge t = mbaff_top_edge(pic, addr, pos, luma_edge);
  const int qp_p = pic->mbs[t.p_addr].qpc[component];
  // The luma difference is 1 on the second pass of a doubled top edge and 0 otherwise. The chroma
  // start moves by the same single row, to the other field.
  const int q_row = pos.y0c + (t.q_row - pos.y0);
  imgpel* q0 = pic->base[plane] + q_row * stride + 8 * pos.mx;
  deblock_chroma_lines(q0, t.across * stride, 1, 8, strength, 2,
                       index_of(qp_p, qp_q, q->alpha_offset), index_of(qp_p, qp_q, q->beta_offset));
}

// ---------------------------------------------------------------- macroblock loop

void set_frame_deblock_filters(DeblockPicture* pic) {
  pic->deblock_strength_vertical = compute_bs_vertical;
  pic->deblock_strength_horizontal = compute_bs_horizontal;
  pic->deblock_luma_vertical = deblock_luma_edge_vertical;
  pic->deblock_luma_horizontal = deblock_luma_edge_horizontal;
  pic->deblock_chroma_vertical = deblock_chroma_edge_vertical;
  pic->deblock_chroma_horizontal = deblock_chroma_edge_horizontal;
}

void set_mbaff_deblock_filters(DeblockPicture* pic) {
  pic->deblock_strength_vertical = compute_bs_vertical_mbaff;
  pic->deblock_strength_horizontal = compute_bs_horizontal_mbaff;
  pic->deblock_luma_vertical = deblock_luma_edge_vertical_mbaff;
  pic->deblock_luma_horizontal = deblock_luma_edge_horizontal_mbaff;
  pic->deblock_chroma_vertical = deblock_chroma_edge_vertical_mbaff;
  pic->deblock_chroma_horizontal = deblock_chroma_edge_horizontal_mbaff;
}

namespace {

// Inner edge k of an inter macroblock without coefficients whose two sides share
// one motion, so that every strength of the edge is 0.
bool inner_edge_without_strength(const DeblockPicture* pic, const DeblockMb* q, bool vertical,
                                 int k) {
  switch (q->kind) {
    case DBK_COPY:
      if (q->slice_type == DBS_P) return true;
      // With 8x8 inference direct motion is uniform within each 8x8 quarter. Odd k means edges 4
      // and 12, which run inside quarters; edge 8 separates them and still needs a comparison.
      return q->slice_type == DBS_B && pic->direct_8x8_inference && (k & 1);
    case DBK_VSP:
    case DBK_16x16:
      return true;
    case DBK_16x8:
      return vertical || (k & 1);
    case DBK_8x16:
      return !vertical || (k & 1);
    default:
      return false;
  }
}

// Frame: the frame filters called directly (the common case, without a call
// through a pointer per edge); else the picture's filters.
template <bool kFrame>
void filter_edge(DeblockPicture* pic, int addr, bool vertical, int edge, bool luma_on,
                 int chroma_edge, int mvlimit) {
  uint8_t s[16];
  if (kFrame) {
    if (vertical)
      compute_bs_vertical(s, pic, addr, edge, mvlimit);
    else
      compute_bs_horizontal(s, pic, addr, edge, mvlimit);
  } else {
    (vertical ? pic->deblock_strength_vertical : pic->deblock_strength_horizontal)(s, pic, addr,
                                                                                   edge, mvlimit);
  }
  // Strengths are shared by all planes, so an edge without any is finished here for luma and
  // chroma together.
  if (all_zero(s)) return;
  if (luma_on) {
    const DeblockLumaFn luma =
        kFrame ? (vertical ? deblock_luma_edge_vertical : deblock_luma_edge_horizontal)
               : (vertical ? pic->deblock_luma_vertical : pic->deblock_luma_horizontal);
    if (kFrame && vertical)
      deblock_luma_edge_vertical(pic, 0, s, addr, edge);
    else if (kFrame)
      deblock_luma_edge_horizontal(pic, 0, s, addr, edge);
    else
      luma(pic, 0, s, addr, edge);
    // In 4:4:4 the chroma planes have luma dimensions and are filtered with the luma function and
    // the same strengths.
    if (pic->chroma_format == 3) {
      luma(pic, 1, s, addr, edge);
      luma(pic, 2, s, addr, edge);
    }
  }
  // A negative value marks a luma edge that has no chroma edge at its position.
  if (chroma_edge >= 0) {
    if (kFrame && pic->chroma_format == 1 && pic->stride[1] == pic->stride[2]) {
      deblock_chroma_pair(pic, vertical, s, addr, chroma_edge, edge);
    } else if (kFrame && vertical) {
      deblock_chroma_edge_vertical(pic, 0, s, addr, chroma_edge, edge);
      deblock_chroma_edge_vertical(pic, 1, s, addr, chroma_edge, edge);
    } else if (kFrame) {
      deblock_chroma_edge_horizontal(pic, 0, s, addr, chroma_edge, edge);
      deblock_chroma_edge_horizontal(pic, 1, s, addr, chroma_edge, edge);
    } else {
      const DeblockChromaFn chroma =
          vertical ? pic->deblock_chroma_vertical : pic->deblock_chroma_horizontal;
      chroma(pic, 0, s, addr, chroma_edge, edge);
      chroma(pic, 1, s, addr, chroma_edge, edge);
    }
  }
}

// Replacing a single pointer makes the result false, and all edges then go through the pointers,
// so a filter set by someone else is not bypassed.
bool has_frame_filters(const DeblockPicture* pic) {
  return pic->deblock_strength_vertical == compute_bs_vertical &&
         pic->deblock_strength_horizontal == compute_bs_horizontal &&
         pic->deblock_luma_vertical == deblock_luma_edge_vertical &&
         pic->deblock_luma_horizontal == deblock_luma_edge_horizontal &&
         pic->deblock_chroma_vertical == deblock_chroma_edge_vertical &&
         pic->deblock_chroma_horizontal == deblock_chroma_edge_horizontal;
}

}  // namespace

void filter_mb_edges(DeblockPicture* pic, int addr) {
  const DeblockMb* q = &pic->mbs[addr];
  if (q->disable_idc == 1) return;
  const MbPos pos = mb_pos_of(pic, addr);
  const int w = pic->width_mbs;
  // Field rows lie twice as far apart, so a vertical difference of 2 counts there as much as 4
  // does in a frame.
  const int mvlimit = pic->field_picture || (pic->mbaff && q->field) ? 2 : 4;
  pic->mixed_edge = 0;
  // Fills the cache that mb_pos reads in the strength and sample functions. It has to be in place
  // before the first edge and is dropped at the end, because pos holds for this address only.
  pic->pos_owner = pic;
  pic->pos_addr = addr;
  memcpy(pic->pos, &pos, sizeof pos);

  // Edges on the picture border are not filtered, as there is nothing beyond them. With
  // disable_idc 2 an edge towards another slice is left out as well.
  bool left = pos.mx > 0, top;
  if (left && q->disable_idc == 2)
    left = pic->mbs[pic->mbaff ? addr - pos.bottom - 2 : addr - 1].slice_id == q->slice_id;
  bool second_top = false;
  if (pic->mbaff) {
    if (!q->field && pos.bottom) {
      // The upper neighbour of a bottom frame macroblock is in its own pair, so the edge exists
      // whatever the picture row and slice. A bottom field macroblock borders the pair above and
      // takes the other branch.
      top = true;
    } else {
      top = pos.pair_row > 0;
      if (top && q->disable_idc == 2)
        top = pic->mbs[2 * ((pos.pair_row - 1) * w + pos.mx)].slice_id == q->slice_id;
      second_top = top && frame_mb_below_field_pair(pic, addr, pos);
    }
  } else {
    top = pos.pair_row > 0;
    if (top && q->disable_idc == 2) top = (q - w)->slice_id == q->slice_id;
  }

  // Bit k enables luma edge 4k. The 8x8 transform leaves edges 0 and 8 (0x5), the 4x4 transform
  // has all four.
  const int luma_edges = q->transform_8x8 ? 0x5 : 0xF;
  const bool two_chroma = pic->chroma_format == 1 || pic->chroma_format == 2;
  const bool frame_filters = has_frame_filters(pic);
  // Allows edges to be skipped by kind alone, unless the picture asks for all strengths. Intra
  // macroblocks, coefficients and slice types other than P and B can give a strength above 0, so
  // they rule it out.
  const bool shortcuts = !pic->full_strengths && !q->intra &&
                         (q->slice_type == DBS_P || q->slice_type == DBS_B) && coded_mask(q) == 0;

  // All vertical edges are done before the horizontal ones, which then read samples the first pass
  // has already changed; exchanging the passes would change the picture.
  for (int dir = 0; dir < 2; ++dir) {
    const bool vertical = dir == 0;
    for (int k = 0; k < 4; ++k) {
      if (k == 0 && !(vertical ? left : top)) continue;
      const bool luma_on = (luma_edges >> k) & 1;
      const int ce = two_chroma ? kChromaEdge[dir][pic->chroma_format == 2][k] : -4;
      // An edge may be needed for chroma alone: with the 8x8 transform in 4:2:2, horizontal luma
      // edge 4 is off while its chroma edge is still filtered.
      if (!luma_on && ce < 0) continue;
      if (k > 0 && shortcuts && inner_edge_without_strength(pic, q, vertical, k)) continue;
      if (frame_filters)
        filter_edge<true>(pic, addr, vertical, 4 * k, luma_on, ce, mvlimit);
      else
        filter_edge<false>(pic, addr, vertical, 4 * k, luma_on, ce, mvlimit);
      // The first pass has filtered the edge against the top field of the pair above; this one, as
      // edge 16, does the bottom field. It goes through the picture's pointers because the frame
      // filters do not know edge 16.
      if (!vertical && k == 0 && second_top)
        filter_edge<false>(pic, addr, false, 16, true, two_chroma ? 0 : -4, mvlimit);
    }
  }
  pic->pos_owner = nullptr;
}

// Filters addresses first to end - 1 and sets the filter pointers on each call, replacing any set
// before. Ascending order matters, because left and top edges also change samples of neighbours
// whose own edges have to be done already.
void deblock_mb_range(DeblockPicture* pic, int first, int end) {
  if (pic->mbaff)
    set_mbaff_deblock_filters(pic);
  else
    set_frame_deblock_filters(pic);
  for (int addr = first; addr < end; ++addr) filter_mb_edges(pic, addr);
}
