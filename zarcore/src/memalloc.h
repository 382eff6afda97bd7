// Multi-dimensional arrays: a contiguous, zero-filled element block under one
// separately allocated pointer array per level, so a[i][j][k] indexes it.
// Every get_ function returns the bytes it used; a failure never returns but
// ends the program with code 100, as does the release of an absent array.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zartypes.h"

[[noreturn]] void exit_out_of_memory(const char* label);

// count (at least one) zero-filled elements of the given size; a failure
// ends through exit_out_of_memory with the label.
void* alloc_zeroed(size_t count, size_t size, const char* label);

namespace zarmem {

template <typename T, int N>
struct Ptr {
  using type = typename Ptr<T, N - 1>::type*;
};
template <typename T>
struct Ptr<T, 0> {
  using type = T;
};
template <typename T, int N>
using ptr_t = typename Ptr<T, N>::type;

// Plain N-D arrays (2 <= N <= 6). `suffix` names the element type in labels.
template <typename T, int N>
int64_t get(ptr_t<T, N>* array, const int64_t* dims, const char* suffix);
template <typename T, int N>
void release(ptr_t<T, N> array, const char* suffix);

template <typename T>
int64_t get_2d_with_pad(T*** array2D, int64_t rows, int64_t cols, int64_t pad_y, int64_t pad_x,
                        const char* name);
template <typename T>
void free_2d_with_pad(T** array2D, int pad_y, int pad_x, const char* name);

// The element blocks of the templates below: count elements of the given
// width (zero-filled when asked), a product that is -1 when a factor is
// negative or it overflows, and the exit for the release of an absent array.
void* alloc_elements(int64_t count, int64_t width, bool zero, const char* lbl);
int64_t checked_mul(int64_t a, int64_t b);
[[noreturn]] void free_unused(const char* name);

// 2-D arrays whose column index runs from -offset; defined here so that a
// program can allocate its own element records.
template <typename T>
int64_t get_2d_offset(T*** array2D, int64_t rows, int64_t cols, int64_t offset, const char* name) {
  char lbl[200];
  snprintf(lbl, sizeof lbl, "%.180s: array2D", name);
  T** rowp = (T**)alloc_elements(rows, sizeof(T*), false, lbl);
  *array2D = rowp;
  const int64_t total = checked_mul(rows, cols);
  if (total < 0) exit_out_of_memory(lbl);
  rowp[0] = (T*)alloc_elements(total, sizeof(T), true, lbl) + offset;
  for (int64_t i = 1; i < rows; ++i) rowp[i] = rowp[i - 1] + cols;
  return rows * (cols * (int64_t)sizeof(T) + (int64_t)sizeof(void*));
}

template <typename T>
void free_2d_offset(T** array2D, int offset, const char* name) {
  if (!array2D) free_unused(name);
  array2D[0] -= offset;
  if (!array2D[0]) free_unused(name);
  free(array2D[0]);
  free(array2D);
}

template <typename T>
int64_t get_3d_offset(T**** array3D, int64_t d1, int64_t d2, int64_t d3, int64_t offset,
                      const char* name);
template <typename T>
void free_3d_offset(T*** array3D, int d1, int d2, int offset, const char* name);

}  // namespace zarmem

// The named members of the family.
#define ZAR_MEM_PLAIN(T, SUF, N, ARGS, DIMS)                                          \
  inline int64_t get_mem##N##D##SUF(zarmem::ptr_t<T, N>* array ARGS) {                \
    const int64_t dims[] = DIMS;                                                     \
    return zarmem::get<T, N>(array, dims, #SUF);                                     \
  }                                                                                  \
  inline void free_mem##N##D##SUF(zarmem::ptr_t<T, N> array) {                        \
    zarmem::release<T, N>(array, #SUF);                                              \
  }

#define ZAR_A2 , int d1, int d2
#define ZAR_A3 , int d1, int d2, int d3
#define ZAR_A4 , int d1, int d2, int d3, int d4
#define ZAR_A5 , int d1, int d2, int d3, int d4, int d5
#define ZAR_A6 , int d1, int d2, int d3, int d4, int d5, int d6
#define ZAR_D2 {d1, d2}
#define ZAR_D3 {d1, d2, d3}
#define ZAR_D4 {d1, d2, d3, d4}
#define ZAR_D5 {d1, d2, d3, d4, d5}
#define ZAR_D6 {d1, d2, d3, d4, d5, d6}
#define ZAR_MEM_DIM(T, SUF, N) ZAR_MEM_PLAIN(T, SUF, N, ZAR_A##N, ZAR_D##N)

