// Source picture files: name parsers, frame reading, de-interleaving, plane copies.
#include "img_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fatal.h"
#include "memalloc.h"

// The program's report-and-exit, for the tests.
void abort_with_report() {
  fprintf(stderr, "abort_with_report\n");
  // A process status keeps just its low eight bits, so -1 is seen by a waiting parent as 255.
  terminate_process(-1);
}

namespace {

using Bytes = std::vector<byte>;

// A format as the configuration derives it: 8-bit samples.
PictureFormat make_format(int colour_format, int width, int height, int force_yuv400 = 0,
                          int colour_model = 0) {
  // Value initialisation zeroes the fields that are not set below.
  PictureFormat f{};
  f.colour_format = colour_format;
  f.colour_model = colour_model;
  f.frame_rate = 30;
  f.force_yuv400 = force_yuv400;
  // Forced 4:0:0 keeps colour_format as passed but sizes the chroma planes as 4:2:0, because the
  // file still carries them. For 16x8 luma that gives two 8x4 planes and a frame of 128 + 2 * 32 =
  // 192 samples instead of 128.
  const int cf = force_yuv400 == 1 ? 1 : colour_format;
  f.width[0] = width;
  f.height[0] = height;
  // The chroma factors are in sixteenths, and the shift rounds down. In 4:2:0 a width of 176 gives
  // 88, while a 5x3 picture gets chroma of 2x1, which the padding test relies on.
  f.width[1] = f.width[2] = width * CHROMA_WIDTH_FACTOR[cf] >> 4;
  f.height[1] = f.height[2] = height * CHROMA_HEIGHT_FACTOR[cf] >> 4;
  for (int k = 0; k < 3; ++k) {
    f.plane_size[k] = f.width[k] * f.height[k];
    f.bit_depth[k] = 8;
    f.max_value[k] = 255;
    f.max_value_sq[k] = 255 * 255;
  }
  // Counted in samples, which equals bytes here because the depth is 8 bits. Plane 1 stands in for
  // plane 2 as both have the same size.
  f.frame_size = f.plane_size[0] + 2 * f.plane_size[1];
  f.mb_width = width / 16;
  f.mb_height = height / 16;
  f.pic_unit_size_on_disk = 8;
  f.pic_unit_size_shift3 = 1;
  return f;
}

// Test pattern that depends on frame, plane and position, so data taken from the wrong frame,
// plane or offset shows up as a mismatch. The cast wraps modulo 256: frame 2, plane 1, index 0
// gives 74 + 91 + 0 + 3 = 168.
byte sample(int frame, int plane, int i) { return (byte)(frame * 37 + plane * 91 + i * 7 + 3); }

// Planar frame: plane 0, 1, 2 of the format's sizes.
Bytes planar_frame(const PictureFormat& f, int frame) {
  // Planes follow each other without gaps. A plane of size zero adds nothing, so plain 4:0:0
  // yields luma alone.
  Bytes out;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < f.plane_size[k]; ++i) out.push_back(sample(frame, k, i));
  return out;
}

