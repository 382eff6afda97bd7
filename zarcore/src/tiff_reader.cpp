/*
 * Loads one uncompressed RGB TIFF picture per call and stores its samples, converted to YUV or
 * kept as RGB, in the caller's byte buffer. ReadTIFFImage runs the steps in a fixed order: the
 * whole file goes into memory and gives the byte order, the header puts the cursor on the
 * directory, the directory fills in sizes and strip tables, and the strips become packed 16-bit
 * samples. Colour conversion and chroma decimation then work on those samples. The steps share one
 * TiffReader, whose cursor and overrun flag carry the parse position and a failed read from one
 * call to the next. Steps report failure by returning 1 after a message, and ReadTIFFImage then
 * calls abort_with_report.
 */
#include "tiff_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "fatal.h"
#include "img_io.h"

namespace {

// Reads exactly n bytes; false at the end of the file or on an error.
bool read_whole(int fd, byte* p, size_t n) {
  // read may deliver fewer bytes than asked, so the loop continues from where it stopped. An
  // interrupted call is repeated, and a return of 0 with bytes still due means that the file is
  // shorter than expected. With n = 0 nothing is read and the result is true.
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= (size_t)got;
  }
  return true;
}

// The unsigned number of `size` bytes at pos in the file's byte order; the
// caller has checked that it lies inside file_data.
uint32_t value_at(const TiffReader* t, size_t pos, int size) {
  // The bytes are assembled by shifts, so the host's own byte order does not matter. The bytes 01
  // 02 give 0x0201 with little_endian set and 0x0102 without it.
  const byte* p = t->file_data.data() + pos;
  uint32_t v = 0;
  for (int i = 0; i < size; ++i) {
    const int shift = t->little_endian ? 8 * i : 8 * (size - 1 - i);
    v |= (uint32_t)p[i] << shift;
  }
  return v;
}

// The length is compared with what remains after pos, so no sum of pos and bytes can wrap around.
// In a file of 100 bytes, 4 bytes at 96 pass and 5 do not; 0 bytes at position 100 pass.
bool inside_file(const TiffReader* t, uint64_t pos, uint64_t bytes) {
  return pos <= t->file_data.size() && bytes <= t->file_data.size() - pos;
}

// After a failed read the cursor stands at the end, so further reads fail too instead of picking
// up stray bytes. This lets callers do several reads in a row and test overrun once afterwards.
uint32_t read_number(TiffReader* t, int size) {
  if (!inside_file(t, t->cursor, (uint64_t)size)) {
    t->overrun = 1;
    t->cursor = t->file_data.size();
    return 0;
  }
  const uint32_t v = value_at(t, t->cursor, size);
  t->cursor += (size_t)size;
  return v;
}

// Swapping with an empty temporary gives the memory back, whereas clear() would keep the capacity.
void release_buffers(TiffReader* t) {
  std::vector<byte>().swap(t->file_data);
  std::vector<uint16_t>().swap(t->samples);
}

// The one value of a count-1 tag, as T_SHORT or T_LONG.
int read_single_value(TiffReader* t, int tag, int type, uint32_t count, size_t field,
                      uint32_t* value) {
  if (count != 1) {
    print_error("readDirectoryEntry:  tag %d needs one value, not %u\n", tag, count);
    return 1;
  }
  // T_RATIONAL has to be refused here although read_entry_values accepts it: it would write two
  // numbers, and value points to one.
  if (type != T_SHORT && type != T_LONG) {
    print_error("readDirectoryEntry:  tag %d has type %d; only T_SHORT and T_LONG are supported\n",
                tag, type);
    return 1;
  }
  return read_entry_values(t, field, type, value, 1);
}

