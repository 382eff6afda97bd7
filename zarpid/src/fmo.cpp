/*
 * Builds the two slice-group maps of a picture and walks the macroblocks of one group. A first map
 * gives the group of each map unit, and a second, derived from it, gives the group of each
 * macroblock. Both live in VideoParams and are freed and rebuilt on each init_slice_groups call,
 * the map-unit one first because the other reads it.
 */
#include "fmo.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "fatal.h"
#include "exit_codes.h"

namespace {

struct MapSize {
  int width;   // map units per row (PicWidthInMbs)
  int height;  // rows of map units (PicHeightInMapUnits)
  int units() const { return width * height; }
};

MapSize map_size_of(const SeqParamSet* sps) {
  return {(int)sps->pic_width_in_mbs_minus1 + 1, (int)sps->pic_height_in_map_units_minus1 + 1};
}

// The map builders dereference both sets right after this check.
void require_parameter_sets(const Slice* currSlice) {
  if (!currSlice->active_sps || !currSlice->active_pps)
    fatal_error("init_slice_groups: the slice has no active parameter sets", EXIT_BITSTREAM);
}

}  // namespace

int ceil_log2(int n) {
  // For n = 5 the powers 1, 2 and 4 are too small and 8 is not, giving 3; the bound of 31 keeps
  // the shift within int.
  int bits = 0;
  while (bits < 31 && (1 << bits) < n) ++bits;
  return bits;
}

void build_map_unit_slice_group_map(VideoParams* p_Vid, Slice* currSlice) {
  require_parameter_sets(currSlice);
  const SeqParamSet* sps = currSlice->active_sps;
  const PicParamSet* pps = currSlice->active_pps;
  const MapSize size = map_size_of(sps);
  const int units = size.units();

  free(p_Vid->MapUnitToSliceGroupMap);
  // At least one entry is requested, since malloc(0) may return null and would look like a
  // failure.
  p_Vid->MapUnitToSliceGroupMap = (int*)malloc(sizeof(int) * (size_t)(units > 0 ? units : 1));
  if (!p_Vid->MapUnitToSliceGroupMap) {
    exit_with_error(EXIT_STOPPED, "cannot allocated %d bytes for p_Vid->MapUnitToSliceGroupMap, exit\n",
                    (int)(units * sizeof(int)));
  }
  fill_map_unit_slice_group_map(p_Vid->MapUnitToSliceGroupMap, pps, size.width, size.height,
                                currSlice->slice_group_change_cycle);
}

void alloc_mb_to_slice_group_map(VideoParams* p_Vid, Slice* currSlice) {
  require_parameter_sets(currSlice);
  const SeqParamSet* sps = currSlice->active_sps;
  const MapSize size = map_size_of(sps);
  const int field = currSlice->field_pic_flag ? 1 : 0;
  // Without frame_mbs_only_flag a map unit row covers two macroblock rows of the frame: 34 rows
  // give 68, and a field picture halves that to 34 again.
  const int frame_height = (2 - sps->frame_mbs_only_flag) * size.height;
  const int pic_size = size.width * (frame_height / (1 + field));

  free(p_Vid->MbToSliceGroupMap);
  // The size stays 0 until the new map exists, so it never describes the freed one.
  p_Vid->mb_to_slice_group_map_size = 0;
  p_Vid->MbToSliceGroupMap = (int*)malloc(sizeof(int) * (size_t)(pic_size > 0 ? pic_size : 1));
  if (!p_Vid->MbToSliceGroupMap) {
    exit_with_error(EXIT_STOPPED, "cannot allocate %d bytes for p_Vid->MbToSliceGroupMap, exit\n",
                    (int)(pic_size * sizeof(int)));
  }
  p_Vid->mb_to_slice_group_map_size = pic_size;
  fill_mb_slice_group_map(
      p_Vid->MbToSliceGroupMap, pic_size, p_Vid->MapUnitToSliceGroupMap, size.width,
      map_unit_layout(sps->frame_mbs_only_flag, field, sps->mb_adaptive_frame_field_flag));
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
  // The scan stops at the smaller of picture and map, so a map built for another picture size is
  // not read past its end.
  if (end > p_Vid->mb_to_slice_group_map_size) end = p_Vid->mb_to_slice_group_map_size;
  if (!map || mb_addr < 0 || mb_addr >= end) return -1;
  const int group = map[mb_addr];
  for (int i = mb_addr + 1; i < end; ++i)
    if (map[i] == group) return i;
  return -1;
}