// Scratch directory that lives as long as the object. Files must be created through file(), which
// records them for deletion; a file made in another way would keep rmdir from removing the
// directory.
class TempDir {
 public:
  TempDir() {
    std::string pattern = testing::TempDir() + "zar_img_io_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, zero-terminated copy of the
    // pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) abort();
    path_ = buf.data();
  }
  ~TempDir() {
    // Files go first because rmdir removes nothing but empty directories.
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(path_.c_str());
  }
  std::string file(const std::string& name, const Bytes& data) {
    const std::string p = path_ + "/" + name;
    FILE* fp = fopen(p.c_str(), "wb");
    if (!fp) abort();
    // An empty vector may have a null data pointer, so the write is skipped; the file itself still
    // exists with length zero.
    if (!data.empty()) fwrite(data.data(), 1, data.size(), fp);
    fclose(fp);
    files_.push_back(p);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Builds a source the way the tests need it before opening: name stored (cut to FILE_NAME_SIZE if
// longer), handle -1 for "not open", then both name parsers. The kind is found before the pattern
// is split, as a TIFF name without a pattern is expected to differ from a .yuv one in
// is_concatenated.
SourceFile make_source(const std::string& name, int interleaved = 0) {
  SourceFile sf{};
  snprintf(sf.file_name, FILE_NAME_SIZE, "%s", name.c_str());
  sf.handle = -1;
  sf.is_interleaved = interleaved;
  detect_file_type(&sf);
  split_frame_number_pattern(&sf);
  return sf;
}

// Fields not set here stay zero, so Grayscale is off unless a test turns it on.
SourceReadSettings make_settings(int start_frame, int coded_colour_format, int interleaved = 0) {
  SourceReadSettings s{};
  s.StartFrame = start_frame;
  s.Interleaved = interleaved;
  s.coded_colour_format = coded_colour_format;
  s.VideoCode = 1;
  return s;
}

// Output planes filled with a marker, released at the end of the test.
struct Planes {
  // Owns its planes through raw pointers, so pass it by reference: a copy would free the same
  // planes twice. A plane with no samples, such as chroma in plain 4:0:0, keeps its null pointer
  // and is skipped by the destructor.
  imgpel** p[3] = {nullptr, nullptr, nullptr};
  int w[3], h[3];
  Planes(const PictureFormat& f, byte fill = 0xEE) {
    for (int k = 0; k < 3; ++k) {
      w[k] = f.width[k];
      h[k] = f.height[k];
      if (w[k] > 0 && h[k] > 0) {
        get_mem2Dpel(&p[k], h[k], w[k]);
        // One memset for the whole plane counts on two things: get_mem2Dpel lays its rows back to
        // back, and a sample takes one byte.
        memset(p[k][0], fill, (size_t)w[k] * h[k]);
      }
    }
  }
  ~Planes() {
    for (int k = 0; k < 3; ++k)
      if (p[k]) free_mem2Dpel(p[k]);
  }
  // Collects the samples through the row pointers into one run, the same layout that
  // expected_plane returns.
  Bytes plane(int k) const {
    Bytes out;
    for (int y = 0; y < h[k]; ++y) out.insert(out.end(), p[k][y], p[k][y] + w[k]);
    return out;
  }
};

Bytes expected_plane(const PictureFormat& f, int frame, int plane) {
  Bytes out;
  for (int i = 0; i < f.plane_size[plane]; ++i) out.push_back(sample(frame, plane, i));
  return out;
}

// Reads frame `index` through read_source_frame with buffers for the format.
int read_frame(SourceFile* sf, const SourceReadSettings& s, int index, int header,
               const PictureFormat& src, const PictureFormat& out, Planes& planes) {
  // The buffers exist for this one call: they are sized from the source format and freed before
  // returning. The copy function has to be selected before the read because its pointer is kept in
  // fb.
  SourceFrameBuffers fb{};
  AllocateFrameMemory(&fb, s.Interleaved, &src);
  select_frame_copy_function(&fb, &src, &out);
  const int r = read_source_frame(&fb, &s, sf, index, header, &src, &out, planes.p);
  free_frame_memory(&fb);
  return r;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST(SourceNames, FileKindFromLastThreeCharacters) {
  // The match ignores letter case and needs no dot, so the bare name "tif" counts as TIFF. Names
  // shorter than three characters and unknown endings give 0.
  const struct {
    const char* name;
    int kind;
  } cases[] = {
      {"foreman.yuv", 0}, {"clip.RGB", 1}, {"shot.Tif", 3}, {"movie.avi", 4}, {"clip.mp4", 0},
      {"tif", 3},         {"yu", 0},       {"", 0},         {"a", 0},
  };
  for (const auto& c : cases) {
    SourceFile sf{};
    snprintf(sf.file_name, FILE_NAME_SIZE, "%s", c.name);
    // A value that no row expects, so a parser that returned the kind without storing it would
    // fail.
    sf.kind = 7;
    EXPECT_EQ(detect_file_type(&sf), c.kind) << c.name;
    EXPECT_EQ(sf.kind, c.kind) << c.name;
  }
}

TEST(SourceNames, FrameNumberPatterns) {
  // The digits after the percent sign give the field width, and a leading zero among them sets
  // zero_pad: %03d is width 3 with zeros, %12d is width 12 without. With no usable pattern
  // num_digits is -1.
  const struct {
    const char* name;
    const char* head;
    const char* tail;
    int zero_pad, num_digits, concatenated;
  } cases[] = {
      {"frame%03d.yuv", "frame", ".yuv", 1, 3, 0},
      {"frame%3d.yuv", "frame", ".yuv", 0, 3, 0},
      {"dir/p%12d_x.rgb", "dir/p", "_x.rgb", 0, 12, 0},
      {"foreman.yuv", "", "", 0, -1, 1},
      {"shot.tif", "", "", 0, -1, 0},  // TIFF is never one file of all frames
      {"shot%04d.tif", "shot", ".tif", 1, 4, 0},
      {"pic%d.yuv", "", "", 0, -1, 1},           // bare %d: no field width, no pattern
      {"a%xd%2d.yuv", "a%xd", ".yuv", 0, 2, 0},  // rejected candidate, later one taken
      {"100%.yuv", "", "", 0, -1, 1},
      {"f%999d.yuv", "", "", 0, -1, 1},  // wider than any file name
  };
  for (const auto& c : cases) {
    SourceFile sf = make_source(c.name);
    EXPECT_EQ(sf.num_digits, c.num_digits) << c.name;
    EXPECT_EQ(sf.zero_pad, c.zero_pad) << c.name;
    EXPECT_EQ(sf.is_concatenated, c.concatenated) << c.name;
    // Head and tail are compared just for names that hold a pattern.
    if (c.num_digits >= 0) {
      EXPECT_STREQ(sf.name_head, c.head) << c.name;
      EXPECT_STREQ(sf.name_tail, c.tail) << c.name;
    }
  }
}

TEST(SourceNames, SizeAndRateFromName) {
  // A size is taken from digits around an "x" or from a whole name such as CIF or 1080p, in either
  // letter case. "cif.yuv" is not such a whole name and therefore gives no size.
  const struct {
    const char* name;
    int found, width, height;
    double rate;  // starts at 25
  } cases[] = {
      {"foreman_352x288.yuv", 1, 352, 288, 25},
      {"clip_1920x1080_60ip.yuv", 1, 1920, 1080, 60},
      {"clip_1280x720_50ip.yuv", 1, 1280, 720, 50},
      {"a_1280x720_29.97ip.yuv", 1, 1280, 720, 29.97},
      {"my_clip_1920x1080.yuv", 1, 1920, 1080, 25},
      {"seq_176x144_ship.yuv", 1, 176, 144, 25},  // "ip" not after a number
      {"x_16x32_nanip.yuv", 1, 16, 32, 25},       // not a rate
      {"x_16x32_0ip.yuv", 1, 16, 32, 25},
      {"CIF", 1, 352, 288, 25},
      {"qcif", 1, 176, 144, 25},
      {"1080p", 1, 1920, 1080, 25},
      {"cif.yuv", 0, -1, -1, 25},
      {"foreman.yuv", 0, -1, -1, 25},
      {"a_352x288", 0, -1, -1, 25},  // no separator after the height
      {"a_x288.yuv", 0, -1, -1, 25},
      {"a_99999999999x288.yuv", 0, -1, -1, 25},  // does not fit
      {"a_352x2b8.yuv", 0, -1, -1, 25},
      {"", 0, -1, -1, 25},
  };
  for (const auto& c : cases) {
    int w = 7, h = 7;
    // The rate is both input and output: it keeps its 25 unless the name holds a usable number
    // before "ip".
    double rate = 25;
    char name[64];
    // The parser is handed a writable copy, and the comparison after the call requires the text to
    // be unchanged on return.
    snprintf(name, sizeof name, "%s", c.name);
    EXPECT_EQ(get_size_from_file_name(name, &w, &h, &rate), c.found) << c.name;
    EXPECT_STREQ(name, c.name);
    // Width and height are compared for recognised names alone; the -1 entries in the other rows
    // are not checked.
    if (c.found) {
      EXPECT_EQ(w, c.width) << c.name;
      EXPECT_EQ(h, c.height) << c.name;
    }
    EXPECT_DOUBLE_EQ(rate, c.rate) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Files and frame counts
// ---------------------------------------------------------------------------

TEST(SourceFiles, OpenFailuresStopTheRun) {
  // EXPECT_EXIT runs the call in a child process and matches its standard error, so this process
  // goes on afterwards. Error code 500 arrives as 500 & 255 = 244.
  SourceFile empty = make_source("");
  EXPECT_EXIT(open_source_file(&empty), testing::ExitedWithCode(500 & 255),
              "No input sequence name was provided\\. Please check settings\\.");
  SourceFile missing = make_source("/nonexistent/zar_missing.yuv");
  EXPECT_EXIT(open_source_file(&missing), testing::ExitedWithCode(500 & 255),
              "Input file /nonexistent/zar_missing\\.yuv does not exist");
  TempDir dir;
  // POSIX lets a directory be opened for reading, so a failed open would not catch this case; it
  // needs its own message.
  SourceFile folder = make_source(dir.path());
  EXPECT_EXIT(open_source_file(&folder), testing::ExitedWithCode(500 & 255), "is a directory");

  // Per-frame names are not opened up front.
  SourceFile per_frame = make_source("/nonexistent/f%03d.yuv");
  // A stale handle shows that open_source_file resets the field to -1 for a per-frame name.
  // Closing a source that has no open file must work too.
  per_frame.handle = 5;
  open_source_file(&per_frame);
  EXPECT_EQ(per_frame.handle, -1);
  close_source_file(&per_frame);
  EXPECT_EQ(per_frame.handle, -1);
}

TEST(SourceFiles, FrameCountOfOneFileOfAllFrames) {
  TempDir dir;
  const PictureFormat f = make_format(1, 16, 16);  // 384 bytes a frame
  // The file holds 100 header bytes, three frames and 50 spare bytes, 1302 in all. Without the
  // header (1302 - 100) / 384 is 3, and the remainder of 50 is not a frame.
  Bytes data(100 + 3 * 384 + 50, 0);
  SourceFile sf = make_source(dir.file("seq.yuv", data));
  EXPECT_EQ(count_source_frames(&sf, &f, 100, 0), 3);  // not opened: opened for the count
  // A count that had to open the file itself also closes it again.
  EXPECT_EQ(sf.handle, -1);
  open_source_file(&sf);
  ASSERT_NE(sf.handle, -1);
  EXPECT_EQ(count_source_frames(&sf, &f, 100, 1), 2);
  EXPECT_EQ(lseek(sf.handle, 0, SEEK_CUR), 0);  // position back at the start
  // The start frame is subtracted without a limit at zero: 1302 / 384 is 3 whole frames, minus 5
  // gives -2, so callers must expect a negative count.
  EXPECT_EQ(count_source_frames(&sf, &f, 0, 5), 3 - 5);
  close_source_file(&sf);
  EXPECT_EQ(sf.handle, -1);
}

TEST(SourceFiles, FrameCountOfOneFilePerFrame) {
  TempDir dir;
  const PictureFormat f = make_format(1, 16, 16);
  for (int n = 3; n <= 7; ++n) {
    char name[32];
    snprintf(name, sizeof name, "f%02d.yuv", n);
    dir.file(name, Bytes(8 + 384, 1));
  }
  dir.file("f08.yuv", Bytes(8 + 383, 1));  // short: not a whole frame
  dir.file("f10.yuv", Bytes(8 + 384, 1));  // after a gap
  SourceFile sf = make_source(dir.path() + "/f%02d.yuv");
  // Counting begins at the start frame and ends at the first file that is missing or too short.
  // With an 8-byte header, f03 to f07 count and f08 ends the run. Without a header the 391 bytes
  // of f08 suffice, the missing f09 ends the run, and f10 is not reached.
  EXPECT_EQ(count_source_frames(&sf, &f, 8, 3), 5);
  EXPECT_EQ(count_source_frames(&sf, &f, 8, 5), 3);
  EXPECT_EQ(count_source_frames(&sf, &f, 0, 3), 6);  // without a header f08 holds a frame
  // There is no f00, so the count ends at once.
  EXPECT_EQ(count_source_frames(&sf, &f, 8, 0), 0);
  EXPECT_EQ(sf.handle, -1);

  // TIFF files are counted as files; a name without a pattern is one picture.
  dir.file("p1.tif", Bytes(10, 0));
  // Ten bytes are far less than the 384 of a frame, so these files count only if their size is not
  // considered.
  dir.file("p2.tif", Bytes(10, 0));
  SourceFile tiff = make_source(dir.path() + "/p%1d.tif");
  EXPECT_EQ(count_source_frames(&tiff, &f, 0, 1), 2);
  SourceFile single = make_source(dir.path() + "/p1.tif");
  EXPECT_EQ(count_source_frames(&single, &f, 0, 0), 1);
}

// ---------------------------------------------------------------------------
// Reading frames
// ---------------------------------------------------------------------------

TEST(SourceRead, FrameOfSequenceFileWithHeader) {
  TempDir dir;
  const PictureFormat f = make_format(1, 176, 144);
  ASSERT_EQ(f.frame_size, 38016);
  // Header bytes of one fixed value; a read that forgot the header would start in them.
  Bytes data(100, 0xAB);
  for (int k = 0; k < 3; ++k) {
    const Bytes fr = planar_frame(f, k);
    data.insert(data.end(), fr.begin(), fr.end());
  }
  SourceFile sf = make_source(dir.file("foreman_176x144.yuv", data));
  open_source_file(&sf);

  for (int start : {0, 1, 2}) {
    Planes planes(f);
    const SourceReadSettings s = make_settings(start, 1);
    // Start frame plus index is 2 in every round, so all three reads must deliver the same
    // picture.
    ASSERT_EQ(read_frame(&sf, s, 2 - start, 100, f, f, planes), 1);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(planes.plane(k), expected_plane(f, 2, k)) << k;
  }
  // Frame 2 starts at 2 x 38016 + 100.
  SourceFrameBuffers fb{};
  AllocateFrameMemory(&fb, 0, &f);
  const SourceReadSettings s0 = make_settings(0, 1);
  ASSERT_EQ(read_frame_from_sequence_file(&s0, &sf, 2, 100, &f, fb.buf), 1);
  EXPECT_EQ(lseek(sf.handle, 0, SEEK_CUR), 76132 + 38016);

  // Past the end: a short read.
  testing::internal::CaptureStdout();
  // The file ends at 100 + 3 * 38016 = 114148, exactly where frame 3 would begin. The 176 bytes in
  // the message are the width of one luma row. A short read is reported by a return value of 0 and
  // does not end the run.
  EXPECT_EQ(read_frame_from_sequence_file(&s0, &sf, 3, 100, &f, fb.buf), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "read_one_frame: cannot read 176 bytes from input file, unexpected EOF!\n");
  free_frame_memory(&fb);
  close_source_file(&sf);
}

TEST(SourceRead, OneFilePerFrame) {
  TempDir dir;
  const PictureFormat f = make_format(1, 16, 8);
  Bytes frame14(8, 0x55);
  const Bytes fr = planar_frame(f, 14);
  frame14.insert(frame14.end(), fr.begin(), fr.end());
  dir.file("frame014.yuv", frame14);
  // The pattern %3d pads with a space, so picture 14 needs this second file name.
  dir.file("frame 14.yuv", frame14);
  // Start frame 10 plus index 4 selects picture 14. Index 89 further down selects 99, for which no
  // file exists.
  const SourceReadSettings s = make_settings(10, 1);

  for (const char* pattern : {"/frame%03d.yuv", "/frame%3d.yuv"}) {
    SourceFile sf = make_source(dir.path() + pattern);
    open_source_file(&sf);
    EXPECT_EQ(sf.handle, -1);
    Planes planes(f);
    ASSERT_EQ(read_frame(&sf, s, 4, 8, f, f, planes), 1) << pattern;
    EXPECT_EQ(sf.handle, -1);  // closed after the read
    for (int k = 0; k < 3; ++k) EXPECT_EQ(planes.plane(k), expected_plane(f, 14, k));
  }

  SourceFile sf = make_source(dir.path() + "/frame%03d.yuv");
  Planes planes(f);
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the message goes to standard output
        read_frame(&sf, s, 89, 8, f, f, planes);
      },
      testing::ExitedWithCode(255), "OpenFrameFile: cannot open file .*/frame099\\.yuv");
}

TEST(SourceRead, PackedSamplesBecomePlanes) {
  // Group layouts in the file, by colour format: 'Y', 'U', 'V'.
  const struct {
    int colour_format;
    const char* group;
  } cases[] = {{1, "UYYVYY"}, {2, "YUYV"}, {3, "YUV"}};
  for (const auto& c : cases) {
    TempDir dir;
    const PictureFormat f = make_format(c.colour_format, 8, 4);
    const Bytes planar = planar_frame(f, 1);
    const byte* plane[3] = {planar.data(), planar.data() + f.plane_size[0],
                            planar.data() + f.plane_size[0] + f.plane_size[1]};
    // One group holds one U and one V sample, except that 4:4:4 is counted by its luma samples.
    // For 8x4 this gives 8 groups of 6 bytes in 4:2:0, 16 of 4 in 4:2:2 and 32 of 3 in 4:4:4, in
    // each case frame_size bytes.
    const int groups = c.colour_format == 3 ? f.plane_size[0] : f.plane_size[1];
    Bytes packed;
    // Read position within each plane. Luma advances faster than chroma in the subsampled formats.
    int next[3] = {0, 0, 0};
    for (int g = 0; g < groups; ++g)
      for (const char* p = c.group; *p; ++p) {
        const int k = *p == 'Y' ? 0 : (*p == 'U' ? 1 : 2);
        packed.push_back(plane[k][next[k]++]);
      }
    ASSERT_EQ(packed.size(), (size_t)f.frame_size);
    SourceFile sf = make_source(dir.file("packed.yuv", packed), 1);
    open_source_file(&sf);
    Planes planes(f);
    ASSERT_EQ(read_frame(&sf, make_settings(0, c.colour_format, 1), 0, 0, f, f, planes), 1);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(planes.plane(k), expected_plane(f, 1, k)) << c.group << " plane " << k;
    close_source_file(&sf);
  }
}

TEST(SourceRead, PackedTwoByteSamplesMoveWhole) {
  PictureFormat f = make_format(2, 4, 2);  // 4:2:2, groups Y U Y V
  Bytes in, out(f.frame_size * 2, 0);
  // The low byte encodes group and place, the high byte 0x80 plus the place, so a split or swapped
  // pair is visible. Places 0 and 2 are luma, 1 is U and 3 is V.
  for (int g = 0; g < f.plane_size[1]; ++g)
    for (int s = 0; s < 4; ++s) {
      in.push_back((byte)(g * 16 + s));
      in.push_back((byte)(0x80 + s));
    }
  byte* buf = in.data();
  byte* ibuf = out.data();
  // The two pointers are exchanged by the call: afterwards buf addresses the planar result, which
  // lies in out, and ibuf the packed input. Code that kept the old pointer would go on reading
  // packed data.
  deinterleave_frame(&buf, &ibuf, &f, 2);
  EXPECT_EQ(buf, out.data());
  EXPECT_EQ(ibuf, in.data());
  // Sixteen bytes of luma come first, then eight of U and eight of V. Luma begins with places 0
  // and 2 of group 0, that is 00 80 and 02 82.
  const byte expected[] = {0x00, 0x80, 0x02, 0x82, 0x10, 0x80, 0x12, 0x82, 0x20, 0x80, 0x22,
                           0x82, 0x30, 0x80, 0x32, 0x82, 0x01, 0x81, 0x11, 0x81, 0x21, 0x81,
                           0x31, 0x81, 0x03, 0x83, 0x13, 0x83, 0x23, 0x83, 0x33, 0x83};
  EXPECT_EQ(Bytes(buf, buf + 32), Bytes(expected, expected + 32));

  // 4:0:0: nothing moves, nothing is exchanged.
  f = make_format(0, 4, 2);
  byte* b0 = in.data();
  byte* b1 = out.data();
  deinterleave_frame(&b0, &b1, &f, 1);
  EXPECT_EQ(b0, in.data());
}

TEST(SourceRead, RgbInputPutsGreenInLuma) {
  TempDir dir;
  const PictureFormat f = make_format(3, 4, 4, 0, 1);
  SourceFile sf = make_source(dir.file("pic.rgb", planar_frame(f, 0)));  // planes R, G, B
  open_source_file(&sf);
  Planes planes(f);
  ASSERT_EQ(read_frame(&sf, make_settings(0, 3), 0, 0, f, f, planes), 1);
  // File planes R, G, B come out in the order G, B, R.
  EXPECT_EQ(planes.plane(0), expected_plane(f, 0, 1));
  EXPECT_EQ(planes.plane(1), expected_plane(f, 0, 2));
  EXPECT_EQ(planes.plane(2), expected_plane(f, 0, 0));
  close_source_file(&sf);
}

TEST(SourceRead, MonochromeAndForcedMonochrome) {
  for (int force : {0, 1}) {
    TempDir dir;
    const PictureFormat f = make_format(0, 16, 8, force);
    EXPECT_EQ(f.frame_size, force ? 16 * 8 * 3 / 2 : 16 * 8);
    Bytes data;
    for (int k = 0; k < 2; ++k) {
      const Bytes fr = planar_frame(f, k);  // with forced 4:0:0 the 4:2:0 chroma too
      data.insert(data.end(), fr.begin(), fr.end());
    }
    SourceFile sf = make_source(dir.file("mono.yuv", data));
    open_source_file(&sf);
    Planes planes(f);
    // Index 1 tests the frame size as well. With forced 4:0:0 the second frame starts at byte 192;
    // leaving the file's chroma out of the size would start it at 128, inside the first frame.
    ASSERT_EQ(read_frame(&sf, make_settings(0, 0), 1, 0, f, f, planes), 1);
    EXPECT_EQ(planes.plane(0), expected_plane(f, 1, 0)) << force;
    if (force) {
      EXPECT_EQ(planes.plane(1), Bytes(f.plane_size[1], 0xEE));  // dropped
      EXPECT_EQ(planes.plane(2), Bytes(f.plane_size[1], 0xEE));
    }
    close_source_file(&sf);
  }
}

TEST(SourceRead, GrayscaleLeavesChroma) {
  TempDir dir;
  const PictureFormat f = make_format(1, 8, 8);
  SourceFile sf = make_source(dir.file("g.yuv", planar_frame(f, 0)));
  open_source_file(&sf);
  SourceReadSettings s = make_settings(0, 1);
  // The file does hold 4:2:0 chroma, but with this switch the output chroma must keep its marker.
  s.Grayscale = 1;
  Planes planes(f);
  ASSERT_EQ(read_frame(&sf, s, 0, 0, f, f, planes), 1);
  EXPECT_EQ(planes.plane(0), expected_plane(f, 0, 0));
  EXPECT_EQ(planes.plane(1), Bytes(f.plane_size[1], 0xEE));
  close_source_file(&sf);
}

// ---------------------------------------------------------------------------
// Copies and padding
// ---------------------------------------------------------------------------

TEST(SourceCopy, LargerOutputIsCentredSmallerIsCut) {
  // Each axis is handled on its own. A larger output puts the source at half the difference,
  // rounded down: 11 - 8 = 3 gives column 1. A smaller one starts at 0 and loses samples on the
  // right or at the bottom. The 7x8 case mixes both: cut in width, one row down in height.
  const struct {
    int sw, sh, ow, oh;
    int x, y;  // where source (0, 0) lands
  } cases[] = {
      {8, 6, 12, 10, 2, 2}, {8, 6, 11, 9, 1, 1}, {8, 6, 5, 4, 0, 0},
      {8, 6, 12, 4, 2, 0},  {8, 6, 8, 6, 0, 0},  {8, 6, 7, 8, 0, 1},
  };
  for (const auto& c : cases) {
    Bytes src(c.sw * c.sh);
    // Values 1 to 48 cannot be mistaken for the marker 0xEE.
    for (size_t i = 0; i < src.size(); ++i) src[i] = (byte)(i + 1);
    for (CopyFrameToPlaneFn fn : {copy_frame_to_plane, copy_frame_to_plane_rescaled}) {
      imgpel** dst;
      get_mem2Dpel(&dst, c.oh, c.ow);
      memset(dst[0], 0xEE, (size_t)c.ow * c.oh);
      // With one byte per sample and a shift of 0 both functions must give the same result.
      // Neither may write to the border around a centred picture.
      fn(dst, src.data(), c.sw, c.sh, c.ow, c.oh, 1, 0);
      for (int y = 0; y < c.oh; ++y)
        for (int x = 0; x < c.ow; ++x) {
          const int sx = x - c.x, sy = y - c.y;
          const bool inside = sx >= 0 && sy >= 0 && sx < c.sw && sy < c.sh;
          const int want = inside ? src[sy * c.sw + sx] : 0xEE;
          ASSERT_EQ(dst[y][x], want)
              << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh << " at " << x << "," << y;
        }
      free_mem2Dpel(dst);
    }
  }
}

TEST(SourceCopy, RowsThatAreNotBackToBack) {
  Bytes src(6 * 4);
  for (size_t i = 0; i < src.size(); ++i) src[i] = (byte)(i + 1);

  // A padded plane: rows are wider than the picture.
  imgpel** padded;
  get_mem2DpelWithPad(&padded, 4, 6, 2, 3);
  // Covers the padding too: rows -2 to 5, and in each 3 + 6 + 3 = 12 samples starting three to the
  // left of the picture.
  for (int y = -2; y < 6; ++y) memset(padded[y] - 3, 0xEE, 12);
  copy_frame_to_plane(padded, src.data(), 6, 4, 6, 4, 1, 0);
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(Bytes(padded[y], padded[y] + 6), Bytes(&src[y * 6], &src[y * 6] + 6));
    EXPECT_EQ(padded[y][-1], 0xEE);
    EXPECT_EQ(padded[y][6], 0xEE);
  }
  EXPECT_EQ(padded[-1][0], 0xEE);
  EXPECT_EQ(padded[4][0], 0xEE);
  free_mem2DpelWithPad(padded, 2, 3);

  // The top-field view of a frame: every other row.
  imgpel** frame;
  get_mem2Dpel(&frame, 8, 6);
  memset(frame[0], 0xEE, 48);
  imgpel** top;
  imgpel** bottom;
  // Row y of the top view is row 2 * y of the frame, so its rows are 12 samples apart though the
  // picture is 6 wide. A single block copy would spill into the bottom-field rows, which must keep
  // 0xEE.
  init_top_bot_planes(frame, 8, &top, &bottom);
  copy_frame_to_plane(top, src.data(), 6, 4, 6, 4, 1, 0);
  for (int y = 0; y < 8; ++y) {
    const Bytes row(frame[y], frame[y] + 6);
    EXPECT_EQ(row, y % 2 ? Bytes(6, 0xEE) : Bytes(&src[y / 2 * 6], &src[y / 2 * 6] + 6)) << y;
  }
  free_top_bot_planes(top, bottom);
  free_mem2Dpel(frame);
}

TEST(SourceCopy, RescaledSamples) {
  // Sixteen-bit little-endian samples to eight bits, with rounding.
  const uint16_t values[] = {0, 127, 128, 641, 65407, 65535};
  // The results match (v + 128) >> 8: 127 gives 255 >> 8 = 0, 128 gives 256 >> 8 = 1, and 641
  // gives 769 >> 8 = 3.
  const byte expected[] = {0, 0, 1, 3, 255, 255};  // 65535 rounds to 256: kept at 255
  Bytes src;
  for (uint16_t v : values) {
    src.push_back((byte)(v & 255));
    src.push_back((byte)(v >> 8));
  }
  imgpel** dst;
  get_mem2Dpel(&dst, 1, 6);
  copy_frame_to_plane_rescaled(dst, src.data(), 6, 1, 6, 1, 2, 8);
  EXPECT_EQ(Bytes(dst[0], dst[0] + 6), Bytes(expected, expected + 6));
  // One-byte samples, 8 to 6 bits.
  const byte small[] = {0, 2, 5, 130, 253, 255};
  copy_frame_to_plane_rescaled(dst, small, 6, 1, 6, 1, 1, 2);
  // Here half of the divisor is 2, as in (v + 2) >> 2: 2 becomes 1, 5 becomes 7 >> 2 = 1 and 130
  // becomes 33.
  const byte small_expected[] = {0, 1, 1, 33, 63, 64};
  EXPECT_EQ(Bytes(dst[0], dst[0] + 6), Bytes(small_expected, small_expected + 6));
  free_mem2Dpel(dst);

  PictureFormat s = make_format(1, 8, 8), o = s;
  SourceFrameBuffers fb{};
  select_frame_copy_function(&fb, &s, &o);
  EXPECT_EQ(fb.copy_frame_to_plane_fn, &copy_frame_to_plane);
  // One function pointer serves all planes, so a difference in chroma depth alone selects the
  // rescaling copy for the frame.
  o.bit_depth[1] = o.bit_depth[2] = 6;
  select_frame_copy_function(&fb, &s, &o);
  EXPECT_EQ(fb.copy_frame_to_plane_fn, &copy_frame_to_plane_rescaled);
}

TEST(SourceCopy, SampleWidthsTheCopiesCannotTake) {
  imgpel** dst;
  get_mem2Dpel(&dst, 1, 2);
  const byte src[4] = {1, 2, 3, 4};
  const char* msg = "Source picture has higher bit depth than imgpel data type";
  // Each call would need more than eight bits per output sample: two-byte samples copied as they
  // are, one-byte samples with a negative shift, and sixteen bits shifted by 7, which leaves nine.
  // The same two-byte samples with a shift of 8 are accepted in the test above.
  EXPECT_EXIT(copy_frame_to_plane(dst, src, 2, 1, 2, 1, 2, 0), testing::ExitedWithCode(500 & 255),
              msg);
  EXPECT_EXIT(copy_frame_to_plane_rescaled(dst, src, 2, 1, 2, 1, 1, -1),
              testing::ExitedWithCode(500 & 255), msg);
  EXPECT_EXIT(copy_frame_to_plane_rescaled(dst, src, 2, 1, 2, 1, 2, 7),
              testing::ExitedWithCode(500 & 255), msg);
  free_mem2Dpel(dst);
}

TEST(SourcePad, RepeatsLastColumnAndRow) {
  PictureFormat f = make_format(1, 5, 3);  // chroma 2x1
  imgpel** planes[3];
  get_mem2Dpel(&planes[0], 4, 8);
  get_mem2Dpel(&planes[1], 2, 4);
  get_mem2Dpel(&planes[2], 2, 4);
  // Samples outside the 5x3 picture start as 0xEE, so a position that the padding missed stays
  // visible.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) planes[0][y][x] = (byte)(y < 3 && x < 5 ? 10 * y + x : 0xEE);
  for (int k = 1; k < 3; ++k) {
    memset(planes[k][0], 0xEE, 8);
    planes[k][0][0] = (byte)(k * 50);
    planes[k][0][1] = (byte)(k * 50 + 1);
  }
  // Luma grows from 5x3 to 8x4 and chroma from 2x1 to 4x2.
  pad_frame_to_coded_size(f, 8, 4, 4, 2, planes);
  // The added bottom row repeats row 2 including its new columns, so the corner holds 24, the last
  // sample of the picture.
  const byte luma[4][8] = {{0, 1, 2, 3, 4, 4, 4, 4},
                           {10, 11, 12, 13, 14, 14, 14, 14},
                           {20, 21, 22, 23, 24, 24, 24, 24},
                           {20, 21, 22, 23, 24, 24, 24, 24}};
  for (int y = 0; y < 4; ++y)
    EXPECT_EQ(Bytes(planes[0][y], planes[0][y] + 8), Bytes(luma[y], luma[y] + 8));
  for (int k = 1; k < 3; ++k) {
    const byte a = (byte)(k * 50), b = (byte)(k * 50 + 1);
    const Bytes row{a, b, b, b};
    EXPECT_EQ(Bytes(planes[k][0], planes[k][0] + 4), row);
    EXPECT_EQ(Bytes(planes[k][1], planes[k][1] + 4), row);
  }
  // 4:0:0 output: chroma planes are left alone.
  f = make_format(0, 5, 3);
  // The chroma buffers are still allocated although the format has none, so an unwanted write
  // would replace the marker.
  memset(planes[1][0], 0xEE, 8);
  pad_frame_to_coded_size(f, 8, 4, 4, 2, planes);
  EXPECT_EQ(planes[1][1][3], 0xEE);
  for (int k = 0; k < 3; ++k) free_mem2Dpel(planes[k]);
}

}  // namespace
