// Profile and level conformance: each rule by its message and exit code,
// the corrections with their warnings, and the level limits at their
// edges.
#include "conformance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "params.h"

namespace {

using ::testing::ExitedWithCode;
using Set = std::function<void(InputParams*, VideoParams*)>;

// A Main-profile IPPP configuration at level 4, 176x144 at 30 pictures per
// second, that both checks accept.
struct Config {
  // make_unique value-initialises the parameters. The cases count on switches that the constructor
  // leaves alone being off, so that each case breaks only the rule it names.
  std::unique_ptr<InputParams> inp = std::make_unique<InputParams>();
  // Allocated by calloc, so every field starts as zero bytes, no constructor runs, and the
  // matching release is free in the destructor. The unique_ptr member keeps Config from being
  // copied, so this pointer has a single owner.
  VideoParams* vid = (VideoParams*)calloc(1, sizeof(VideoParams));
  Config() {
    inp->ProfileIDC = 77;
    inp->LevelIDC = 40;
    inp->NumberReferenceFrames = 2;
    inp->DirectInferenceFlag = 1;
    inp->YUVFormat = 1;
    inp->OutputWidth = 176;
    inp->OutputHeight = 144;
    inp->output_format.frame_rate = 30;
  }
  ~Config() { free(vid); }
  // Runs the profile check first, so the level check sees any parameters it corrected. A refusal
  // ends the process, so a case meant for the level check must first satisfy check_profile.
  void check() {
    check_profile(inp.get());
    check_level_limits(vid, inp.get());
  }
};

// One forbidden configuration: set changes an accepted Config just enough to break a rule, and
// message and code say how the run must end.
struct Refusal {
  const char* label;
  Set set;
  // Searched for in the stderr output rather than matched against all of it, so a fragment is
  // enough. Literal parentheses and dots need escaping.
  const char* message;  // regular expression
  // The value as the checks give it, before the system cuts it down; expect_refusals does the
  // reduction.
  int code;
};

// Runs each case on a fresh Config, so no setting leaks into the next one. The label goes into the
// trace because failures in the loop would otherwise all point at the same line.
void expect_refusals(const Refusal* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].label);
    Config c;
    cases[i].set(c.inp.get(), c.vid);
    // EXPECT_EXIT runs the check in a child process, so the exit does not stop the remaining
    // cases. An exit status keeps only the low eight bits: 500 arrives as 244 and 400 as 144.
    EXPECT_EXIT(c.check(), ExitedWithCode(cases[i].code & 255), cases[i].message);
  }
}

