// Neighbour access for frame pictures, field pictures and MBAFF frames.
#include "mb_access.h"

#include "global.h"
#include "neighbour_location.h"

namespace {

inline bool in_picture(const VideoParams* p_Vid, int addr) {
  return addr >= 0 && addr < p_Vid->PicSizeInMbs;
}

// The field flag of the macroblock at addr of mb's array; 0 outside the picture.
inline bool is_field_at(const Macroblock* mb, int addr) {
  // Stepping back by mb_addr gives the start of the array, so mb must be the array's own element,
  // not a copy. The range test comes first and keeps the read inside the array.
  return in_picture(mb->p_Vid, addr) && (mb - mb->mb_addr)[addr].is_field_mb != 0;
}

}  // namespace

// Needs mb_addr, slice_nr and force_neighbour_position set beforehand; the position lookups below
// rely on the addresses and flags stored here.
void compute_mb_neighbours(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  const int width = p_Vid->PicWidthInMbs;
  Macroblock* base = mb - mb->mb_addr;
  mb->mb_left = nullptr;
  mb->mb_up = nullptr;

  // position-table entry of the macroblock (pair)
  const int column_index =
      neighbour_addresses(mb->mb_addr, width, p_Vid->mb_aff_frame_flag != 0, mb->nb_addr);
  const bool first_column = pic_pos[column_index].x == 0;
  // The last column is recognised by the next entry starting a new row, so the table needs one
  // entry beyond the last macroblock (pair).
  const bool last_column = pic_pos[column_index + 1].x == 0;

  for (int k = 0; k < 4; ++k) {
    const int addr = mb->nb_addr[k];
    // A forced lookup ignores slice borders, but picture edges still count. The range test guards
    // the read of base[addr].
    const bool available = in_picture(p_Vid, addr) &&
                           (mb->force_neighbour_position || base[addr].slice_nr == mb->slice_nr) &&
                           !neighbour_beyond_edge(k, first_column, last_column);
    mb->nb_available[k] = available ? 1 : 0;
  }
  if (mb->nb_available[NB_A]) mb->mb_left = &base[mb->nb_addr[NB_A]];
  if (mb->nb_available[NB_B]) mb->mb_up = &base[mb->nb_addr[NB_B]];
}

void lookup_mb_xy(int mb_addr, int16_t* x, int16_t* y) {
  *x = pic_pos[mb_addr].x;
  *y = pic_pos[mb_addr].y;
}

void lookup_mb_xy_mbaff(int mb_addr, int16_t* x, int16_t* y) {
  // In MBAFF the table holds one entry per pair, and an odd address is the bottom macroblock:
  // address 7 in a pair at (3, 0) gives (3, 1).
  const PicPos& pair = pic_pos[mb_addr >> 1];
  *x = pair.x;
  *y = (int16_t)(2 * pair.y + (mb_addr & 1));
}

void lookup_mb_sample_xy(VideoParams* p_Vid, int mb_addr, const int block_size[2], int16_t* x,
                         int16_t* y) {
  // Goes through the installed function, so the same code serves MBAFF; macroblock (2, 1) with
  // 16x16 blocks gives sample (32, 16).
  p_Vid->get_mb_position_fn(mb_addr, x, y);
  *x = (int16_t)(*x * block_size[0]);
  *y = (int16_t)(*y * block_size[1]);
}

void get_neighbour_position(Macroblock* mb, int xN, int yN, const int mb_size[2],
                            NeighbourPosition* pos) {
  const int max_w = mb_size[0];
  const int max_h = mb_size[1];
  const int nb = neighbour_of_sample(xN, yN, max_w, max_h);
  // Only available is written here; the other fields keep what the caller had in them.
  if (nb == NEIGHBOUR_NONE) {
    pos->available = 0;
    return;
  }
  if (nb == NEIGHBOUR_OWN) {
    pos->available = 1;
    pos->nb_mb_addr = mb->mb_addr;
  } else {
    pos->available = mb->nb_available[nb];
    pos->nb_mb_addr = mb->nb_addr[nb];
  }
  if (!pos->available && !mb->force_neighbour_position) return;

  // The mask wraps coordinates into the neighbour and relies on sizes that are powers of two: xN
  // -1 at width 16 becomes 15, the left neighbour's last column.
  pos->x_in_mb = (int16_t)(xN & (max_w - 1));
  pos->y_in_mb = (int16_t)(yN & (max_h - 1));
  // A forced lookup may name an address outside the picture: no position there.
  if (!in_picture(mb->p_Vid, pos->nb_mb_addr)) return;
  const PicPos& p = pic_pos[pos->nb_mb_addr];
  pos->x_in_pic = (int16_t)(p.x * max_w + pos->x_in_mb);
  pos->y_in_pic = (int16_t)(p.y * max_h + pos->y_in_mb);
}

void get_neighbour_position_mbaff(Macroblock* mb, int xN, int yN, const int mb_size[2],
                                  NeighbourPosition* pos) {
  const int max_w = mb_size[0];
  const int max_h = mb_size[1];
  MbaffNeighbour nb;
  pos->available = 0;
  // The callback supplies the field flag of neighbouring pairs, since frame and field pairs map
  // rows differently. On failure available stays 0.
  if (!locate_mbaff_neighbour(
          mb->mb_addr, mb->is_field_mb != 0, mb->nb_addr, mb->nb_available,
          mb->force_neighbour_position, xN, yN, max_w, max_h,
          [mb](int addr) { return is_field_at(mb, addr); }, &nb))
    return;
  pos->available = nb.available;
  pos->nb_mb_addr = nb.mb_addr;
  if (!nb.available && !mb->force_neighbour_position) return;

  pos->x_in_mb = (int16_t)(xN & (max_w - 1));
  // Uses the row found by the locator, not yN, because the row depends on how both pairs are
  // coded.
  pos->y_in_mb = (int16_t)(nb.y_m & (max_h - 1));
  if (!in_picture(mb->p_Vid, nb.mb_addr)) return;
  int16_t x, y;
  lookup_mb_xy_mbaff(nb.mb_addr, &x, &y);
  pos->x_in_pic = (int16_t)(x * max_w + pos->x_in_mb);
  pos->y_in_pic = (int16_t)(y * max_h + pos->y_in_mb);
}

void get_neighbour_4x4_position(Macroblock* mb, int xN, int yN, const int mb_size[2],
                                NeighbourPosition* pos) {
  mb->p_Vid->get_neighbour_position_fn(mb, xN, yN, mb_size, pos);
  // Samples become 4x4 block units, so column 13 is block 3. An unavailable position is not
  // converted, even after a forced lookup.
  if (pos->available) {
    pos->x_in_mb = (int16_t)(pos->x_in_mb >> 2);
    pos->y_in_mb = (int16_t)(pos->y_in_mb >> 2);
    pos->x_in_pic = (int16_t)(pos->x_in_pic >> 2);
    pos->y_in_pic = (int16_t)(pos->y_in_pic >> 2);
  }
}
