/*
 * Allocates and releases multi-dimensional arrays built from pointer levels over element storage.
 * Plain arrays come from get, which recurses one dimension at a time until a single element block
 * remains, and release walks down the first pointer of each level to free it. The padded and
 * offset forms shift the stored pointers so that negative indices work, so their releases need the
 * same padding or offset to recover the addresses the allocator returned. Sizes go through checked
 * 64-bit products, and failures end the program, so callers have no error value to test.
 */
#include "memalloc.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fatal.h"
#include "exit_codes.h"

void exit_out_of_memory(const char* label) {
  snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "Could not allocate memory: %s", label);
  fatal_error(fatal_message_buffer, EXIT_MEMORY_FILE);
}

void* alloc_zeroed(size_t count, size_t size, const char* label) {
  // calloc refuses a count times size that overflows, so that case also ends in the exit below.
  void* p = calloc(count > 0 ? count : 1, size);
  if (!p) exit_out_of_memory(label);
  return p;
}

namespace zarmem {
namespace {

constexpr int64_t kPtr = (int64_t)sizeof(void*);

[[noreturn]] void unused(const std::string& name) {
  std::string msg = name + ": trying to free unused memory";
  fatal_error(msg.c_str(), EXIT_MEMORY_FILE);
}

// For n of 3 and suffix "int" this gives get_mem3Dint, the name the header's macro builds, and
// label makes it "get_mem3Dint: array3D". Because get and release recurse, a failure in a lower
// level is reported under that level's smaller dimension.
std::string get_name(int n, const char* suffix) {
  return "get_mem" + std::to_string(n) + "D" + suffix;
}
std::string free_name(int n, const char* suffix) {
  return "free_mem" + std::to_string(n) + "D" + suffix;
}
std::string label(const std::string& fn, int n) {
  return fn + ": array" + std::to_string(n) + "D";
}

// a * b, or -1 when a factor is negative or the product does not fit.
int64_t mul(int64_t a, int64_t b) {
  int64_t r;
  // Testing the sign first keeps -1 unambiguous as the error value, and lets a -1 from an earlier
  // product carry through a chain of calls.
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r)) return -1;
  return r;
}

// Allocates count elements of the given width, zero-filled when asked; a count
// that is negative or too large ends through the out-of-memory exit.
void* alloc(int64_t count, int64_t width, bool zero, const std::string& lbl) {
  int64_t bytes = mul(count, width);
  // The upper bound matters where size_t is narrower than 64 bits, since the cast below would
  // otherwise cut the size short.
  if (bytes < 0 || (uint64_t)bytes > (uint64_t)PTRDIFF_MAX) exit_out_of_memory(lbl.c_str());
  // An empty array still gets room for one element: callers set entry 0.
  size_t n = bytes > 0 ? (size_t)bytes : (size_t)(width > 0 ? width : 1);
  void* p = zero ? calloc(n, 1) : malloc(n);
  if (!p) exit_out_of_memory(lbl.c_str());
  return p;
}

}  // namespace

// These give the offset templates in the header, which are compiled wherever they are used, access
// to the local helpers above.
void* alloc_elements(int64_t count, int64_t width, bool zero, const char* lbl) {
  return alloc(count, width, zero, lbl);
}
int64_t checked_mul(int64_t a, int64_t b) { return mul(a, b); }
void free_unused(const char* name) { unused(name); }

