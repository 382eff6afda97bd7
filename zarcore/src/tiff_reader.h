// TIFF picture reader: uncompressed RGB files of 8 or 16 bits per sample,
// byte order II or MM, one image of at most 1080 rows in at most 1080 strips.
// ReadTIFFImage (img_io.h) reads one frame into the raw frame buffer, converted
// to YUV in the source colour format or kept as RGB. The steps are declared
// here for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zartypes.h"

constexpr int TIFF_MAX_ROWS = 1080;
constexpr int TIFF_MAX_STRIPS = 1080;

// Entry types read.
enum TiffType { T_SHORT = 3, T_LONG = 4, T_RATIONAL = 5 };

struct ImageFileHeader {
  uint16_t byte_order;
  uint16_t arbitrary;  // 42
  uint32_t ifd_offset;
};

// The reader's state: one instance for the whole run; the buffers are grown
// by each read and kept for the next.
struct TiffReader {
  std::vector<uint16_t> samples;  // width x height x 3, packed per pixel
  std::vector<byte> file_data;    // the whole file
  size_t cursor;                  // where the next header or directory value is read
  int little_endian;              // 1 for II, 0 for MM
  int overrun;                    // 1 once a read would have passed the end of file_data
  int strip_count;                // values of StripOffsets
  int byte_count_count;           // values of StripByteCounts
  ImageFileHeader header;
  uint32_t Orientation;
  int BitsPerSample[3];
  uint32_t ImageLength;
  uint32_t ImageWidth;
  uint32_t StripByteCounts[TIFF_MAX_STRIPS];
  uint32_t StripOffsets[TIFF_MAX_STRIPS];
  std::vector<uint16_t> frame;   // the samples of the frame in the source format
  std::vector<uint16_t> half;    // one chroma component of half the width
};

// Unsigned numbers at the cursor in the file's byte order; the cursor
// advances. A read past the end gives 0 and sets overrun.
uint16_t read_u16(TiffReader* t);
uint32_t read_u32(TiffReader* t);

// 0 on success, 1 on failure (message on standard error).
int read_tiff_file(TiffReader* t, const char* path);
int read_image_file_header(TiffReader* t);
// Clears the directory values, then reads the entry count and every entry.
int read_directory(TiffReader* t);
int readDirectoryEntry(TiffReader* t);
// count values of the type into values, from the value field at
// value_field (a position in file_data) when they fit in its 4 bytes, else
// from the offset it holds. The cursor is left as it was. 1 when the type is
// not T_SHORT, T_LONG or T_RATIONAL, or the values pass the end of the file.
int read_entry_values(TiffReader* t, size_t value_field, int type, uint32_t* values,
                      uint32_t count);
// The strips into samples: exactly ImageWidth x ImageLength x 3 samples,
// 8-bit ones scaled to 16 bits (v x 257).
int read_strips(TiffReader* t);

// RGB to YUV weights in units of 1/16384.
struct RgbToYuvParams {
  uint16_t sample_max;
  int standard_range;
  int yr, yg, yb;
  int ur, ug, ub;
  int vr, vg, vb;
  int y_offset, c_offset;
  double sy, sc;
};

// 0 on success; 1 for a video code other than 1 and 3 or a failed check.
int RGB_YUV_initialize(RgbToYuvParams* p, int video_code, int standard_range, uint16_t sample_max);
// Converts width x height pixels; each output may be an input (in place).
void convert_rgb_to_yuv(const RgbToYuvParams* p, const uint16_t* r, const uint16_t* g,
                        const uint16_t* b, int width, int height, int src_step, uint16_t* y,
                        uint16_t* u, uint16_t* v, int dst_step);
// Half the columns (outputs at the even columns) of every row.
void decimate_chroma_horizontally(const uint16_t* src, int width, int height, int src_step,
                                  uint16_t* dst, int dst_step, int maximum);
// Half the rows (outputs halfway between rows 2k and 2k + 1).
void decimate_chroma_vertically(const uint16_t* src, int width, int height, int src_step,
                                uint16_t* dst, int dst_step, int maximum);