// The values of StripOffsets or StripByteCounts.
int read_strip_values(TiffReader* t, const char* name, int type, uint32_t count, size_t field,
                      uint32_t* values) {
  // This must come before the values are read, because the destination arrays have TIFF_MAX_STRIPS
  // elements and read_entry_values does not know their size.
  if (count > (uint32_t)TIFF_MAX_STRIPS) {
    print_error("readDirectoryEntry:  %s count (%u) exceeds builtin maximum of %d\n", name, count,
                TIFF_MAX_STRIPS);
    return 1;
  }
  // A T_RATIONAL entry would write two numbers per value and could so pass the end of an array
  // that count alone fits.
  if (type != T_SHORT && type != T_LONG) {
    print_error("readDirectoryEntry:  %s has type %d; only T_SHORT and T_LONG are supported\n",
                name, type);
    return 1;
  }
  return read_entry_values(t, field, type, values, count);
}

}  // namespace

uint16_t read_u16(TiffReader* t) { return (uint16_t)read_number(t, 2); }
uint32_t read_u32(TiffReader* t) { return read_number(t, 4); }

// Must run before the other steps: it fills file_data and sets little_endian, on which every later
// number read depends. The descriptor is closed on each path once it has been opened.
int read_tiff_file(TiffReader* t, const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    print_error("Couldn't open to read:  %s\n", path);
    return 1;
  }
  // The size is the offset of the end of the file. The second seek goes back to the start, since
  // read continues from the current position; input that cannot seek is refused here.
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0 || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    print_error("read_tiff_file:  cannot find the size of %s\n", path);
    return 1;
  }
  try {
    t->file_data.resize((size_t)size);
  } catch (const std::bad_alloc&) {
    close(fd);
    print_error("read_tiff_file:  %s of %lld bytes does not fit in memory\n", path,
                (long long)size);
    return 1;
  }
  const bool whole = read_whole(fd, t->file_data.data(), (size_t)size);
  close(fd);
  if (!whole) {
    print_error("read_tiff_file:  cannot read %s whole\n", path);
    return 1;
  }
  const byte* d = t->file_data.data();
  // The size test comes first so that an empty or one-byte file is reported as no TIFF file
  // instead of being indexed past its end.
  if (size >= 2 && d[0] == 'I' && d[1] == 'I') {
    t->little_endian = 1;
  } else if (size >= 2 && d[0] == 'M' && d[1] == 'M') {
    t->little_endian = 0;
  } else {
    print_error("First two bytes indicate:  Not a TIFF file\n");
    std::vector<byte>().swap(t->file_data);
    return 1;
  }
  t->cursor = 0;
  t->overrun = 0;
  return 0;
}

// Starts again at position 0, so the two byte-order characters are read a second time, here as a
// number, which moves the cursor on to the 42.
int read_image_file_header(TiffReader* t) {
  t->cursor = 0;
  t->overrun = 0;
  t->header.byte_order = read_u16(t);
  t->header.arbitrary = read_u16(t);
  t->header.ifd_offset = read_u32(t);
  // One test covers the three reads above, because overrun stays set once a read has failed.
  if (t->overrun) {
    print_error("ImageFileHeader:  a file of %zu bytes has no whole header\n",
                t->file_data.size());
    return 1;
  }
  if (t->header.arbitrary != 42) {
    print_error("ImageFileHeader.arbitrary != 42\n");
    return 1;
  }
  // The offset is not checked at this point. If it lies outside the file, the first read in
  // read_directory sets overrun and the error is reported there.
  t->cursor = t->header.ifd_offset;
  return 0;
}

int read_directory(TiffReader* t) {
  // The reader is reused from frame to frame, so values of the previous file must not survive. A
  // missing Orientation entry counts as 1, while the zeros make a directory without BitsPerSample
  // fail in read_strips and one without sizes fail the comparison in ReadTIFFImage.
  t->Orientation = 1;
  t->ImageWidth = t->ImageLength = 0;
  std::fill_n(t->BitsPerSample, 3, 0);
  t->strip_count = t->byte_count_count = 0;
  const uint16_t entries = read_u16(t);
  if (t->overrun) {
    print_error("readDirectoryEntry:  the directory at offset %u lies past the end of the file "
                "(%zu bytes)\n",
                t->header.ifd_offset, t->file_data.size());
    return 1;
  }
  // Each entry moves the cursor by 12 bytes, so the next call starts at the next entry. Reading
  // ends after the last entry; a link to a further directory is not followed.
  for (int i = 0; i < entries; ++i)
    if (readDirectoryEntry(t)) return 1;
  return 0;
}

