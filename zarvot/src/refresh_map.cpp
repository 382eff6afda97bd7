// Restricted references (RestrictRefFrames): which 8x8 blocks the current
// picture refreshed, the per-sample age since the last refresh, and the
// test whether a candidate vector reads only samples recent enough for its
// reference.
#include <algorithm>

#include "global.h"
#include "mode_decision.h"
#include "slice.h"

namespace {

// The 4x4 blocks of partition `block` of block type t, in 4x4 units inside
// the macroblock.
void checked_blocks(int t, int block, int* x0, int* y0, int* w, int* h) {
  // Block type and partition index become 4x4 offsets: MB_16x8 with block 1 gives rows 2..3 over
  // the full width, and the default case gives the four 8x8 quadrants, so block 3 starts at (2,
  // 2). MB_16x16 ignores the index.
  switch (t) {
    case MB_16x16:
      *x0 = 0, *y0 = 0, *w = 4, *h = 4;
      break;
    case MB_16x8:
      *x0 = 0, *y0 = 2 * block, *w = 4, *h = 2;
      break;
    case MB_8x16:
      *x0 = 2 * block, *y0 = 0, *w = 2, *h = 4;
      break;
    default:
      *x0 = 2 * (block & 1), *y0 = 2 * (block >> 1), *w = 2, *h = 2;
      break;
  }
}

// True when every sample of row y, columns x0..x1 (clamped), is at least
// `age` old.
inline bool row_old_enough(byte** ages, int y, int x0, int x1, int width, int height, int age) {
  // Clamping repeats the border samples, so a vector that points outside the picture is judged by
  // the edge samples and never indexes outside the map.
  const byte* row = ages[std::clamp(y, 0, height - 1)];
  for (int x = x0; x <= x1; ++x)
    if (row[std::clamp(x, 0, width - 1)] < age) return false;
  return true;
}

// The vertical counterpart of row_old_enough: one clamped column, rows y0..y1.
inline bool column_old_enough(byte** ages, int x, int y0, int y1, int width, int height, int age) {
  const int cx = std::clamp(x, 0, width - 1);
  for (int y = y0; y <= y1; ++y)
    if (ages[std::clamp(y, 0, height - 1)][cx] < age) return false;
  return true;
}

}  // namespace

void mark_refresh_map(Macroblock* mb, int forced_intra, int first_pass_intra) {
  VideoParams* p_Vid = mb->p_Vid;
  byte** flags = p_Vid->refresh_flags_8x8;
  // Without the map there is nothing to record, so callers need not check for it.
  if (!flags) return;
  byte value;
  switch (mb->p_Inp->RDOptimization) {
    case 0:
    case 1:
      value = forced_intra != 0;
      break;
    case 3:
      value = first_pass_intra == 0 && (mb->mb_type == MB_I4x4 || mb->mb_type == MB_I16x16);
      break;
    default:
      return;
  }
  const int y = 2 * mb->mb_pos_y, x = 2 * mb->mb_pos_x;
  // The four flags of a macroblock are written together, so one that does not fit whole in the 8x8
  // map is skipped.
  if (y + 1 >= p_Vid->height / 8 || x + 1 >= p_Vid->width / 8) return;
  flags[y][x] = flags[y][x + 1] = flags[y + 1][x] = flags[y + 1][x + 1] = value;
}

void update_pixel_age_map(VideoParams* p_Vid, InputParams* p_Inp) {
  byte** ages = p_Vid->pixel_age;
  byte** flags = p_Vid->refresh_flags_8x8;
  if (!ages || !flags) return;
  const int width = p_Vid->width, height = p_Vid->height;
  if (p_Vid->slice_type == I_SLICE) {
    for (int y = 0; y < height; ++y) std::fill_n(ages[y], width, (byte)1);
    return;
  }
  // The highest reference index, NumberReferenceFrames - 1, asks for an age of
  // NumberReferenceFrames, so counting stops one above it. With 4 references the cap is 5; 255
  // keeps it within a byte.
  const int oldest = std::min(p_Inp->NumberReferenceFrames + 1, 255);
  for (int by = 0; by < height / 8; ++by)
    for (int bx = 0; bx < width / 8; ++bx) {
      const bool refreshed = flags[by][bx] != 0;
      for (int y = 8 * by; y < 8 * by + 8; ++y) {
        byte* row = ages[y] + 8 * bx;
        for (int i = 0; i < 8; ++i) row[i] = refreshed ? 1 : (byte)std::min(row[i] + 1, oldest);
      }
    }
}

int is_reference_area_reliable(Macroblock* mb, int block, int list, int ref, int block_type) {
  VideoParams* p_Vid = mb->p_Vid;
  const Slice* s = mb->cur_slice;
  byte** ages = p_Vid->pixel_age;
  if (!ages || !s->all_mv) return 1;
  const int width = p_Vid->width, height = p_Vid->height;
  // Reference 0 accepts age 1, and reference 2 needs samples last refreshed at least three updates
  // ago.
  const int age = ref + 1;
  Mv** vectors = s->all_mv[list][ref][block_type];
  int bx0, by0, bw, bh;
  checked_blocks(block_type, block, &bx0, &by0, &bw, &bh);
  for (int j = by0; j < by0 + bh; ++j)
    for (int i = bx0; i < bx0 + bw; ++i) {
      const Mv v = vectors[j][i];
      // Positions are in quarter samples, 16 per 4x4 block. The shift rounds down and pairs with
      // the & 3 below: a component of -1 gives sample -1 and fraction 3.
      const int x0 = ((mb->blk4_x + i) * 16 + v.mv_x) >> 2;
      const int y0 = ((mb->blk4_y + j) * 16 + v.mv_y) >> 2;
      const int fx = v.mv_x & 3, fy = v.mv_y & 3;
      for (int y = y0; y < y0 + 4; ++y)
        for (int x = x0; x < x0 + 4; ++x) {
          bool ok;
          if (fx == 0 && fy == 0) {
            ok = row_old_enough(ages, y, x, x, width, height, age);
          } else if (fy == 0) {
            ok = row_old_enough(ages, y, x - 2, x + 3, width, height, age);
          } else if (fx == 0) {
            ok = column_old_enough(ages, x, y - 2, y + 3, width, height, age);
          } else if (fx == 2 || fy == 2) {
            // Both fractions are non-zero and one is a half, so the full 6 x 6 filter support is
            // tested.
            ok = true;
            for (int k = y - 2; k <= y + 3 && ok; ++k)
              ok = row_old_enough(ages, k, x - 2, x + 3, width, height, age);
          } else {
            // Diagonal quarter positions average a horizontal and a vertical half sample; fraction
            // 3 takes the next row or column.
            ok = row_old_enough(ages, fy == 3 ? y + 1 : y, x - 2, x + 3, width, height, age) &&
                 column_old_enough(ages, fx == 3 ? x + 1 : x, y - 2, y + 3, width, height, age);
          }
          if (!ok) return 0;
        }
    }
  return 1;
}
