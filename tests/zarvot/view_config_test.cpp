// View and camera configuration files.
#include "view_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ExitedWithCode;

using zartest::literal;

// The base view needs only its id and input file: files made of this block plus one full non-base
// block are accepted. Appending it a second time is how a duplicate of view 0 is produced.
const std::string kBase = "ViewId 0\nInputFile base.yuv\n";

// A non-base texture block; `replace` swaps the line of one keyword.
std::string texture_block(int id, const std::string& refs = "1 0",
                          const std::pair<std::string, std::string>& replace = {}) {
  // The default refs "1 0" reads as a count of one followed by view id 0. With refs "0" a list has
  // a count of zero and no ids.
  std::vector<std::pair<std::string, std::string>> lines = {
      {"ViewId", std::to_string(id)},
      {"InputFile", "view" + std::to_string(id) + ".yuv"},
      {"QPOffset", std::to_string(id)},
      {"ReorderAtAnchor", "01"},
      {"ReorderAtNonAnchor", "10"},
      {"FwdAnchorRefs", refs},
      {"BwdAnchorRefs", "0"},
      {"FwdNonAnchorRefs", refs},
      {"BwdNonAnchorRefs", "0"},
      {"VSPAtAnchor", "0"},
      {"VSPAtNonAnchor", "1"}};
  std::string text;
  // The loop edits the table in place before writing it out. A replacement value of "-" drops the
  // line altogether, so {"QPOffset", "-"} gives a block without QPOffset, while "#3" keeps the
  // keyword with nothing but a comment behind it. The default pair has an empty key, which matches
  // no keyword.
  for (auto& [key, value] : lines) {
    if (key == replace.first) value = replace.second;
    if (value != "-") text += key + " " + value + "\n";
  }
  return text;
}

// Gives each test its own temporary directory and owns every InputParams made through params().
// Tests get plain pointers and must not free them: TearDown releases the records, and the arrays
// the reader hung on them, even when an expectation failed.
class ViewConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters with the chosen name, so the pattern has to be a
    // writable array and is copied to dir only afterwards.
    char pattern[] = "/tmp/zar_view_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // The loop runs to MAX_NUM_VIEWS and not to NumOfViews, because the reader can lower
    // NumOfViews. Entries that were never allocated are still null from calloc, and free accepts
    // null. The arrays go first since their pointers live in the record.
    for (InputParams* p : records) {
      for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
        for (int k = 0; k < 3; ++k) free(p->camera_translation[v][k]);
        free(p->z_near[v]);
        free(p->z_far[v]);
      }
      free(p);
    }
    fs::remove_all(dir);
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    zartest::write_text(path, text);
    return path;
  }

  InputParams* params(int views, const std::string& config_path, int frames = 1) {
    // Zeroed memory matters here: tests compare z_near and camera_translation with nullptr to show
    // that the reader allocated nothing, and TearDown relies on the same nulls.
    InputParams* p = (InputParams*)calloc(1, sizeof(InputParams));
    p->NumOfViews = views;
    p->FramesToBeEncoded = frames;
    snprintf(p->ThreeDVConfigFile, sizeof p->ThreeDVConfigFile, "%s", config_path.c_str());
    records.push_back(p);
    return p;
  }

  // A texture record read from the text.
  InputParams* read_texture(int views, const std::string& text) {
    InputParams* p = params(views, write("views.cfg", text));
    // The second argument selects the component: 0 reads a texture file, 1 a depth file. A refused
    // file ends the process, so only files expected to parse may come through this helper;
    // refusals go through params() and EXPECT_EXIT.
    read_view_config_file(p, 0);
    return p;
  }

  std::string dir;
  std::vector<InputParams*> records;
};

