// Whole streams through the decoder's slice loop: every CAVLC slice is
// parsed to exactly its RBSP stop bit and covers its macroblocks. Streams
// made by x264 in the test (I, P and B slices, several slices per picture,
// 16 references, 8x8 partitions and transform, skip runs, MBAFF) and the
// CAVLC conformance streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "decoder.h"
#include "global.h"
#include "test_util.h"

namespace {

// Position of the stop bit of an RBSP of `length` bytes.
int stop_bit_position(const Bitstream* bs) {
  if (bs->length <= 0) return -1;
  const byte last = bs->streamBuffer[bs->length - 1];
  if (!last) return -1;
  return 8 * (bs->length - 1) + 7 - __builtin_ctz(last);
}

struct ParseReport {
  int pictures = 0;
  int slices = 0;
  int cavlc_slices = 0;
  int slice_types[5] = {};
  int mbaff_slices = 0;
  std::vector<std::string> faults;
};

// Decodes the whole stream, checking each slice of each picture after the
// picture is done. count_mbs: the slices are in raster order without slice
// groups, so each covers the macroblocks up to the next one's first.
ParseReport parse_stream(const std::string& path, bool count_mbs) {
  ParseReport r;
  InputParams p{};
  snprintf(p.InputFile, sizeof p.InputFile, "%s", path.c_str());
  p.POCScale = 2;
  p.Silent = 1;
  if (start_decoder(&p) != 0) {
    r.faults.push_back("decoder did not open");
    return r;
  }
  DecodedPicList holder{nullptr, &p};
  for (int guard = 0; guard < 100000; ++guard) {
    const int ret = decode_next_frame(&holder);
    VideoParams* v = p_Dec->p_Vid;
    if (v->slice_count > 0) ++r.pictures;
    for (int i = 0; i < v->slice_count; ++i) {
      const Slice* s = v->ppSliceList[i];
      ++r.slices;
      if (!s->active_pps || s->active_pps->entropy_coding_mode_flag) continue;
      ++r.cavlc_slices;
      if (s->slice_type >= 0 && s->slice_type < 5) ++r.slice_types[s->slice_type];
      r.mbaff_slices += s->MbaffFrameFlag;
      char where[96];
      snprintf(where, sizeof where, "picture %d slice %d (type %d, first mb %d): ", r.pictures, i,
               s->slice_type, s->first_mb_in_slice);
      const int parts = s->data_partition_mode ? 3 : 1;
      for (int k = 0; k < parts; ++k) {
        const Bitstream* bs = s->partArr[k].bitstream;
        if (k > 0 && bs->length <= 0) continue;
        const int stop = stop_bit_position(bs);
        if (bs->bit_pos != stop)
          r.faults.push_back(std::string(where) + "partition " + std::to_string(k) +
                             " ends at bit " + std::to_string(bs->bit_pos) + ", stop bit at " +
                             std::to_string(stop));
      }
      if (count_mbs) {
        const int scale = 1 + s->MbaffFrameFlag;
        const int expected = (s->end_mb_addr - s->first_mb_in_slice) * scale;
        if (s->decoded_mb_count != expected)
          r.faults.push_back(std::string(where) + std::to_string(s->decoded_mb_count) +
                             " macroblocks, expected " + std::to_string(expected));
      }
    }
    if (ret != 0) break;
  }
  drain_decoder(&holder);
  stop_decoder();
  return r;
}

bool have_x264() { return system("x264 --version >/dev/null 2>&1") == 0; }

// A moving 176x144 test pattern of `frames` frames, 4:2:0.
bool make_source(const std::string& yuv, int frames) {
  const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=25 "
                          "-vf \"rotate=0.05*t*6.28,noise=alls=12:allf=t\" -frames:v " +
                          std::to_string(frames) + " -pix_fmt yuv420p " + yuv;
  return system(cmd.c_str()) == 0;
}

struct X264Case {
  const char* name;
  const char* options;
  int min_types[3];  // P, B, I slices at least
  bool mbaff;
};

const X264Case x264_cases[] = {
    {"intra only, 4x4 and 16x16", "--keyint 1 --no-8x8dct", {0, 0, 1}, false},
    {"intra with 8x8 transform", "--keyint 1 --qp 12", {0, 0, 1}, false},
    {"P with one reference, no partitions", "--bframes 0 --ref 1 --partitions none --no-8x8dct",
     {1, 0, 1}, false},
    {"P with 16 references and every partition",
     "--bframes 0 --ref 16 --partitions all --weightp 2", {1, 0, 1}, false},
    {"B slices, spatial direct, pyramid",
     "--bframes 3 --b-pyramid normal --ref 4 --direct spatial --partitions all", {1, 1, 1}, false},
    {"B slices, temporal direct, no 8x8 transform",
     "--bframes 2 --direct temporal --no-8x8dct --ref 3 --weightb", {1, 1, 1}, false},
    {"four slices per picture", "--bframes 2 --slices 4 --ref 16 --partitions all", {4, 4, 4},
     false},
    {"high QP: long skip runs", "--bframes 2 --qp 45 --ref 2", {1, 1, 1}, false},
    {"low QP: large levels", "--bframes 1 --qp 4 --partitions all", {1, 1, 1}, false},
    {"lossless-range QP 0", "--bframes 0 --qp 0 --no-8x8dct", {1, 0, 1}, false},
    {"MBAFF", "--interlaced --bframes 2 --ref 4 --partitions all", {1, 1, 1}, true},
    {"MBAFF, four slices", "--interlaced --bframes 1 --slices 4 --ref 8", {4, 4, 4}, true},
};

// The checks of one stream, in a child process: a stream error ends the
// decoder through its exit, which must not end the test program. The child
// reports what it found on standard error and exits 0 when all holds.
void check_in_child(const std::string& path, bool count_mbs, const int min_types[3], bool mbaff,
                    int pictures) {
  if (!freopen("/dev/null", "w", stdout)) _exit(2);
  const ParseReport r = parse_stream(path, count_mbs);
  bool ok = r.faults.empty();
  // The x264 streams: CAVLC throughout.
  if (count_mbs) ok = ok && r.cavlc_slices == r.slices && r.slices > 0;
  if (pictures >= 0) ok = ok && r.pictures == pictures;
  if (min_types)
    ok = ok && r.slice_types[P_SLICE] >= min_types[0] && r.slice_types[B_SLICE] >= min_types[1] &&
         r.slice_types[I_SLICE] >= min_types[2];
  if (mbaff) ok = ok && r.mbaff_slices == r.slices;
  fprintf(stderr, "pictures %d, slices %d (CAVLC %d: P %d, B %d, I %d, MBAFF %d)\n", r.pictures,
          r.slices, r.cavlc_slices, r.slice_types[P_SLICE], r.slice_types[B_SLICE],
          r.slice_types[I_SLICE], r.mbaff_slices);
  for (size_t k = 0; k < r.faults.size() && k < 5; ++k) fprintf(stderr, "%s\n", r.faults[k].c_str());
  fflush(stderr);
  _exit(ok ? 0 : 1);
}

TEST(StreamParsing, X264CavlcStreamsEndAtTheirStopBits) {
  if (!have_x264()) GTEST_SKIP() << "x264 not installed";
  zartest::ScratchDir dir;
  const std::string yuv = dir.file("src.yuv");
  ASSERT_TRUE(make_source(yuv, 24));
  for (const X264Case& c : x264_cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.file("t.264");
    const std::string cmd = std::string("x264 --quiet --no-cabac --keyint 12 --input-res 176x144 "
                                        "--fps 25 ") +
                            c.options + " -o " + out + " " + yuv + " >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    EXPECT_EXIT(check_in_child(out, true, c.min_types, c.mbaff, 24), ::testing::ExitedWithCode(0),
                "");
  }
}

