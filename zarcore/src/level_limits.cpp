/*
 * Finds the limits of an H.264 level by a linear search of level_limits_table and turns them into
 * decoded picture buffer sizes. The lookups that return a pointer leave an unknown level to their
 * caller, while the getMax functions and level_dpb_frames end the run. Buffer sizing takes two
 * steps: level_dpb_frames derives a capacity from level and frame size, and dpb_frames lets the
 * stream's own restriction lower it.
 */
#include "level_limits.h"

#include "fatal.h"
#include "parsetcommon.h"
#include "profiles.h"
#include "exit_codes.h"

const LevelLimits* find_level_limits(int level_idc) {
  for (const LevelLimits& l : level_limits_table)
    if (l.level_idc == level_idc) return &l;
  return nullptr;
}

const LevelLimits* find_sps_level_limits(int level_idc, int profile_idc,
                                         int constrained_set3_flag) {
  // Without this remap such a stream would get the 900 macroblocks of level 11 instead of the 396
  // of level 1b.
  const bool level_1b_by_flag =
      level_idc == 11 && constrained_set3_flag && !is_high_class_profile(profile_idc);
  return find_level_limits(level_1b_by_flag ? LEVEL_IDC_1B : level_idc);
}

int64_t level_max_dpb_bytes(int level_idc, int profile_idc, int constrained_set3_flag) {
  const LevelLimits* l = find_sps_level_limits(level_idc, profile_idc, constrained_set3_flag);
  return l ? (int64_t)l->max_dpb_mbs * DPB_BYTES_PER_MB : -1;
}

namespace {

const LevelLimits& known_level(int level_idc, const char* unknown) {
  const LevelLimits* l = find_level_limits(level_idc);
  if (!l) fatal_error(unknown, EXIT_BITSTREAM);
  return *l;
}

}  // namespace

int getMaxFs(int level_idc) { return known_level(level_idc, "getMaxFs: Unknown LevelIdc").max_fs; }
int getMaxMBPS(int level_idc) {
  return known_level(level_idc, "getMaxMBPS: Unknown LevelIdc").max_mbps;
}
int getMaxBR(int level_idc) { return known_level(level_idc, "getMaxBR: Unknown LevelIdc").max_br; }

int level_dpb_frames(const SeqParamSet* sps) {
  const int64_t bytes =
      level_max_dpb_bytes(sps->level_idc, sps->profile_idc, sps->constrained_set3_flag);
  if (bytes < 0) fatal_error("undefined level", EXIT_BITSTREAM);
  // Map units cover two macroblock rows when frame_mbs_only_flag is 0: 120 wide and 34 map units
  // high make 120 * 34 * 2 = 8160 macroblocks, so level 40 holds 32768 / 8160 = 4 frames.
  const int64_t frame = ((int64_t)sps->pic_width_in_mbs_minus1 + 1) *
                        ((int64_t)sps->pic_height_in_map_units_minus1 + 1) *
                        (2 - sps->frame_mbs_only_flag) * DPB_BYTES_PER_MB;
  const int64_t frames = bytes / frame;
  return (int)(frames < 16 ? frames : 16);
}

int dpb_frames(const SeqParamSet* sps, int level_frames) {
  const int level_size = level_frames > 1 ? level_frames : 1;
  const VuiParams* vui = &sps->vui_seq_parameters;
  if (!sps->vui_parameters_present_flag || !vui->bitstream_restriction_flag) return level_size;
  if ((int64_t)vui->max_dec_frame_buffering > level_size)
    fatal_error("max_dec_frame_buffering larger than MaxDpbSize", EXIT_BITSTREAM);
  return vui->max_dec_frame_buffering > 1 ? (int)vui->max_dec_frame_buffering : 1;
}