ZAR_MEM_DIM(imgpel, pel, 2)
ZAR_MEM_DIM(imgpel, pel, 3)
ZAR_MEM_DIM(imgpel, pel, 4)
ZAR_MEM_DIM(byte, , 2)
ZAR_MEM_DIM(byte, , 3)
ZAR_MEM_DIM(int8_t, int8, 2)
ZAR_MEM_DIM(int8_t, int8, 3)
ZAR_MEM_DIM(int16_t, short, 2)
ZAR_MEM_DIM(int16_t, short, 3)
ZAR_MEM_DIM(int16_t, short, 4)
ZAR_MEM_DIM(int16_t, short, 5)
ZAR_MEM_DIM(uint16_t, uint16, 2)
ZAR_MEM_DIM(uint16_t, uint16, 3)
ZAR_MEM_DIM(int, int, 2)
ZAR_MEM_DIM(int, int, 3)
ZAR_MEM_DIM(int, int, 4)
ZAR_MEM_DIM(int, int, 5)
ZAR_MEM_DIM(double, double, 2)
ZAR_MEM_DIM(double, double, 3)
ZAR_MEM_DIM(distblk, distblk, 2)
ZAR_MEM_DIM(distblk, distblk, 3)
ZAR_MEM_DIM(distblk, distblk, 4)
ZAR_MEM_DIM(Mv, mv, 2)
ZAR_MEM_DIM(Mv, mv, 3)
ZAR_MEM_DIM(Mv, mv, 4)
ZAR_MEM_DIM(Mv, mv, 5)
ZAR_MEM_DIM(Mv, mv, 6)
ZAR_MEM_DIM(MotionRecord, mp, 2)
ZAR_MEM_DIM(QuantCoeffEntry, quant, 2)
ZAR_MEM_DIM(QuantCoeffEntry, quant, 3)
ZAR_MEM_DIM(QuantCoeffEntry, quant, 4)
ZAR_MEM_DIM(QuantCoeffEntry, quant, 5)

int** make_mem2Dint(int d1, int d2);

// Padded planes: indices run from -pad_y and -pad_x.
int64_t get_mem2DpelWithPad(imgpel*** array2D, int rows, int cols, int pad_y, int pad_x);
void free_mem2DpelWithPad(imgpel** array2D, int pad_y, int pad_x);
int64_t get_mem2DintWithPad(int*** array2D, int rows, int cols, int pad_y, int pad_x);
void free_mem2DintWithPad(int** array2D, int pad_y, int pad_x);

// d1 padded planes stacked in one block, each with its own border rows.
int64_t get_mem3DpelWithPad(imgpel**** array3D, int d1, int rows, int cols, int pad_y, int pad_x);
void free_mem3DpelWithPad(imgpel*** array3D, int pad_y, int pad_x);

// Every plane its own padded array; releases take the number of planes.
int64_t get_mem3DpelWithPadSeparately(imgpel**** array3D, int d1, int rows, int cols, int pad_y,
                                      int pad_x);
int64_t get_mem4DpelWithPadSeparately(imgpel***** array4D, int d1, int d2, int rows, int cols,
                                      int pad_y, int pad_x);
int64_t get_mem5DpelWithPadSeparately(imgpel****** array5D, int d1, int d2, int d3, int rows,
                                      int cols, int pad_y, int pad_x);
void free_mem3DpelWithPadSeparately(imgpel*** array3D, int planes, int pad_y, int pad_x);
void free_mem4DpelWithPadSeparately(imgpel**** array4D, int planes, int pad_y, int pad_x);
void free_mem5DpelWithPadSeparately(imgpel***** array5D, int planes, int pad_y, int pad_x);

// Negative index ranges: columns (2-D) or the middle index (3-D) start at -offset.
int64_t get_mem2Dodouble(double*** array2D, int rows, int cols, int offset);
void free_mem2Dodouble(double** array2D, int offset);
int64_t get_mem3Dodouble(double**** array3D, int d1, int d2, int d3, int offset);
void free_mem3Dodouble(double*** array3D, int d1, int d2, int offset);
int64_t get_mem3Doint(int**** array3D, int d1, int d2, int d3, int offset);
void free_mem3Doint(int*** array3D, int d1, int d2, int offset);

// Row-pointer views of the two fields of a frame plane.
int64_t init_top_bot_planes(imgpel** imgFrame, int rows, imgpel*** imgTopField,
                            imgpel*** imgBotField);
void free_top_bot_planes(imgpel** imgTopField, imgpel** imgBotField);
