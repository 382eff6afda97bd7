// The slice headers of real streams, read by the decoder, against ffmpeg's
// parse (-bsf:v trace_headers): x264 streams made here with B pyramids,
// several references, weighted prediction, slices and interlacing, and the
// single-view conformance streams.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "activation.h"
#include "decoder.h"
#include "fatal.h"
#include "header.h"
#include "list_init.h"
#include "nalu.h"
#include "parset.h"
#include "poc.h"
#include "standins.h"
#include "test_util.h"
#include "vlc.h"

namespace {

using Values = std::map<std::string, std::vector<long long>>;

// Both parsers fill this type, with values keyed by ffmpeg's element names. Each name holds a
// vector in bitstream order, so an element that occurs several times in one header keeps its
// sequence.
struct ParsedSlice {
  int nal_type = 0;
  Values values;
  int end_bit = 0;  // bits of the header after the NAL unit header byte
};

// The shell's exit status gives the answer: command -v returns 0 only if it finds the name.
bool have_tool(const char* name) {
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// ---------------------------------------------------------------- ffmpeg's parse

std::vector<ParsedSlice> ffmpeg_slices(const std::string& file) {
  // ffmpeg logs to stderr, so 2>&1 is needed to bring the trace into the pipe. With -c copy
  // nothing is decoded, and the null muxer discards the packets.
  const std::string cmd = "ffmpeg -nostdin -nostats -hide_banner -f h264 -i '" + file +
                          "' -c copy -bsf:v trace_headers -f null - 2>&1";
  std::vector<ParsedSlice> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  bool in_slice = false;
  while (fgets(line, sizeof line, p)) {
    const char* tag = strstr(line, "[trace_headers @");
    if (!tag) continue;
    // The tag holds an address of varying length after the @, so the text is found from the
    // closing bracket. The 2 added to rest skips the bracket and the space after it.
    const char* rest = strchr(tag, ']');
    if (!rest) continue;
    rest += 2;
    std::istringstream in(rest);
    // A traced element starts with its bit position. Text that starts with anything else is taken
    // as the title of a unit.
    if (!isdigit((unsigned char)rest[0])) {
      std::string title(rest);
      while (!title.empty() && isspace((unsigned char)title.back())) title.pop_back();
      // Any other title clears in_slice, so elements of parameter sets and SEI messages are not
      // added to the last slice.
      in_slice = title == "Slice Header";
      if (in_slice) out.emplace_back();
      continue;
    }
    if (!in_slice) continue;
    // An element line has five fields: position, name, coded bits, an equals sign and the value. A
    // line without the equals sign in fifth place is skipped.
    long long pos = 0, value = 0;
    std::string name, bits, eq;
    in >> pos >> name >> bits >> eq >> value;
    if (eq != "=") continue;
    ParsedSlice& s = out.back();
    if (name == "nal_unit_type") s.nal_type = (int)value;
    // Each element of the header proper overwrites end_bit, so the last one decides it. Positions
    // count from the NAL unit header, hence the 8 taken off: an element at 30 with bits 00101 ends
    // at 30 + 5 - 8 = 27. CABAC alignment bits follow the header and must not move the end.
    if (name != "cabac_alignment_one_bit" && name != "forbidden_zero_bit" &&
        name != "nal_ref_idc" && name != "nal_unit_type")
      s.end_bit = (int)(pos + (long long)bits.size() - 8);
    s.values[name].push_back(value);
  }
  pclose(p);
  return out;
}

// ---------------------------------------------------------------- the decoder's parse

// The members of a read header under ffmpeg's element names.
Values values_of(const Slice* s) {
  Values m;
  // Appends rather than assigns, because the reordering and marking loops below store several
  // values under one name.
  auto put = [&m](const std::string& name, long long v) { m[name].push_back(v); };
  put("first_mb_in_slice", s->first_mb_in_slice);
  put("slice_type", s->slice_type);
  put("pic_parameter_set_id", s->pic_parameter_set_id);
  put("colour_plane_id", s->colour_plane_id);
  put("frame_num", s->frame_num);
  put("field_pic_flag", s->field_pic_flag);
  put("bottom_field_flag", s->bottom_field_flag);
  put("idr_pic_id", s->idr_pic_id);
  put("pic_order_cnt_lsb", s->pic_order_cnt_lsb);
  put("delta_pic_order_cnt_bottom", s->delta_pic_order_cnt_bottom);
  put("delta_pic_order_cnt[0]", s->delta_pic_order_cnt[0]);
  put("delta_pic_order_cnt[1]", s->delta_pic_order_cnt[1]);
  put("redundant_pic_cnt", s->redundant_pic_cnt);
  put("direct_spatial_mv_pred_flag", s->direct_spatial_mv_pred_flag);
  // The decoder keeps the count itself, while the bitstream codes the count less one: 3 active
  // references become 2 here.
  put("num_ref_idx_l0_active_minus1", s->num_ref_idx_active[0] - 1);
  put("num_ref_idx_l1_active_minus1", s->num_ref_idx_active[1] - 1);
  // Indexing creates the key with an empty vector. compare() looks up every name of kSequences
  // with at(), which throws for a missing key, so the keys must exist even for a slice without
  // commands.
  m["modification_of_pic_nums_idc"];
  m["abs_diff_pic_num_minus1"];
  m["long_term_pic_num"];
  for (int l = 0; l < 2; ++l) {
    put(l ? "ref_pic_list_modification_flag_l1" : "ref_pic_list_modification_flag_l0",
        s->ref_pic_list_reordering_flag[l]);
    if (!s->ref_pic_list_reordering_flag[l]) continue;
    // List 0 and then list 1 go into the same vectors, the order in which the header codes them.
    // The closing idc 3 is stored before the break, since it is a coded element too.
    for (int i = 0; i < s->reordering_buffer_size[l]; ++i) {
      const int idc = s->reordering_of_pic_nums_idc[l][i];
      put("modification_of_pic_nums_idc", idc);
      // The idc selects the operand: 0 and 1 carry a picture number difference, 2 a long-term
      // number, 3 none.
      if (idc == 0 || idc == 1) put("abs_diff_pic_num_minus1", s->abs_diff_pic_num_minus1[l][i]);
      if (idc == 2) put("long_term_pic_num", s->long_term_pic_idx[l][i]);
      if (idc == 3) break;
    }
  }
  put("luma_log2_weight_denom", s->luma_log2_weight_denom);
  put("chroma_log2_weight_denom", s->chroma_log2_weight_denom);
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < s->num_ref_idx_active[l]; ++i) {
      // Builds the subscripts ffmpeg prints: list 1, entry 2 gives luma_weight_l1[2] and, for the
      // first chroma component, chroma_weight_l1[2][0].
      const std::string suffix = (l ? "_l1[" : "_l0[") + std::to_string(i) + "]";
      put("luma_weight" + suffix, s->pred_weight[l][i][0]);
      put("luma_offset" + suffix, s->pred_offset[l][i][0]);
      for (int j = 0; j < 2; ++j) {
        // Component 0 of the weight tables is luma, so chroma component j is at 1 + j.
        put("chroma_weight" + suffix + "[" + std::to_string(j) + "]", s->pred_weight[l][i][1 + j]);
        put("chroma_offset" + suffix + "[" + std::to_string(j) + "]", s->pred_offset[l][i][1 + j]);
      }
    }
  put("no_output_of_prior_pics_flag", s->no_output_of_prior_pics_flag);
  put("long_term_reference_flag", s->long_term_reference_flag);
  put("adaptive_ref_pic_marking_mode_flag", s->adaptive_ref_pic_buffering_flag);
  m["memory_management_control_operation"];
  m["difference_of_pic_nums_minus1"];
  m["long_term_frame_idx"];
  m["max_long_term_frame_idx_plus1"];
  // Marking commands follow the list modifications in the header. Their long_term_pic_num values
  // therefore land behind those of the modification commands in the shared vector, as they do in
  // ffmpeg's trace.
  for (const MarkingCommand* c = s->marking_commands; c; c = c->next) {
    const int op = c->memory_management_control_operation;
    put("memory_management_control_operation", op);
    if (op == 1 || op == 3) put("difference_of_pic_nums_minus1", c->difference_of_pic_nums_minus1);
    if (op == 2) put("long_term_pic_num", c->long_term_pic_num);
    if (op == 3 || op == 6) put("long_term_frame_idx", c->long_term_frame_idx);
    if (op == 4) put("max_long_term_frame_idx_plus1", c->max_long_term_frame_idx_plus1);
  }
  put("cabac_init_idc", s->cabac_init_idc);
  put("slice_qp_delta", s->slice_qp_delta);
  put("sp_for_switch_flag", s->sp_for_switch_flag);
  put("slice_qs_delta", s->slice_qs_delta);
  put("disable_deblocking_filter_idc", s->disable_deblocking_filter_idc);
  // The decoder holds the offsets doubled. With --deblock -2:1 it has -4 and 2, which are turned
  // back into the coded -2 and 1.
  put("slice_alpha_c0_offset_div2", s->slice_alpha_c0_offset / 2);
  put("slice_beta_offset_div2", s->slice_beta_offset / 2);
  put("slice_group_change_cycle", s->slice_group_change_cycle);
  return m;
}

// Reads every slice header of the file; with_poc also derives the order
// counts of each slice.
std::vector<ParsedSlice> zarpid_slices(const std::string& file, bool with_poc = false) {
  std::vector<ParsedSlice> out;
  // Static storage lives on between calls, so the memset is needed to keep settings of an earlier
  // file out of this run.
  static InputParams params;
  memset(&params, 0, sizeof params);
  snprintf(params.InputFile, sizeof params.InputFile, "%s", file.c_str());
  // A decoder that does not start gives an empty list, which compare() reports as a wrong slice
  // count.
  if (start_decoder(&params) != 0) return out;
  VideoParams* vid = p_Dec->p_Vid;
  Slice* s = malloc_slice_dec(p_Dec->p_Inp, vid);
  NalUnit* nalu = vid->nal_unit;
  // Parameter sets are handled in stream order, between the slices, so that each header is read
  // with the sets in force at its place. No macroblock data is decoded.
  while (fetch_next_nal_unit(vid, nalu) > 0) {
    const int type = nalu->nal_unit_type;
    if (type == NALU_TYPE_SPS) handle_sps_nal_unit(vid, nalu);
    if (type == NALU_TYPE_PPS) handle_pps_nal_unit(vid, nalu);
    if (type != NALU_TYPE_SLICE && type != NALU_TYPE_IDR) continue;
    // The NAL unit header byte is left out of the loaded payload, so the end bit counts from the
    // byte after it, as in ffmpeg_slices().
    load_rbsp(s->partArr[0].bitstream, nalu->buf + 1, (int)nalu->len - 1);
    // One Slice object serves the whole file, so what the header reader needs from the NAL unit is
    // set again for each slice.
    s->nal_unit_type = type;
    s->nal_reference_idc = nalu->nal_reference_idc;
    s->idr_flag = type == NALU_TYPE_IDR;
    s->svc_extension_flag = -1;
    s->layer = 0;
    s->header_prediction_allowed = 0;
    ParsedSlice parsed;
    parsed.nal_type = type;
    // The header is read in two parts. The first part yields the parameter set id; the rest has
    // fields whose length or presence depends on those sets, so they must be in use before it is
    // read. A slice whose sets cannot be used is left out.
    read_slice_header_start(s);
    if (!use_slice_parameter_sets(s)) continue;
    parsed.end_bit = read_slice_header_remainder(s);
    if (with_poc) compute_picture_order_count(vid, s);
    // The values must be copied before the reordering buffers are freed below, because values_of()
    // reads them.
    parsed.values = values_of(s);
    out.push_back(parsed);
    free_ref_pic_list_reordering_buffer_dec(s);
  }
  free_slice_dec(s);
  stop_decoder();
  return out;
}

// ---------------------------------------------------------------- comparison

const std::set<std::string> kNotCompared = {"forbidden_zero_bit", "nal_ref_idc", "nal_unit_type",
                                            "num_ref_idx_active_override_flag",
                                            "cabac_alignment_one_bit"};
// Elements for which an empty vector means "not coded". The decoder's other members always have
// some value, so only these can show an element ffmpeg did not see.
const std::set<std::string> kSequences = {
    "modification_of_pic_nums_idc",        "abs_diff_pic_num_minus1",       "long_term_pic_num",
    "memory_management_control_operation", "difference_of_pic_nums_minus1", "long_term_frame_idx",
    "max_long_term_frame_idx_plus1"};

// Number of slices whose headers differ; the first differences are reported.
int compare(const std::string& label, const std::vector<ParsedSlice>& ours,
            const std::vector<ParsedSlice>& theirs_all) {
  // ffmpeg may trace slice headers of other NAL unit types, while zarpid_slices() reads types 1
  // and 5 only. Without this filter the indexes of the two lists would drift apart.
  std::vector<const ParsedSlice*> theirs;
  for (const ParsedSlice& t : theirs_all)
    if (t.nal_type == NALU_TYPE_SLICE || t.nal_type == NALU_TYPE_IDR) theirs.push_back(&t);
  // A wrong count does not stop the comparison: the slices both lists have are still compared,
  // which helps to find the place.
  EXPECT_EQ(ours.size(), theirs.size()) << label << ": slice count";
  int bad = 0;
  const size_t n = ours.size() < theirs.size() ? ours.size() : theirs.size();
  for (size_t i = 0; i < n; ++i) {
    const ParsedSlice& o = ours[i];
    const ParsedSlice& t = *theirs[i];
    std::string diff;
    if (o.end_bit != t.end_bit)
      diff += " end bit " + std::to_string(o.end_bit) + " vs " + std::to_string(t.end_bit) + ";";
    // The loop runs over ffmpeg's elements, so a value the decoder inferred for an element absent
    // from the stream is not held against it.
    for (const auto& [name, values] : t.values) {
      const bool weight_flag =
          name.find("_weight_l") != std::string::npos && name.find("_flag") != std::string::npos;
      // Weight flags such as luma_weight_l0_flag[0] have no entry in values_of(); their effect
      // shows in the weights and offsets that follow them.
      if (kNotCompared.count(name) || weight_flag) continue;
      auto it = o.values.find(name);
      // An element values_of() does not know counts as a difference, so a gap in its table cannot
      // pass unnoticed.
      if (it == o.values.end()) {
        diff += " " + name + " not compared;";
        continue;
      }
      std::vector<long long> want = values;
      // Types 5 to 9 mean the same as 0 to 4, with the promise that the whole picture has that
      // type. The decoder stores the reduced form, so a coded 7 is compared as 2.
      if (name == "slice_type")
        for (long long& v : want) v = v > 4 ? v - 5 : v;
      if (it->second != want) diff += " " + name + " differs;";
    }
    // The loop above cannot see commands that only the decoder read, so these are looked for
    // separately.
    for (const std::string& name : kSequences)
      if (!t.values.count(name) && !o.values.at(name).empty()) diff += " extra " + name + ";";
    if (!diff.empty()) {
      // Every differing slice is counted, but only the first three per stream are printed.
      // ADD_FAILURE also fails the test for a caller that ignores the count.
      if (++bad <= 3) ADD_FAILURE() << label << " slice " << i << ":" << diff;
    }
  }
  return bad;
}

// All tests here need ffmpeg, either for its trace or to make the source pictures. A skip in
// SetUp() keeps the test body from running.
class HeaderTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  }
};