// Reads one 12-byte entry: tag (2 bytes), type (2), count (4) and value field (4). It checks and
// stores the tags it knows; a value that the reader cannot handle gives 1, which ends the
// directory.
int readDirectoryEntry(TiffReader* t) {
  const int tag = read_u16(t);
  const int type = read_u16(t);
  const uint32_t count = read_u32(t);
  // The position of the value field is kept because its meaning depends on type and count. The
  // read that follows discards its result: it moves the cursor past the field and sets overrun if
  // the field is cut off.
  const size_t field = t->cursor;
  read_u32(t);
  if (t->overrun) {
    print_error("readDirectoryEntry:  a directory entry passes the end of the file (%zu bytes)\n",
                t->file_data.size());
    return 1;
  }
  uint32_t value = 0;
  switch (tag) {
    case 256:  // ImageWidth
      if (read_single_value(t, tag, type, count, field, &value)) return 1;
      t->ImageWidth = value;
      return 0;
    case 257:  // ImageLength
      if (read_single_value(t, tag, type, count, field, &value)) return 1;
      t->ImageLength = value;
      if (value > (uint32_t)TIFF_MAX_ROWS) {
        print_error("readDirectoryEntry:  ImageLength (%lld) exceeds builtin maximum of %d\n",
                    (long long)value, TIFF_MAX_ROWS);
        return 1;
      }
      return 0;
    case 258: {  // BitsPerSample
      if (count != 3) {
        print_error("BitsPerSample (only [3] supported)\n");
        return 1;
      }
      if (type != T_SHORT && type != T_LONG) {
        print_error("readDirectoryEntry:  BitsPerSample has type %d; only T_SHORT and T_LONG are "
                    "supported\n",
                    type);
        return 1;
      }
      uint32_t bits[3];
      if (read_entry_values(t, field, type, bits, 3)) return 1;
      // The cap keeps the conversion to int in range for large T_LONG values. The checks below use
      // the uncapped numbers, so 300 is still refused and not taken for 255.
      for (int k = 0; k < 3; ++k) t->BitsPerSample[k] = (int)std::min<uint32_t>(bits[k], 255);
      if (bits[0] != bits[1] || bits[0] != bits[2]) {
        print_error("BitsPerSample must be the same for all samples\n");
        return 1;
      }
      if (bits[0] != 8 && bits[0] != 16) {
        print_error("Only 8 or 16 BitsPerSample is supported\n");
        return 1;
      }
      return 0;
    }
    case 259:  // Compression
      if (read_single_value(t, tag, type, count, field, &value)) return 1;
      if (value != 1) {
        print_error("Only uncompressed TIFF files supported\n");
        return 1;
      }
      return 0;
    case 262:  // PhotometricInterpretation
      if (read_single_value(t, tag, type, count, field, &value)) return 1;
      if (value != 2) {
        print_error("readDirectoryEntry:  only PhotometricInterpretation 2 (RGB) is supported, "
                    "not %u\n",
                    value);
        return 1;
      }
      return 0;
    case 273:  // StripOffsets
      if (read_strip_values(t, "StripOffsets", type, count, field, t->StripOffsets)) return 1;
      // Set after the values have been read, so strip_count covers entries of StripOffsets that
      // are really filled.
      t->strip_count = (int)count;
      return 0;
    case 274:  // Orientation
      if (read_single_value(t, tag, type, count, field, &value)) return 1;
      t->Orientation = value;
      if ((value & 0xFFFF) != 1) {
        print_error("Only Orientation 1 is supported\n");
        return 1;
      }
      return 0;
    case 277:  // SamplesPerPixel
      if (read_single_value(t, tag, type, count, field, &value)) return 1;
      if (value != 3) {
        print_error("readDirectoryEntry:  only SamplesPerPixel 3 is supported, not %u\n", value);
        return 1;
      }
      return 0;
    case 279:  // StripByteCounts
      // The comparison needs StripOffsets to have been read already, which holds when entries are
      // in ascending tag order, as TIFF requires (273 before 279). A count above the maximum skips
      // this test so that read_strip_values reports it with its own message.
      if (count <= (uint32_t)TIFF_MAX_STRIPS && count != (uint32_t)t->strip_count) {
        print_error("readDirectoryEntry:  StripByteCounts has %u values, StripOffsets %d\n",
                    count, t->strip_count);
        return 1;
      }
      if (read_strip_values(t, "StripByteCounts", type, count, field, t->StripByteCounts))
        return 1;
      t->byte_count_count = (int)count;
      return 0;
    case 284:  // PlanarConfiguration
      if (read_single_value(t, tag, type, count, field, &value)) return 1;
      if (value != 1) {
        print_error("readDirectoryEntry:  only PlanarConfiguration 1 (samples interleaved per "
                    "pixel) is supported, not %u\n",
                    value);
        return 1;
      }
      return 0;
    // The values of these four tags are not used. The strips are joined in table order and checked
    // by their total size, so the rows per strip are not needed.
    case 278:  // RowsPerStrip
    case 282:  // XResolution
    case 283:  // YResolution
    case 296:  // ResolutionUnit
      if (count != 1) {
        print_error("readDirectoryEntry:  tag %d needs one value, not %u\n", tag, count);
        return 1;
      }
      return 0;
    // Other tags are skipped without looking at their type, count or value.
    default:
      return 0;
  }
}

