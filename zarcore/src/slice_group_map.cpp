/*
 * Assigns each map unit of a picture to a slice group and spreads such a map over macroblocks.
 * fill_map_unit_slice_group_map picks the builder by slice_group_map_type; for types 3 to 5 it
 * first turns the change cycle into the size of group 0. fill_mb_slice_group_map reads a finished
 * unit map under a layout that map_unit_layout chooses. The builders write width * height entries
 * into the caller's array and keep no state between calls.
 */
#include "slice_group_map.h"

#include <cstdio>

#include "fatal.h"
#include "exit_codes.h"

namespace {

// Map units of the upper-left group of map types 4 and 5.
int upper_left_group_size(const PicParamSet* pps, int units, int units_in_group0) {
  // With the direction flag set, group 0 sits at the far end and the upper-left part is the
  // remainder.
  return pps->slice_group_change_direction_flag ? units - units_in_group0 : units_in_group0;
}

}  // namespace

void build_interleaved_slice_group_map(int* map, const PicParamSet* pps, int width, int height) {
  const int64_t units = (int64_t)width * height;
  const int groups_minus1 = (int)pps->num_slice_groups_minus1;
  int64_t i = 0;
  do {
    // The increment adds the current group's run before group moves on. Run lengths 2 and 1 fill
    // seven units as 0 0 1 0 0 1 0.
    for (int group = 0; group <= groups_minus1 && i < units;
         i += (int64_t)pps->run_length_minus1[group++] + 1) {
      for (int64_t j = 0; j <= (int64_t)pps->run_length_minus1[group] && i + j < units; ++j)
        map[i + j] = group;
    }
  } while (i < units);
}

void build_dispersed_slice_group_map(int* map, const PicParamSet* pps, int width, int height) {
  const int groups = (int)pps->num_slice_groups_minus1 + 1;
  const int units = width * height;
  // Each row is shifted by half the group count: with width 4 and two groups the rows read 0 1 0
  // 1, then 1 0 1 0.
  for (int i = 0; i < units; ++i) map[i] = ((i % width) + (((i / width) * groups) / 2)) % groups;
}

void build_foreground_slice_group_map(int* map, const PicParamSet* pps, int width, int height) {
  const int units = width * height;
  const int groups_minus1 = (int)pps->num_slice_groups_minus1;
  for (int group = 0; group < groups_minus1; ++group) {
    if (pps->top_left[group] >= (unsigned)units || pps->bottom_right[group] >= (unsigned)units) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "slice group %d: rectangle from map unit %u to %u lies outside the map of %d map "
               "units",
               group, pps->top_left[group], pps->bottom_right[group], units);
      fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
    }
  }
  for (int i = 0; i < units; ++i) map[i] = groups_minus1;
  // Going down to group 0 lets the lower group win where rectangles overlap. With width 4, corners
  // 1 and 6 cover columns 1 to 2 of rows 0 to 1.
  for (int group = groups_minus1 - 1; group >= 0; --group) {
    const int y_top_left = (int)pps->top_left[group] / width;
    const int x_top_left = (int)pps->top_left[group] % width;
    const int y_bottom_right = (int)pps->bottom_right[group] / width;
    const int x_bottom_right = (int)pps->bottom_right[group] % width;
    for (int y = y_top_left; y <= y_bottom_right; ++y)
      for (int x = x_top_left; x <= x_bottom_right; ++x) map[y * width + x] = group;
  }
}

void build_box_out_slice_group_map(int* map, const PicParamSet* pps, int width, int height,
                                   int units_in_group0) {
  const int units = width * height;
  const int dir = pps->slice_group_change_direction_flag ? 1 : 0;
  // 1 marks a unit both as group 1 and as not yet claimed.
  for (int k = 0; k < units; ++k) map[k] = 1;
  int x = (width - dir) / 2;
  int y = (height - dir) / 2;
  int left = x, top = y, right = x, bottom = y;
  int x_dir = dir - 1;
  int y_dir = dir;
  int vacant = 0;
  // Only claiming a free unit advances k, since the path can meet claimed units at the map's
  // edges. units_in_group0 must therefore not exceed the unit count, or the loop would not end;
  // slice_group_units_in_group0 caps it.
  for (int k = 0; k < units_in_group0; k += vacant) {
    vacant = map[y * width + x] == 1;
    if (vacant) map[y * width + x] = 0;
    // Reaching a side of the box pushes that side out by one, held at the map edge, and turns. In
    // a 3x3 map with flag 0 the path (x, y) starts (1,1), (0,1), (0,0), (1,0), clockwise; flag 1
    // turns the other way.
    if (x_dir == -1 && x == left) {
      left = left - 1 > 0 ? left - 1 : 0;
      x = left;
      x_dir = 0;
      y_dir = 2 * dir - 1;
    } else if (x_dir == 1 && x == right) {
      right = right + 1 < width - 1 ? right + 1 : width - 1;
      x = right;
      x_dir = 0;
      y_dir = 1 - 2 * dir;
    } else if (y_dir == -1 && y == top) {
      top = top - 1 > 0 ? top - 1 : 0;
      y = top;
      x_dir = 1 - 2 * dir;
      y_dir = 0;
    } else if (y_dir == 1 && y == bottom) {
      bottom = bottom + 1 < height - 1 ? bottom + 1 : height - 1;
      y = bottom;
      x_dir = 2 * dir - 1;
      y_dir = 0;
    } else {
      x += x_dir;
      y += y_dir;
    }
  }
}

