// Interfaces of motion estimation and motion-compensated prediction: module
// set-up, fast-search states, sub-sample planes and chroma block fetches.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zartypes.h"

struct VideoParams;
struct InputParams;
struct Slice;
struct Macroblock;

// Search-mode states; init_global_buffers allocates the records, the search
// modules their arrays.
struct UmhexState {
  int64_t bytes;  // bytes of the arrays attached by standin_UMHEX_get_mem
  void* arrays;
};
struct SmpUmhexState {
  int32_t thresholds[5];
  int64_t bytes;
  void* arrays;
};

// One motion search of one block (filled by the partition search driver).
struct MotionSearchRequest;

// Chroma block fetch: destination of 16 samples, block position in chroma
// samples relative to the macroblock, the vector rows of the block mode in use,
// the reference picture and the chroma component.
typedef void (*FetchChromaBlockFn)(Macroblock* mb, imgpel* dst, int block_x, int block_y,
                                   Mv** mv_rows, StorablePicture* ref, int component);

// --- Module set-up and release ---
void standin_Init_Motion_Search_Module(VideoParams* p_Vid, InputParams* p_Inp);
void standin_free_motion_search_module(VideoParams* p_Vid, InputParams* p_Inp);
int64_t standin_UMHEX_get_mem(VideoParams* p_Vid, InputParams* p_Inp);
void standin_UMHEX_release_mem(VideoParams* p_Vid, InputParams* p_Inp);
void standin_smpUMHEX_init_thresholds(VideoParams* p_Vid);
int64_t standin_smpUMHEX_get_mem(VideoParams* p_Vid);
void standin_smpUMHEX_release_mem(VideoParams* p_Vid);
int64_t standin_init_EPZS_patterns(VideoParams* p_Vid);
void standin_release_EPZS_patterns(VideoParams* p_Vid);
void standin_setup_EPZS_slice_state(Slice* slice);
void standin_scale_EPZS_colocated_motion(Slice* slice);
void standin_release_EPZS_slice_state(Slice* slice);
void print_EPZS_settings(InputParams* p_Inp, FILE* out, int form);
// Per macroblock: the four search members by SearchMode, and the fast full
// search's per-macroblock flags.
void standin_install_motion_search_fns(Macroblock* mb);
void standin_reset_fast_full_search_flags(VideoParams* p_Vid);

// --- Sub-sample planes and prediction ---
void build_luma_subpel_planes(VideoParams* p_Vid, StorablePicture* picture);
void build_chroma_subpel_planes(VideoParams* p_Vid, StorablePicture* picture);
void fetch_chroma_block_interpolated(Macroblock* mb, imgpel* dst, int block_x, int block_y,
                                     Mv** mv_rows, StorablePicture* ref, int component);
void fetch_chroma_block_from_planes(Macroblock* mb, imgpel* dst, int block_x, int block_y,
                                    Mv** mv_rows, StorablePicture* ref, int component);