int read_entry_values(TiffReader* t, size_t value_field, int type, uint32_t* values,
                      uint32_t count) {
  int size;
  // Held in 64 bits because count comes from the file: the largest count, doubled for T_RATIONAL
  // and multiplied by 4 bytes, would overflow 32 bits and slip past the range check.
  uint64_t n = count;
  switch (type) {
    case T_SHORT:
      size = 2;
      break;
    case T_LONG:
      size = 4;
      break;
    case T_RATIONAL:
      // A rational is two 4-byte numbers, numerator and denominator, so values must have room for
      // 2 x count elements.
      size = 4;
      n *= 2;
      break;
    default:
      print_error("readDirectoryEntry:  values of type %d are not supported\n", type);
      return 1;
  }
  const uint64_t bytes = n * (uint64_t)size;
  if (!inside_file(t, value_field, 4)) {
    print_error("readDirectoryEntry:  a value field passes the end of the file\n");
    return 1;
  }
  // One T_SHORT takes 2 bytes and is read from the field itself. The three T_SHORT values of
  // BitsPerSample take 6 bytes, so there the field holds the offset at which they start.
  const uint64_t pos = bytes <= 4 ? value_field : value_at(t, value_field, 4);
  if (!inside_file(t, pos, bytes)) {
    print_error("readDirectoryEntry:  %llu values at offset %llu pass the end of the file (%zu "
                "bytes)\n",
                (unsigned long long)n, (unsigned long long)pos, t->file_data.size());
    return 1;
  }
  for (uint64_t i = 0; i < n; ++i) values[i] = value_at(t, (size_t)(pos + i * size), size);
  return 0;
}

