// Quantisers: dead-zone quantisation of one block of transform coefficients
// into levels and runs, with the dequantised values left in place for the
// inverse transform. Three families (plain, adaptive rounding, RDOQ) are
// installed per slice into the Slice's quantiser members by the selectors
// declared in macroblock.h; the residual coders only call those members.
#pragma once

#include <cstdint>

#include "zartypes.h"

struct Macroblock;
struct Slice;

// Largest level magnitude that the CAVLC level writer can send.
constexpr int CAVLC_LEVEL_LIMIT = 2063;
// Coefficient cost of a level above 1: no block with one survives elimination.
constexpr int LARGE_LEVEL_COST = 999999;

// Parameters of one block quantisation (and of the 4x4 and AC level deciders).
struct QuantRequest {
  int32_t block_y;            // first row of the block in the caller's coefficient array
  int32_t block_x;            // first column; added to every scan column
  int32_t qp;                 // QP index (scaled_qp of the plane)
  int32_t* levels;            // out: non-zero levels in scan order, ended by 0
  int32_t* runs;              // out: zeros before each level
  int** adjust_rows;          // adaptive-rounding measures from the block's first row, or null
  QuantCoeffEntry** entries;  // entry rows of the plane, type and QP
  int32_t* coeff_cost;        // running coefficient cost of the caller
  const byte (*scan)[2];      // (column, row) pairs
  const byte* cost_by_run;    // cost of a level 1 by its run
  int8_t block_category;      // CABAC block type of AC blocks: LUMA_16AC or CHROMA_AC
};

// Block quantisers: rows start at the block's first row. Every quantiser
// returns 1 when a level is non-zero, else 0.
typedef int (*BlockQuantiserFn)(Macroblock* mb, int** rows, const QuantRequest* q);
// 8x8 block as four interleaved CAVLC lists: lists[k][0] levels, lists[k][1] runs.
typedef int (*FourListQuantiserFn)(Macroblock* mb, int** rows, const QuantRequest* q, int*** lists);
// DC quantisers: the DC term rows, QP index, output lists, the entry of
// position (0,0), the scan of the terms.
typedef int (*DcQuantiserFn)(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                             const QuantCoeffEntry* entry, const byte (*scan)[2]);
// Level deciders of the RDOQ family: one level magnitude per scan position
// (for AC blocks entry i - 1 belongs to scan position i).
typedef void (*BlockLevelDeciderFn)(Macroblock* mb, int** rows, const QuantRequest* q,
                                    int* decided);
typedef void (*DcLevelDeciderFn)(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                                 const QuantCoeffEntry* entry, const byte (*scan)[2], int* decided,
                                 int category);

// Scans of the chroma DC terms, as the chroma DC quantisers read them: the
// first byte selects the row of the DC array, the second the column.
// 4:2:0: the four terms in row 0; 4:2:2: the DC array is held as two rows
// (chroma columns 0 and 4) of four terms (chroma rows 0, 4, 8, 12).
extern const byte chroma_dc_scan_420[4][2];
extern const byte chroma_dc_scan_422[8][2];

// --- Plain dead-zone quantisers ---
int quantise_4x4_plain(Macroblock* mb, int** rows, const QuantRequest* q);
int quantise_ac4x4_plain(Macroblock* mb, int** rows, const QuantRequest* q);
int quantise_8x8_plain(Macroblock* mb, int** rows, const QuantRequest* q);
int quantise_8x8_cavlc_plain(Macroblock* mb, int** rows, const QuantRequest* q, int*** lists);
int quantise_dc4x4_plain(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                         const QuantCoeffEntry* entry, const byte (*scan)[2]);
int quantise_dc2x2_plain(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                         const QuantCoeffEntry* entry, const byte (*scan)[2]);
int quantise_dc2x4_plain(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                         const QuantCoeffEntry* entry, const byte (*scan)[2]);

// --- Adaptive rounding: plain levels, and the rounding measure of every
// coefficient stored at its position in q->adjust_rows ---
int quantise_4x4_adaptive(Macroblock* mb, int** rows, const QuantRequest* q);
int quantise_ac4x4_adaptive(Macroblock* mb, int** rows, const QuantRequest* q);
int quantise_8x8_adaptive(Macroblock* mb, int** rows, const QuantRequest* q);
int quantise_8x8_cavlc_adaptive(Macroblock* mb, int** rows, const QuantRequest* q, int*** lists);
int quantise_dc2x2_adaptive(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                            const QuantCoeffEntry* entry, const byte (*scan)[2]);
int quantise_dc2x4_adaptive(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                            const QuantCoeffEntry* entry, const byte (*scan)[2]);

// --- RDOQ: levels chosen by the slice's level deciders ---
int quantise_4x4_rdoq(Macroblock* mb, int** rows, const QuantRequest* q);
int quantise_ac4x4_rdoq(Macroblock* mb, int** rows, const QuantRequest* q);
int quantise_8x8_rdoq(Macroblock* mb, int** rows, const QuantRequest* q);
int quantise_8x8_cavlc_rdoq(Macroblock* mb, int** rows, const QuantRequest* q, int*** lists);
int quantise_dc4x4_rdoq(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                        const QuantCoeffEntry* entry, const byte (*scan)[2]);
int quantise_dc2x2_rdoq(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                        const QuantCoeffEntry* entry, const byte (*scan)[2]);
int quantise_dc2x4_rdoq(Macroblock* mb, int** rows, int qp, int* levels, int* runs,
                        const QuantCoeffEntry* entry, const byte (*scan)[2]);

// --- Level deciders: candidate preparation and decision of the RDOQ
// estimators, with lambda = the mode-decision lambda of the current slice
// type at the current QP ---
void decide_levels_4x4_cavlc(Macroblock* mb, int** rows, const QuantRequest* q, int* decided);
void decide_levels_4x4_cabac(Macroblock* mb, int** rows, const QuantRequest* q, int* decided);
void decide_levels_ac4x4_cavlc(Macroblock* mb, int** rows, const QuantRequest* q, int* decided);
void decide_levels_ac4x4_cabac(Macroblock* mb, int** rows, const QuantRequest* q, int* decided);
void decide_levels_dc4x4_cavlc(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                               const QuantCoeffEntry* entry, const byte (*scan)[2], int* decided,
                               int category);
void decide_levels_dc4x4_cabac(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                               const QuantCoeffEntry* entry, const byte (*scan)[2], int* decided,
                               int category);
void decide_levels_chroma_dc_cavlc(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                                   const QuantCoeffEntry* entry, const byte (*scan)[2],
                                   int* decided, int category);
void decide_levels_chroma_dc_cabac(Macroblock* mb, int** rows, int qp_per, int qp_rem,
                                   const QuantCoeffEntry* entry, const byte (*scan)[2],
                                   int* decided, int category);
// 64 levels in scan order.
void decide_levels_8x8_cabac(Macroblock* mb, int** rows, int block_x, int qp_per, int qp_rem,
                             QuantCoeffEntry** entries, const byte (*scan)[2], int* decided);
// Four lists of 16: decided[16k + i] for position 16k + i of the interleaved scan.
void decide_levels_8x8_cavlc(Macroblock* mb, int** rows, int block_y, int block_x, int qp_per,
                             int qp_rem, QuantCoeffEntry** entries, const byte (*scan)[2],
                             int* decided);