TEST_F(ViewConfigTest, TextureFileWithCodingOrder021) {
  // One text gathers the lenient parts of the syntax: CRLF and LF line ends, blank and comment
  // lines, a comment after a value, leading blanks, tabs between items and '-' between ids. View 2
  // stands before view 1, as in the coding order.
  const std::string text =
      "# texture views\r\n"
      "\n"
      "ViewCodingOrder 0-2-1\r\n" + kBase +
      "ViewId 7\nInputFile stray.yuv\nQPOffset 9\n"  // not coded: skipped
      + texture_block(2, "1 0") +
      "ZNear 3\nCameraName cam\n"  // depth lines are ignored in a texture file
      "  \tViewId 1\nInputFile view1.yuv\nQPOffset 3 # comment\nReorderAtAnchor 0120extra\n"
      "ReorderAtNonAnchor 2\nFwdAnchorRefs 2 0-2\nBwdAnchorRefs 0\nFwdNonAnchorRefs 1\t0\n"
      "BwdNonAnchorRefs 2 2 0\nVSPAtAnchor 1\nVSPAtNonAnchor 0\n";
  InputParams* p = read_texture(3, text);
  EXPECT_EQ(p->NumOfViews, 3);
  EXPECT_EQ(p->view_config_missing, 0);
  EXPECT_EQ(std::vector<int>(p->view_ids, p->view_ids + 3), (std::vector<int>{0, 2, 1}));
  // Per-view arrays are indexed by position in the coding order, not by view id. With 0-2-1, id 1
  // sits at index 2 and id 2 at index 1, so all checks on [2] below concern the block "ViewId 1".
  // Id 7 has a block but is absent from the order, hence -1.
  EXPECT_EQ(lookup_view_index(p, 0), 0);
  EXPECT_EQ(lookup_view_index(p, 1), 2);
  EXPECT_EQ(lookup_view_index(p, 2), 1);
  EXPECT_EQ(lookup_view_index(p, 7), -1);
  EXPECT_STREQ(p->input_file[0].file_name, "base.yuv");
  EXPECT_STREQ(p->input_file[1].file_name, "view2.yuv");
  EXPECT_STREQ(p->input_file[2].file_name, "view1.yuv");
  EXPECT_EQ(p->view_qp_offset[1], 2);
  EXPECT_EQ(p->view_qp_offset[2], 3);
  EXPECT_STREQ(p->ReorderAtAnchor[1], "01");
  EXPECT_STREQ(p->ReorderAtNonAnchor[1], "10");
  // Letters behind the digits end the value, so "0120extra" gives "0120". A digit outside 0 to 2
  // is an error instead, as "013" shows in RefusedTextureFiles.
  EXPECT_STREQ(p->ReorderAtAnchor[2], "0120");
  EXPECT_STREQ(p->ReorderAtNonAnchor[2], "2");
  EXPECT_EQ(p->num_anchor_refs_l0[2], 2);
  EXPECT_EQ(p->anchor_ref_l0[2][0], 0);
  // Reference lists hold view ids, not indexes: "2 0-2" stores 0 and 2, although view 2 has index
  // 1 in this file.
  EXPECT_EQ(p->anchor_ref_l0[2][1], 2);
  EXPECT_EQ(p->num_non_anchor_refs_l0[2], 1);
  EXPECT_EQ(p->non_anchor_ref_l0[2][0], 0);
  EXPECT_EQ(p->num_non_anchor_refs_l1[2], 2);
  EXPECT_EQ(p->non_anchor_ref_l1[2][0], 2);
  EXPECT_EQ(p->non_anchor_ref_l1[2][1], 0);
  EXPECT_EQ(p->VSPAtAnchor[2], 1);
  EXPECT_EQ(p->VSPAtNonAnchor[1], 1);
  EXPECT_EQ(p->z_near[0], nullptr);
}