// Builds the top pointer array, then treats the first two dimensions as one and recurses. For 2 x
// 3 x 4 the top level has 2 pointers, the recursive call makes a 6 x 4 array, and its base case
// allocates one block of 24 elements.
template <typename T, int N>
int64_t get(ptr_t<T, N>* array, const int64_t* dims, const char* suffix) {
  static_assert(N >= 2 && N <= 6, "2 to 6 dimensions");
  const std::string lbl = label(get_name(N, suffix), N);
  using Level = ptr_t<T, N - 1>;
  const int64_t d1 = dims[0], d2 = dims[1];
  // The whole element block must be addressable before any level is made.
  int64_t total_bytes = (int64_t)sizeof(T);
  // Stops at the first failed product, leaving -1 for the test below.
  for (int k = 0; k < N && total_bytes >= 0; ++k) total_bytes = mul(total_bytes, dims[k]);
  if (total_bytes < 0) exit_out_of_memory(lbl.c_str());
  // The pointers need no zero-fill, as entry 0 and then the others are set before returning.
  Level* level = (Level*)alloc(d1, sizeof(Level), false, lbl);
  *array = level;
  if constexpr (N == 2) {
    const int64_t total = mul(d1, d2);
    if (total < 0) exit_out_of_memory(lbl.c_str());
    // Entry 0 owns the whole block and the other rows only point into it, which is why release
    // frees nothing but entry 0.
    level[0] = (T*)alloc(total, sizeof(T), true, lbl);
    for (int64_t i = 1; i < d1; ++i) level[i] = level[i - 1] + d2;
    int64_t row = mul(d2, sizeof(T));
    // Each row counts its elements plus its own pointer.
    int64_t bytes = row < 0 ? -1 : mul(d1, row + kPtr);
    if (bytes < 0) exit_out_of_memory(lbl.c_str());
    return bytes;
  } else {
    // The dimensions of the array one level down: the first two merged, the rest moved up by one
    // place.
    int64_t sub[N - 1];
    sub[0] = mul(d1, d2);
    if (sub[0] < 0) exit_out_of_memory(lbl.c_str());
    for (int k = 1; k < N - 1; ++k) sub[k] = dims[k + 1];
    // Fills level[0] with the start of the lower pointer array; the loop after it depends on that
    // value.
    int64_t bytes = get<T, N - 1>(&level[0], sub, suffix);
    // Each step skips d2 lower-level pointers, so in the 2 x 3 x 4 case level[1] starts at row 3
    // of the 6.
    for (int64_t i = 1; i < d1; ++i) level[i] = level[i - 1] + d2;
    return d1 * kPtr + bytes;
  }
}

// Frees from the elements upwards, because array[0] must be read before the array that holds it is
// freed. Only the two-dimensional case tests array[0]; for higher ones the recursive call finds a
// null there and reports it under the lower name.
template <typename T, int N>
void release(ptr_t<T, N> array, const char* suffix) {
  if constexpr (N == 2) {
    if (!array || !array[0]) unused(free_name(2, suffix));
    free(array[0]);
    free(array);
  } else {
    if (!array) unused(free_name(N, suffix));
    release<T, N - 1>(array[0], suffix);
    free(array);
  }
}

// Allocates the plane with its border on all sides and hands out a pointer to the first inner row.
// With 4 rows, 8 columns, pad_y 2 and pad_x 3 there are 8 rows of 14, and array2D[0][0] is element
// 2 * 14 + 3 = 31 of the block.
template <typename T>
int64_t get_2d_with_pad(T*** array2D, int64_t rows, int64_t cols, int64_t pad_y, int64_t pad_x,
                        const char* name) {
  const std::string lbl = std::string(name) + ": array2D";
  const int64_t rows_total = rows + 2 * pad_y, cols_total = cols + 2 * pad_x;
  // At least one row must exist in total, while zero columns are accepted.
  if (rows < 0 || cols < 0 || pad_y < 0 || pad_x < 0 || rows_total <= 0)
    exit_out_of_memory(lbl.c_str());
  T** rowp = (T**)alloc(rows_total, sizeof(T*), false, lbl);
  const int64_t total = mul(rows_total, cols_total);
  if (total < 0) exit_out_of_memory(lbl.c_str());
  // The shift by pad_x is made once here and passes to every later row, as each is derived from
  // the one before.
  rowp[0] = (T*)alloc(total, sizeof(T), true, lbl) + pad_x;
  for (int64_t i = 1; i < rows_total; ++i) rowp[i] = rowp[i - 1] + cols_total;
  *array2D = rowp + pad_y;
  return rows_total * (cols_total * (int64_t)sizeof(T) + kPtr);
}

template <typename T>
void free_2d_with_pad(T** array2D, int pad_y, int pad_x, const char* name) {
  if (!array2D || !array2D[0]) unused(name);
  // Row -pad_y is the first one allocated, so taking pad_x off its pointer gives the start of the
  // block. This must come before the row pointers themselves are freed.
  free(array2D[-pad_y] - pad_x);
  free(array2D - pad_y);
}

