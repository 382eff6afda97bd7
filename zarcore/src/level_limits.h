// Limits of the H.264 levels by level_idc (Table A-1 of the standard), for
// the encoder's level checks and parameter sets and the decoder's buffer
// sizing.
#pragma once

#include <cstdint>

// level_idc of level 1b in the High profiles (and in the encoder's
// configuration); the other profiles code level 1b as 11 with
// constraint_set3_flag.
constexpr int LEVEL_IDC_1B = 9;

struct LevelLimits {
  int level_idc;        // LEVEL_IDC_1B for level 1b
  int max_mbps;         // macroblocks per second
  int max_fs;           // frame size in macroblocks
  int max_dpb_mbs;      // decoded picture buffer size in macroblocks
  int max_br;           // video bit rate in 1000 bits/s (VCL)
  int max_cpb;          // coded picture buffer size in 1000 bits (VCL)
  int max_vmv_range;    // vertical vectors lie in [-r, r - 1/4] full samples
  int min_cr;           // minimum compression ratio
  int max_mvs_per_2mb;  // motion vectors per two consecutive macroblocks, 0 unlimited
};

// Bytes of one 8-bit 4:2:0 macroblock, the unit of the DPB size in bytes.
constexpr int DPB_BYTES_PER_MB = 384;

// The largest frame size of any level, and the largest picture side that
// frame size allows (sqrt(8 * MaxFS) macroblocks).
constexpr int LARGEST_MAX_FS = 139264;
constexpr int LARGEST_PICTURE_SIDE_IN_MBS = 1055;

// Every level, in increasing order (1b after 1).
inline constexpr LevelLimits level_limits_table[] = {
    // level_idc, MaxMBPS, MaxFS, MaxDpbMbs, MaxBR, MaxCPB, MaxVmvR, MinCR, MaxMvsPer2Mb
    {10, 1485, 99, 396, 64, 175, 64, 2, 0},
    {LEVEL_IDC_1B, 1485, 99, 396, 128, 350, 64, 2, 0},
    {11, 3000, 396, 900, 192, 500, 128, 2, 0},
    {12, 6000, 396, 2376, 384, 1000, 128, 2, 0},
    {13, 11880, 396, 2376, 768, 2000, 128, 2, 0},
    {20, 11880, 396, 2376, 2000, 2000, 128, 2, 0},
    {21, 19800, 792, 4752, 4000, 4000, 256, 2, 0},
    {22, 20250, 1620, 8100, 4000, 4000, 256, 2, 0},
    {30, 40500, 1620, 8100, 10000, 10000, 256, 2, 32},
    {31, 108000, 3600, 18000, 14000, 14000, 512, 4, 16},
    {32, 216000, 5120, 20480, 20000, 20000, 512, 4, 16},
    {40, 245760, 8192, 32768, 20000, 25000, 512, 4, 16},
    {41, 245760, 8192, 32768, 50000, 62500, 512, 2, 16},
    {42, 522240, 8704, 34816, 50000, 62500, 512, 2, 16},
    {50, 589824, 22080, 110400, 135000, 135000, 512, 2, 16},
    {51, 983040, 36864, 184320, 240000, 240000, 512, 2, 16},
    {52, 2073600, 36864, 184320, 240000, 240000, 512, 2, 16},
    {60, 4177920, 139264, 696320, 240000, 240000, 8192, 2, 16},
    {61, 8355840, 139264, 696320, 480000, 480000, 8192, 2, 16},
    {62, 16711680, 139264, 696320, 800000, 800000, 8192, 2, 16},
};

static_assert((int64_t)LARGEST_PICTURE_SIDE_IN_MBS * LARGEST_PICTURE_SIDE_IN_MBS <=
                      8 * (int64_t)LARGEST_MAX_FS &&
                  (int64_t)(LARGEST_PICTURE_SIDE_IN_MBS + 1) * (LARGEST_PICTURE_SIDE_IN_MBS + 1) >
                      8 * (int64_t)LARGEST_MAX_FS,
              "largest picture side is sqrt(8 x MaxFS)");

// The limits of level_idc, or nullptr when no level has that value.
const LevelLimits* find_level_limits(int level_idc);

// The limits of the level an SPS announces: level_idc 11 with
// constraint_set3_flag in a profile below High other than CAVLC 4:4:4 Intra
// is level 1b.
const LevelLimits* find_sps_level_limits(int level_idc, int profile_idc, int constrained_set3_flag);

// MaxDpbMbs x 384 of the level an SPS announces, -1 for an unknown level.
int64_t level_max_dpb_bytes(int level_idc, int profile_idc, int constrained_set3_flag);

// MaxFS, MaxMBPS and MaxBR (1000 bits/s) of level_idc (LEVEL_IDC_1B for
// level 1b); an unknown level ends the run (500).
int getMaxFs(int level_idc);
int getMaxMBPS(int level_idc);
int getMaxBR(int level_idc);

struct SeqParamSet;

// MaxDpbFrames of an SPS: its level's buffer over its frame size, at most 16
// (0 when one frame is larger than the level's buffer). An unknown level
// ends the run (500).
int level_dpb_frames(const SeqParamSet* sps);

// Frames of the decoded picture buffer of an SPS whose level holds
// level_frames: max_dec_frame_buffering of its bitstream restriction when it
// has one, else level_frames; at least 1. A max_dec_frame_buffering above
// level_frames (taken as at least 1) ends the run (500).
int dpb_frames(const SeqParamSet* sps, int level_frames);
