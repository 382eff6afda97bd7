#include "fmo.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "fatal.h"

namespace {

struct MapSize {
  int width;   // map units per row (PicWidthInMbs)
  int height;  // rows of map units (PicHeightInMapUnits)
  int units() const { return width * height; }
};

MapSize map_size_of(const SeqParamSet* sps) {
  return {(int)sps->pic_width_in_mbs_minus1 + 1, (int)sps->pic_height_in_map_units_minus1 + 1};
}

void require_parameter_sets(const Slice* currSlice) {
  if (!currSlice->active_sps || !currSlice->active_pps)
    fatal_error("init_slice_groups: the slice has no active parameter sets", 500);
}

// mapUnitsInSliceGroup0 of map types 3 to 5.
int units_in_slice_group0(const Slice* currSlice, int units) {
  const int64_t n = (int64_t)currSlice->slice_group_change_cycle *
                    ((int64_t)currSlice->active_pps->slice_group_change_rate_minus1 + 1);
  return n < units ? (int)n : units;
}

// Map units of the upper-left group of map types 4 and 5.
int upper_left_group_size(const PicParamSet* pps, int units, int units_in_group0) {
  return pps->slice_group_change_direction_flag ? units - units_in_group0 : units_in_group0;
}

}  // namespace

int ceil_log2(int n) {
  int bits = 0;
  while (bits < 31 && (1 << bits) < n) ++bits;
  return bits;
}

// ---------------------------------------------------------------- map unit builders

void build_interleaved_slice_group_map(int* map, const PicParamSet* pps, int width, int height) {
  const int64_t units = (int64_t)width * height;
  const int groups_minus1 = (int)pps->num_slice_groups_minus1;
  int64_t i = 0;
  do {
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
  for (int i = 0; i < units; ++i)
    map[i] = ((i % width) + (((i / width) * groups) / 2)) % groups;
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
      fatal_error(fatal_message_buffer, 500);
    }
  }
  for (int i = 0; i < units; ++i) map[i] = groups_minus1;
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
  for (int k = 0; k < units; ++k) map[k] = 1;
  int x = (width - dir) / 2;
  int y = (height - dir) / 2;
  int left = x, top = y, right = x, bottom = y;
  int x_dir = dir - 1;
  int y_dir = dir;
  int vacant = 0;
  for (int k = 0; k < units_in_group0; k += vacant) {
    vacant = map[y * width + x] == 1;
    if (vacant) map[y * width + x] = 0;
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
  for (int i = 0; i < units; ++i) map[i] = i < upper_left ? dir : 1 - dir;
}

void build_wipe_slice_group_map(int* map, const PicParamSet* pps, int width, int height,
                                int units_in_group0) {
  const int units = width * height;
  const int dir = pps->slice_group_change_direction_flag ? 1 : 0;
  const int upper_left = upper_left_group_size(pps, units, units_in_group0);
  int k = 0;
  for (int j = 0; j < width; ++j)
    for (int i = 0; i < height; ++i) map[i * width + j] = k++ < upper_left ? dir : 1 - dir;
}

// ---------------------------------------------------------------- maps of a picture

