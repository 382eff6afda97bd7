// profile_idc values of the H.264 profiles the programs code and read, and
// the profile classes both programs test.
#pragma once

constexpr int CAVLC444_INTRA_PROFILE = 44;
constexpr int BASELINE_PROFILE = 66;
constexpr int MAIN_PROFILE = 77;
constexpr int EXTENDED_PROFILE = 88;
constexpr int HIGH_PROFILE = 100;
constexpr int HIGH10_PROFILE = 110;
constexpr int HIGH422_PROFILE = 122;
constexpr int HIGH444_PROFILE = 244;
// Profiles whose streams carry a subset sequence parameter set.
constexpr int MULTIVIEW_HIGH = 118;
constexpr int STEREO_HIGH = 128;
constexpr int ThreeDV_HIGH = 138;
constexpr int ThreeDV_EXTEND_HIGH = 139;

// Every profile above.
constexpr bool is_known_profile(int p) {
  return p == CAVLC444_INTRA_PROFILE || p == BASELINE_PROFILE || p == MAIN_PROFILE ||
         p == EXTENDED_PROFILE || p == HIGH_PROFILE || p == HIGH10_PROFILE || p == MULTIVIEW_HIGH ||
         p == HIGH422_PROFILE || p == STEREO_HIGH || p == ThreeDV_HIGH ||
         p == ThreeDV_EXTEND_HIGH || p == HIGH444_PROFILE;
}

// The profiles whose SPS carries the chroma format, the bit depths and the
// scaling lists.
constexpr bool is_frext_profile(int p) {
  return p == CAVLC444_INTRA_PROFILE || p == HIGH_PROFILE || p == HIGH10_PROFILE ||
         p == MULTIVIEW_HIGH || p == HIGH422_PROFILE || p == STEREO_HIGH || p == ThreeDV_HIGH ||
         p == ThreeDV_EXTEND_HIGH || p == HIGH444_PROFILE;
}

// profile_idc from High up, and CAVLC 4:4:4 Intra: the tools of the High
// profiles (level 1b as level_idc 9, long level escapes, ...).
constexpr bool is_high_class_profile(int p) {
  return p >= HIGH_PROFILE || p == CAVLC444_INTRA_PROFILE;
}

// Baseline, Main and Extended.
constexpr bool is_baseline_main_extended(int p) {
  return p == BASELINE_PROFILE || p == MAIN_PROFILE || p == EXTENDED_PROFILE;
}

// The multiview profiles (subset SPS), and of them the 3D-video ones.
constexpr bool is_multiview_profile(int p) {
  return p == MULTIVIEW_HIGH || p == STEREO_HIGH || p == ThreeDV_HIGH || p == ThreeDV_EXTEND_HIGH;
}
constexpr bool is_3dv_profile(int p) { return p == ThreeDV_HIGH || p == ThreeDV_EXTEND_HIGH; }