// Makes the middle index run from -offset to d2 - offset - 1. Unlike get, it allocates each
// innermost row of d3 elements separately, so elements are not contiguous from one row to the
// next.
template <typename T>
int64_t get_3d_offset(T**** array3D, int64_t d1, int64_t d2, int64_t d3, int64_t offset,
                      const char* name) {
  const std::string lbl = std::string(name) + ": array3D";
  T*** top = (T***)alloc(d1, sizeof(T**), false, lbl);
  *array3D = top;
  const int64_t mid = mul(d1, d2);
  if (mid < 0) exit_out_of_memory(lbl.c_str());
  // The offset moves the whole middle level: with d2 of 5 and offset 2, top[0][-2] is its first
  // slot and top[1][-2] its sixth.
  top[0] = (T**)alloc(mid, sizeof(T*), true, lbl) + offset;
  for (int64_t i = 1; i < d1; ++i) top[i] = top[i - 1] + d2;
  for (int64_t i = 0; i < d1; ++i)
    for (int64_t j = -offset; j < d2 - offset; ++j) top[i][j] = (T*)alloc(d3, sizeof(T), true, lbl);
  return d1 * kPtr + mid * kPtr + mul(mid, d3) * (int64_t)sizeof(T);
}

// Needs the d1, d2 and offset of the allocation, since it must visit each separately allocated
// row.
template <typename T>
void free_3d_offset(T*** array3D, int d1, int d2, int offset, const char* name) {
  if (!array3D) unused(name);
  for (int i = 0; i < d1; ++i)
    for (int j = -offset; j < d2 - offset; ++j) {
      if (!array3D[i][j]) unused(name);
      free(array3D[i][j]);
    }
  // Undone only after the loop, which still indexes through the shifted pointer.
  array3D[0] -= offset;
  if (!array3D[0]) unused(name);
  free(array3D[0]);
  free(array3D);
}

// The header only declares get and release, so a type used through its macros must be instantiated
// here or the program does not link. Listing one type twice, even through an alias, is an error.
#define ZAR_INSTANTIATE(T)                                                   \
  template int64_t get<T, 2>(ptr_t<T, 2>*, const int64_t*, const char*);    \
  template int64_t get<T, 3>(ptr_t<T, 3>*, const int64_t*, const char*);    \
  template int64_t get<T, 4>(ptr_t<T, 4>*, const int64_t*, const char*);    \
  template int64_t get<T, 5>(ptr_t<T, 5>*, const int64_t*, const char*);    \
  template int64_t get<T, 6>(ptr_t<T, 6>*, const int64_t*, const char*);    \
  template void release<T, 2>(ptr_t<T, 2>, const char*);                    \
  template void release<T, 3>(ptr_t<T, 3>, const char*);                    \
  template void release<T, 4>(ptr_t<T, 4>, const char*);                    \
  template void release<T, 5>(ptr_t<T, 5>, const char*);                    \
  template void release<T, 6>(ptr_t<T, 6>, const char*);

ZAR_INSTANTIATE(imgpel)
ZAR_INSTANTIATE(int8_t)
ZAR_INSTANTIATE(int16_t)
ZAR_INSTANTIATE(uint16_t)
ZAR_INSTANTIATE(int)
ZAR_INSTANTIATE(double)
ZAR_INSTANTIATE(Mv)
ZAR_INSTANTIATE(MotionRecord)
ZAR_INSTANTIATE(QuantCoeffEntry)

}  // namespace zarmem

using namespace zarmem;

// Returns the array instead of the byte count; free_mem2Dint releases it.
int** make_mem2Dint(int d1, int d2) {
  int** a = nullptr;
  get_mem2Dint(&a, d1, d2);
  return a;
}