void build_raster_slice_group_map(int* map, const PicParamSet* pps, int width, int height,
                                  int units_in_group0) {
  const int units = width * height;
  const int dir = pps->slice_group_change_direction_flag ? 1 : 0;
  const int upper_left = upper_left_group_size(pps, units, units_in_group0);
  // The upper-left group's number equals the flag. Ten units with 4 in group 0 and the flag set
  // give six 1s, then four 0s.
  for (int i = 0; i < units; ++i) map[i] = i < upper_left ? dir : 1 - dir;
}

void build_wipe_slice_group_map(int* map, const PicParamSet* pps, int width, int height,
                                int units_in_group0) {
  const int units = width * height;
  const int dir = pps->slice_group_change_direction_flag ? 1 : 0;
  const int upper_left = upper_left_group_size(pps, units, units_in_group0);
  int k = 0;
  // Same split as the raster map, but k counts down the columns, so the groups divide left and
  // right.
  for (int j = 0; j < width; ++j)
    for (int i = 0; i < height; ++i) map[i * width + j] = k++ < upper_left ? dir : 1 - dir;
}

int slice_group_units_in_group0(const PicParamSet* pps, int64_t change_cycle, int units) {
  // 64-bit product, capped at the map: rate 10 and cycle 3 give 30 of 99 units, cycle 10 gives 99.
  const int64_t n = change_cycle * ((int64_t)pps->slice_group_change_rate_minus1 + 1);
  return n < units ? (int)n : units;
}

void fill_map_unit_slice_group_map(int* map, const PicParamSet* pps, int width, int height,
                                   int64_t change_cycle) {
  const int units = width * height;
  if (pps->num_slice_groups_minus1 == 0) {
    for (int i = 0; i < units; ++i) map[i] = 0;
    return;
  }
  switch (pps->slice_group_map_type) {
    case 0:
      build_interleaved_slice_group_map(map, pps, width, height);
      break;
    case 1:
      build_dispersed_slice_group_map(map, pps, width, height);
      break;
    case 2:
      build_foreground_slice_group_map(map, pps, width, height);
      break;
    case 3:
      build_box_out_slice_group_map(map, pps, width, height,
                                    slice_group_units_in_group0(pps, change_cycle, units));
      break;
    case 4:
      build_raster_slice_group_map(map, pps, width, height,
                                   slice_group_units_in_group0(pps, change_cycle, units));
      break;
    case 5:
      build_wipe_slice_group_map(map, pps, width, height,
                                 slice_group_units_in_group0(pps, change_cycle, units));
      break;
    case 6:
      // The stated list size must equal the unit count, as the copy reads that many entries.
      if ((int64_t)pps->pic_size_in_map_units_minus1 + 1 != units || !pps->slice_group_id)
        fatal_error("wrong pps->pic_size_in_map_units_minus1 for used SPS and FMO type 6", EXIT_BITSTREAM);
      for (int i = 0; i < units; ++i) map[i] = pps->slice_group_id[i];
      break;
    default:
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "Illegal slice_group_map_type %d , exit \n", (int)pps->slice_group_map_type);
      fatal_error(fatal_message_buffer, EXIT_STOPPED);
  }
}

MapUnitLayout map_unit_layout(int frame_mbs_only_flag, int field_picture, int mbaff) {
  // Otherwise a unit stands for two vertically adjacent macroblocks, which are numbered
  // consecutively with mbaff and lie one row apart without it.
  if (frame_mbs_only_flag || field_picture) return MapUnitLayout::kOnePerUnit;
  return mbaff ? MapUnitLayout::kPairs : MapUnitLayout::kRowPairs;
}

void fill_mb_slice_group_map(int* mbs, int count, const int* units, int width_in_mbs,
                             MapUnitLayout layout) {
  const int w = width_in_mbs;
  switch (layout) {
    case MapUnitLayout::kOnePerUnit:
      for (int i = 0; i < count; ++i) mbs[i] = units[i];
      break;
    case MapUnitLayout::kPairs:
      for (int i = 0; i < count; ++i) mbs[i] = units[i / 2];
      break;
    case MapUnitLayout::kRowPairs:
      // Two macroblock rows share one row of units: with w = 4, macroblocks 1 and 5 take unit 1,
      // and 9 takes unit 5.
      for (int i = 0; i < count; ++i) mbs[i] = units[(i / (2 * w)) * w + (i % w)];
      break;
  }
}
