/*
 * Holds one encoder configuration against the rules of its announced profile and the limits of its
 * level. A combination that breaks a rule ends the run through refuse, while a few contradictions
 * are settled in place: the key in p_Inp is changed and a warning printed. Because of these
 * changes the order matters: check_level_limits reads IntraProfile, which check_profile may just
 * have switched on for profile 44, so the profile check has to come first for the slice rules of
 * large intra pictures to apply.
 */
#include "conformance.h"

#include <cstdarg>
#include <cstdio>

#include "fatal.h"
#include "level_limits.h"
#include "profiles.h"
#include "exit_codes.h"

namespace {

// The message is built in the shared fatal_message_buffer, cut to FATAL_MESSAGE_SIZE, and the run
// ends with the given code. Since this does not return, the checks below need no else branch: code
// after a refusal may rely on its condition being false.
[[noreturn]] __attribute__((format(printf, 2, 3))) void refuse(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, format, args);
  va_end(args);
  fatal_error(fatal_message_buffer, code);
}

}  // namespace

void check_profile(InputParams* p_Inp) {
  const int profile = p_Inp->ProfileIDC;
  if (!is_known_profile(profile))
    refuse(EXIT_BITSTREAM,
           "Profile must be in\n\n  66 (Baseline),\n  77 (Main),\n  88 (Extended),\n 100 "
           "(High),\n 110 (High 10 or High 10 Intra)\n 122 (High 4:2:2 or High 4:2:2 Intra),\n "
           "244 (High 4:4:4 predictive or High 4:4:4 Intra),\n  44 (CAVLC 4:4:4 Intra)\n 118 "
           "(MVC profile)\n 138 (3DV profile)\n");
  const bool cabac = p_Inp->SymbolMode == 1;
  const bool interlace = p_Inp->PicInterlace || p_Inp->MbInterlace;

  // Tools of one profile or none.
  if (p_Inp->PartitionMode != 0 && cabac)
    refuse(EXIT_BITSTREAM, "Data partitioning and CABAC is not supported in any profile.");
  if (p_Inp->UseRedundantPicture && profile != BASELINE_PROFILE && profile != EXTENDED_PROFILE)
    refuse(EXIT_BITSTREAM,
           "Redundant pictures are only allowed in Baseline (ProfileIDC = 66) and Extended "
           "(ProfileIDC = 88) profiles.");
  if (p_Inp->PartitionMode != 0 && profile != EXTENDED_PROFILE)
    refuse(EXIT_BITSTREAM, "Data partitioning is only allowed in Extended profile (ProfileIDC = 88).");
  if (p_Inp->ChromaIntraDisable && p_Inp->FastCrIntraDecision) {
    print_error(
        "\n Warning: ChromaIntraDisable and FastCrIntraDecision cannot be combined together.\n "
        "Using only Chroma Intra DC mode.\n");
    p_Inp->FastCrIntraDecision = 0;
  }
  if (p_Inp->SPPicturePeriodicity != 0 && profile != EXTENDED_PROFILE)
    refuse(EXIT_BITSTREAM, "SP pictures are only allowed in Extended profile (ProfileIDC = 88).");
  // Reached with a nonzero period for Extended alone, since the test above has turned the other
  // profiles away.
  if (p_Inp->SPPicturePeriodicity != 0 && p_Inp->YUVFormat != 1)
    refuse(EXIT_BITSTREAM, "SP and SI pictures are coded in 4:2:0 only (YUVFormat = 1).");

  // Baseline.
  if (profile == BASELINE_PROFILE) {
    // PReplaceBSlice lifts this refusal: NumberBFrames = 2 passes in Baseline when that key is
    // set.
    if ((p_Inp->NumberBFrames != 0 || p_Inp->BReferencePictures == 2) && !p_Inp->PReplaceBSlice)
      refuse(EXIT_BITSTREAM, "B slices are not allowed in Baseline profile (ProfileIDC = 66).");
    if (p_Inp->WeightedPrediction || p_Inp->WeightedBiprediction || p_Inp->DepthRangeBasedWP)
      refuse(EXIT_BITSTREAM, "Weighted prediction is not allowed in Baseline profile (ProfileIDC = 66).");
    if (cabac) refuse(EXIT_BITSTREAM, "CABAC is not allowed in Baseline profile (ProfileIDC = 66).");
    if (interlace)
      refuse(EXIT_BITSTREAM, "Interlace tools are not allowed in Baseline profile (ProfileIDC = 66).");
    if (p_Inp->GenerateMultiplePPS)
      refuse(EXIT_PARAMETER,
             "GenerateMultiplePPS is not supported for Baseline profile because it requires "
             "enabling Weighted prediction.\n");
  }
  // Slice groups exist in Baseline and Extended only.
  if (p_Inp->num_slice_groups_minus1 != 0 && profile != BASELINE_PROFILE &&
      profile != EXTENDED_PROFILE)
    refuse(EXIT_BITSTREAM,
           "num_slice_groups_minus1>0 (FMO) is only allowed in Baseline (ProfileIDC = 66) and "
           "Extended (ProfileIDC = 88) profiles.");
  // Extended.
  if (profile == EXTENDED_PROFILE) {
    if (p_Inp->DirectInferenceFlag == 0)
      refuse(EXIT_BITSTREAM,
             "direct_8x8_inference flag must be equal to 1 in Extended profile (ProfileIDC = "
             "88).");
    if (cabac) refuse(EXIT_BITSTREAM, "CABAC is not allowed in Extended profile (ProfileIDC = 88).");
  }

  // Separate colour planes.
  if (p_Inp->SeparateColourPlane) {
    if (p_Inp->YUVFormat != 3) {
      print_error(
          "\nWarning: SeparateColourPlane has only effect in 4:4:4 chroma mode (YUVFormat=3),\n "
          "        disabling SeparateColourPlane.");
      p_Inp->SeparateColourPlane = 0;
    }
    if (p_Inp->ChromaMEEnable)
      refuse(EXIT_BITSTREAM, "\nChromaMEEnable is not allowed when SeparateColourPlane is enabled.");
  }

  // CAVLC 4:4:4 Intra and the intra profiles.
  if (profile == CAVLC444_INTRA_PROFILE) {
    if (p_Inp->SymbolMode != 0)
      refuse(EXIT_BITSTREAM, "\nCABAC is not allowed in CAVLC 4:4:4 Intra profile (ProfileIDC = 44).");
    // Has to stand before the IntraProfile block: setting the key here sends profile 44 through
    // the intra rules below, so it too needs IDRPeriod >= 1 and IntraPeriod = 1.
    if (!p_Inp->IntraProfile) {
      print_error(
          "\nWarning: ProfileIDC equal to 44 implies an Intra only profile, setting IntraProfile "
          "= 1.");
      p_Inp->IntraProfile = 1;
    }
  }
  if (p_Inp->IntraProfile) {
    // Profile 44 lies numerically below HIGH_PROFILE although it is intra only, hence its own
    // exception.
    if (profile < HIGH_PROFILE && profile != CAVLC444_INTRA_PROFILE)
      refuse(EXIT_BITSTREAM, "\nIntraProfile is allowed only with ProfileIDC %d to %d.", HIGH_PROFILE,
             HIGH444_PROFILE);
    if (p_Inp->idr_period == 0) refuse(EXIT_BITSTREAM, "\nIntraProfile requires IDRPeriod >= 1.");
    if (p_Inp->IntraPeriod != 1) refuse(EXIT_BITSTREAM, "\nIntraProfile requires IntraPeriod equal 1.");
    if (p_Inp->NumberReferenceFrames != 0) {
      print_error("\nWarning: Setting NumberReferenceFrames to 0 in IntraProfile.");
      p_Inp->NumberReferenceFrames = 0;
    }
    // Leaves before the last test, which demands at least one reference frame; the count is 0 by
    // now and would fail there.
    return;
  }
  if (p_Inp->NumberReferenceFrames == 0)
    refuse(EXIT_BITSTREAM, "\nProfiles other than IntraProfile require NumberReferenceFrames > 0.");
}