int64_t get_mem2DpelWithPad(imgpel*** array2D, int rows, int cols, int pad_y, int pad_x) {
  return get_2d_with_pad(array2D, rows, cols, pad_y, pad_x, "get_mem2DpelWithPad");
}
void free_mem2DpelWithPad(imgpel** array2D, int pad_y, int pad_x) {
  free_2d_with_pad(array2D, pad_y, pad_x, "free_mem2DpelWithPad");
}
int64_t get_mem2DintWithPad(int*** array2D, int rows, int cols, int pad_y, int pad_x) {
  return get_2d_with_pad(array2D, rows, cols, pad_y, pad_x, "get_mem2DintWithPad");
}
void free_mem2DintWithPad(int** array2D, int pad_y, int pad_x) {
  free_2d_with_pad(array2D, pad_y, pad_x, "free_mem2DintWithPad");
}

// Stacks the planes as one tall padded plane, then points top[i] at the first inner row of each.
int64_t get_mem3DpelWithPad(imgpel**** array3D, int d1, int rows, int cols, int pad_y, int pad_x) {
  const int64_t plane_rows = (int64_t)rows + 2 * (int64_t)pad_y;
  imgpel*** top = (imgpel***)alloc(d1, sizeof(imgpel**), false, "get_mem3DpelWithPad: array3D");
  *array3D = top;
  int64_t inner = mul(d1, rows);
  if (inner < 0 || d1 < 1) exit_out_of_memory("get_mem3DpelWithPad: array3D");
  // Adds the borders between planes; get_2d_with_pad adds the outermost two. For 3 planes of 16
  // rows with pad_y 4, 48 + 16 = 64 inner rows become 72, which is 3 * 24.
  inner += 2 * (int64_t)pad_y * (d1 - 1);
  int64_t bytes = get_2d_with_pad(&top[0], inner, cols, pad_y, pad_x, "get_mem2DpelWithPad");
  for (int i = 1; i < d1; ++i) top[i] = top[i - 1] + plane_rows;
  return (int64_t)d1 * kPtr + bytes;
}

void free_mem3DpelWithPad(imgpel*** array3D, int pad_y, int pad_x) {
  if (!array3D) unused("free_mem3DpelWithPad");
  // Plane 0 carries the shifted start of the shared block, so releasing it releases all planes.
  free_2d_with_pad(array3D[0], pad_y, pad_x, "free_mem2DpelWithPad");
  free(array3D);
}

int64_t get_mem3DpelWithPadSeparately(imgpel**** array3D, int d1, int rows, int cols, int pad_y,
                                      int pad_x) {
  imgpel*** top =
      (imgpel***)alloc(d1, sizeof(imgpel**), false, "get_mem3DpelWithPadSeparately: array3D");
  *array3D = top;
  int64_t bytes = (int64_t)d1 * kPtr;
  for (int i = 0; i < d1; ++i)
    bytes += get_2d_with_pad(&top[i], rows, cols, pad_y, pad_x, "get_mem2DpelWithPad");
  return bytes;
}

// Allocates all d1 * d2 planes through one flat list and lets each top entry point d2 planes
// further along it.
int64_t get_mem4DpelWithPadSeparately(imgpel***** array4D, int d1, int d2, int rows, int cols,
                                      int pad_y, int pad_x) {
  const char* lbl = "get_mem4DpelWithPadSeparately: array4D";
  imgpel**** top = (imgpel****)alloc(d1, sizeof(imgpel***), false, lbl);
  *array4D = top;
  int64_t planes = mul(d1, d2);
  // The count is narrowed to int for the call below, so a larger one must end here.
  if (planes < 0 || planes > INT32_MAX) exit_out_of_memory(lbl);
  int64_t bytes = get_mem3DpelWithPadSeparately(&top[0], (int)planes, rows, cols, pad_y, pad_x);
  for (int i = 1; i < d1; ++i) top[i] = top[i - 1] + d2;
  return (int64_t)d1 * kPtr + bytes;
}

int64_t get_mem5DpelWithPadSeparately(imgpel****** array5D, int d1, int d2, int d3, int rows,
                                      int cols, int pad_y, int pad_x) {
  const char* lbl = "get_mem5DpelWithPadSeparately: array5D";
  imgpel***** top = (imgpel*****)alloc(d1, sizeof(imgpel****), false, lbl);
  *array5D = top;
  int64_t planes = mul(d1, d2);
  if (planes < 0 || planes > INT32_MAX) exit_out_of_memory(lbl);
  // The first two dimensions are merged, so the call creates a list of d1 * d2 pointers and
  // beneath it a list of d1 * d2 * d3 planes.
  int64_t bytes =
      get_mem4DpelWithPadSeparately(&top[0], (int)planes, d3, rows, cols, pad_y, pad_x);
  for (int i = 1; i < d1; ++i) top[i] = top[i - 1] + d2;
  return (int64_t)d1 * kPtr + bytes;
}

