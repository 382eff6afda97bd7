/*
 * Builds two slice-group tables for a picture, first per map unit and then, from that one, per
 * macroblock, and answers the slice loop's questions from the second. The tables and the per-group
 * start positions live in VideoParams. Deriving the maps leaves every group marked finished, so
 * find_first_mb_of_slice_groups has to run before the starts are used; advance_slice_group_start
 * then moves them on slice by slice.
 */
#include "fmo.h"

#include <cstdio>
#include <cstdlib>

#include "fatal.h"
#include "slice_group_map.h"
#include "exit_codes.h"

namespace {

int* alloc_map(int* old, int entries, const char* name) {
  free(old);
  // At least one int is requested, since malloc(0) may return null and would look like a failed
  // allocation.
  const size_t bytes = sizeof(int) * (size_t)(entries > 0 ? entries : 1);
  int* map = (int*)malloc(bytes);
  if (!map) {
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "cannot allocated %zu bytes for %s, exit\n",
             bytes, name);
    fatal_error(fatal_message_buffer, EXIT_STOPPED);
  }
  return map;
}

}  // namespace

void init_slice_group_maps(VideoParams* p_Vid, PicParamSet* pps, SeqParamSet* sps) {
  for (int& start : p_Vid->slice_group_start) start = -1;
  derive_map_unit_slice_group_map(p_Vid, pps);
  // Reads the map-unit map filled by the call above, so the order matters.
  derive_mb_slice_group_map(p_Vid, sps);
}

void derive_map_unit_slice_group_map(VideoParams* p_Vid, PicParamSet* pps) {
  p_Vid->PicSizeInMapUnits = p_Vid->PicHeightInMapUnits * p_Vid->PicWidthInMbs;
  p_Vid->MapUnitToSliceGroupMap = alloc_map(p_Vid->MapUnitToSliceGroupMap, p_Vid->PicSizeInMapUnits,
                                            "p_Vid->MapUnitToSliceGroupMap");
  fill_map_unit_slice_group_map(p_Vid->MapUnitToSliceGroupMap, pps, p_Vid->PicWidthInMbs,
                                p_Vid->PicHeightInMapUnits, p_Vid->slice_group_change_cycle);
}

void derive_mb_slice_group_map(VideoParams* p_Vid, SeqParamSet* sps) {
  p_Vid->MBAmap = alloc_map(p_Vid->MBAmap, p_Vid->PicSizeInMbs, "p_Vid->MBAmap");
  fill_mb_slice_group_map(
      p_Vid->MBAmap, p_Vid->PicSizeInMbs, p_Vid->MapUnitToSliceGroupMap, p_Vid->PicWidthInMbs,
      map_unit_layout(sps->frame_mbs_only_flag, p_Vid->structure != 0 /* a field */,
                      sps->mb_adaptive_frame_field_flag));
}

void release_slice_group_maps(VideoParams* p_Vid) {
  free(p_Vid->MapUnitToSliceGroupMap);
  // Cleared because alloc_map frees the old pointer before allocating again.
  p_Vid->MapUnitToSliceGroupMap = nullptr;
  free(p_Vid->MBAmap);
  p_Vid->MBAmap = nullptr;
}

void find_first_mb_of_slice_groups(VideoParams* p_Vid) {
  for (int& start : p_Vid->slice_group_start) start = -1;
  // Walking down makes the lowest address the last one written: for the map 0 1 1 0, group 0 ends
  // at 0 and group 1 at 1.
  for (int mb = p_Vid->PicSizeInMbs - 1; mb >= 0; --mb) {
    const int group = p_Vid->MBAmap[mb];
    if (group >= 0 && group < MAX_SLICE_GROUPS) p_Vid->slice_group_start[group] = mb;
  }
}

int is_slice_group_finished(VideoParams* p_Vid, int group) {
  return p_Vid->slice_group_start[group] < 0;
}

// With the map 0 1 0, mb 0 moves group 0 to 2, and mb 2 then sets it to -1.
void advance_slice_group_start(VideoParams* p_Vid, int mb) {
  p_Vid->slice_group_start[get_slice_group_of_mb(p_Vid, mb)] =
      get_next_mb_in_slice_group(p_Vid, mb);
}

int get_slice_group_of_mb(VideoParams* p_Vid, int mb) { return p_Vid->MBAmap[mb]; }

int get_next_mb_in_slice_group(VideoParams* p_Vid, int mb) {
  const int group = p_Vid->MBAmap[mb];
  for (int i = mb + 1; i < p_Vid->PicSizeInMbs; ++i)
    if (p_Vid->MBAmap[i] == group) return i;
  return -1;
}

int get_previous_mb_in_slice_group(VideoParams* p_Vid, int mb) {
  const int group = p_Vid->MBAmap[mb];
  for (int i = mb - 1; i >= 0; --i)
    if (p_Vid->MBAmap[i] == group) return i;
  return -1;
}

// The last match is the first one from the end.
int get_last_mb_in_slice_group(VideoParams* p_Vid, int group) {
  for (int i = p_Vid->PicSizeInMbs - 1; i >= 0; --i)
    if (p_Vid->MBAmap[i] == group) return i;
  return -1;
}

// Reads the start table, not the map, so the result changes once advance_slice_group_start has run
// for the group.
int get_first_mb_in_slice_group(VideoParams* p_Vid, int group) {
  return p_Vid->slice_group_start[group];
}