TEST_F(HeaderTrace, X264StreamsMatchFfmpeg) {
  if (!have_tool("x264")) GTEST_SKIP() << "x264 not installed";
  zartest::ScratchDir dir;
  const std::string src = dir.file("src.yuv");
  // The fade lasts 0.6 s, or 15 frames at 25 per second, which gives the encoder a reason to code
  // prediction weights in nearly all of the 16 frames.
  const std::string make_src =
      "ffmpeg -nostdin -v error -f lavfi -i 'testsrc=size=176x144:rate=25,fade=t=in:st=0:d=0.6' "
      "-frames:v 16 -pix_fmt yuv420p -f rawvideo '" +
      src + "'";
  ASSERT_EQ(system(make_src.c_str()), 0);
  // The variants reach different branches of the header: both entropy coders, interlaced coding,
  // the chroma formats, which decide whether chroma weights are present, and key frame intervals
  // shorter than the clip, which bring in further IDR pictures.
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"pyramid_cabac", "--bframes 3 --b-pyramid normal --ref 4 --weightp 2 --slices 4 --keyint 8"},
      {"pyramid_cavlc",
       "--no-cabac --bframes 2 --b-pyramid strict --ref 3 --weightp 1 --slices 4 --deblock -2:1"},
      {"mbaff_cabac", "--tff --bframes 3 --b-pyramid normal --ref 4 --weightp 2 --slices 4"},
      {"mbaff_cavlc", "--tff --no-cabac --ref 2 --slices 3 --bframes 1"},
      {"yuv444", "--output-csp i444 --profile high444 --weightp 2 --ref 3 --bframes 2 --slices 2"},
      {"yuv400", "--output-csp i400 --weightp 2 --ref 3 --slices 2"},
      {"yuv422", "--output-csp i422 --profile high422 --bframes 2 --weightp 2"},
      {"baseline", "--profile baseline --ref 3 --slices 2 --keyint 5"},
  };
  for (const auto& [name, opts] : variants) {
    SCOPED_TRACE(name);
    const std::string out = dir.file(name + ".264");
    const std::string cmd = "x264 --quiet --input-res 176x144 --fps 25 " + opts + " -o '" + out +
                            "' '" + src + "' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    const std::vector<ParsedSlice> ours = zarpid_slices(out);
    const std::vector<ParsedSlice> theirs = ffmpeg_slices(out);
    // Two empty lists would compare as equal, so a trace that yields nothing has to fail here.
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(compare(name, ours, theirs), 0);
  }
}