TEST_F(ViewConfigTest, MissingFileLeavesOneView) {
  InputParams* p = params(3, dir + "/absent.cfg");
  testing::internal::CaptureStdout();
  // An absent file is not fatal, unlike a malformed one: the reader prints a notice, lowers the
  // three requested views to one and sets view_config_missing, the flag
  // check_view_config_consistency looks at later.
  read_view_config_file(p, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Open MVC config file failed. Non-base view is out of consideration.\n");
  EXPECT_EQ(p->NumOfViews, 1);
  EXPECT_EQ(p->view_config_missing, 1);
}

// Reference list values of view 1 in a two-view file.
TEST_F(ViewConfigTest, ReferenceLists) {
  // An empty error means the file is accepted and count and ids are compared; otherwise only the
  // exit code and message are checked, and count and ids are unused.
  struct Case {
    std::string key, value;
    int count;
    std::vector<int> ids;
    std::string error;  // message when the file is refused
  };
  // The count decides how many ids are taken: "0 5" gives none and "2\t\r3 , 9 7" gives 3 and 9,
  // the surplus being ignored. Too few ids is an error, also when a comment cuts them off, as in
  // "2 0 # 4". The count 99999999999 does not fit an int and must still be reported as more than
  // two.
  const std::vector<Case> cases = {
      {"FwdAnchorRefs", "0", 0, {}, ""},
      {"FwdAnchorRefs", "0 5", 0, {}, ""},
      {"FwdAnchorRefs", "1 0", 1, {0}, ""},
      {"BwdAnchorRefs", "2 0-4", 2, {0, 4}, ""},
      {"BwdAnchorRefs", "2\t\r3 , 9 7", 2, {3, 9}, ""},
      {"FwdNonAnchorRefs", "2 1023 0", 2, {1023, 0}, ""},
      {"BwdAnchorRefs", "2 0", 0, {}, "The format of anchor reference frame for view 1 is invalid\n"},
      {"FwdAnchorRefs", "2 0 # 4", 0, {}, "The format of anchor reference frame for view 1 is invalid\n"},
      {"FwdNonAnchorRefs", "1", 0, {},
       "The format of forward non-anchor reference frame for view 1 is invalid\n"},
      {"BwdNonAnchorRefs", "2 0-", 0, {},
       "The format of back non-anchor reference frame for view 1 is invalid\n"},
      {"FwdAnchorRefs", "3 0 2 4", 0, {}, "FwdAnchorRefs for view 1 names more than 2 reference views\n"},
      {"BwdNonAnchorRefs", "99999999999 0", 0, {},
       "BwdNonAnchorRefs for view 1 names more than 2 reference views\n"},
      {"FwdAnchorRefs", "1 1024", 0, {}, "A view id of FwdAnchorRefs for view 1 is larger than 1023\n"},
      {"FwdAnchorRefs", "one 0", 0, {}, "The value of FwdAnchorRefs for view 1 should begin with the count\n"},
      {"FwdAnchorRefs", "1-0", 0, {},
       "The value of FwdAnchorRefs for view 1 should give the view ids after the count\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value);
    // The other three lists of view 1 get a count of zero or one fixed by refs "0", so only the
    // keyword under test brings in references.
    const std::string text = "ViewCodingOrder 0-1\n" + kBase + texture_block(1, "0", {c.key, c.value});
    if (!c.error.empty()) {
      InputParams* p = params(2, write("refs.cfg", text));
      // The reader exits on a refused file, so EXPECT_EXIT runs it in a child process. The
      // parent's record stays as params() made it, which is why the case ends here without looking
      // at any list.
      EXPECT_EXIT(read_view_config_file(p, 0), ExitedWithCode(VIEW_CONFIG_ERROR), literal(c.error));
      continue;
    }
    InputParams* p = read_texture(2, text);
    const int* count = c.key == "FwdAnchorRefs"      ? p->num_anchor_refs_l0
                       : c.key == "BwdAnchorRefs"    ? p->num_anchor_refs_l1
                       : c.key == "FwdNonAnchorRefs" ? p->num_non_anchor_refs_l0
                                                     : p->num_non_anchor_refs_l1;
    // Points to rows of MAX_VIEW_REFS ids, one row per view, so ids[1] is the row of the view at
    // index 1. With the order 0-1 that is view 1. A count of zero compares two empty vectors.
    const int(*ids)[MAX_VIEW_REFS] = c.key == "FwdAnchorRefs"      ? p->anchor_ref_l0
                                     : c.key == "BwdAnchorRefs"    ? p->anchor_ref_l1
                                     : c.key == "FwdNonAnchorRefs" ? p->non_anchor_ref_l0
                                                                   : p->non_anchor_ref_l1;
    EXPECT_EQ(count[1], c.count);
    EXPECT_EQ(std::vector<int>(ids[1], ids[1] + c.count), c.ids);
  }
}

// Texture files that are refused, with their messages.
TEST_F(ViewConfigTest, RefusedTextureFiles) {
  const std::string ok2 = "ViewCodingOrder 0-1\n" + kBase;
  // One character above the limit of 254. Dropping the first character with substr(1) gives the
  // longest accepted name, which is tested after the loop.
  const std::string long_name(255, 'a');
  struct Case {
    int views;
    std::string text, error;
  };
  // Most entries differ from an accepted file in one point, so the message shows which check
  // fired. Three views with only 0-1 in the order are refused as a repeated id 0. A QPOffset of
  // "#3" counts as having no content, while "three" is content with an invalid value.
  const std::vector<Case> cases = {
      {2, "", "Read MVC config file failed!"},
      {2, "ViewCodingOrder 0-1\n", "Read MVC config file failed!"},
      {2, "ViewCodingOrder 0-1", "Read MVC config file failed!"},
      {2, "# only a comment\n", "Read MVC config file failed!"},
      {2, "ViewCodingOrder\r\n", "The content of ViewCodingOrder should be presented clearly"},
      {2, "ViewCodingOrder # 0-1\n", "The content of ViewCodingOrder should be presented clearly"},
      {2, "ViewOrder 0-1\n", "The content of ViewOrder should be presented clearly\n"},
      {2, "ViewCodingOrder 0-1\nAcquisitionIdc 1\n",
       "The content of AcquisitionIdc should be presented clearly\n"},
      {2, "ViewCodingOrder -0-1\n", "The value of ViewCodingOrder should begin with a view id\n"},
      {3, "ViewCodingOrder 0-1\n" + kBase,
       "The view id 0 appears more than once in ViewCodingOrder\n"},
      {2, "ViewCodingOrder 3-3\n", "The view id 3 appears more than once in ViewCodingOrder\n"},
      {2, "ViewCodingOrder 0-1024\n", "A view id of ViewCodingOrder is larger than 1023\n"},
      {17, "ViewCodingOrder 0-1\n", "NumberOfViews 17 is outside the range 1 to 16"},
      {2, ok2, "The config for each view should be presented correctly\n"},
      {2, ok2 + texture_block(1, "0", {"QPOffset", "-"}),
       "QPOffset for each view should be presented clearly.\n"},
      {2, ok2 + texture_block(1, "0", {"VSPAtAnchor", "-"}),
       "VSPAtAnchor for each view should be presented clearly.\n"},
      {2, ok2 + "Comment\n", "The content of Comment should be presented clearly.\n"},
      {2, ok2 + texture_block(1, "0", {"QPOffset", "#3"}),
       "The content of QPOffset should be presented clearly.\n"},
      {2, ok2 + texture_block(1, "0", {"QPOffset", "three"}),
       "The value of QPOffset for view 1 is invalid\n"},
      {2, ok2 + texture_block(1, "0", {"ReorderAtAnchor", "013"}),
       "The value of ReorderAtAnchor for view 1 may hold only the characters 0, 1 and 2\n"},
      {2, ok2 + texture_block(1, "0", {"InputFile", long_name}),
       "The value of InputFile for view 1 is longer than 254 characters\n"},
      {3, "ViewCodingOrder 0-1-2\n" + kBase + texture_block(1) + texture_block(1),
       "The config of view 1 is presented more than once\n"},
      {3, "ViewCodingOrder 0-1-2\n" + kBase + texture_block(1) + kBase,
       "The config of view 0 is presented more than once\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    InputParams* p = params(c.views, write("bad.cfg", c.text));
    EXPECT_EXIT(read_view_config_file(p, 0), ExitedWithCode(VIEW_CONFIG_ERROR), literal(c.error));
  }
  // A name of 254 characters fits.
  InputParams* p = read_texture(2, ok2 + texture_block(1, "0", {"InputFile", long_name.substr(1)}));
  EXPECT_EQ(strlen(p->input_file[1].file_name), 254u);
}

// Builds depth configurations from parts that refer to each other: depth_file() names a camera
// file and, through depth_block(), the per-frame list files of both views. The files must be
// written separately before the read, which lets a test leave one out or spoil it.
class DepthConfigTest : public ViewConfigTest {
 protected:
  // Camera entry: intrinsics, two unused values, rotation rows with translation.
  static std::string camera(const std::string& name, double tx, double ty, double tz,
                            bool with_tx = true) {
    // An entry is a name and 23 numbers: nine intrinsics, two unused values and three rows of
    // three rotation values plus one translation. Without tx there are 22, one short of a complete
    // entry when the x translation is expected here.
    std::string s = name + "\n100 0 32\n0 101 24\n0 0 1\n7 8\n";
    s += "1 0 0" + (with_tx ? " " + std::to_string(tx) : std::string()) + "\n";
    s += "0 1 0 " + std::to_string(ty) + "\n0 0 1 " + std::to_string(tz) + "\n";
    return s;
  }

  // Depth block lines for a view; the extra lines follow InputFile of non-base views.
  std::string depth_block(int id, const std::string& camera_name, bool base) {
    std::string s = "ViewId " + std::to_string(id) + "\nInputFile d" + std::to_string(id) + ".yuv\n";
    // Only the part of the texture block from QPOffset on is appended, since its ViewId and
    // InputFile lines would repeat the ones just written with another file name.
    if (!base) s += texture_block(id).substr(texture_block(id).find("QPOffset"));
    s += "ZNear " + std::to_string(10 + id) + "\nZFar " + std::to_string(100 + id) + "\n";
    s += "CameraName " + camera_name + "\n";
    // The list files are named with the full directory, so the result does not depend on the
    // working directory. The keyword is spelled as the reader accepts it.
    s += "TanslationFile " + dir + "/t" + std::to_string(id) + ".txt\n";
    s += "ZNearFile " + dir + "/n" + std::to_string(id) + ".txt\n";
    s += "ZFarFile " + dir + "/f" + std::to_string(id) + ".txt\n";
    return s;
  }

  std::string depth_file(int acquisition, const std::string& cameras = "cams.txt",
                         const std::string& cam1 = "right") {
    // The camera order 1-0 is the reverse of the view order 0-1, so a mix-up of the two shows.
    // Passing another cam1 makes view 1 ask for a camera that is absent or that view 0 uses as
    // well.
    return "ViewCodingOrder 0-1\r\nAcquisitionIdc " + std::to_string(acquisition) +
           "\r\nCameraOrder 1-0\r\nCameraParameterFile " + dir + "/" + cameras + "\r\n" +
           depth_block(0, "left", true) + depth_block(1, cam1, false);
  }

  void write_cameras() {
    // The leading junk line makes the reader search for the camera name instead of taking the
    // first entry. Both cameras differ in every translation value, so swapped views are noticed.
    write("cams.txt", "junk 1 2\n" + camera("left", -5, 0.5, 0.25) + camera("right", 5, 1.5, 1.25));
  }

  InputParams* depth_params(const std::string& text, int frames = 1, int start = 0) {
    InputParams* p = params(2, write("depth.cfg", text), frames);
    p->StartFrame = start;
    return p;
  }
};

// With AcquisitionIdc 1 the depth range comes from the ZNear and ZFar lines and the whole
// translation from the camera file. The per-frame lists named in the configuration are not written
// here, so the read must succeed without them.
TEST_F(DepthConfigTest, OneSetOfValuesPerView) {
  write_cameras();
  InputParams* p = depth_params(depth_file(1));
  read_view_config_file(p, 1);
  EXPECT_EQ(p->AcquisitionIdc, 1);
  EXPECT_EQ(p->camera_order[0], 1);
  EXPECT_EQ(p->camera_order[1], 0);
  EXPECT_STREQ(p->input_file[1].file_name, "d1.yuv");
  EXPECT_EQ(p->z_near[0][0], 10);
  EXPECT_EQ(p->z_far[1][0], 101);
  EXPECT_EQ(p->camera_intrinsic[1][0][0], 100);
  EXPECT_EQ(p->camera_intrinsic[1][1][1], 101);
  EXPECT_EQ(p->camera_intrinsic[1][1][2], 24);
  EXPECT_EQ(p->camera_rotation[1][2][2], 1);
  EXPECT_EQ(p->camera_rotation[1][0][1], 0);
  // The indexes are view, axis and frame. With one set of values per view, frame 0 holds it.
  EXPECT_EQ(p->camera_translation[0][0][0], -5);
  EXPECT_EQ(p->camera_translation[1][0][0], 5);
  EXPECT_EQ(p->camera_translation[1][1][0], 1.5);
  EXPECT_EQ(p->camera_translation[1][2][0], 1.25);
  for (int v = 2; v < MAX_NUM_VIEWS; ++v) EXPECT_EQ(p->z_near[v], nullptr);
}

TEST_F(DepthConfigTest, PerFrameListsFromStartFrame) {
  // The x translation item of the first row is skipped: 22 values are converted.
  write("cams.txt", camera("left", 99, 0.5, 0.25) + camera("right", 99, 1.5, 1.25));
  // Three frames from start frame 2 use items 2 to 4 of each list. For the translation "0 1 2.5 /
  // 3.5 4.5 5.5 6.5" these are 2.5, 3.5 and 4.5, across the line break. The near list has exactly
  // the five items needed; the other two have some to spare.
  for (int v = 0; v < 2; ++v) {
    write("t" + std::to_string(v) + ".txt", "0 1 2.5\n3.5 4.5 5.5 6.5\n");
    write("n" + std::to_string(v) + ".txt", "9 9 11 12 13");
    write("f" + std::to_string(v) + ".txt", "9 9 21 22 23 24");
  }
  std::string text = depth_file(2);
  text.replace(text.find("ZNear 10"), 8, "ZNear n/a");  // not read with per-frame lists
  InputParams* p = depth_params(text, 3, 2);
  read_view_config_file(p, 1);
  for (int v = 0; v < 2; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(std::vector<double>(p->camera_translation[v][0], p->camera_translation[v][0] + 3),
              (std::vector<double>{2.5, 3.5, 4.5}));
    // Only the x translation varies by frame. The y and z values come from the camera file and are
    // repeated for each of the three frames.
    EXPECT_EQ(std::vector<double>(p->camera_translation[v][1], p->camera_translation[v][1] + 3),
              std::vector<double>(3, v ? 1.5 : 0.5));
    EXPECT_EQ(std::vector<double>(p->camera_translation[v][2], p->camera_translation[v][2] + 3),
              std::vector<double>(3, v ? 1.25 : 0.25));
    EXPECT_EQ(std::vector<double>(p->z_near[v], p->z_near[v] + 3), (std::vector<double>{11, 12, 13}));
    EXPECT_EQ(std::vector<double>(p->z_far[v], p->z_far[v] + 3), (std::vector<double>{21, 22, 23}));
  }
}

// AcquisitionIdc 0 leaves translations and depth ranges unallocated even though the file has ZNear
// and ZFar lines, but the camera file is still read for the intrinsics.
TEST_F(DepthConfigTest, NoAcquisitionInformation) {
  write_cameras();
  InputParams* p = depth_params(depth_file(0));
  read_view_config_file(p, 1);
  EXPECT_EQ(p->AcquisitionIdc, 0);
  EXPECT_EQ(p->camera_translation[0][0], nullptr);
  EXPECT_EQ(p->z_near[1], nullptr);
  EXPECT_EQ(p->camera_intrinsic[0][0][2], 32);
}

TEST_F(DepthConfigTest, RefusedDepthFiles) {
  const std::string invalid_camera = "The format of the camera file is invalid\n";
  struct Case {
    std::string text;
    int frames;
    std::map<std::string, std::string> files;  // replaced files; "" removes one
    std::string error;                         // standard output, then standard error
  };
  // Cases with AcquisitionIdc 2 ask for two frames from frame 0, so a list holding "1" is short,
  // and "1 x 3" is too, because conversion stops at the x. A frame count of -1 leaves the required
  // list length unknown and is refused.
  const std::vector<Case> cases = {
      {depth_file(1, "absent.txt"), 1, {}, "Open the camera file failed.\n"},
      {depth_file(1, "cams.txt", "middle"), 1, {},
       "The camera parameter of middle for view 1 can not be found.\n"},
      {depth_file(1, "cams.txt", "left"), 1, {{"cams.txt", "left 1 2 3"}},
       invalid_camera + "The camera parameter of left for view 0 can not be found.\n"},
      // The last value of an entry is missing.
      {depth_file(1), 1, {{"cams.txt", camera("left", 0, 0, 0) + camera("right", 0, 1, 2, false)}},
       invalid_camera + "The camera parameter of right for view 1 can not be found.\n"},
      {depth_file(2), 2, {{"t1.txt", "1"}},
       "The translation file may be invalid, because the number of the translation is smaller "
       "than the number of frame to be encoded.\n"},
      {depth_file(2), 2, {{"n1.txt", "1 x 3"}},
       "The ZNear file is invalid, because the number of the translation is smaller than the "
       "number of frame to be encoded.\n"},
      {depth_file(2), 2, {{"f1.txt", "1"}}, "The ZFar file for view 1 is invalid, because"},
      {depth_file(2), 2, {{"t1.txt", ""}}, "The translation file for view 1 can not be open"},
      {depth_file(2), 2, {{"n1.txt", ""}}, "The ZNear file for view 1 can not be open"},
      {depth_file(2), 2, {{"f1.txt", ""}}, "The ZFar file for view 1 can not be open"},
      {depth_file(2), -1, {}, "AcquisitionIdc 2 needs a known number of frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case starts from intact files again, since the previous one may have removed or
    // replaced some. Three items per list are enough for the two frames; the case's own changes
    // must follow afterwards.
    write_cameras();
    for (const char* f : {"t0.txt", "t1.txt", "n0.txt", "n1.txt", "f0.txt", "f1.txt"})
      write(f, "1 2 3");
    for (const auto& [name, text] : c.files)
      if (text.empty())
        fs::remove(dir + "/" + name);
      else
        write(name, text);
    InputParams* p = depth_params(c.text, c.frames);
    // The redirection happens inside the child process, so the parent's standard output is
    // unaffected for later cases.
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);  // notices on standard output are matched too
          read_view_config_file(p, 1);
        },
        ExitedWithCode(VIEW_CONFIG_ERROR), literal(c.error));
  }
}

TEST_F(ViewConfigTest, ConsistencyOfBothComponents) {
  // No file is read here: the records are filled by hand with just the view count and the missing
  // flag, and the path serves only for the messages.
  auto make = [&](int views, int missing) {
    InputParams* p = params(views, "views.cfg");
    p->view_config_missing = missing;
    return p;
  };
  struct Case {
    int texture_views, texture_missing, depth_views, depth_missing;
    std::string order, error;
  };
  // A missing file is tolerated as long as one view is enough: the other component must have one
  // view too, and the coding order may name only view 0 of the missing component. Lower-case
  // letters count as well, so "T0D0t1" asks for texture view 1.
  const std::vector<Case> cases = {
      {3, 0, 3, 0, "", ""},
      {1, 1, 1, 1, "T0D0", ""},
      {1, 1, 1, 0, "t0d0", ""},
      {2, 0, 2, 0, "T0D0T1D1", ""},
      {1, 1, 3, 0, "",
       "The texture view configuration file views.cfg could not be opened, but the depth component "
       "has 3 views"},
      {2, 0, 1, 1, "",
       "The depth view configuration file views.cfg could not be opened, but the texture component "
       "has 2 views"},
      {1, 1, 1, 0, "T0D0t1",
       "The texture view configuration file views.cfg could not be opened, but 3DVCodingOrder names "
       "texture view 1"},
      {1, 0, 1, 1, "T0D0D1",
       "The depth view configuration file views.cfg could not be opened, but 3DVCodingOrder names "
       "depth view 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order + c.error);
    InputParams* t = make(c.texture_views, c.texture_missing);
    InputParams* d = make(c.depth_views, c.depth_missing);
    // The coding switch and the coding order are set in the texture record only; the depth record
    // contributes its view count and missing flag.
    t->ThreeDVCoding = 1;
    snprintf(t->ThreeDVCodingOrder, sizeof t->ThreeDVCodingOrder, "%s", c.order.c_str());
    if (c.error.empty())
      check_view_config_consistency(t, d);
    else
      EXPECT_EXIT(check_view_config_consistency(t, d), ExitedWithCode(VIEW_CONFIG_ERROR),
                  literal(c.error));
  }
  // Without a depth component nothing is compared.
  check_view_config_consistency(make(1, 1), nullptr);
}

// The generated multiview sample: both files parse, with per-frame lists too.
TEST_F(ViewConfigTest, GeneratedMultiviewSample) {
  const std::string sample = dir + "/mvd";
  const std::string command = std::string(ZAR_BIN_DIR "/tools/zargen") +
                              " mvd --views 3 --width 64 --height 48 --frames 4 --out-dir " +
                              sample + " >/dev/null";
  ASSERT_EQ(system(command.c_str()), 0);
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is restored after the last read.
  // Until then the relative configuration paths resolve inside the sample.
  fs::current_path(sample);  // the files name each other relative to the sample

  InputParams* t = params(3, "views_texture.cfg", 4);
  read_view_config_file(t, 0);
  InputParams* d = params(3, "views_depth.cfg", 4);
  read_view_config_file(d, 1);
  {
    std::ifstream in("views_depth.cfg");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Turns the same sample into one with per-frame lists; 16 is the length of the replaced text.
    // The temporary output stream closes at the end of its statement, so the file is complete
    // before it is read.
    text.replace(text.find("AcquisitionIdc 1"), 16, "AcquisitionIdc 2");
    std::ofstream("views_depth2.cfg") << text;
  }
  InputParams* d2 = params(3, "views_depth2.cfg", 4);
  read_view_config_file(d2, 1);
  fs::current_path(cwd);

  for (InputParams* p : {t, d, d2}) {
    EXPECT_EQ(p->NumOfViews, 3);
    for (int x = 0; x < 3; ++x) {
      SCOPED_TRACE(x);
      EXPECT_EQ(p->view_ids[x], x);
      EXPECT_EQ(lookup_view_index(p, x), x);
      EXPECT_NE(p->input_file[x].file_name[0], '\0');
      if (x) {
        EXPECT_EQ(p->num_anchor_refs_l0[x], 1);
        // Each non-base view refers to the one before it: view 2 has the single forward reference
        // 1.
        EXPECT_EQ(p->anchor_ref_l0[x][0], x - 1);
        EXPECT_EQ(p->num_non_anchor_refs_l0[x], 1);
        EXPECT_EQ(p->num_anchor_refs_l1[x], 0);
      }
    }
  }
  t->ThreeDVCoding = 1;
  check_view_config_consistency(t, d);
  EXPECT_STREQ(t->input_file[2].file_name, "texture_2_64x48.yuv");
  EXPECT_STREQ(d->input_file[2].file_name, "depth_2_32x24.yuv");
  for (int x = 0; x < 3; ++x) {
    SCOPED_TRACE(x);
    EXPECT_LT(d->z_near[x][0], d->z_far[x][0]);
    EXPECT_GT(d->camera_intrinsic[x][0][0], 0);
    EXPECT_EQ(d->camera_intrinsic[x][2][2], 1);
    // The single value at frame 0 must equal the per-frame value at index 3, the last of the four
    // frames, so the lists have to be read to their end and agree with the one-set form.
    EXPECT_EQ(d->camera_translation[x][0][0], d2->camera_translation[x][0][3]);
    EXPECT_EQ(d->z_near[x][0], d2->z_near[x][3]);
    EXPECT_EQ(d->z_far[x][0], d2->z_far[x][0]);
    EXPECT_EQ(d->camera_translation[x][2][0], d2->camera_translation[x][2][3]);
  }
  EXPECT_NE(d->camera_translation[0][0][0], d->camera_translation[1][0][0]);
}

}  // namespace