// Works in two passes: the first checks every strip and adds up the lengths, the second copies.
// Nothing is allocated or written until the total matches the picture size.
int read_strips(TiffReader* t) {
  const int bits = t->BitsPerSample[0];
  if (bits != 8 && bits != 16) {
    print_error("read_strips:  the directory gives no BitsPerSample of 8 or 16\n");
    return 1;
  }
  // Differs when one of the two tables is absent or its entry failed to follow the other. Without
  // this test the loops would pair offsets with lengths that this directory did not supply.
  if (t->byte_count_count != t->strip_count) {
    print_error("read_strips:  StripByteCounts has %d values, StripOffsets %d\n",
                t->byte_count_count, t->strip_count);
    return 1;
  }
  const int bytes_per_sample = bits / 8;
  // Computed in 64 bits; with ImageLength limited to 1080 by the directory, the product cannot
  // overflow even for the widest 32-bit width.
  const uint64_t n = (uint64_t)t->ImageWidth * t->ImageLength * 3;
  uint64_t total = 0;
  for (int i = 0; i < t->strip_count; ++i) {
    const uint32_t offset = t->StripOffsets[i], length = t->StripByteCounts[i];
    if (!inside_file(t, offset, length)) {
      print_error("read_strips:  strip %d (%u bytes at offset %u) passes the end of the file (%zu "
                  "bytes)\n",
                  i, length, offset, t->file_data.size());
      return 1;
    }
    if (length % bytes_per_sample) {
      print_error("read_strips:  strip %d holds %u bytes, not whole 16-bit samples\n", i, length);
      return 1;
    }
    total += length;
  }
  // The copy below has no bounds check of its own and relies on this exact match. A 4x2 picture
  // needs 24 bytes at 8 bits per sample and 48 at 16 bits.
  if (total != n * bytes_per_sample) {
    print_error("read_strips:  the strips hold %llu bytes, not the %llu of %ux%u pixels of three "
                "%d-bit samples\n",
                (unsigned long long)total, (unsigned long long)(n * bytes_per_sample),
                t->ImageWidth, t->ImageLength, bits);
    return 1;
  }
  t->samples.resize((size_t)n);
  uint16_t* out = t->samples.data();
  for (int i = 0; i < t->strip_count; ++i) {
    const size_t offset = t->StripOffsets[i];
    const size_t count = t->StripByteCounts[i] / (uint32_t)bytes_per_sample;
    if (bits == 8) {
      const byte* p = t->file_data.data() + offset;
      // 257 maps the 8-bit range onto the full 16-bit range: 0 stays 0, 128 becomes 32896 and 255
      // becomes 65535.
      for (size_t k = 0; k < count; ++k) *out++ = (uint16_t)(p[k] * 257);
    } else {
      for (size_t k = 0; k < count; ++k) *out++ = (uint16_t)value_at(t, offset + 2 * k, 2);
    }
  }
  return 0;
}

// Fills p with fixed-point weights, 16384 standing for 1.0, from the luma weights of BT.709 (code
// 1) or BT.601 (code 3). Both sets add up to 1. On failure p may already be partly or wholly
// filled.
int RGB_YUV_initialize(RgbToYuvParams* p, int video_code, int standard_range, uint16_t sample_max) {
  double kr, kg, kb;
  if (video_code == 1) {
    kr = 0.2126, kg = 0.7152, kb = 0.0722;
  } else if (video_code == 3) {
    kr = 0.299, kg = 0.587, kb = 0.114;
  } else {
    print_error("RGB_YUV_initialize:  Unsupported videoCode (%d)\n", video_code);
    return 1;
  }
  p->sample_max = sample_max;
  p->standard_range = standard_range;
  // Rounds an odd maximum up to the power of two above it, 65535 to 65536 or 255 to 256, so that
  // the offsets come out as whole sample values.
  const double b = (double)(sample_max + (sample_max & 1));
  if (standard_range) {
    // For a maximum of 65535 this is (4096 + 0.5) x 16384 = 67117056. The half is the rounding
    // term for the shift by 14 in convert_rgb_to_yuv, so that function adds none itself.
    p->y_offset = (int)((b * 16 / 256 + 0.5) * 16384);
    p->sy = 16384.0 * 219 / 255;
    p->sc = 16384.0 * 224 / 255;
  } else {
    // Full range has no black offset; 8192 is just the rounding half of 16384.
    p->y_offset = 8192;
    p->sy = p->sc = 16384;
  }
  p->c_offset = (int)((b * 0.5 + 0.5) * 16384);
  p->yr = (int)(p->sy * kr + 0.5);
  p->yg = (int)(p->sy * kg + 0.5);
  p->yb = (int)(p->sy * kb + 0.5);
  // kb - 1 is negative, so these weights are too, and subtracting 0.5 before the cast, which
  // truncates towards zero, rounds them to the nearest integer.
  p->ur = (int)(0.5 / (kb - 1) * p->sc * kr - 0.5);
  p->ug = (int)(0.5 / (kb - 1) * p->sc * kg - 0.5);
  p->ub = (int)(0.5 * p->sc + 0.5);
  p->vr = p->ub;
  p->vg = (int)(0.5 / (kr - 1) * p->sc * kg - 0.5);
  p->vb = (int)(0.5 / (kr - 1) * p->sc * kb - 0.5);
  const int sy = (int)(p->sy + 0.5);
  // Each weight was rounded separately, so the sums are checked. With the luma weights adding up
  // to sy, white reaches its exact level; with chroma weights adding up to 0, a pixel with R = G =
  // B gets c_offset alone, 32768 for a maximum of 65535.
  if (p->yr + p->yg + p->yb != sy) {
    print_error("ERROR: RGB_YUV_initialize: yr+yg+yb=%d sy=%u\n", p->yr + p->yg + p->yb,
                (unsigned)sy);
    return 1;
  }
  if (p->ur + p->ug + p->ub != 0) {
    print_error("ERROR: RGB_YUV_initialize: ur+ug+ub=%d\n", p->ur + p->ug + p->ub);
    return 1;
  }
  if (p->vr + p->vg + p->vb != 0) {
    print_error("ERROR: RGB_YUV_initialize: vr+vg+vb=%d\n", p->vr + p->vg + p->vb);
    return 1;
  }
  return 0;
}

