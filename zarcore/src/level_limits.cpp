#include "level_limits.h"

#include "fatal.h"
#include "profiles.h"

const LevelLimits* find_level_limits(int level_idc) {
  for (const LevelLimits& l : level_limits_table)
    if (l.level_idc == level_idc) return &l;
  return nullptr;
}

const LevelLimits* find_sps_level_limits(int level_idc, int profile_idc,
                                         int constrained_set3_flag) {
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
  if (!l) fatal_error(unknown, 500);
  return *l;
}

}  // namespace

int getMaxFs(int level_idc) { return known_level(level_idc, "getMaxFs: Unknown LevelIdc").max_fs; }
int getMaxMBPS(int level_idc) {
  return known_level(level_idc, "getMaxMBPS: Unknown LevelIdc").max_mbps;
}
int getMaxBR(int level_idc) { return known_level(level_idc, "getMaxBR: Unknown LevelIdc").max_br; }
