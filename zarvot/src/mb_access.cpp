// Neighbour access for frame pictures, field pictures and MBAFF frames.
#include "mb_access.h"

#include "global.h"

namespace {

inline bool in_picture(const VideoParams* p_Vid, int addr) {
  return addr >= 0 && addr < p_Vid->PicSizeInMbs;
}

// The field flag of the macroblock at addr of mb's array; 0 outside the picture.
inline bool is_field_at(const Macroblock* mb, int addr) {
  return in_picture(mb->p_Vid, addr) && (mb - mb->mb_addr)[addr].is_field_mb != 0;
}

}  // namespace

void compute_mb_neighbours(Macroblock* mb) {
  VideoParams* p_Vid = mb->p_Vid;
  const int width = p_Vid->PicWidthInMbs;
  Macroblock* base = mb - mb->mb_addr;
  mb->mb_left = nullptr;
  mb->mb_up = nullptr;

  int column_index;  // position-table entry of the macroblock (pair)
  if (p_Vid->mb_aff_frame_flag) {
    const int pair = mb->mb_addr >> 1;
    mb->nb_addr[NB_A] = 2 * pair - 2;
    mb->nb_addr[NB_B] = 2 * (pair - width);
    mb->nb_addr[NB_C] = mb->nb_addr[NB_B] + 2;
    mb->nb_addr[NB_D] = mb->nb_addr[NB_B] - 2;
    column_index = pair;
  } else {
    mb->nb_addr[NB_A] = mb->mb_addr - 1;
    mb->nb_addr[NB_B] = mb->mb_addr - width;
    mb->nb_addr[NB_C] = mb->nb_addr[NB_B] + 1;
    mb->nb_addr[NB_D] = mb->nb_addr[NB_B] - 1;
    column_index = mb->mb_addr;
  }
  const bool first_column = pic_pos[column_index].x == 0;
  const bool last_column = pic_pos[column_index + 1].x == 0;

  for (int k = 0; k < 4; ++k) {
    const int addr = mb->nb_addr[k];
    bool available = in_picture(p_Vid, addr) &&
                     (mb->force_neighbour_position || base[addr].slice_nr == mb->slice_nr);
    if ((k == NB_A || k == NB_D) && first_column) available = false;
    if (k == NB_C && last_column) available = false;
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
  const PicPos& pair = pic_pos[mb_addr >> 1];
  *x = pair.x;
  *y = (int16_t)(2 * pair.y + (mb_addr & 1));
}

void lookup_mb_sample_xy(VideoParams* p_Vid, int mb_addr, const int block_size[2], int16_t* x,
                         int16_t* y) {
  p_Vid->get_mb_position_fn(mb_addr, x, y);
  *x = (int16_t)(*x * block_size[0]);
  *y = (int16_t)(*y * block_size[1]);
}

void get_neighbour_position(Macroblock* mb, int xN, int yN, const int mb_size[2],
                            NeighbourPosition* pos) {
  const int max_w = mb_size[0];
  const int max_h = mb_size[1];
  int nb;  // NB_A .. NB_D, 4 the macroblock itself
  if (xN < 0) {
    if (yN >= max_h) {
      pos->available = 0;
      return;
    }
    nb = yN < 0 ? NB_D : NB_A;
  } else if (xN < max_w) {
    if (yN >= max_h) {
      pos->available = 0;
      return;
    }
    nb = yN < 0 ? NB_B : 4;
  } else {
    if (yN >= 0) {
      pos->available = 0;
      return;
    }
    nb = NB_C;
  }

  if (nb == 4) {
    pos->available = 1;
    pos->nb_mb_addr = mb->mb_addr;
  } else {
    pos->available = mb->nb_available[nb];
    pos->nb_mb_addr = mb->nb_addr[nb];
  }
  if (!pos->available && !mb->force_neighbour_position) return;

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
  pos->available = 0;
  if (yN > max_h - 1) return;
  if (xN > max_w - 1 && yN >= 0) return;

  const bool top = (mb->mb_addr & 1) == 0;
  const bool frame_mb = !mb->is_field_mb;
  const int* nb_addr = mb->nb_addr;
  const uint8_t* nb_avail = mb->nb_available;
  int addr = 0;
  int available = 0;
  int y_m = yN;

  if (xN < 0) {
    if (yN < 0) {
      if (frame_mb) {
        if (top) {  // bottom macroblock of pair D
          addr = nb_addr[NB_D] + 1;
          available = nb_avail[NB_D];
        } else {  // pair A, the row above the bottom macroblock
          addr = nb_addr[NB_A];
          available = nb_avail[NB_A];
          if (is_field_at(mb, addr)) {
            ++addr;
            y_m = (yN + max_h) >> 1;
          }
        }
      } else {
        if (top) {  // pair D, the same parity
          addr = nb_addr[NB_D];
          available = nb_avail[NB_D];
          if (!is_field_at(mb, addr)) {
            ++addr;
            y_m = 2 * yN;
          }
        } else {
          addr = nb_addr[NB_D] + 1;
          available = nb_avail[NB_D];
        }
      }
    } else {  // 0 <= yN < max_h: pair A
      addr = nb_addr[NB_A];
      available = nb_avail[NB_A];
      const bool a_field = is_field_at(mb, addr);
      if (frame_mb) {
        if (top) {
          if (a_field) {
            addr += yN & 1;
            y_m = yN >> 1;
          }
        } else {
          if (a_field) {
            addr += yN & 1;
            y_m = (yN + max_h) >> 1;
          } else {
            ++addr;
          }
        }
      } else {
        if (top) {
          if (!a_field) {
            if (yN < (max_h >> 1)) {
              y_m = yN << 1;
            } else {
              ++addr;
              y_m = (yN << 1) - max_h;
            }
          }
        } else {
          if (!a_field) {
            if (yN < (max_h >> 1)) {
              y_m = (yN << 1) + 1;
            } else {
              ++addr;
              y_m = (yN << 1) + 1 - max_h;
            }
          } else {
            ++addr;
          }
        }
      }
    }
  } else if (xN < max_w) {
    if (yN < 0) {
      if (frame_mb) {
        if (top) {  // bottom macroblock of pair B; its top one for deblocking a field pair
          addr = nb_addr[NB_B];
          available = nb_avail[NB_B];
          if (!(mb->force_neighbour_position == 1 && is_field_at(mb, addr))) ++addr;
        } else {  // the top macroblock of the same pair
          addr = mb->mb_addr - 1;
          available = 1;
        }
      } else {
        if (top) {
          addr = nb_addr[NB_B];
          available = nb_avail[NB_B];
          if (!is_field_at(mb, addr)) {
            ++addr;
            y_m = 2 * yN;
          }
        } else {
          addr = nb_addr[NB_B] + 1;
          available = nb_avail[NB_B];
        }
      }
    } else if (yN == 0 && mb->force_neighbour_position == 2) {
      // Deblocking of the extra top edge: the bottom macroblock of pair B.
      addr = nb_addr[NB_B] + 1;
      available = 1;
      y_m = -1;
    } else {
      addr = mb->mb_addr;
      available = 1;
    }
  } else {  // xN >= max_w, yN < 0: pair C
    if (frame_mb) {
      if (!top) return;  // not yet coded
      addr = nb_addr[NB_C] + 1;
      available = nb_avail[NB_C];
    } else {
      if (top) {
        addr = nb_addr[NB_C];
        available = nb_avail[NB_C];
        if (!is_field_at(mb, addr)) {
          ++addr;
          y_m = 2 * yN;
        }
      } else {
        addr = nb_addr[NB_C] + 1;
        available = nb_avail[NB_C];
      }
    }
  }

  pos->available = available;
  pos->nb_mb_addr = addr;
  if (!available && !mb->force_neighbour_position) return;

  pos->x_in_mb = (int16_t)(xN & (max_w - 1));
  pos->y_in_mb = (int16_t)(y_m & (max_h - 1));
  if (!in_picture(mb->p_Vid, addr)) return;
  int16_t x, y;
  lookup_mb_xy_mbaff(addr, &x, &y);
  pos->x_in_pic = (int16_t)(x * max_w + pos->x_in_mb);
  pos->y_in_pic = (int16_t)(y * max_h + pos->y_in_mb);
}

void get_neighbour_4x4_position(Macroblock* mb, int xN, int yN, const int mb_size[2],
                                NeighbourPosition* pos) {
  mb->p_Vid->get_neighbour_position_fn(mb, xN, yN, mb_size, pos);
  if (pos->available) {
    pos->x_in_mb = (int16_t)(pos->x_in_mb >> 2);
    pos->y_in_mb = (int16_t)(pos->y_in_mb >> 2);
    pos->x_in_pic = (int16_t)(pos->x_in_pic >> 2);
    pos->y_in_pic = (int16_t)(pos->y_in_pic >> 2);
  }
}
