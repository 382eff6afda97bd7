// The kernel table: one entry per hot sample kernel, the portable form first
// and, over it, the vector forms of each processor level the machine has
// (x86-64: SSSE3, then AVX2), chosen once at start-up. The portable forms
// stay the reference; ZAR_KERNELS=portable in the environment (or a lower
// level's name: ssse3) caps the choice, so both paths can be timed and
// tested. A build with -DZAR_VECTOR_KERNELS=OFF has the portable forms only.
//
// Every vector form computes exactly what its portable form computes, for
// every input the portable form takes; it hands the cases it does not serve
// (other block sizes, sample ranges) to the portable form.
#pragma once

#include <cstddef>
#include <cstdint>

// Processor levels, each including the ones below it.
enum KernelLevel : int {
  KERNELS_PORTABLE = 0,
  KERNELS_SSSE3 = 1,
  KERNELS_AVX2 = 2,
  KERNEL_LEVELS = 3,
};

// Luma sub-sample interpolation of one quarter-sample position: w x h
// samples from src (row stride ss; 2 rows and columns before the block and 3
// after it are readable where the position's filters reach) to dst (row
// stride ds). scratch: (w + 5) x (h + 5) ints.
typedef void (*LumaMcKernel)(const unsigned char* src, int ss, unsigned char* dst, int ds, int w,
                             int h, int* scratch, int max_value);
// Chroma bilinear interpolation of w x h samples at the fraction
// (fx / 2^shift_x, fy / 2^shift_y) (0 <= fx < 2^shift_x, 0 <= fy <
// 2^shift_y, shift_x + shift_y <= 6) from src (row stride ss; one column
// and one row more are readable) to dst (row stride ds).
typedef void (*ChromaMcKernel)(const unsigned char* src, int ss, unsigned char* dst, int ds, int w,
                               int h, int fx, int fy, int shift_x, int shift_y);
// Sixteen lines of a luma edge, q0 of line i at q0 + i * along, p0 at
// q0 - across, line i taking bS strength[i] (bs_step 1); rows: along 1,
// columns: across 1. alpha and beta not 0; tc0_row: tC0 of bS 0..3.
typedef void (*DeblockEdgeKernel)(unsigned char* q0, ptrdiff_t across, ptrdiff_t along,
                                  const uint8_t* strength, int bs_step, int alpha, int beta,
                                  const uint8_t* tc0_row);
// The same chroma edge of both chroma planes of a 4:2:0 picture: eight lines
// each, q0 of line i at q0[c] + i * along, p0 at q0[c] - across, line i
// taking bS strength[2 i]; rows: along 1, columns: across 1. Plane c is
// left alone where alpha[c] or beta[c] is 0; tc0_rows[c]: its tC0 of bS 0..3.
typedef void (*DeblockChromaPairKernel)(unsigned char* const* q0, ptrdiff_t across,
                                        ptrdiff_t along, const uint8_t* strength,
                                        const int* alpha, const int* beta,
                                        const uint8_t* const* tc0_rows);
// The inverse transform of a block of coefficient rows (columns pos_x ..),
// added to its prediction rows (columns pos_x ..) and clipped to [0,
// max_value], to dest at dst_x.
typedef void (*TransformAddKernel)(unsigned char** dest, const unsigned char* const* prediction,
                                   const int* const* coeffs, int pos_x, int dst_x, int max_value);
// Weighted prediction of height x width samples from src rows (columns 0 ..)
// to dst rows at dst_col: one list, ((s w + 2^(log_denom - 1)) >> log_denom)
// + offset (log_denom above 0; else (s w << -log_denom) + offset), and two
// lists, ((s0 w0 + s1 w1 + 2^(shift - 1)) >> shift) + offset; clipped to
// [0, max_value].
typedef void (*WeightUniKernel)(unsigned char** dst, int height, int width, int dst_col,
                                unsigned char** src, int weight, int offset, int log_denom,
                                int max_value);
typedef void (*WeightBiKernel)(unsigned char** dst, unsigned char** src0, unsigned char** src1,
                               int height, int width, int dst_col, int weight0, int weight1,
                               int offset, int shift, int max_value);
// The 16x16 plane predictor from a 33-entry edge line (intra_kernels.h),
// clipped to [0, max_value].
typedef void (*IntraPlaneKernel)(unsigned char* dst, int stride, const unsigned char* edge,
                                 int max_value);

struct ZarKernels {
  LumaMcKernel luma_mc[4][4];  // [dy][dx]
  ChromaMcKernel chroma_mc;
  DeblockEdgeKernel deblock_luma_rows;     // horizontal edge, along 1
  DeblockEdgeKernel deblock_luma_columns;  // vertical edge, across 1
  DeblockChromaPairKernel deblock_chroma_pair_rows;
  DeblockChromaPairKernel deblock_chroma_pair_columns;
  TransformAddKernel transform_add_8x8;
  WeightUniKernel weight_uni;
  WeightBiKernel weight_bi;
  IntraPlaneKernel intra16x16_plane;
};

// The table in use; filled before main from the processor's features and
// the ZAR_KERNELS setting.
extern ZarKernels zar_kernels;

// The highest level this build and processor can run.
int kernel_machine_level();
// The level the table was filled at.
int kernel_active_level();
const char* kernel_level_name(int level);
// Fills *k with the kernels of `level`, capped at the machine's level.
void fill_kernels(ZarKernels* k, int level);
// Refills zar_kernels at `level` (capped); returns the level used.
int select_kernels(int level);

// The portable forms (the reference the vector forms are checked against).
extern const LumaMcKernel kPortableLumaMc[4][4];
void portable_chroma_mc(const unsigned char* src, int ss, unsigned char* dst, int ds, int w, int h,
                        int fx, int fy, int shift_x, int shift_y);
void portable_deblock_luma_rows(unsigned char* q0, ptrdiff_t across, ptrdiff_t along,
                                const uint8_t* strength, int bs_step, int alpha, int beta,
                                const uint8_t* tc0_row);
void portable_deblock_luma_columns(unsigned char* q0, ptrdiff_t across, ptrdiff_t along,
                                   const uint8_t* strength, int bs_step, int alpha, int beta,
                                   const uint8_t* tc0_row);
void portable_deblock_chroma_pair(unsigned char* const* q0, ptrdiff_t across, ptrdiff_t along,
                                  const uint8_t* strength, const int* alpha, const int* beta,
                                  const uint8_t* const* tc0_rows);
void portable_transform_add_8x8(unsigned char** dest, const unsigned char* const* prediction,
                                const int* const* coeffs, int pos_x, int dst_x, int max_value);
void portable_weight_uni(unsigned char** dst, int height, int width, int dst_col,
                         unsigned char** src, int weight, int offset, int log_denom,
                         int max_value);
void portable_weight_bi(unsigned char** dst, unsigned char** src0, unsigned char** src1, int height,
                        int width, int dst_col, int weight0, int weight1, int offset, int shift,
                        int max_value);
void portable_intra16x16_plane(unsigned char* dst, int stride, const unsigned char* edge,
                               int max_value);

// Each level's installer puts its forms over the entries of the level below.
void install_ssse3_kernels(ZarKernels* k);
void install_avx2_kernels(ZarKernels* k);