void convert_rgb_to_yuv(const RgbToYuvParams* p, const uint16_t* r, const uint16_t* g,
                        const uint16_t* b, int width, int height, int src_step, uint16_t* y,
                        uint16_t* u, uint16_t* v, int dst_step) {
  const int64_t n = (int64_t)width * height;
  const int max = p->sample_max;
  // Full range needs the clamp: for pure blue at 65535 the u sum is 8192 x 65535 + 536879104 =
  // 2^30, which shifts down to 65536, one above the maximum.
  auto store = [&](int32_t sum) {
    const int32_t value = sum >> 14;
    return (uint16_t)(p->standard_range ? value : std::clamp(value, 0, max));
  };
  for (int64_t i = 0; i < n; ++i) {
    // All three inputs are read before the first store, which is what allows the outputs to
    // overwrite them. The sums fit 32 bits for 16-bit samples, since the largest are about 2^30.
    const int32_t R = r[i * src_step], G = g[i * src_step], B = b[i * src_step];
    y[i * dst_step] = store(p->yr * R + p->yg * G + p->yb * B + p->y_offset);
    u[i * dst_step] = store(p->ur * R + p->ug * G + p->ub * B + p->c_offset);
    v[i * dst_step] = store(p->vr * R + p->vg * G + p->vb * B + p->c_offset);
  }
}

// Applies a symmetric filter centred on each even column. Columns beyond either edge repeat the
// edge sample, and the steps let one component be taken from packed samples and written as a
// plane.
void decimate_chroma_horizontally(const uint16_t* src, int width, int height, int src_step,
                                  uint16_t* dst, int dst_step, int maximum) {
  const int half = width / 2, last = width - 1;
  for (int y = 0; y < height; ++y) {
    const uint16_t* row = src + (ptrdiff_t)y * width * src_step;
    uint16_t* out = dst + (ptrdiff_t)y * half * dst_step;
    auto s = [&](int x) { return (int)row[std::clamp(x, 0, last) * src_step]; };
    for (int k = 0; k < half; ++k) {
      const int x = 2 * k;
      // The weights add up to 2048 + 2 x (1228 - 262 + 47 + 11) = 4096, so a flat row keeps its
      // value; the last 2048 rounds the division. Negative weights can push the result outside the
      // sample range near sharp edges, hence the clamp.
      const int sum = 2048 * s(x) + 1228 * (s(x - 1) + s(x + 1)) - 262 * (s(x - 3) + s(x + 3)) +
                      47 * (s(x - 5) + s(x + 5)) + 11 * (s(x - 7) + s(x + 7)) + 2048;
      out[k * dst_step] = (uint16_t)std::clamp(sum / 4096, 0, maximum);
    }
  }
}