TEST(CheckProfile, EveryRuleEndsTheRunWithItsMessage) {
  const Refusal cases[] = {
      {"unknown profile", [](InputParams* p, VideoParams*) { p->ProfileIDC = 99; },
       "Profile must be in\n\n  66 \\(Baseline\\),\n  77 \\(Main\\),\n  88 \\(Extended\\),\n "
       "100 \\(High\\),\n 110 .*\n 138 \\(3DV profile\\)\n",
       500},
      {"partitions with CABAC",
       [](InputParams* p, VideoParams*) { p->PartitionMode = 1, p->SymbolMode = 1; },
       "Data partitioning and CABAC is not supported in any profile\\.", 500},
      {"redundant pictures in Main",
       [](InputParams* p, VideoParams*) { p->UseRedundantPicture = 1; },
       "Redundant pictures are only allowed in Baseline \\(ProfileIDC = 66\\) and Extended "
       "\\(ProfileIDC = 88\\) profiles\\.",
       500},
      {"partitions in Main", [](InputParams* p, VideoParams*) { p->PartitionMode = 1; },
       "Data partitioning is only allowed in Extended profile \\(ProfileIDC = 88\\)\\.", 500},
      {"SP pictures in Main", [](InputParams* p, VideoParams*) { p->SPPicturePeriodicity = 3; },
       "SP pictures are only allowed in Extended profile \\(ProfileIDC = 88\\)\\.", 500},
      {"SP pictures in 4:2:2",
       [](InputParams* p, VideoParams*) {
         // Extended profile, where SP pictures are allowed, so that the 4:2:2 format is the only
         // ground for refusal.
         p->ProfileIDC = 88, p->SPPicturePeriodicity = 2, p->YUVFormat = 2;
       },
       "SP and SI pictures are coded in 4:2:0 only \\(YUVFormat = 1\\)\\.", 500},
      {"Baseline B pictures",
       [](InputParams* p, VideoParams*) { p->ProfileIDC = 66, p->NumberBFrames = 1; },
       "B slices are not allowed in Baseline profile \\(ProfileIDC = 66\\)\\.", 500},
      {"Baseline reference B pictures",
       [](InputParams* p, VideoParams*) { p->ProfileIDC = 66, p->BReferencePictures = 2; },
       "B slices are not allowed in Baseline", 500},
      {"Baseline weighted prediction",
       [](InputParams* p, VideoParams*) { p->ProfileIDC = 66, p->WeightedBiprediction = 1; },
       "Weighted prediction is not allowed in Baseline profile \\(ProfileIDC = 66\\)\\.", 500},
      {"Baseline CABAC",
       [](InputParams* p, VideoParams*) { p->ProfileIDC = 66, p->SymbolMode = 1; },
       "CABAC is not allowed in Baseline profile \\(ProfileIDC = 66\\)\\.", 500},
      {"Baseline MBAFF",
       [](InputParams* p, VideoParams*) { p->ProfileIDC = 66, p->MbInterlace = 1; },
       "Interlace tools are not allowed in Baseline profile \\(ProfileIDC = 66\\)\\.", 500},
      {"Baseline multiple PPS",
       [](InputParams* p, VideoParams*) { p->ProfileIDC = 66, p->GenerateMultiplePPS = 1; },
       "GenerateMultiplePPS is not supported for Baseline profile because it requires enabling "
       "Weighted prediction\\.",
       400},
      {"slice groups in Main", [](InputParams* p, VideoParams*) { p->num_slice_groups_minus1 = 1; },
       "num_slice_groups_minus1>0 \\(FMO\\) is only allowed in Baseline \\(ProfileIDC = 66\\) and "
       "Extended \\(ProfileIDC = 88\\) profiles\\.",
       500},
      {"slice groups in High",
       [](InputParams* p, VideoParams*) { p->ProfileIDC = 100, p->num_slice_groups_minus1 = 3; },
       "\\(FMO\\) is only allowed in Baseline", 500},
      {"slice groups in Multiview High",
       [](InputParams* p, VideoParams*) { p->ProfileIDC = 118, p->num_slice_groups_minus1 = 1; },
       "\\(FMO\\) is only allowed in Baseline", 500},
      {"Extended without direct inference",
       [](InputParams* p, VideoParams*) { p->ProfileIDC = 88, p->DirectInferenceFlag = 0; },
       "direct_8x8_inference flag must be equal to 1 in Extended profile \\(ProfileIDC = 88\\)\\.",
       500},
      {"Extended CABAC",
       [](InputParams* p, VideoParams*) { p->ProfileIDC = 88, p->SymbolMode = 1; },
       "CABAC is not allowed in Extended profile \\(ProfileIDC = 88\\)\\.", 500},
      {"chroma search with separate planes",
       [](InputParams* p, VideoParams*) {
         // Separate planes need YUVFormat 3. In another format check_profile clears
         // SeparateColourPlane with a warning, as the corrections test shows, and the conflict
         // with ChromaMEEnable would vanish.
         p->ProfileIDC = 244, p->YUVFormat = 3, p->SeparateColourPlane = 1, p->ChromaMEEnable = 1;
       },
       "\nChromaMEEnable is not allowed when SeparateColourPlane is enabled\\.", 500},
      {"profile 44 with CABAC before the intra rules",
       [](InputParams* p, VideoParams*) {
         // Breaks several rules at once: CABAC is on, IntraPeriod is 2 and the IDR period is still
         // 0. Expecting the CABAC message pins the order in which the rules are applied.
         p->ProfileIDC = 44, p->SymbolMode = 1, p->IntraProfile = 1, p->IntraPeriod = 2;
       },
       "\nCABAC is not allowed in CAVLC 4:4:4 Intra profile \\(ProfileIDC = 44\\)\\.", 500},
      {"intra profile in Main", [](InputParams* p, VideoParams*) { p->IntraProfile = 1; },
       "\nIntraProfile is allowed only with ProfileIDC 100 to 244\\.", 500},
      {"intra profile without IDR period",
       [](InputParams* p, VideoParams*) { p->ProfileIDC = 100, p->IntraProfile = 1; },
       "\nIntraProfile requires IDRPeriod >= 1\\.", 500},
      {"intra profile with intra period 2",
       [](InputParams* p, VideoParams*) {
         // An IDR period of 1 satisfies the rule of the previous case, so the check gets as far as
         // IntraPeriod.
         p->ProfileIDC = 100, p->IntraProfile = 1, p->idr_period = 1, p->IntraPeriod = 2;
       },
       "\nIntraProfile requires IntraPeriod equal 1\\.", 500},
      {"no reference frames", [](InputParams* p, VideoParams*) { p->NumberReferenceFrames = 0; },
       "\nProfiles other than IntraProfile require NumberReferenceFrames > 0\\.", 500},
  };
  expect_refusals(cases, std::size(cases));
}

