#include "mb_access.h"

int check_mb_available(int mb_addr, const Macroblock* currMB) {
  const Slice* slice = currMB->parent_slice;
  if (mb_addr < 0 || mb_addr > slice->dec_picture->PicSizeInMbs - 1) return 0;
  if (currMB->deblock_mode != 0) return 1;
  return slice->mb_data[mb_addr].slice_number == currMB->slice_number;
}

void set_mb_neighbours(Macroblock* currMB) {
  const Slice* slice = currMB->parent_slice;
  const int16_t(*pic_pos)[2] = currMB->p_Vid->PicPos;
  const int width = slice->dec_picture->PicWidthInMbs;
  const int a = currMB->mb_addr;
  int q;
  if (slice->dec_picture->MbaffFrameFlag) {
    q = a >> 1;
    currMB->mb_addr_a = 2 * (q - 1);
    currMB->mb_addr_b = 2 * (q - width);
    currMB->mb_addr_c = 2 * (q - width + 1);
    currMB->mb_addr_d = 2 * (q - width - 1);
  } else {
    q = a;
    currMB->mb_addr_a = a - 1;
    currMB->mb_addr_b = a - width;
    currMB->mb_addr_c = a - width + 1;
    currMB->mb_addr_d = a - width - 1;
  }
  const bool not_first_column = pic_pos[q][0] != 0;
  // The next macroblock (pair) starts a row when this one ends it.
  const bool not_last_column = pic_pos[q + 1][0] != 0;
  currMB->mb_avail_a = check_mb_available(currMB->mb_addr_a, currMB) && not_first_column;
  currMB->mb_avail_b = check_mb_available(currMB->mb_addr_b, currMB);
  currMB->mb_avail_c = check_mb_available(currMB->mb_addr_c, currMB) && not_last_column;
  currMB->mb_avail_d = check_mb_available(currMB->mb_addr_d, currMB) && not_first_column;

  currMB->left_mb = currMB->mb_avail_a ? &slice->mb_data[currMB->mb_addr_a] : nullptr;
  currMB->upper_mb = currMB->mb_avail_b ? &slice->mb_data[currMB->mb_addr_b] : nullptr;
}

void set_cabac_neighbours(Macroblock* currMB) {
  VideoParams* p_Vid = currMB->p_Vid;
  Macroblock* mbs = currMB->parent_slice->mb_data;
  NeighbourPosition left, up;
  p_Vid->find_neighbour(currMB, -1, 0, p_Vid->mb_size[0], &left);
  p_Vid->find_neighbour(currMB, 0, -1, p_Vid->mb_size[0], &up);
  currMB->upper_mb = up.available ? &mbs[up.mb_addr] : nullptr;
  currMB->left_mb = left.available ? &mbs[left.mb_addr] : nullptr;
}

void get_mb_position_dec(VideoParams* p_Vid, int mb_addr, int16_t* x, int16_t* y) {
  *x = p_Vid->PicPos[mb_addr][0];
  *y = p_Vid->PicPos[mb_addr][1];
}

void get_mb_position_mbaff_dec(VideoParams* p_Vid, int mb_addr, int16_t* x, int16_t* y) {
  const int pair = mb_addr >> 1;
  *x = p_Vid->PicPos[pair][0];
  *y = (int16_t)((p_Vid->PicPos[pair][1] << 1) + (mb_addr & 1));
}

void get_mb_pixel_position_dec(VideoParams* p_Vid, int mb_addr, const int mb_size[2], int16_t* x,
                               int16_t* y) {
  p_Vid->locate_mb(p_Vid, mb_addr, x, y);
  *x = (int16_t)(*x * mb_size[0]);
  *y = (int16_t)(*y * mb_size[1]);
}

void get_neighbour_normal(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                          NeighbourPosition* pix) {
  const int max_w = mb_size[0];
  const int max_h = mb_size[1];
  if (xN < 0) {
    if (yN < 0) {
      pix->mb_addr = currMB->mb_addr_d;
      pix->available = currMB->mb_avail_d;
    } else if (yN < max_h) {
      pix->mb_addr = currMB->mb_addr_a;
      pix->available = currMB->mb_avail_a;
    } else {
      pix->available = 0;
    }
  } else if (xN < max_w) {
    if (yN < 0) {
      pix->mb_addr = currMB->mb_addr_b;
      pix->available = currMB->mb_avail_b;
    } else if (yN < max_h) {
      pix->mb_addr = currMB->mb_addr;
      pix->available = 1;
    } else {
      pix->available = 0;
    }
  } else if (yN < 0) {
    pix->mb_addr = currMB->mb_addr_c;
    pix->available = currMB->mb_avail_c;
  } else {
    pix->available = 0;
  }

  if (pix->available) {
    const int16_t* pos = currMB->p_Vid->PicPos[pix->mb_addr];
    pix->x = (int16_t)(xN & (max_w - 1));
    pix->y = (int16_t)(yN & (max_h - 1));
    pix->picture_x = (int16_t)(pos[0] * max_w + pix->x);
    pix->picture_y = (int16_t)(pos[1] * max_h + pix->y);
  }
}

namespace {

inline bool is_field_mb(const Macroblock* mbs, int mb_addr) {
  return mbs[mb_addr].mb_field_decoding_flag != 0;
}

}  // namespace

