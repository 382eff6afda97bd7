// The TIFF picture reader: directory values in both byte orders and entry
// types, strips of 8- and 16-bit samples, the RGB to YUV weights and
// conversion, and the chroma filters.
#include "tiff_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "img_io.h"

namespace {

using Bytes = std::vector<byte>;

// A TIFF file of width x height RGB pixels (3 samples each, row by row),
// written by a plain writer: header, directory, value arrays, strips.
struct TiffLayout {
  bool big_endian = false;
  int bits = 8;
  int strips = 1;
  int type = T_SHORT;  // of the size and strip entries
};

class TiffWriter {
 public:
  explicit TiffWriter(bool big_endian) : big_(big_endian) {}
  void put(uint32_t v, int size) {
    for (int i = 0; i < size; ++i)
      out.push_back((byte)(v >> (big_ ? 8 * (size - 1 - i) : 8 * i)));
  }
  void put_at(size_t pos, uint32_t v, int size) {
    for (int i = 0; i < size; ++i) out[pos + i] = (byte)(v >> (big_ ? 8 * (size - 1 - i) : 8 * i));
  }
  Bytes out;

 private:
  bool big_;
};

Bytes make_tiff(const TiffLayout& l, int width, int height, const std::vector<uint16_t>& rgb) {
  struct Entry {
    int tag, type;
    std::vector<uint32_t> values;
  };
  const int rows_per_strip = (height + l.strips - 1) / l.strips;
  const int bytes = l.bits / 8;
  std::vector<uint32_t> offsets, counts;
  for (int s = 0; s < l.strips; ++s) {
    const int rows = std::min(rows_per_strip, height - s * rows_per_strip);
    counts.push_back((uint32_t)(rows * width * 3 * bytes));
  }
  std::vector<Entry> entries = {
      {256, l.type, {(uint32_t)width}},     {257, l.type, {(uint32_t)height}},
      {258, T_SHORT, {(uint32_t)l.bits, (uint32_t)l.bits, (uint32_t)l.bits}},
      {259, T_SHORT, {1}},                  {262, T_SHORT, {2}},
      {273, l.type, {}},                    {274, T_SHORT, {1}},
      {277, T_SHORT, {3}},                  {278, l.type, {(uint32_t)rows_per_strip}},
      {279, l.type, counts},                {284, T_SHORT, {1}},
  };
  TiffWriter w(l.big_endian);
  w.put(l.big_endian ? 0x4D4D : 0x4949, 2);
  w.put(42, 2);
  w.put(8, 4);
  w.put((uint32_t)entries.size(), 2);
  // Values that do not fit the 4-byte field follow the directory.
  const size_t arrays = 8 + 2 + 12 * entries.size() + 4;
  size_t next = arrays;
  std::vector<size_t> fields;
  for (Entry& e : entries) {
    if (e.tag == 273) e.values.assign(l.strips, 0);
    const int size = e.type == T_SHORT ? 2 : 4;
    w.put((uint32_t)e.tag, 2);
    w.put((uint32_t)e.type, 2);
    w.put((uint32_t)e.values.size(), 4);
    fields.push_back(w.out.size());
    if (e.values.size() * size <= 4) {
      for (uint32_t v : e.values) w.put(v, size);
      for (size_t b = e.values.size() * size; b < 4; ++b) w.out.push_back(0);
    } else {
      w.put((uint32_t)next, 4);
      next += e.values.size() * size;
    }
  }
  w.put(0, 4);  // no next directory
  // Strip offsets after the arrays.
  size_t data = next;
  for (int s = 0; s < l.strips; ++s) {
    entries[5].values[s] = (uint32_t)data;
    data += counts[s];
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const int size = e.type == T_SHORT ? 2 : 4;
    if (e.values.size() * size <= 4) {
      for (size_t k = 0; k < e.values.size(); ++k)
        w.put_at(fields[i] + k * size, e.values[k], size);
    } else {
      for (uint32_t v : e.values) w.put(v, size);
    }
  }
  for (uint16_t v : rgb) w.put(l.bits == 8 ? v >> 8 : v, bytes);
  return w.out;
}

std::string write_file(const std::string& name, const Bytes& data) {
  const std::string path = testing::TempDir() + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  return path;
}

// An RGB or YUV source format of 8- or 16-bit samples.
PictureFormat source_format(int width, int height, int colour_format, int colour_model,
                            int bits) {
  PictureFormat f{};
  f.colour_format = colour_format;
  f.colour_model = colour_model;
  f.width[0] = width;
  f.height[0] = height;
  f.width[1] = f.width[2] = width * CHROMA_WIDTH_FACTOR[colour_format] >> 4;
  f.height[1] = f.height[2] = height * CHROMA_HEIGHT_FACTOR[colour_format] >> 4;
  for (int k = 0; k < 3; ++k) {
    f.plane_size[k] = f.width[k] * f.height[k];
    f.bit_depth[k] = bits;
  }
  f.frame_size = f.plane_size[0] + 2 * f.plane_size[1];
  f.pic_unit_size_on_disk = bits;
  f.pic_unit_size_shift3 = bits / 8;
  return f;
}

SourceFile tiff_source(const std::string& path, int interleaved = 1) {
  SourceFile sf{};
  snprintf(sf.file_name, sizeof sf.file_name, "%s", path.c_str());
  detect_file_type(&sf);
  split_frame_number_pattern(&sf);
  sf.handle = -1;
  sf.is_interleaved = interleaved;
  return sf;
}

std::vector<uint16_t> pattern_rgb(int pixels) {
  std::vector<uint16_t> rgb;
  for (int i = 0; i < 3 * pixels; ++i) rgb.push_back((uint16_t)(i * 4099 + 1234));
  return rgb;
}

// Every layout reads back the same samples: II and MM, 8 and 16 bits, one
// and several strips, T_SHORT and T_LONG values (the single strip keeps its
// offset and byte count in the value fields).
TEST(TiffRead, LayoutsGiveTheSamplesOfTheFile) {
  const int width = 6, height = 4;
  const std::vector<uint16_t> rgb = pattern_rgb(width * height);
  const TiffLayout layouts[] = {
      {false, 8, 1, T_SHORT}, {true, 8, 1, T_LONG}, {false, 16, 3, T_LONG},
      {true, 16, 4, T_SHORT}, {true, 8, 2, T_SHORT}, {false, 16, 1, T_SHORT},
  };
  const SourceReadSettings settings{};
  for (const TiffLayout& l : layouts) {
    const std::string label = std::string(l.big_endian ? "MM" : "II") + " " +
                              std::to_string(l.bits) + " bits, " + std::to_string(l.strips) +
                              " strips, type " + std::to_string(l.type);
    SourceFile sf = tiff_source(write_file("layout.tif", make_tiff(l, width, height, rgb)));
    for (int out_bits : {8, 16}) {
      const PictureFormat f = source_format(width, height, 3, 1, out_bits);
      Bytes buf((size_t)f.frame_size * f.pic_unit_size_shift3);
      ASSERT_EQ(ReadTIFFImage(&settings, &sf, 0, &f, buf.data()), 1) << label;
      for (size_t i = 0; i < rgb.size(); ++i) {
        const int file = l.bits == 8 ? (rgb[i] >> 8) * 257 : rgb[i];
        const int got = out_bits == 8 ? buf[i] << 8 : buf[2 * i] | buf[2 * i + 1] << 8;
        ASSERT_EQ(got, out_bits == 8 ? file & 0xFF00 : file) << label << ", sample " << i;
      }
    }
  }
}

// A name without a pattern reads the same file for every frame; with one,
// the frame number counts from StartFrame.
TEST(TiffRead, FileOfEachFrame) {
  const std::vector<uint16_t> grey(3 * 4, 0x5000), white(3 * 4, 0xFF00);
  write_file("frame07.tif", make_tiff({}, 2, 2, grey));
  write_file("frame08.tif", make_tiff({}, 2, 2, white));
  const PictureFormat f = source_format(2, 2, 3, 1, 8);
  SourceReadSettings settings{};
  settings.StartFrame = 7;
  Bytes buf(12);
  SourceFile numbered = tiff_source(testing::TempDir() + "frame%02d.tif");
  ASSERT_EQ(ReadTIFFImage(&settings, &numbered, 1, &f, buf.data()), 1);
  EXPECT_EQ(buf, Bytes(12, 0xFF));
  SourceFile single = tiff_source(testing::TempDir() + "frame07.tif");
  ASSERT_EQ(ReadTIFFImage(&settings, &single, 5, &f, buf.data()), 1);
  EXPECT_EQ(buf, Bytes(12, 0x50));
  // A composed name that does not fit reads nothing.
  SourceFile long_name = numbered;
  snprintf(long_name.name_tail, sizeof long_name.name_tail, "%s.tif",
           std::string(250, 'x').c_str());
  EXPECT_EQ(ReadTIFFImage(&settings, &long_name, 0, &f, buf.data()), 0);
}

// Values stand in the 4-byte field when they fit, else at the offset it
// holds; the cursor stays where it was.
TEST(TiffRead, EntryValuesFromTheFieldOrTheOffset) {
  for (bool big : {false, true}) {
    TiffWriter w(big);
    w.put(3, 2);           // one T_SHORT, left-justified
    w.put(0xFFFF, 2);      // the rest of the field
    w.put(8, 4);           // offset of the arrays
    w.put(70000, 4);       // T_LONG values
    w.put(5, 4);
    TiffReader t{};
    t.file_data = w.out;
    t.little_endian = !big;
    t.cursor = 2;
    uint32_t v[4] = {};
    ASSERT_EQ(read_entry_values(&t, 0, T_SHORT, v, 1), 0);
    EXPECT_EQ(v[0], 3u);
    ASSERT_EQ(read_entry_values(&t, 0, T_SHORT, v, 2), 0);
    EXPECT_EQ(v[1], 0xFFFFu);
    ASSERT_EQ(read_entry_values(&t, 4, T_LONG, v, 2), 0);
    EXPECT_EQ(v[0], 70000u);
    EXPECT_EQ(v[1], 5u);
    ASSERT_EQ(read_entry_values(&t, 4, T_RATIONAL, v, 1), 0);
    EXPECT_EQ(v[0], 70000u);
    EXPECT_EQ(v[1], 5u);
    EXPECT_EQ(t.cursor, 2u);
    // Three values at offset 8 would end past the file's 16 bytes.
    EXPECT_EQ(read_entry_values(&t, 4, T_LONG, v, 3), 1);
    EXPECT_EQ(read_entry_values(&t, 4, 7, v, 1), 1);
  }
}

// The weights of both matrices at both ranges, and the cases the
// conversion has to get right.
TEST(RgbToYuv, WeightsAndOffsets) {
  struct Case {
    int code, standard;
    int y[3], u[3], v[3], y_offset;
  };
  const Case cases[] = {
      {3, 0, {4899, 9617, 1868}, {-2765, -5427, 8192}, {8192, -6860, -1332}, 8192},
      {1, 1, {2991, 10064, 1016}, {-1649, -5547, 7196}, {7196, -6536, -660}, 67117056},
  };
  for (const Case& c : cases) {
    RgbToYuvParams p{};
    ASSERT_EQ(RGB_YUV_initialize(&p, c.code, c.standard, 65535), 0);
    EXPECT_EQ((std::vector<int>{p.yr, p.yg, p.yb, p.ur, p.ug, p.ub, p.vr, p.vg, p.vb}),
              (std::vector<int>{c.y[0], c.y[1], c.y[2], c.u[0], c.u[1], c.u[2], c.v[0], c.v[1],
                                c.v[2]}))
        << "code " << c.code;
    EXPECT_EQ(p.y_offset, c.y_offset);
    EXPECT_EQ(p.c_offset, 536879104);
  }
  for (int standard : {0, 1}) {
    RgbToYuvParams p{};
    EXPECT_EQ(RGB_YUV_initialize(&p, 1, standard, 65535), 0);
    EXPECT_EQ(RGB_YUV_initialize(&p, 3, standard, 65535), 0);
  }
  RgbToYuvParams p{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(RGB_YUV_initialize(&p, 2, 0, 65535), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "RGB_YUV_initialize:  Unsupported videoCode (2)\n");
}

TEST(RgbToYuv, Conversion) {
  struct Case {
    int code, standard;
    uint16_t rgb[3];
    uint16_t yuv[3];
  };
  const Case cases[] = {
      {3, 0, {65535, 65535, 65535}, {65535, 32768, 32768}},
      {1, 0, {65535, 65535, 65535}, {65535, 32768, 32768}},
      {1, 1, {65535, 65535, 65535}, {60379, 32768, 32768}},  // 235 in 8 bits
      {1, 1, {0, 0, 0}, {4096, 32768, 32768}},               // 16 in 8 bits
      {3, 0, {65535, 0, 0}, {19596, 21708, 65535}},          // V 65536, clipped
      {3, 0, {0, 0, 0}, {0, 32768, 32768}},
  };
  for (const Case& c : cases) {
    RgbToYuvParams p{};
    ASSERT_EQ(RGB_YUV_initialize(&p, c.code, c.standard, 65535), 0);
    uint16_t s[3] = {c.rgb[0], c.rgb[1], c.rgb[2]};
    convert_rgb_to_yuv(&p, s, s + 1, s + 2, 1, 1, 3, s, s + 1, s + 2, 3);  // in place
    EXPECT_EQ(std::vector<int>(s, s + 3), std::vector<int>(c.yuv, c.yuv + 3))
        << "code " << c.code << " standard " << c.standard << " rgb " << c.rgb[0] << ","
        << c.rgb[1] << "," << c.rgb[2];
  }
}

// A constant component stays constant through both chroma filters (each
// sums to one), at every position up to the clamped edges; the outputs of
// the horizontal filter land at the destination step.
TEST(ChromaDecimation, FlatStaysFlat) {
  for (uint16_t level : {0, 1000, 65535}) {
    const int width = 20, height = 10;
    std::vector<uint16_t> packed(3 * width * height, 7), half(width / 2 * height * 2, 0);
    for (int i = 0; i < width * height; ++i) packed[3 * i + 1] = level;
    decimate_chroma_horizontally(packed.data() + 1, width, height, 3, half.data(), 2, 65535);
    for (int i = 0; i < width / 2 * height; ++i) {
      ASSERT_EQ(half[2 * i], level) << i;
      ASSERT_EQ(half[2 * i + 1], 0) << i;
    }
    std::vector<uint16_t> quarter(width / 2 * height / 2);
    decimate_chroma_vertically(half.data(), width / 2, height, 2, quarter.data(), 1, 65535);
    EXPECT_EQ(quarter, std::vector<uint16_t>(quarter.size(), level));
  }
}

}  // namespace