// Calls check_profile in the test process itself, not in a child, because the corrected fields
// must be readable afterwards. One configuration triggers all four warnings.
TEST(CheckProfile, CorrectionsWarnAndGoOn) {
  Config c;
  // IntraProfile stays 0 here, so the value 1 expected below can only come from the check.
  c.inp->ProfileIDC = 44;
  c.inp->ChromaIntraDisable = 1;
  c.inp->FastCrIntraDecision = 1;
  c.inp->SeparateColourPlane = 1;  // 4:2:0: no effect
  // Both periods are 1 to meet the intra profile rules; a refusal would end the whole test
  // program.
  c.inp->idr_period = 1;
  c.inp->IntraPeriod = 1;
  ::testing::internal::CaptureStderr();
  check_profile(c.inp.get());
  // Ends the capture as well as returning the text, so failures reported below reach the real
  // stderr.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.inp->FastCrIntraDecision, 0);
  EXPECT_EQ(c.inp->SeparateColourPlane, 0);
  EXPECT_EQ(c.inp->IntraProfile, 1);
  // Config started with 2. Zero is refused for other profiles but is the corrected value once
  // IntraProfile is set.
  EXPECT_EQ(c.inp->NumberReferenceFrames, 0);
  // These are plain substrings for find, not regular expressions, so parentheses and dots stand
  // unescaped.
  for (const char* text :
       {"\n Warning: ChromaIntraDisable and FastCrIntraDecision cannot be combined together.\n "
        "Using only Chroma Intra DC mode.\n",
        "\nWarning: SeparateColourPlane has only effect in 4:4:4 chroma mode (YUVFormat=3),\n",
        "\nWarning: ProfileIDC equal to 44 implies an Intra only profile, setting IntraProfile = "
        "1.",
        "\nWarning: Setting NumberReferenceFrames to 0 in IntraProfile."})
    EXPECT_NE(err.find(text), std::string::npos) << text;
  // Slice groups stay allowed where H.264 has them.
  for (int profile : {66, 88}) {
    Config ok;
    ok.inp->ProfileIDC = profile;
    // The field holds the count less one, so 7 means eight slice groups.
    ok.inp->num_slice_groups_minus1 = 7;
    // No expectation is needed: a refusal would exit the test program here.
    ok.check();
  }
}

