// Residual coding of SP and SI slices (4:2:0). The decoder reconstructs
// their P macroblocks and SI macroblocks in the transform domain: the
// prediction's coefficients, the coded levels and the second quantiser QS
// (the macroblock's sp_qp) give QS levels, and the samples come from those.
//
// The primary SP picture writes the QS levels of every coefficient into
// VideoParams sp_levels (luma) and sp_levels_chroma; intra macroblocks mark
// their luma area with -16. SI slices and switching SP pictures
// (sp_switching_picture) read those planes as their targets and send the
// difference to the QS levels of their own prediction; they leave the
// planes as they are.
#pragma once

struct Macroblock;

// The luma4x4_coder of SP slices: the rate-distortion choice between the
// two level candidates of each coefficient. Intra blocks take the plain
// coder (and, in the primary picture, mark their area).
int code_luma4x4_residual_sp(Macroblock* mb, int plane, int block_x, int block_y, int* coeff_cost,
                             int intra);
// The luma4x4_coder of SI slices and switching pictures: the levels that
// reach the target QS levels. Intra blocks of other macroblocks than SI ones
// take the plain coder.
int code_luma4x4_residual_si(Macroblock* mb, int plane, int block_x, int block_y, int* coeff_cost,
                             int intra);
// The chroma_coders of the same slices: return the chroma pattern.
int code_chroma_residual_sp(Macroblock* mb, int component, int chroma_cbp);
int code_chroma_residual_si(Macroblock* mb, int component, int chroma_cbp);
// An SP block without levels: the prediction quantised with QS (block
// position in samples within the macroblock).
void requantise_sp_prediction_4x4(Macroblock* mb, int plane, int block_x, int block_y);

// Residual drivers of SP and SI slices (Slice code_mb_luma_residual_fn and
// code_mb_chroma_residual_fn).
void code_mb_luma_residual_sp(Macroblock* mb);
void code_mb_chroma_residual_sp(Macroblock* mb);
void code_mb_chroma_residual_si(Macroblock* mb);

// Marks the macroblock's luma area of the primary picture's level plane as
// intra (-16); other pictures leave the plane as it is.
void mark_intra_sp_levels(Macroblock* mb);

// The luma QS levels of an area (size x size from (x0, y0) of the
// macroblock) of a primary SP picture into a 16x16 store, and back; other
// pictures leave both alone.
void save_sp_levels(Macroblock* mb, int** store, int x0, int y0, int size);
void load_sp_levels(Macroblock* mb, int** store, int x0, int y0, int size);

// True in SI slices and switching SP pictures, whose levels reach the
// primary picture's QS levels and are never dropped.
bool codes_to_target_levels(const Macroblock* mb);
