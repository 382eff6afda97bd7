// The macroblock layer: mb_type and sub_mb_type codes, the header of a
// macroblock of each slice type with its 3D-video flags, intra prediction
// modes, PSIP side information, PCM samples, reference indices and vector
// differences. The texture part (coded_block_pattern, mb_qp_delta and the
// levels) comes from mb_writers.h.
//
// The three writers of a whole macroblock, emit_mb_syntax_intra, _p and _b,
// and write_motion_info_p and _b are declared in macroblock.h; the slice
// layer installs them.
#pragma once

#include "mv_prediction.h"

struct Macroblock;
struct Slice;
struct SliceDataPartition;
struct VideoParams;
struct Bitstream;
struct SyntaxElementData;
struct MotionRecord;

// --- Codes ---

// The coded mb_type of the macroblock in its slice: H.264 mb_type for I, SI
// and B slices; 1 + mb_type for P and SP slices (0 is the skip).
int get_mb_type_code(Macroblock* mb);
// sub_mb_type of an 8x8 block of block mode 0 (B direct) or 4..7 and
// prediction direction 0 list 0, 1 list 1, 2 both.
int get_sub_mb_type_code(const Slice* slice, int block_mode, int direction);
// 1 when all sixteen 4x4 blocks of the macroblock have list-0 reference
// index 0 in the picture's motion records.
int mb_refs_all_zero(Macroblock* mb);

// --- Intra modes, PSIP and PCM; each returns the bits written ---

int write_intra4x4_modes(Macroblock* mb);
int write_intra8x8_modes(Macroblock* mb);
int write_chroma_intra_mode(Macroblock* mb);
// PSIP side information of the DC-predicted blocks whose PSIP flag is set.
int write_psip_4x4(Macroblock* mb);
int write_psip_8x8(Macroblock* mb);
int write_psip_16x16(Macroblock* mb);

// The smallest sample value a PCM macroblock may carry: 1 for profile_idc
// 66, 77 and 88, else 0.
int min_pcm_sample(const VideoParams* p_Vid);
// The PCM samples after the PCM mb_type: under CABAC the arithmetic coder is
// flushed first and restarted after the samples' byte position; the
// alignment bits; the reconstructed samples of the macroblock. Samples below
// the profile's minimum are raised to it in the reconstruction as well, so
// that the reconstruction is what the decoder gets. The macroblock's
// non-zero coefficient counts become 16, as neighbours see a PCM block.
int write_pcm_mb(Macroblock* mb, SliceDataPartition* dp);
// 16 x 16 luma samples, or the chroma macroblock of one component, from the
// picture rows at the macroblock's position; the sample bits are added to
// *counter.
int write_pcm_luma(Macroblock* mb, imgpel** rows, Bitstream* bs, SyntaxElementData* se,
                   int32_t* counter);
int write_pcm_chroma(Macroblock* mb, imgpel** rows, Bitstream* bs, SyntaxElementData* se,
                     int32_t* counter);

// --- Motion ---

// ref_idx of the block at 4x4 column and row, with the writer of list
// field_list_offset + list.
int write_block_ref_idx(Macroblock* mb, int column4, int row4, int list, int ref);
// mvd of the blocks of block mode `mode` inside the 4x4 area [column0,
// column_end) x [row0, row_end); nothing for a view-synthesis reference.
int write_block_mvd(Macroblock* mb, int column0, int row0, int column_end, int row_end, int ref,
                    int list, int mode, int bipred);

// Neighbours A, B and C (C replaced by D where C is not available yet) of the
// block at (x, y) in samples inside the macroblock, `width` wide, as the
// vector predictor takes them.
void fetch_mvp_neighbours(Macroblock* mb, MvpNeighbour* nb, int x, int y, int width);
// Depth-based prediction: drops neighbours whose reference of the list is of
// another view than reference `ref` (or, for a synthesised reference, not
// synthesised).
void filter_mvp_neighbours_by_reference_view(Macroblock* mb, MvpNeighbour* nb,
                                             const MotionRecord* const* motion, int list, int ref);