// Pairs values at or just inside a limit with values beyond it, so a wrong table entry or a
// comparison that is off by one shows up.
TEST(CheckLevelLimits, EdgesOfTheLimits) {
  struct Case {
    const char* label;
    // crop_bottom counts luma rows added below the picture to fill whole macroblocks: 1080 + 8 =
    // 1088 rows, or 68 macroblock rows.
    int profile, level, width, height, crop_bottom;
    double rate;
    int bitrate;
    const char* message;  // null: accepted
  };
  // Rates are counted in macroblocks: 720x576 is 45 x 36 = 1620, which at 25 Hz gives exactly
  // 40500 and at 30 Hz 48600. 8192x4320 is 512 x 270 = 138240, so 120 Hz gives 16588800, under the
  // 16711680 limit, and 121 Hz gives 16727040, over it. The bit rate limit depends on the profile
  // too: at level 2 Main stops at 2400000 and High at 3000000.
  const Case cases[] = {
      {"720x576 at 25 Hz, level 3", 77, 30, 720, 576, 0, 25, 0, nullptr},
      {"720x576 at 30 Hz, level 3", 77, 30, 720, 576, 0, 30, 0,
       "\nMB Processing Rate \\(48600\\) exceeds maximum allowed processing rate \\(40500\\) at "
       "specified LevelIdc 3\\.0\n"},
      {"Main at the level 2 bit rate", 77, 20, 176, 144, 0, 25, 2400000, nullptr},
      {"Main above the level 2 bit rate", 77, 20, 176, 144, 0, 25, 2400001,
       "\nBit Rate \\(2400001\\) exceeds maximum allowed bit rate \\(2400000\\) at specified "
       "LevelIdc 2\\.0 for NAL HRD\n"},
      {"High at its level 2 bit rate", 100, 20, 176, 144, 0, 25, 3000000, nullptr},
      {"High above its level 2 bit rate", 100, 20, 176, 144, 0, 25, 3000001,
       "\\(3000000\\) at specified LevelIdc 2\\.0"},
      {"level 1b at its bit rate", 77, 9, 176, 144, 0, 15, 153600, nullptr},
      {"level 1b above its bit rate", 77, 9, 176, 144, 0, 15, 153601,
       "\\(153600\\) at specified LevelIdc 0\\.9"},
      {"level 1 above its bit rate", 77, 10, 176, 144, 0, 15, 76801,
       "\\(76800\\) at specified LevelIdc 1\\.0"},
      {"1920x1088 at level 4", 100, 40, 1920, 1080, 8, 30, 0, nullptr},
      {"1920x1088 at level 3.2", 100, 32, 1920, 1080, 8, 25, 0,
       "\nPicSizeInMbs exceeds maximum allowed size at specified LevelIdc 3\\.2\n"},
      {"level 5.2", 100, 52, 3840, 2160, 8, 60, 0, nullptr},
      {"level 6", 100, 60, 8192, 4320, 0, 30, 0, nullptr},
      {"level 6.1", 100, 61, 8192, 4320, 0, 60, 0, nullptr},
      {"level 6.2", 100, 62, 8192, 4320, 0, 120, 0, nullptr},
      {"level 6.2 at 121 Hz", 100, 62, 8192, 4320, 0, 121, 0,
       "MB Processing Rate \\(16727040\\) exceeds maximum allowed processing rate \\(16711680\\)"},
      {"unknown level", 100, 45, 176, 144, 0, 30, 0, "getMaxFs: Unknown LevelIdc"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Config c;
    c.inp->ProfileIDC = k.profile;
    c.inp->LevelIDC = k.level;
    c.inp->OutputWidth = k.width;
    c.inp->OutputHeight = k.height;
    c.vid->auto_crop_bottom = k.crop_bottom;
    c.inp->output_format.frame_rate = k.rate;
    // Zero in the rows that are not about bit rate, where it must pass.
    c.inp->Bitrate = k.bitrate;
    // Only check_level_limits runs, so profile rules cannot interfere. Refused rows exit in a
    // child with 500 & 255 = 244; accepted rows run in the test process, where an unexpected
    // refusal would end the program.
    if (k.message)
      EXPECT_EXIT(check_level_limits(c.vid, c.inp.get()), ExitedWithCode(500 & 255), k.message);
    else
      check_level_limits(c.vid, c.inp.get());
  }
}

// The refusals go through Config::check, so each row must also pass check_profile before its level
// rule is reached.
TEST(CheckLevelLimits, OtherRules) {
  const Refusal cases[] = {
      {"fields at level 1.3",
       [](InputParams* p, VideoParams*) { p->LevelIDC = 13, p->PicInterlace = 1; },
       "\nInterlace modes only supported for LevelIDC in the range of 21 and 41\\. Please check "
       "your settings\\.\n",
       500},
      {"MBAFF at level 4.2",
       [](InputParams* p, VideoParams*) { p->LevelIDC = 42, p->MbInterlace = 1; },
       "Interlace modes only supported", 500},
      {"large intra pictures without slices",
       [](InputParams* p, VideoParams*) {
         // 1280x720 is 80 x 45 = 3600 macroblocks, above the 1620 from which slices are required.
         // SliceMode stays 0.
         p->ProfileIDC = 100, p->IntraProfile = 1, p->OutputWidth = 1280, p->OutputHeight = 720;
         // Without both periods at 1, check_profile would refuse the intra profile first, with
         // another message.
         p->idr_period = p->IntraPeriod = 1;
       },
       "\nIntraProfile with PicSizeInMbs > 1620 requires SliceMode equal 1\\.", 500},
      {"large intra pictures in long slices",
       [](InputParams* p, VideoParams*) {
         p->ProfileIDC = 100, p->IntraProfile = 1, p->OutputWidth = 1280, p->OutputHeight = 720;
         // Config's level 4 has a MaxFs of 8192 macroblocks, a quarter of which is 2048, so 2049
         // is the smallest length refused.
         p->idr_period = p->IntraPeriod = 1, p->SliceMode = 1, p->SliceArgument = 2049;
       },
       "\nIntraProfile requires SliceArgument smaller or equal to 1/4 MaxFs at specified LevelIdc "
       "40\\.",
       500},
      {"depth in High",
       [](InputParams* p, VideoParams* v) { p->ProfileIDC = 100, v->is_depth = 1; },
       "The ProfileIDc for depth shall be set to 138 or 139", 500},
      {"3D texture without its tools",
       [](InputParams* p, VideoParams*) { p->ProfileIDC = 139, p->ThreeDVCoding = 1; },
       "The profileIDC cannot be larger than 128 for Multi-view compatible", 500},
  };
  expect_refusals(cases, std::size(cases));

  // Accepted: slices of a quarter MaxFS, a 3D texture with its tools, depth
  // in 138, and direct inference turned on from level 3 with a warning.
  Config c;
  c.inp->ProfileIDC = 100;
  c.inp->IntraProfile = 1;
  c.inp->OutputWidth = 1280;
  c.inp->OutputHeight = 720;
  c.inp->SliceMode = 1;
  // Exactly a quarter of 8192, the longest slice accepted. The periods can stay 0 because
  // check_profile is not called on this configuration.
  c.inp->SliceArgument = 2048;
  // Config sets this flag to 1, so it has to be cleared for the level check to have something to
  // correct.
  c.inp->DirectInferenceFlag = 0;
  ::testing::internal::CaptureStderr();
  check_level_limits(c.vid, c.inp.get());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "\nWarning: LevelIDC 3.0 and above require direct_8x8_inference to be set to 1. "
                "Please check your settings.\n"),
            std::string::npos);
  // The check writes the correction back into the parameters, so later users of them see the flag
  // set.
  EXPECT_EQ(c.inp->DirectInferenceFlag, 1);
  Config three_dv;
  three_dv.inp->ProfileIDC = 138;
  // The refused texture row sets ThreeDVCoding alone and leaves CompatibilityCategory at 0; here
  // both are on.
  three_dv.inp->ThreeDVCoding = three_dv.inp->CompatibilityCategory = 1;
  check_level_limits(three_dv.vid, three_dv.inp.get());
  // The same parameters serve again with only the depth mark changed, so profile 138 is shown to
  // pass for texture and depth alike.
  three_dv.vid->is_depth = 1;
  check_level_limits(three_dv.vid, three_dv.inp.get());
}

}  // namespace