void build_map_unit_slice_group_map(VideoParams* p_Vid, Slice* currSlice) {
  require_parameter_sets(currSlice);
  const SeqParamSet* sps = currSlice->active_sps;
  const PicParamSet* pps = currSlice->active_pps;
  const MapSize size = map_size_of(sps);
  const int units = size.units();
  const bool grouped = pps->num_slice_groups_minus1 > 0;

  if (grouped && pps->slice_group_map_type == 6 &&
      ((int64_t)pps->pic_size_in_map_units_minus1 + 1 != units || !pps->slice_group_id))
    fatal_error("wrong pps->pic_size_in_map_units_minus1 for used SPS and FMO type 6", 500);

  free(p_Vid->MapUnitToSliceGroupMap);
  p_Vid->MapUnitToSliceGroupMap = (int*)malloc(sizeof(int) * (size_t)(units > 0 ? units : 1));
  if (!p_Vid->MapUnitToSliceGroupMap) {
    exit_with_error(-1, "cannot allocated %d bytes for p_Vid->MapUnitToSliceGroupMap, exit\n",
                    (int)((pps->pic_size_in_map_units_minus1 + 1) * sizeof(int)));
  }
  int* map = p_Vid->MapUnitToSliceGroupMap;

  if (!grouped) {
    for (int i = 0; i < units; ++i) map[i] = 0;
    return;
  }
  switch (pps->slice_group_map_type) {
    case 0:
      build_interleaved_slice_group_map(map, pps, size.width, size.height);
      break;
    case 1:
      build_dispersed_slice_group_map(map, pps, size.width, size.height);
      break;
    case 2:
      build_foreground_slice_group_map(map, pps, size.width, size.height);
      break;
    case 3:
      build_box_out_slice_group_map(map, pps, size.width, size.height,
                                    units_in_slice_group0(currSlice, units));
      break;
    case 4:
      build_raster_slice_group_map(map, pps, size.width, size.height,
                                   units_in_slice_group0(currSlice, units));
      break;
    case 5:
      build_wipe_slice_group_map(map, pps, size.width, size.height,
                                 units_in_slice_group0(currSlice, units));
      break;
    case 6:
      for (int i = 0; i < units; ++i) map[i] = pps->slice_group_id[i];
      break;
    default:
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Illegal slice_group_map_type %d , exit \n",
               (int)pps->slice_group_map_type);
      fatal_error(fatal_message_buffer, -1);
  }
}

void alloc_mb_to_slice_group_map(VideoParams* p_Vid, Slice* currSlice) {
  require_parameter_sets(currSlice);
  const SeqParamSet* sps = currSlice->active_sps;
  const MapSize size = map_size_of(sps);
  const int field = currSlice->field_pic_flag ? 1 : 0;
  const int frame_height = (2 - sps->frame_mbs_only_flag) * size.height;
  const int pic_size = size.width * (frame_height / (1 + field));

  free(p_Vid->MbToSliceGroupMap);
  p_Vid->mb_to_slice_group_map_size = 0;
  p_Vid->MbToSliceGroupMap = (int*)malloc(sizeof(int) * (size_t)(pic_size > 0 ? pic_size : 1));
  if (!p_Vid->MbToSliceGroupMap) {
    exit_with_error(-1, "cannot allocate %d bytes for p_Vid->MbToSliceGroupMap, exit\n",
                    (int)(pic_size * sizeof(int)));
  }
  p_Vid->mb_to_slice_group_map_size = pic_size;
  const int* units = p_Vid->MapUnitToSliceGroupMap;
  int* mbs = p_Vid->MbToSliceGroupMap;
  const int w = size.width;
  if (sps->frame_mbs_only_flag || field) {
    for (int i = 0; i < pic_size; ++i) mbs[i] = units[i];
  } else if (sps->mb_adaptive_frame_field_flag) {
    for (int i = 0; i < pic_size; ++i) mbs[i] = units[i / 2];
  } else {
    for (int i = 0; i < pic_size; ++i) mbs[i] = units[(i / (2 * w)) * w + (i % w)];
  }
}

void init_slice_groups(VideoParams* p_Vid, Slice* currSlice) {
  require_parameter_sets(currSlice);
  p_Vid->num_slice_groups = (int)currSlice->active_pps->num_slice_groups_minus1 + 1;
  build_map_unit_slice_group_map(p_Vid, currSlice);
  alloc_mb_to_slice_group_map(p_Vid, currSlice);
}

void free_slice_group_maps(VideoParams* p_Vid) {
  free(p_Vid->MapUnitToSliceGroupMap);
  p_Vid->MapUnitToSliceGroupMap = nullptr;
  free(p_Vid->MbToSliceGroupMap);
  p_Vid->MbToSliceGroupMap = nullptr;
  p_Vid->mb_to_slice_group_map_size = 0;
}

int get_next_mb_in_slice_group_dec(VideoParams* p_Vid, int mb_addr) {
  const int* map = p_Vid->MbToSliceGroupMap;
  int end = p_Vid->PicSizeInMbs;
  if (end > p_Vid->mb_to_slice_group_map_size) end = p_Vid->mb_to_slice_group_map_size;
  if (!map || mb_addr < 0 || mb_addr >= end) return -1;
  const int group = map[mb_addr];
  for (int i = mb_addr + 1; i < end; ++i)
    if (map[i] == group) return i;
  return -1;
}
