/*
 * Finds the macroblocks and samples around the current macroblock. set_mb_neighbours stores the
 * addresses and availability of A, B, C and D once per macroblock, and the sample lookups then map
 * a position relative to the macroblock onto one of them. install_neighbour_lookup selects the
 * frame or MBAFF versions through two function pointers in the video parameters, and the 4x4 and
 * CABAC helpers go through those pointers. It must therefore run before any lookup. In a lookup
 * result, the position fields are valid only when available is set.
 */
#include "mb_access.h"

#include "neighbour_location.h"

int check_mb_available(int mb_addr, const Macroblock* currMB) {
  const Slice* slice = currMB->parent_slice;
  // The bounds come first because neighbour addresses may fall outside the picture and would index
  // mb_data wrongly.
  if (mb_addr < 0 || mb_addr > slice->dec_picture->PicSizeInMbs - 1) return 0;
  // A nonzero deblock_mode lifts the slice restriction, so any macroblock inside the picture
  // counts.
  if (currMB->deblock_mode != 0) return 1;
  return slice->mb_data[mb_addr].slice_number == currMB->slice_number;
}

void set_mb_neighbours(Macroblock* currMB) {
  const Slice* slice = currMB->parent_slice;
  const int16_t(*pic_pos)[2] = currMB->p_Vid->PicPos;
  const int width = slice->dec_picture->PicWidthInMbs;
  int32_t addr[4];
  const int q =
      neighbour_addresses(currMB->mb_addr, width, slice->dec_picture->MbaffFrameFlag != 0, addr);
  currMB->mb_addr_a = addr[NEIGHBOUR_A];
  currMB->mb_addr_b = addr[NEIGHBOUR_B];
  currMB->mb_addr_c = addr[NEIGHBOUR_C];
  currMB->mb_addr_d = addr[NEIGHBOUR_D];
  // q indexes PicPos by macroblock, or by pair in MBAFF frames. Since q + 1 is read as well,
  // PicPos needs one entry beyond the last position.
  const bool first_column = pic_pos[q][0] == 0;
  // The next macroblock (pair) starts a row when this one ends it.
  const bool last_column = pic_pos[q + 1][0] == 0;
  int available[4];
  // A valid address is not enough at the picture's sides. With 20 macroblocks per row, address 40
  // starts a row while 39 ends the row above, so the column test has to reject it as left
  // neighbour.
  for (int k = 0; k < 4; ++k)
    available[k] =
        check_mb_available(addr[k], currMB) && !neighbour_beyond_edge(k, first_column, last_column);
  currMB->mb_avail_a = available[NEIGHBOUR_A];
  currMB->mb_avail_b = available[NEIGHBOUR_B];
  currMB->mb_avail_c = available[NEIGHBOUR_C];
  currMB->mb_avail_d = available[NEIGHBOUR_D];

  currMB->left_mb = currMB->mb_avail_a ? &slice->mb_data[currMB->mb_addr_a] : nullptr;
  currMB->upper_mb = currMB->mb_avail_b ? &slice->mb_data[currMB->mb_addr_b] : nullptr;
}

void set_cabac_neighbours(Macroblock* currMB) {
  VideoParams* p_Vid = currMB->p_Vid;
  Macroblock* mbs = currMB->parent_slice->mb_data;
  // The installed lookup tells the frame layout. Without MBAFF the stored neighbours are already
  // the right ones.
  if (p_Vid->find_neighbour == get_neighbour_normal) {  // A and B themselves
    currMB->upper_mb = currMB->mb_avail_b ? &mbs[currMB->mb_addr_b] : nullptr;
    currMB->left_mb = currMB->mb_avail_a ? &mbs[currMB->mb_addr_a] : nullptr;
    return;
  }
  NeighbourPosition left, up;
  // In MBAFF frames the neighbour within a pair depends on the field flags of both pairs, so it is
  // looked up by sample. The current field flag must be final before this call, which replaces the
  // pointers from set_mb_neighbours.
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
  // PicPos holds pair positions here. Address 45 is pair 22; if that lies at (2, 1), the bottom
  // macroblock is at x = 2, y = 2 * 1 + 1 = 3.
  const int pair = mb_addr >> 1;
  *x = p_Vid->PicPos[pair][0];
  *y = (int16_t)((p_Vid->PicPos[pair][1] << 1) + (mb_addr & 1));
}

void get_mb_pixel_position_dec(VideoParams* p_Vid, int mb_addr, const int mb_size[2], int16_t* x,
                               int16_t* y) {
  // Yields a macroblock position first, which is then scaled in place to samples of the plane that
  // mb_size describes.
  p_Vid->locate_mb(p_Vid, mb_addr, x, y);
  *x = (int16_t)(*x * mb_size[0]);
  *y = (int16_t)(*y * mb_size[1]);
}