TEST_F(HeaderTrace, ConformanceStreamsMatchFfmpeg) {
  // The directory comes from a macro set by the build; the test is skipped if it cannot be opened.
  const std::string dir_name = std::string(ZAR_CONFORMANCE_DIR) + "/avc";
  DIR* dir = opendir(dir_name.c_str());
  if (!dir) GTEST_SKIP() << "no conformance streams at " << dir_name;
  std::vector<std::string> files;
  while (dirent* e = readdir(dir)) {
    const std::string f = e->d_name;
    // over_level_dpb: its VUI asks for more frames than its level allows,
    // which stops the run when its SPS is activated.
    if (f.size() > 4 && f.substr(f.size() - 4) == ".264" && f != "over_level_dpb.264")
      files.push_back(f);
  }
  closedir(dir);
  ASSERT_FALSE(files.empty());
  size_t slices = 0;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const std::string path = dir_name + "/" + f;
    const std::vector<ParsedSlice> ours = zarpid_slices(path);
    const std::vector<ParsedSlice> theirs = ffmpeg_slices(path);
    // The returned count is not needed, as compare() has already recorded the failures.
    compare(f, ours, theirs);
    slices += ours.size();
  }
  // Guards against a run that passes because hardly any slices were read.
  EXPECT_GT(slices, 1000u);
}