// Here planes is the length of the flat list, so the four- and five-dimensional releases need the
// product of the outer dimensions: 2 x 3 x 4 takes 24.
void free_mem3DpelWithPadSeparately(imgpel*** array3D, int planes, int pad_y, int pad_x) {
  if (!array3D) unused("free_mem3DpelWithPadSeparately");
  for (int i = 0; i < planes; ++i) {
    // A null entry is skipped, where free_2d_with_pad would end the run.
    if (!array3D[i]) continue;
    free_2d_with_pad(array3D[i], pad_y, pad_x, "free_mem2DpelWithPad");
    array3D[i] = nullptr;
  }
  free(array3D);
}

void free_mem4DpelWithPadSeparately(imgpel**** array4D, int planes, int pad_y, int pad_x) {
  if (!array4D) unused("free_mem4DpelWithPadSeparately");
  free_mem3DpelWithPadSeparately(array4D[0], planes, pad_y, pad_x);
  free(array4D);
}

void free_mem5DpelWithPadSeparately(imgpel***** array5D, int planes, int pad_y, int pad_x) {
  if (!array5D) unused("free_mem5DpelWithPadSeparately");
  if (!array5D[0]) unused("free_mem4DpelWithPadSeparately");
  // The flat plane list hangs under the first pointer of both upper levels, and it goes first
  // because those levels lead to it.
  free_mem3DpelWithPadSeparately(array5D[0][0], planes, pad_y, pad_x);
  free(array5D[0]);
  free(array5D);
}

int64_t get_mem2Dodouble(double*** array2D, int rows, int cols, int offset) {
  return get_2d_offset(array2D, rows, cols, offset, "get_mem2Dodouble");
}
// Must get the offset used at allocation, which is subtracted to find the start of the block.
void free_mem2Dodouble(double** array2D, int offset) {
  free_2d_offset(array2D, offset, "free_mem2Dodouble");
}
int64_t get_mem3Dodouble(double**** array3D, int d1, int d2, int d3, int offset) {
  return get_3d_offset(array3D, d1, d2, d3, offset, "get_mem3Dodouble");
}
void free_mem3Dodouble(double*** array3D, int d1, int d2, int offset) {
  free_3d_offset(array3D, d1, d2, offset, "free_mem3Dodouble");
}
int64_t get_mem3Doint(int**** array3D, int d1, int d2, int d3, int offset) {
  return get_3d_offset(array3D, d1, d2, d3, offset, "get_mem3Doint");
}
void free_mem3Doint(int*** array3D, int d1, int d2, int offset) {
  free_3d_offset(array3D, d1, d2, offset, "free_mem3Doint");
}

// Copies row pointers, not samples: even frame rows go to the top field and odd ones to the
// bottom, so writing through a view changes the frame. The views are valid only while the frame's
// rows are.
int64_t init_top_bot_planes(imgpel** imgFrame, int rows, imgpel*** imgTopField,
                            imgpel*** imgBotField) {
  // With an odd number of rows the last one belongs to neither field.
  const int half = rows / 2;
  *imgTopField = (imgpel**)alloc(half, sizeof(imgpel*), false, "init_top_bot_planes: imgTopField");
  *imgBotField = (imgpel**)alloc(half, sizeof(imgpel*), false, "init_top_bot_planes: imgBotField");
  for (int i = 0; i < half; ++i) {
    (*imgTopField)[i] = imgFrame[2 * i];
    (*imgBotField)[i] = imgFrame[2 * i + 1];
  }
  return (int64_t)rows * kPtr;
}

// Frees just the two pointer arrays; the samples still belong to the frame. Null is accepted, as
// free ignores it.
void free_top_bot_planes(imgpel** imgTopField, imgpel** imgBotField) {
  free(imgTopField);
  free(imgBotField);
}
