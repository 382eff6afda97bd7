// In-loop deblocking filter shared by the encoder and the decoder.
//
// The filter reads no record of either program. Each program fills a neutral
// DeblockPicture per picture (planes, format, structure, motion rows) and one
// DeblockMb per macroblock, installs the function set with
// set_frame_deblock_filters or set_mbaff_deblock_filters and runs
// filter_mb_edges for every macroblock address in order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zartypes.h"

// Macroblock classes the filter distinguishes.
enum DeblockMbKind : uint8_t {
  DBK_COPY = 0,  // P skip, B skip or direct 16x16
  DBK_16x16 = 1,
  DBK_16x8 = 2,
  DBK_8x16 = 3,
  DBK_8x8 = 4,   // 8x8 partitions (any sub-partitions)
  DBK_VSP = 5,   // view-synthesis skip: one motion for the macroblock
  DBK_I4x4 = 6,
  DBK_I8x8 = 7,
  DBK_I16x16 = 8,
  DBK_IPCM = 9,
  DBK_DEPTH_INTRA_SKIP = 10,
  DBK_INTRA_OTHER = 11,  // SI and other intra macroblocks
};

// Slice types as both programs number them.
enum DeblockSliceType : uint8_t {
  DBS_P = 0,
  DBS_B = 1,
  DBS_I = 2,
  DBS_SP = 3,
  DBS_SI = 4,
};

// What the filter reads of one macroblock.
struct DeblockMb {
  int32_t slice_id;  // macroblocks of one slice share it
  uint32_t coded;    // 4x4 luma blocks with coefficients, bit 4 * row + column
                     // (with the 8x8 transform all four bits of a coded 8x8 block);
                     // the Cb and Cr blocks of joint 4:4:4 do not count
  uint8_t kind;           // DeblockMbKind
  uint8_t intra;          // an intra macroblock (any intra kind)
  uint8_t slice_type;     // DeblockSliceType of its own slice
  uint8_t field;          // field macroblock of an MBAFF frame
  uint8_t transform_8x8;  // luma 8x8 transform
  uint8_t disable_idc;    // disable_deblocking_filter_idc of its slice
  int8_t alpha_offset;    // FilterOffsetA and FilterOffsetB of its slice
  int8_t beta_offset;
  uint8_t i16_mode;  // intra 16x16 or depth-intra-skip prediction mode
  uint8_t depth_dc;  // depth pictures: bit 0 some 4x4 block, bit 1 some 8x8 block predicted DC
  int8_t qp;         // QPY (0 for PCM)
  int8_t qpc[2];     // chroma QPs derived from qp (for PCM from 0) with the offsets
};

struct DeblockPicture;
typedef void (*DeblockStrengthFn)(uint8_t* strength, DeblockPicture* pic, int mb_addr, int edge,
                                  int mvlimit);
typedef void (*DeblockLumaFn)(DeblockPicture* pic, int plane, const uint8_t* strength,
                              int mb_addr, int edge);
typedef void (*DeblockChromaFn)(DeblockPicture* pic, int component, const uint8_t* strength,
                                int mb_addr, int chroma_edge, int luma_edge);

// The picture being filtered.
struct DeblockPicture {
  imgpel* base[3];      // first sample of plane 0 (luma) and the two chroma planes
  ptrdiff_t stride[3];  // samples from one row to the next
  int chroma_format;    // 0 4:0:0 (also each plane of separately coded colour planes) .. 3 4:4:4
  int width_mbs;        // PicWidthInMbs
  int height_mbs;       // picture height in macroblocks (frame rows for MBAFF frames)
  int field_picture;    // a field picture
  int mbaff;            // an MBAFF frame
  int is_depth;         // depth picture: the depth strength rules (not in MBAFF frames)
  int direct_8x8_inference;
  const MotionRecord* const* motion;  // [4x4 row][4x4 column]; a macroblock's rows start at
                                      // 4 x (2 x pair row + bottom) in MBAFF frames
  const DeblockMb* mbs;               // width_mbs x height_mbs entries in address order
  int full_strengths;                 // 1: derive every edge, without the shortcuts (tests)