void decimate_chroma_vertically(const uint16_t* src, int width, int height, int src_step,
                                uint16_t* dst, int dst_step, int maximum) {
  const int last = height - 1;
  for (int k = 0; k < height / 2; ++k) {
    const int y = 2 * k;
    for (int x = 0; x < width; ++x) {
      // Rows above the first or below the last repeat the edge row: for k = 0 the rows -1 to -5
      // all read row 0.
      auto s = [&](int row) {
        return (int)src[((ptrdiff_t)std::clamp(row, 0, last) * width + x) * src_step];
      };
      // Each weight applies to a pair of rows placed evenly about the midpoint of y and y + 1.
      // They add up to 2 x (225 + 69 - 30 - 16 + 6 + 2) = 512, so flat areas are unchanged, and
      // 256 rounds.
      const int sum = 225 * (s(y) + s(y + 1)) + 69 * (s(y - 1) + s(y + 2)) -
                      30 * (s(y - 2) + s(y + 3)) - 16 * (s(y - 3) + s(y + 4)) +
                      6 * (s(y - 4) + s(y + 5)) + 2 * (s(y - 5) + s(y + 6)) + 256;
      dst[((ptrdiff_t)k * width + x) * dst_step] = (uint16_t)std::clamp(sum / 512, 0, maximum);
    }
  }
}

