// The CABAC syntax-element writers of the macroblock layer and their
// binarisations.
#pragma once

#include <cstdint>

#include "bitstream.h"
#include "cabac.h"

struct Macroblock;
struct SliceDataPartition;

// Binarisations (environment first).
void encode_unary_bins(ArithEncodingEnvironment* env, int n, BinContextModel* first, int k);
void encode_exp_golomb_bypass(ArithEncodingEnvironment* env, unsigned value, int k);
void encode_level_prefix_bins(ArithEncodingEnvironment* env, int v, BinContextModel* context);
void encode_mvd_prefix_bins(ArithEncodingEnvironment* env, int v, BinContextModel* c0,
                            BinContextModel* c1, BinContextModel* c2, BinContextModel* c3);

// mb_left and mb_up: the macroblocks holding the luma samples left of and
// above the macroblock's top-left sample (MBAFF pairs resolved), or null.
void set_cabac_neighbour_mbs(Macroblock* mb);
// The context increment of the coded_block_pattern luma bin of 8x8 block b8,
// cbp holding the bins of the blocks before it.
int cbp_luma_increment(Macroblock* mb, int b8, int cbp);
// condA + 2 condB of the coded_block_flag of a block of the type at the
// macroblock's syntax position: `mask` picks the plane's coded-block masks,
// current_intra is what a missing neighbour counts.
int coded_block_flag_increment(Macroblock* mb, int type, int mask, int current_intra);
// Clears the macroblock's skip_flag and vsp_flag; 1 when its left and upper
// CABAC neighbours both exist and carry the view-synthesis flag.
int clear_skip_flags_check_neighbours(Macroblock* mb);

// The syntax-element writers. Each writes its bins into the partition's
// coder, sets the partition's write_flag and puts the bits the element cost
// into se->length; several leave the context increment in se->context.
void writeMbType_I_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeMbType_P_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeMbType_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeSkipFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeVspFlag_P_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeVspSkipFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeVspDirectFlag_B_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeIvmpFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeDepthIntraSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writePsipFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writePsipValue_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeMvDifference_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeCodedBlockPattern_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeDeltaQp_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeChromaIntraPredMode_CABAC(Macroblock* mb, SyntaxElementData* se,
                                    SliceDataPartition* dp);
void writeFieldDecodingFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeTransformSize8x8Flag_CABAC(Macroblock* mb, SyntaxElementData* se,
                                     SliceDataPartition* dp);
// The luminance-compensation flags of an inter and of a skipped P macroblock.
void writeAlcFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeAlcSkipFlag_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
// Without the macroblock: the ref_idx writers reach it through the partition's slice.
void writeIntraNxNPredMode_CABAC(SyntaxElementData* se, SliceDataPartition* dp);
void writeSubMbType_P_CABAC(SyntaxElementData* se, SliceDataPartition* dp);
void writeSubMbType_B_CABAC(SyntaxElementData* se, SliceDataPartition* dp);
void writeRefIdx_P_CABAC(SyntaxElementData* se, SliceDataPartition* dp);
void writeRefIdx_B_CABAC(SyntaxElementData* se, SliceDataPartition* dp);
void writeCoeffRunLevel_CABAC(Macroblock* mb, SyntaxElementData* se, SliceDataPartition* dp);
void writeCodedBlockFlag_CABAC(Macroblock* mb, ArithEncodingEnvironment* env, int block_type,
                               int flag, TextureInfoContextSet* contexts);
void writeCodedBlockFlag444_CABAC(Macroblock* mb, ArithEncodingEnvironment* env, int block_type,
                                  int flag, TextureInfoContextSet* contexts);

// The significance map and the levels of one block (levels in scan order
// from the block type's first position, n of them non-zero).
void writeSignificanceMap_CABAC(Macroblock* mb, ArithEncodingEnvironment* env, int block_type,
                                const int* levels, int n, TextureInfoContextSet* contexts);
void writeCoeffAbsLevels_CABAC(Macroblock* mb, ArithEncodingEnvironment* env, int block_type,
                               const int* levels, int n, TextureInfoContextSet* contexts);