void get_neighbour_mbaff(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                         NeighbourPosition* pix) {
  const int max_w = mb_size[0];
  const int max_h = mb_size[1];
  pix->available = 0;
  if (yN > max_h - 1) return;
  if (xN > max_w - 1 && yN >= 0) return;

  const Macroblock* mbs = currMB->p_Vid->mb_data;
  const bool top = (currMB->mb_addr & 1) == 0;
  const bool field = currMB->mb_field_decoding_flag != 0;
  int y_m = yN;

  if (xN < 0) {
    if (yN < 0) {
      if (!field) {
        if (top) {
          pix->mb_addr = currMB->mb_addr_d + 1;
          pix->available = currMB->mb_avail_d;
        } else {
          pix->mb_addr = currMB->mb_addr_a;
          pix->available = currMB->mb_avail_a;
          if (pix->available && is_field_mb(mbs, pix->mb_addr)) {
            ++pix->mb_addr;
            y_m = (yN + max_h) >> 1;
          }
        }
      } else {
        pix->mb_addr = currMB->mb_addr_d;
        pix->available = currMB->mb_avail_d;
        if (top) {
          if (pix->available && !is_field_mb(mbs, pix->mb_addr)) {
            ++pix->mb_addr;
            y_m = 2 * yN;
          }
        } else {
          ++pix->mb_addr;
        }
      }
    } else {  // 0 <= yN < max_h: pair A
      pix->mb_addr = currMB->mb_addr_a;
      pix->available = currMB->mb_avail_a;
      if (pix->available) {
        const bool a_field = is_field_mb(mbs, pix->mb_addr);
        if (!field) {
          if (a_field) {
            pix->mb_addr += yN & 1;
            y_m = top ? yN >> 1 : (yN + max_h) >> 1;
          } else if (!top) {
            ++pix->mb_addr;
          }
        } else if (!a_field) {
          const int row = top ? 2 * yN : 2 * yN + 1;
          if (yN < (max_h >> 1)) {
            y_m = row;
          } else {
            ++pix->mb_addr;
            y_m = row - max_h;
          }
        } else if (!top) {
          ++pix->mb_addr;
        }
      }
    }
  } else if (xN < max_w) {
    if (yN < 0) {
      if (!field) {
        if (top) {
          pix->mb_addr = currMB->mb_addr_b;
          pix->available = currMB->mb_avail_b;
          // The deblocking filter takes the top macroblock of a field pair above.
          if (!(pix->available && currMB->deblock_mode == 1 && is_field_mb(mbs, pix->mb_addr)))
            ++pix->mb_addr;
        } else {
          pix->mb_addr = currMB->mb_addr - 1;
          pix->available = 1;
        }
      } else {
        pix->mb_addr = currMB->mb_addr_b;
        pix->available = currMB->mb_avail_b;
        if (top) {
          if (pix->available && !is_field_mb(mbs, pix->mb_addr)) {
            ++pix->mb_addr;
            y_m = 2 * yN;
          }
        } else {
          ++pix->mb_addr;
        }
      }
    } else if (yN == 0 && currMB->deblock_mode == 2) {
      // Second top edge: the last row of the bottom macroblock of the pair above.
      pix->mb_addr = currMB->mb_addr_b + 1;
      pix->available = 1;
      y_m = -1;
    } else {
      pix->mb_addr = currMB->mb_addr;
      pix->available = 1;
    }
  } else {  // xN >= max_w, yN < 0: pair C
    if (!field) {
      if (!top) return;  // not decoded yet
      pix->mb_addr = currMB->mb_addr_c + 1;
      pix->available = currMB->mb_avail_c;
    } else {
      pix->mb_addr = currMB->mb_addr_c;
      pix->available = currMB->mb_avail_c;
      if (top) {
        if (pix->available && !is_field_mb(mbs, pix->mb_addr)) {
          ++pix->mb_addr;
          y_m = 2 * yN;
        }
      } else {
        ++pix->mb_addr;
      }
    }
  }

  if (pix->available) {
    VideoParams* p_Vid = currMB->p_Vid;
    int16_t mb_x, mb_y;
    pix->x = (int16_t)(xN & (max_w - 1));
    pix->y = (int16_t)(y_m & (max_h - 1));
    p_Vid->locate_mb(p_Vid, pix->mb_addr, &mb_x, &mb_y);
    pix->picture_x = (int16_t)(mb_x * max_w + pix->x);
    pix->picture_y = (int16_t)(mb_y * max_h + pix->y);
  }
}

void get_neighbour_4x4(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                       NeighbourPosition* pix) {
  currMB->p_Vid->find_neighbour(currMB, xN, yN, mb_size, pix);
  if (pix->available) {
    pix->x = (int16_t)(pix->x >> 2);
    pix->y = (int16_t)(pix->y >> 2);
    pix->picture_x = (int16_t)(pix->picture_x >> 2);
    pix->picture_y = (int16_t)(pix->picture_y >> 2);
  }
}

void get_neighbour_4x4_local(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                             NeighbourPosition* pix) {
  currMB->p_Vid->find_neighbour(currMB, xN, yN, mb_size, pix);
  if (pix->available) {
    pix->x = (int16_t)(pix->x >> 2);
    pix->y = (int16_t)(pix->y >> 2);
  }
}

void install_neighbour_lookup(VideoParams* p_Vid, int mbaff_frame_flag) {
  if (mbaff_frame_flag) {
    p_Vid->find_neighbour = get_neighbour_mbaff;
    p_Vid->locate_mb = get_mb_position_mbaff_dec;
  } else {
    p_Vid->find_neighbour = get_neighbour_normal;
    p_Vid->locate_mb = get_mb_position_dec;
  }
}