// Returns 1 once buf is filled and 0 when the file name does not fit; other failures go to
// abort_with_report. buf must hold one or two bytes per stored sample, depending on
// pic_unit_size_shift3.
int ReadTIFFImage(const SourceReadSettings* settings, SourceFile* sf, int frame_no,
                  const PictureFormat* source, byte* buf) {
  // Static so that the vectors keep their capacity between frames. It also means that calls share
  // this state and must not overlap.
  static TiffReader reader;
  TiffReader* t = &reader;
  const int width = source->width[0], height = source->height[0];

  // What the reader can deliver in the source format.
  if (width % 2 || height % 2) {
    print_error("ReadTIFFImage:  the source width and height must be even, not %dx%d\n", width,
                height);
    abort_with_report();
  }
  if (source->colour_model == 1 && !sf->is_interleaved) {
    print_error("ReadTIFFImage:  RGB input file has not been declared as interleaved but only "
                "interleaved is supported\n");
    abort_with_report();
  }
  if (source->colour_model == 1 && source->colour_format != 3) {
    print_error("ReadTIFFImage:  RGB input needs YUVFormat 3 (4:4:4), not %d\n",
                source->colour_format);
    abort_with_report();
  }
  if (source->colour_model == 0 && source->colour_format == 3 && !sf->is_interleaved) {
    print_error("ReadTIFFImage:  4:4:4 input is read as packed Y, U, V samples: it must be "
                "declared as interleaved (Interleaved = 1)\n");
    abort_with_report();
  }
  if (source->colour_model == 0 && (source->colour_format == 1 || source->colour_format == 2) &&
      sf->is_interleaved) {
    print_error("ReadTIFFImage:  4:2:0 and 4:2:2 input is read as planes: it must not be "
                "declared as interleaved (Interleaved = 0)\n");
    abort_with_report();
  }

  // The file of the frame.
  char name[FILE_NAME_SIZE];
  // Without a digit count the name is used as it stands, so every frame number reads the same
  // file.
  if (sf->num_digits < 1) {
    snprintf(name, sizeof name, "%s", sf->file_name);
  } else {
    // With num_digits 4, frame_no 7 and StartFrame 10 the number is written as 0017 when zero_pad
    // is set, else as 17 after two blanks. The sum is formed in 64 bits so that it cannot overflow
    // an int.
    const long long number = (long long)frame_no + settings->StartFrame;
    const int n = snprintf(name, sizeof name, sf->zero_pad ? "%s%0*lld%s" : "%s%*lld%s",
                           sf->name_head, sf->num_digits, number, sf->name_tail);
    // snprintf returns the length that the full name needs, so a result of at least the buffer
    // size means that it was cut short.
    if (n < 0 || n >= (int)sizeof name) {
      print_error("ReadTIFFImage:  file name is too large\n");
      return 0;
    }
  }

  // Header and directory, checked against the source size before the strips.
  if (read_tiff_file(t, name) || read_image_file_header(t) || read_directory(t)) {
    release_buffers(t);
    abort_with_report();
  }
  // Both sizes are compared before read_strips, so the sample buffer is allocated for the expected
  // picture size and not for whatever the file claims.
  if (t->ImageLength != (uint32_t)height) {
    print_error("ReadTIFFImage:  Tiff height (%u) different from encoder input height (%d) . "
                "Exiting...\n",
                t->ImageLength, height);
    abort_with_report();
  }
  if (t->ImageWidth != (uint32_t)width) {
    print_error("ReadTIFFImage:  Tiff width (%u) different from encoder input width (%d) . "
                "Exiting...\n",
                t->ImageWidth, width);
    abort_with_report();
  }
  if (read_strips(t)) {
    release_buffers(t);
    abort_with_report();
  }
  if (source->pic_unit_size_on_disk != 8 && source->pic_unit_size_on_disk != 16) {
    print_error("ReadTIFFImage only supports pic_unit_size_on_disk of 8 or 16 not %d\n",
                source->pic_unit_size_on_disk);
    abort_with_report();
  }

  // The frame's samples in the source format.
  const size_t n = (size_t)width * (size_t)height;
  uint16_t* s = t->samples.data();
  const uint16_t* frame = s;
  size_t count = 3 * n;
  if (source->colour_model == 0) {
    RgbToYuvParams p;
    // The maximum is 65535 whatever the file's depth, because read_strips has already scaled 8-bit
    // samples to 16 bits.
    if (RGB_YUV_initialize(&p, settings->VideoCode, settings->StandardRange, 65535))
      abort_with_report();
    // Converts in place: each packed R, G, B triple in samples becomes Y, U, V. For 4:4:4 this is
    // the final form, and frame goes on pointing at it.
    convert_rgb_to_yuv(&p, s, s + 1, s + 2, width, height, 3, s, s + 1, s + 2, 3);
    const int cf = source->colour_format;
    if (cf == 1 || cf == 2) {
      // For 1920x1080, n is 2073600: 4:2:0 gives 518400 samples per chroma plane and a count of
      // 3110400, 4:2:2 gives 1036800 and 4147200.
      const size_t chroma = cf == 1 ? n / 4 : n / 2;
      count = n + 2 * chroma;
      t->frame.resize(count);
      uint16_t* f = t->frame.data();
      for (size_t i = 0; i < n; ++i) f[i] = s[3 * i];
      for (int c = 0; c < 2; ++c) {
        // The planes lie one after the other, Y, U, V; c selects both the component within the
        // packed triple and the plane it goes to.
        uint16_t* plane = f + n + c * chroma;
        if (cf == 2) {
          decimate_chroma_horizontally(s + 1 + c, width, height, 3, plane, 1, 65535);
        } else {
          // For 4:2:0 the columns are halved first, into half, and the rows are then filtered from
          // there, so the vertical pass handles half as many samples.
          t->half.resize(n / 2);
          decimate_chroma_horizontally(s + 1 + c, width, height, 3, t->half.data(), 1, 65535);
          decimate_chroma_vertically(t->half.data(), width / 2, height, 1, plane, 1, 65535);
        }
      }
      frame = f;
    } else if (cf != 3) {
      print_error("ReadTIFFImage:  Unsupported ColorFormat (%d)\n", cf);
      abort_with_report();
    }
  }

  // Stored as the raw readers store them.
  if (source->pic_unit_size_shift3 == 1) {
    // One byte per sample keeps the high byte. An unconverted 8-bit sample comes back exactly: 200
    // was scaled to 51400, and 51400 >> 8 is 200.
    for (size_t i = 0; i < count; ++i) buf[i] = (byte)(frame[i] >> 8);
  } else if (source->pic_unit_size_shift3 == 2) {
    // Two bytes per sample, low byte first whatever the host or the TIFF file uses.
    for (size_t i = 0; i < count; ++i) {
      buf[2 * i] = (byte)(frame[i] & 255);
      buf[2 * i + 1] = (byte)(frame[i] >> 8);
    }
  } else {
    print_error("ReadTIFFImage only supports pic_unit_size_shift3 of 1 or 2 not %d\n",
                source->pic_unit_size_shift3);
    abort_with_report();
  }
  return 1;
}