// ---------------------------------------------------------------- damaged streams

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> b;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return b;
  // An int is needed to tell EOF from the byte 0xFF.
  int c;
  while ((c = fgetc(f)) != EOF) b.push_back((uint8_t)c);
  fclose(f);
  return b;
}

// Offsets of the NAL unit header bytes after each start code.
std::vector<size_t> nal_starts(const std::vector<uint8_t>& b) {
  // The bytes 00 00 01 65 at the start give offset 3. A four-byte start code is found through its
  // last three bytes, and the loop bound ensures that a header byte follows.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i + 3);
  return starts;
}

// Exit codes the decoder documents (as a shell sees them).
bool documented_exit(int status) {
  // A child ended by a signal, as in a crash, has not exited and fails the check.
  if (!WIFEXITED(status)) return false;
  // Only the low eight bits of an exit code reach the parent, so 500 is listed as 244.
  static const std::set<int> codes = {0,  100, 101, 150, 200, 235, 255, 44, 144, 244,
                                      88, 89,  90,  91,  68,  232, 24,  13, 4,   169};
  return codes.count(WEXITSTATUS(status)) > 0;
}

TEST_F(HeaderTrace, DamagedSliceHeadersEndCleanly) {
  if (!have_tool("x264")) GTEST_SKIP() << "x264 not installed";
  zartest::ScratchDir dir;
  const std::string src = dir.file("src.yuv");
  const std::string make_src =
      "ffmpeg -nostdin -v error -f lavfi -i 'testsrc=size=64x64:rate=25,fade=t=in:st=0:d=0.3' "
      "-frames:v 8 -pix_fmt yuv420p -f rawvideo '" +
      src + "'";
  ASSERT_EQ(system(make_src.c_str()), 0);
  const std::vector<std::string> variants = {
      "--bframes 2 --b-pyramid normal --ref 3 --weightp 2 --slices 2",
      "--tff --no-cabac --ref 2 --slices 2 --bframes 1 --weightp 1"};
  // The fixed seed repeats the same damage on each run, so a reported variant and trial can be
  // reproduced.
  std::mt19937 rng(12345);
  int runs = 0;
  for (size_t v = 0; v < variants.size(); ++v) {
    const std::string base = dir.file("base" + std::to_string(v) + ".264");
    const std::string cmd = "x264 --quiet --input-res 64x64 --fps 25 " + variants[v] + " -o '" +
                            base + "' '" + src + "' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    const std::vector<uint8_t> clean = read_bytes(base);
    std::vector<size_t> slices, sets;
    for (size_t at : nal_starts(clean)) {
      // The low five bits of the header byte are the type: 0x65 gives 5, an IDR slice, and 0x67
      // gives 7, an SPS.
      const int type = clean[at] & 0x1f;
      if (type == 1 || type == 5) slices.push_back(at);
      if (type == 7 || type == 8) sets.push_back(at);
    }
    ASSERT_FALSE(slices.empty());
    for (int trial = 0; trial < 150; ++trial) {
      // Each trial starts from the undamaged bytes, so damage does not add up over trials.
      std::vector<uint8_t> bytes = clean;
      // Mostly slice headers; now and then a parameter set.
      const bool in_set = trial % 10 == 9;
      const std::vector<size_t>& units = in_set ? sets : slices;
      const int damages = 1 + (int)(rng() % 3);
      for (int d = 0; d < damages; ++d) {
        // The 1 skips the NAL unit header, so the type survives and the damage hits the first 8
        // bytes of a slice or the first 16 of a parameter set.
        const size_t at = units[rng() % units.size()] + 1 + rng() % (in_set ? 16 : 8);
        // The last unit may be shorter than the range drawn from. One bit is flipped per damage.
        if (at < bytes.size()) bytes[at] ^= (uint8_t)(1u << (rng() % 8));
      }
      const std::string damaged = dir.file("damaged.264");
      zartest::write_file(damaged, bytes);
      ++runs;
      // The decoder may end the process on bad input, so each trial runs in a child. A child that
      // gets through must exit too, hence the explicit 0; the empty pattern accepts any message.
      EXPECT_EXIT(
          {
            zarpid_slices(damaged, true);
            terminate_process(0);
          },
          documented_exit, "")
          << "variant " << v << " trial " << trial;
    }
  }
  EXPECT_EQ(runs, 300);
}

}  // namespace