// The slices of the conformance streams that are coded with CAVLC, slice
// groups, arbitrary slice order and data partitioning included.
TEST(StreamParsing, CavlcConformanceStreamsEndAtTheirStopBits) {
  const std::string index_path = std::string(ZAR_CONFORMANCE_DIR) + "/INDEX.tsv";
  FILE* index = fopen(index_path.c_str(), "r");
  if (!index) GTEST_SKIP() << "no conformance streams";
  char line[1024];
  int streams = 0, cabac_streams = 0;
  while (fgets(line, sizeof line, index)) {
    char file[256];
    if (sscanf(line, "%255s", file) != 1 || strstr(file, ".264") == nullptr) continue;
    if (strncmp(file, "avc/", 4) != 0 && strncmp(file, "mvc/", 4) != 0) continue;
    if (strstr(file, "over_level_dpb")) continue;  // refused at activation
    SCOPED_TRACE(file);
    const std::string path = std::string(ZAR_CONFORMANCE_DIR) + "/" + file;
    if (zartest::stream_has_cabac_pps(path)) ++cabac_streams;
    EXPECT_EXIT(check_in_child(path, false, nullptr, false, -1), ::testing::ExitedWithCode(0), "");
    ++streams;
  }
  fclose(index);
  EXPECT_GT(streams, 10);
  EXPECT_GT(cabac_streams, 10);
}

}  // namespace