void get_neighbour_normal(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                          NeighbourPosition* pix) {
  const int max_w = mb_size[0];
  const int max_h = mb_size[1];
  // Sorts the position by the side on which it leaves the macroblock; one that belongs to no
  // neighbour is reported as unavailable and leaves mb_addr untouched.
  switch (neighbour_of_sample(xN, yN, max_w, max_h)) {
    case NEIGHBOUR_A:
      pix->mb_addr = currMB->mb_addr_a;
      pix->available = currMB->mb_avail_a;
      break;
    case NEIGHBOUR_B:
      pix->mb_addr = currMB->mb_addr_b;
      pix->available = currMB->mb_avail_b;
      break;
    case NEIGHBOUR_C:
      pix->mb_addr = currMB->mb_addr_c;
      pix->available = currMB->mb_avail_c;
      break;
    case NEIGHBOUR_D:
      pix->mb_addr = currMB->mb_addr_d;
      pix->available = currMB->mb_avail_d;
      break;
    case NEIGHBOUR_OWN:
      pix->mb_addr = currMB->mb_addr;
      pix->available = 1;
      break;
    default:
      pix->available = 0;
      break;
  }

  if (pix->available) {
    const int16_t* pos = currMB->p_Vid->PicPos[pix->mb_addr];
    // The mask wraps the coordinate into the neighbour and needs sizes that are powers of two.
    // With width 16, xN = -1 becomes 15, and in a macroblock at column 4 picture_x is 4 * 16 + 15
    // = 79.
    pix->x = (int16_t)(xN & (max_w - 1));
    pix->y = (int16_t)(yN & (max_h - 1));
    pix->picture_x = (int16_t)(pos[0] * max_w + pix->x);
    pix->picture_y = (int16_t)(pos[1] * max_h + pix->y);
  }
}

void get_neighbour_mbaff(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                         NeighbourPosition* pix) {
  const int max_w = mb_size[0];
  const int max_h = mb_size[1];
  const int32_t pairs[4] = {currMB->mb_addr_a, currMB->mb_addr_b, currMB->mb_addr_c,
                            currMB->mb_addr_d};
  const uint8_t available[4] = {(uint8_t)currMB->mb_avail_a, (uint8_t)currMB->mb_avail_b,
                                (uint8_t)currMB->mb_avail_c, (uint8_t)currMB->mb_avail_d};
  const Macroblock* mbs = currMB->p_Vid->mb_data;
  MbaffNeighbour nb;
  const bool held = locate_mbaff_neighbour(
      currMB->mb_addr, currMB->mb_field_decoding_flag != 0, pairs, available, currMB->deblock_mode,
      xN, yN, max_w, max_h, [mbs](int addr) { return mbs[addr].mb_field_decoding_flag != 0; }, &nb);
  // Cleared first, so that a position without a neighbour returns as unavailable.
  pix->available = 0;
  if (!held) return;
  pix->available = nb.available;
  pix->mb_addr = nb.mb_addr;
  if (pix->available) {
    VideoParams* p_Vid = currMB->p_Vid;
    int16_t mb_x, mb_y;
    pix->x = (int16_t)(xN & (max_w - 1));
    // The row comes from the located y_m and not from yN, because a frame and a field macroblock
    // side by side do not match row for row.
    pix->y = (int16_t)(nb.y_m & (max_h - 1));
    p_Vid->locate_mb(p_Vid, pix->mb_addr, &mb_x, &mb_y);
    pix->picture_x = (int16_t)(mb_x * max_w + pix->x);
    pix->picture_y = (int16_t)(mb_y * max_h + pix->y);
  }
}

void get_neighbour_4x4_lookup(Macroblock* currMB, int xN, int yN, const int mb_size[2],
                              NeighbourPosition* pix) {
  // Turns the sample result into 4x4 block units, both inside the macroblock and in the picture:
  // picture_x 79 becomes 19.
  currMB->p_Vid->find_neighbour(currMB, xN, yN, mb_size, pix);
  if (pix->available) {
    pix->x = (int16_t)(pix->x >> 2);
    pix->y = (int16_t)(pix->y >> 2);
    pix->picture_x = (int16_t)(pix->picture_x >> 2);
    pix->picture_y = (int16_t)(pix->picture_y >> 2);
  }
}

void get_neighbour_4x4_local_lookup(Macroblock* currMB, int xN, int yN,
                                    const int mb_size[2], NeighbourPosition* pix) {
  // Converts only the position inside the macroblock; picture_x and picture_y stay in samples.
  currMB->p_Vid->find_neighbour(currMB, xN, yN, mb_size, pix);
  if (pix->available) {
    pix->x = (int16_t)(pix->x >> 2);
    pix->y = (int16_t)(pix->y >> 2);
  }
}

void install_neighbour_lookup(VideoParams* p_Vid, int mbaff_frame_flag) {
  // Both pointers have to change together, as get_neighbour_mbaff relies on locate_mb
  // understanding pair addresses. set_cabac_neighbours also compares find_neighbour to recognise
  // the layout.
  if (mbaff_frame_flag) {
    p_Vid->find_neighbour = get_neighbour_mbaff;
    p_Vid->locate_mb = get_mb_position_mbaff_dec;
  } else {
    p_Vid->find_neighbour = get_neighbour_normal;
    p_Vid->locate_mb = get_mb_position_dec;
  }
}