void check_level_limits(VideoParams* p_Vid, InputParams* p_Inp) {
  const int level = p_Inp->LevelIDC;
  // LevelIDC is ten times the level number, so 41 is shown as 4.1.
  const double shown = level / 10.0;
  if (level >= 30 && p_Inp->DirectInferenceFlag == 0) {
    print_error(
        "\nWarning: LevelIDC 3.0 and above require direct_8x8_inference to be set to 1. Please "
        "check your settings.\n");
    p_Inp->DirectInferenceFlag = 1;
  }
  // Both bounds are inclusive: levels 21 and 41 themselves still allow interlace.
  if ((p_Inp->PicInterlace || p_Inp->MbInterlace) && (level < 21 || level > 41))
    refuse(EXIT_BITSTREAM,
           "\nInterlace modes only supported for LevelIDC in the range of 21 and 41. Please check "
           "your settings.\n");

  // Frame size and the slices of large intra pictures.
  const int64_t mbs = ((int64_t)p_Inp->OutputWidth + p_Vid->auto_crop_right) *
                      ((int64_t)p_Inp->OutputHeight + p_Vid->auto_crop_bottom) / 256;
  // The size counted is the coded one, with the cropping added back: 1920 x (1080 + 8) / 256 gives
  // 8160 macroblocks. The product is taken in 64 bits so that large dimensions cannot overflow
  // before the comparison.
  const int max_fs = getMaxFs(level);
  if (mbs > max_fs)
    refuse(EXIT_BITSTREAM, "\nPicSizeInMbs exceeds maximum allowed size at specified LevelIdc %.1f\n", shown);
  if (p_Inp->IntraProfile && mbs > 1620) {
    if (p_Inp->SliceMode != 1)
      refuse(EXIT_BITSTREAM, "\nIntraProfile with PicSizeInMbs > 1620 requires SliceMode equal 1.");
    // The quarter is an integer division: a frame limit of 8192 allows up to 2048 macroblocks in
    // SliceArgument.
    if (p_Inp->SliceArgument > max_fs / 4)
      refuse(EXIT_BITSTREAM,
             "\nIntraProfile requires SliceArgument smaller or equal to 1/4 MaxFs at specified "
             "LevelIdc %d.",
             level);
  }

  // Macroblock rate and the NAL bit rate.
  const int64_t rate = (int64_t)((double)mbs * p_Inp->output_format.frame_rate + 0.5);
  // The rate is rounded to the nearest integer: 8160 macroblocks at 29.97 frames per second give
  // 244555. It uses the output frame rate, so the picture formats must have been derived before
  // this check.
  const int max_mbps = getMaxMBPS(level);
  if (rate > max_mbps)
    refuse(EXIT_BITSTREAM,
           "\nMB Processing Rate (%lld) exceeds maximum allowed processing rate (%d) at specified "
           "LevelIdc %.1f\n",
           (long long)rate, max_mbps, shown);
  // The table value is scaled to bits per second by profile: an entry of 20000 allows 24000000
  // below HIGH_PROFILE and 30000000 from there on. Profile 44 gets the lower factor, as the choice
  // goes by number.
  const int64_t max_bit_rate =
      (int64_t)getMaxBR(level) * (p_Inp->ProfileIDC < HIGH_PROFILE ? 1200 : 1500);
  if (p_Inp->Bitrate > max_bit_rate)
    refuse(EXIT_BITSTREAM,
           "\nBit Rate (%d) exceeds maximum allowed bit rate (%lld) at specified LevelIdc %.1f for "
           "NAL HRD\n",
           p_Inp->Bitrate, (long long)max_bit_rate, shown);

  // Profiles of the depth and of a multiview texture.
  const bool three_dv = is_3dv_profile(p_Inp->ProfileIDC);
  // Depth must carry a 3D-video profile. A texture may carry one only when both ThreeDVCoding and
  // CompatibilityCategory are nonzero.
  if (p_Vid->is_depth) {
    if (!three_dv) refuse(EXIT_BITSTREAM, "The ProfileIDc for depth shall be set to 138 or 139");
  } else if (three_dv && !(p_Inp->ThreeDVCoding && p_Inp->CompatibilityCategory)) {
    refuse(EXIT_BITSTREAM, "The profileIDC cannot be larger than 128 for Multi-view compatible");
  }
}