  // Installed by set_frame_deblock_filters / set_mbaff_deblock_filters.
  DeblockStrengthFn deblock_strength_vertical;
  DeblockStrengthFn deblock_strength_horizontal;
  DeblockLumaFn deblock_luma_vertical;
  DeblockLumaFn deblock_luma_horizontal;
  DeblockChromaFn deblock_chroma_vertical;
  DeblockChromaFn deblock_chroma_horizontal;
  int mixed_edge;  // set by the MBAFF strength functions: the edge joins a field and a frame MB

  // Set by filter_mb_edges while it runs: the position of the macroblock it
  // filters (valid while pos_owner is this record).
  const DeblockPicture* pos_owner;
  int pos_addr;
  int pos[7];
};

// Alpha', beta' (indexed by indexA / indexB) and tC0' (indexA, bS 0..4; bS 0 is
// 0 and bS 4 repeats bS 3).
extern const uint8_t DEBLOCK_ALPHA[52];
extern const uint8_t DEBLOCK_BETA[52];
extern const uint8_t DEBLOCK_TC0[52][5];

// Chroma QP of qp + offset (QPc of the standard), offset -12 .. 12.
int deblock_chroma_qp(int qp, int offset);

void set_frame_deblock_filters(DeblockPicture* pic);
void set_mbaff_deblock_filters(DeblockPicture* pic);

// Filters every edge of macroblock mb_addr (its left and top edges included).
void filter_mb_edges(DeblockPicture* pic, int mb_addr);
// Installs the function set and filters macroblocks first .. end - 1.
void deblock_mb_range(DeblockPicture* pic, int first, int end);

// Strength functions (edge 0, 4, 8, 12; 16 the second top edge of an MBAFF frame
// macroblock below a field pair): one bS per sample line or column along the edge.
void compute_bs_vertical(uint8_t* strength, DeblockPicture* pic, int mb_addr, int edge,
                         int mvlimit);
void compute_bs_horizontal(uint8_t* strength, DeblockPicture* pic, int mb_addr, int edge,
                           int mvlimit);
void compute_bs_vertical_mbaff(uint8_t* strength, DeblockPicture* pic, int mb_addr, int edge,
                               int mvlimit);
void compute_bs_horizontal_mbaff(uint8_t* strength, DeblockPicture* pic, int mb_addr, int edge,
                                 int mvlimit);

// Edge filters: plane 0 luma, 1 and 2 chroma planes filtered as luma (joint 4:4:4);
// component 0 Cb, 1 Cr at chroma sample offset chroma_edge.
void deblock_luma_edge_vertical(DeblockPicture* pic, int plane, const uint8_t* strength,
                                int mb_addr, int edge);
void deblock_luma_edge_horizontal(DeblockPicture* pic, int plane, const uint8_t* strength,
                                  int mb_addr, int edge);
void deblock_luma_edge_vertical_mbaff(DeblockPicture* pic, int plane, const uint8_t* strength,
                                      int mb_addr, int edge);
void deblock_luma_edge_horizontal_mbaff(DeblockPicture* pic, int plane, const uint8_t* strength,
                                        int mb_addr, int edge);
void deblock_chroma_edge_vertical(DeblockPicture* pic, int component, const uint8_t* strength,
                                  int mb_addr, int chroma_edge, int luma_edge);
void deblock_chroma_edge_horizontal(DeblockPicture* pic, int component, const uint8_t* strength,
                                    int mb_addr, int chroma_edge, int luma_edge);
void deblock_chroma_edge_vertical_mbaff(DeblockPicture* pic, int component,
                                        const uint8_t* strength, int mb_addr, int chroma_edge,
                                        int luma_edge);
void deblock_chroma_edge_horizontal_mbaff(DeblockPicture* pic, int component,
                                          const uint8_t* strength, int mb_addr, int chroma_edge,
                                          int luma_edge);

// Sample filters of n lines: q0 of line i at q0 + i * along, q1 at q0 + across,
// p0 at q0 - across; line i takes bS strength[i * bs_step]. Lines with bS 0 are
// left alone.
void deblock_luma_lines(imgpel* q0, ptrdiff_t across, ptrdiff_t along, int n,
                        const uint8_t* strength, int bs_step, int index_a, int index_b);
void deblock_chroma_lines(imgpel* q0, ptrdiff_t across, ptrdiff_t along, int n,
                          const uint8_t* strength, int bs_step, int index_a, int index_b);
