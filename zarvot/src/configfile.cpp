/*
 * Builds the two tables that tie configuration keys to fields of the texture and the depth
 * parameter image, and hands them out by pass number. One constant list gives the texture keys
 * their field offsets, types, defaults and limits; the depth list is derived from it by replacing,
 * moving and dropping rows. At start-up the offsets are turned into addresses inside the two
 * images and both tables get a closing null row. A pass of 0 means texture, any other value depth.
 * Once an image holds its values, check_key_ranges applies the row limits and then the rules that
 * span several fields.
 */
#include "configfile.h"

#include <strings.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "fatal.h"
#include "exit_codes.h"

// The rows of texture_key_map point into this object. It has static storage, so those pointers
// hold for the whole run, and a value stored through a row is at once visible here.
InputParams texture_param_image;
// Has the same type as the texture image, so one field offset fits both. Fields such as IVMP and
// VSDWeight exist in both objects, but just the depth table has rows that reach them.
InputParams depth_param_image;
// The extra row is the terminator with a null name. TEXTURE_KEY_COUNT has to match the rows listed
// in texture_keys: a longer list does not compile, and a shorter one would leave zeroed rows
// without a name at the end.
ConfigMapEntry texture_key_map[TEXTURE_KEY_COUNT + 1];
// DEPTH_KEY_COUNT is checked while the depth order is worked out, so adding or dropping a depth
// key means changing the constant as well. As in the texture table, one more row holds the null
// name that ends a scan.
ConfigMapEntry depth_key_map[DEPTH_KEY_COUNT + 1];

// Both addresses go with a single size because the two images are of one type. The pointers name
// the live objects above, not copies of them.
const ConfigParamImages config_param_images = {&texture_param_image, &depth_param_image,
                                               sizeof(InputParams)};

namespace {

// One key with its field given as an offset into InputParams, so one list
// serves both images.
struct KeySpec {
  // Compared by content, not by address. The depth derivation matches it with exact case while
  // in_table ignores case, so two different keys should differ in more than case.
  const char* name;
  // Becomes an address once make_row adds it to an image. Two keys may share an offset: InputFile1
  // and InputFile both lead to input_file[0].file_name, so they are two names for one buffer.
  size_t offset;
  // Says how the bytes at the offset are to be read: CONFIG_INT, CONFIG_DOUBLE or CONFIG_TEXT. It
  // has to agree with the declared type of the field, or a value would be stored in the wrong
  // format or width.
  int type;
  // One double serves both number types, since it holds int defaults such as 60000 exactly as well
  // as fractions such as 0.68. Text keys carry a plain 0 here, which is a filler and not a default
  // text.
  double default_value;
  // Decides whether min and max mean anything, so the three have to be read together. The same
  // pair 0, 0 is a filler in an unchecked row and a lower bound of 0 in an AT_LEAST row.
  int limit;
  // Kept as a double so that int and double keys share one layout. It may be negative:
  // FramesToBeEncoded accepts -1 and the deblocking offsets go down to -6.
  double min;
  // An upper bound just for the two range kinds. OutputWidth has a min of 16 and a max of 0, which
  // would leave no legal value if max were applied to it.
  double max;
  // The capacity in bytes of a text field, including room for the closing null character. Number
  // keys have 0, as their width follows from the type.
  int size;
};

// For keys taken as they come. ProfileIDC shows that the bounds are fillers: its default is 88
// while min and max are both 0.
constexpr int NO_CHECK = CONFIG_NO_LIMIT;
// A closed interval: PSliceSkip has the bounds 0 and 1 and the default 1, so the upper end itself
// is a legal value.
constexpr int RANGE = CONFIG_RANGE;
// Just a lower bound. SliceArgument, for instance, starts at 1 and has no ceiling, and the 0 in
// its last place says nothing.
constexpr int AT_LEAST = CONFIG_MIN;
// Used for keys that hold a quantiser itself, and the rows that use it give 0 and 51. Keys that
// hold a difference, such as ChromaQPOffset with -51 to 51 or RCMaxQPChange, use RANGE.
constexpr int QP_RANGE = CONFIG_QP_RANGE;

// offsetof turns a misspelt field into a compile error, but a field of another type passes
// unnoticed, so this macro is for int fields alone. The last member is 0 because a number needs no
// buffer size.
#define KEY_I(key, field, def, lim, lo, hi) \
  KeySpec { key, offsetof(InputParams, field), CONFIG_INT, def, lim, lo, hi, 0 }
// Differs from the int form in the type tag alone. The tag is what keeps an eight-byte field from
// being handled as an int, so a double field has to be listed with this macro.
#define KEY_D(key, field, def, lim, lo, hi) \
  KeySpec { key, offsetof(InputParams, field), CONFIG_DOUBLE, def, lim, lo, hi, 0 }
// Takes the size from the field, so enlarging a buffer in InputParams needs no change here. The
// field has to be a char array: for a pointer, sizeof would give the size of the pointer. declval
// supplies an object for sizeof without creating one, and the cast avoids a narrowing error inside
// the braces.
#define KEY_T(key, field)                                               \
  KeySpec {                                                             \
    key, offsetof(InputParams, field), CONFIG_TEXT, 0, NO_CHECK, 0, 0, \
        (int)sizeof(std::declval<InputParams&>().field)                \
  }

// The texture table in row order. SearchRange, AlcSearchRangeX and
// AlcSearchRangeY are capped so that 4 x range quarter samples fit a 16-bit
// vector; NumberOfViews is limited to the 16 entries of the per-view arrays.
constexpr std::array<KeySpec, TEXTURE_KEY_COUNT> texture_keys = {{
  KEY_I("ProfileIDC", ProfileIDC, 88, NO_CHECK, 0, 0),
  KEY_I("IntraProfile", IntraProfile, 0, RANGE, 0, 1),
  KEY_I("LevelIDC", LevelIDC, 21, NO_CHECK, 0, 0),
  KEY_D("FrameRate", FrameRate, 30, RANGE, 0, 480),
  KEY_I("Enable32Pulldown", Enable32Pulldown, 0, RANGE, 0, 2),
  KEY_I("ResendSPS", ResendSPS, 0, RANGE, 0, 3),
  KEY_I("StartFrame", StartFrame, 0, AT_LEAST, 0, 0),
  KEY_I("IntraPeriod", IntraPeriod, 0, AT_LEAST, 0, 0),
  KEY_I("IDRPeriod", idr_period, 0, AT_LEAST, 0, 0),
  KEY_I("IntraDelay", intra_delay, 0, AT_LEAST, 0, 0),
  KEY_I("AdaptiveIntraPeriod", AdaptiveIntraPeriod, 0, RANGE, 0, 1),
  KEY_I("AdaptiveIDRPeriod", AdaptiveIDRPeriod, 0, RANGE, 0, 2),
  KEY_I("EnableOpenGOP", EnableOpenGOP, 0, RANGE, 0, 1),
  KEY_I("EnableIDRGOP", EnableIDRGOP, 0, RANGE, 0, 1),
  KEY_I("FramesToBeEncoded", FramesToBeEncoded, 1, AT_LEAST, -1, 0),
  KEY_I("QPISlice", QPISlice, 24, QP_RANGE, 0, 51),
  KEY_I("QPPSlice", QPPSlice, 24, QP_RANGE, 0, 51),
  KEY_I("QPBSlice", QPBSlice, 24, QP_RANGE, 0, 51),
  KEY_I("QPSPSlice", QPSPSlice, 24, QP_RANGE, 0, 51),
  KEY_I("QPSISlice", QPSISlice, 24, QP_RANGE, 0, 51),
  KEY_I("ChangeQPFrame", ChangeQPFrame, 0, AT_LEAST, 0, 0),
  KEY_I("ChangeQPI", ChangeQPI, 0, NO_CHECK, 0, 0),
  KEY_I("ChangeQPP", ChangeQPP, 0, NO_CHECK, 0, 0),
  KEY_I("ChangeQPB", ChangeQPB, 0, NO_CHECK, 0, 0),
  KEY_I("ChangeQPSP", ChangeQPSP, 0, NO_CHECK, 0, 0),
  KEY_I("ChangeQPSI", ChangeQPSI, 0, NO_CHECK, 0, 0),
  KEY_I("QPSP2Slice", QPSP2Slice, 0, QP_RANGE, 0, 51),
  KEY_I("FrameSkip", FrameSkip, 0, AT_LEAST, 0, 0),
  KEY_I("DisableSubpelME", DisableSubpelME, 0, RANGE, 0, 1),
  KEY_I("SearchRange", SearchRange, 16, RANGE, 0, MAX_SEARCH_RANGE),
  KEY_I("NumberReferenceFrames", NumberReferenceFrames, 1, RANGE, 0, 16),
  KEY_I("PList0References", PList0References, 0, RANGE, 0, 16),
  KEY_I("BList0References", BList0References, 0, RANGE, 0, 16),
  KEY_I("BList1References", BList1References, 1, RANGE, 0, 16),
  KEY_T("3DVConfigFile", ThreeDVConfigFile),
  KEY_I("NumberOfViews", NumOfViews, 1, RANGE, 1, MAX_NUM_VIEWS),
  KEY_I("InterPredictionAtAnchor", InterPredictionAtAnchor, 0, RANGE, 0, 1),
  KEY_I("CompatibilityCategory", CompatibilityCategory, 0, RANGE, 0, 1),
  KEY_I("GradualViewRefresh", GradualViewRefresh, 0, RANGE, 0, 1),
  KEY_I("DepthType", DepthType, 1, NO_CHECK, 0, 0),
  KEY_I("Precision", Precision, 1, AT_LEAST, 1, 0),
  KEY_I("Filter", Filter, 1, RANGE, 0, 2),
  KEY_I("BoundaryNoiseRemoval", BoundaryNoiseRemoval, 1, RANGE, 0, 1),
  KEY_I("PrecFocalLength", PrecFocalLength, 18, RANGE, 0, 25),
  KEY_I("PrecPrincipalPoint", PrecPrincipalPoint, 18, RANGE, 0, 25),
  KEY_I("PrecTranslation", PrecTranslation, 18, RANGE, 0, 25),
  KEY_I("MantissaLenDepthRange", MantissaLenDepthRange, 25, RANGE, 0, 30),
  KEY_I("3DVCoding", ThreeDVCoding, 0, RANGE, 0, 1),
  KEY_T("3DVCodingOrder", ThreeDVCodingOrder),
  KEY_I("SubPelOption", SubPelOption, 2, RANGE, 1, 4),
  KEY_I("UpsampleRefs", UpsampleRefs, 2, RANGE, 1, 4),
  KEY_I("SplattingOption", SplattingOption, 2, RANGE, 0, 2),
  KEY_I("BoundaryGrowth", BoundaryGrowth, 4, AT_LEAST, 0, 0),
  KEY_I("MergingOption", MergingOption, 2, RANGE, 0, 2),
  KEY_I("DepthThreshold", DepthThreshold, 75, RANGE, 0, 255),
  KEY_I("HoleCountThreshold", HoleCountThreshold, 30, RANGE, 0, 49),
  KEY_I("TemporalImprovement", TemporalImprovement, 0, RANGE, 0, 1),
  KEY_I("DepthBasedMVP", DepthBasedMVP, 0, RANGE, 0, 1),
  KEY_I("ThresholdForDMVP", ThresholdForDMVP, 12, AT_LEAST, 0, 0),
  KEY_I("PreJVFMode", PreJVFMode, 0, RANGE, 0, 2),
  KEY_I("ThresholdForPreJVF", ThresholdForPreJVF, 0, NO_CHECK, 0, 0),
  KEY_I("InLoopJVF", InLoopJVF, 0, RANGE, 0, 2),
  KEY_I("ThresholdForInLoopJVF", ThresholdForInLoopJVF, 0, NO_CHECK, 0, 0),
  KEY_I("SliceHeaderPred", SliceHeaderPred, 0, RANGE, 0, 1),
  KEY_I("PredSliceHeaderSrc", PredSliceHeaderSrc, 0, RANGE, 0, 3),
  KEY_I("PredRefListsSrc", PredRefListsSrc, 0, RANGE, 0, 3),
  KEY_I("PredWeightTableSrc", PredWeightTableSrc, 0, RANGE, 0, 3),
  KEY_I("PredDecRefPicMarkingSrc", PredDecRefPicMarkingSrc, 0, RANGE, 0, 3),
  KEY_I("Log2MaxFNumMinus4", Log2MaxFNumMinus4, 0, RANGE, -1, 12),
  KEY_I("Log2MaxPOCLsbMinus4", Log2MaxPOCLsbMinus4, 2, RANGE, -1, 12),
  KEY_I("GenerateMultiplePPS", GenerateMultiplePPS, 0, RANGE, 0, 1),
  KEY_I("ResendPPS", ResendPPS, 0, RANGE, 0, 1),
  KEY_I("SendAUD", SendAUD, 0, RANGE, 0, 2),
  KEY_I("SourceWidth", SourceWidth, 176, AT_LEAST, 0, 0),
  KEY_I("SourceHeight", SourceHeight, 144, AT_LEAST, 0, 0),
  KEY_I("SourceResize", SourceResize, 0, RANGE, 0, 1),
  KEY_I("OutputWidth", OutputWidth, 176, AT_LEAST, 16, 0),
  KEY_I("OutputHeight", OutputHeight, 144, AT_LEAST, 16, 0),
  KEY_I("OriginalWidth", OriginalWidth, 176, AT_LEAST, 16, 0),
  KEY_I("OriginalHeight", OriginalHeight, 144, AT_LEAST, 16, 0),
  KEY_I("OutputOriResPic", OutputOriResPic, 1, AT_LEAST, 0, 0),
  KEY_I("Grayscale", Grayscale, 0, NO_CHECK, 0, 0),
  KEY_I("MbLineIntraUpdate", MbLineIntraUpdate, 0, RANGE, 0, 1),
  KEY_I("SliceMode", SliceMode, 0, RANGE, 0, 3),
  KEY_I("SliceArgument", SliceArgument, 1, AT_LEAST, 1, 0),
  KEY_I("UseConstrainedIntraPred", UseConstrainedIntraPred, 0, RANGE, 0, 1),
  KEY_T("InputFile1", input_file[0].file_name),
  KEY_T("InputFile", input_file[0].file_name),
  KEY_I("InputHeaderLength", InputHeaderLength, 0, AT_LEAST, 0, 0),
  KEY_T("OutputFile", OutputFile),
  KEY_T("ReconFile1", ReconFile1),
  KEY_T("ReconFile2", ReconFile2),
  KEY_T("TraceFile", TraceFile),
  KEY_T("StatsFile", StatsFile),
  KEY_I("DisposableP", DisposableP, 0, RANGE, 0, 1),
  KEY_I("SetFirstAsLongTerm", SetFirstAsLongTerm, 0, RANGE, 0, 1),
  KEY_I("MultiSourceData", MultiSourceData, 0, NO_CHECK, 0, 0),
  KEY_T("InputFile2", InputFile2),
  KEY_T("InputFile3", InputFile3),
  KEY_I("ProcessInput", ProcessInput, 0, RANGE, 0, 4),
  KEY_I("DispPQPOffset", DispPQPOffset, 0, NO_CHECK, 0, 0),
  KEY_I("NumberBFrames", NumberBFrames, 0, AT_LEAST, 0, 0),
  KEY_I("PReplaceBSlice", PReplaceBSlice, 0, RANGE, 0, 1),
  KEY_I("BRefPicQPOffset", BRefPicQPOffset, 0, NO_CHECK, 0, 0),
  KEY_I("DirectModeType", DirectModeType, 0, RANGE, 0, 1),
  KEY_I("DirectInferenceFlag", DirectInferenceFlag, 1, RANGE, 0, 1),
  KEY_I("SPPicturePeriodicity", SPPicturePeriodicity, 0, AT_LEAST, 0, 0),
  KEY_I("SI_FRAMES", SI_FRAMES, 0, RANGE, 0, 1),
  KEY_I("SP_output", SP_output, 0, RANGE, 0, 1),
  KEY_T("SP_output_name", SP_output_name),
  KEY_I("SPSwitchPeriod", SPSwitchPeriod, 0, AT_LEAST, 0, 0),
  KEY_I("SP2_FRAMES", SP2_FRAMES, 0, RANGE, 0, 1),
  KEY_T("SP2_input_name1", SP2_input_name1),
  KEY_T("SP2_input_name2", SP2_input_name2),
  KEY_I("SymbolMode", SymbolMode, 0, RANGE, 0, 1),
  KEY_I("OutFileMode", OutFileMode, 0, RANGE, 0, 1),
  KEY_I("PartitionMode", PartitionMode, 0, RANGE, 0, 1),
  KEY_I("PSliceSkip", PSliceSkip, 1, RANGE, 0, 1),
  KEY_I("PSliceSearch16x16", PSliceSearch16x16, 1, RANGE, 0, 1),
  KEY_I("PSliceSearch16x8", PSliceSearch16x8, 1, RANGE, 0, 1),
  KEY_I("PSliceSearch8x16", PSliceSearch8x16, 1, RANGE, 0, 1),
  KEY_I("PSliceSearch8x8", PSliceSearch8x8, 1, RANGE, 0, 1),
  KEY_I("PSliceSearch8x4", PSliceSearch8x4, 1, RANGE, 0, 1),
  KEY_I("PSliceSearch4x8", PSliceSearch4x8, 1, RANGE, 0, 1),
  KEY_I("PSliceSearch4x4", PSliceSearch4x4, 1, RANGE, 0, 1),
  KEY_I("BSliceDirect", BSliceDirect, 1, RANGE, 0, 1),
  KEY_I("BSliceSearch16x16", BSliceSearch16x16, 1, RANGE, 0, 1),
  KEY_I("BSliceSearch16x8", BSliceSearch16x8, 1, RANGE, 0, 1),
  KEY_I("BSliceSearch8x16", BSliceSearch8x16, 1, RANGE, 0, 1),
  KEY_I("BSliceSearch8x8", BSliceSearch8x8, 1, RANGE, 0, 1),
  KEY_I("BSliceSearch8x4", BSliceSearch8x4, 1, RANGE, 0, 1),
  KEY_I("BSliceSearch4x8", BSliceSearch4x8, 1, RANGE, 0, 1),
  KEY_I("BSliceSearch4x4", BSliceSearch4x4, 1, RANGE, 0, 1),
  KEY_I("BiPredMotionEstimation", BiPredMotionEstimation, 0, RANGE, 0, 1),
  KEY_I("BiPredSearch16x16", BiPredSearch16x16, 1, RANGE, 0, 1),
  KEY_I("BiPredSearch16x8", BiPredSearch16x8, 0, RANGE, 0, 1),
  KEY_I("BiPredSearch8x16", BiPredSearch8x16, 0, RANGE, 0, 1),
  KEY_I("BiPredSearch8x8", BiPredSearch8x8, 0, RANGE, 0, 1),
  KEY_I("BiPredMERefinements", BiPredMERefinements, 0, RANGE, 0, 5),
  KEY_I("BiPredMESearchRange", BiPredMESearchRange, 8, AT_LEAST, 0, 0),
  KEY_I("BiPredMESubPel", BiPredMESubPel, 1, RANGE, 0, 2),
  KEY_I("DisableIntraInInter", DisableIntraInInter, 0, RANGE, 0, 1),
  KEY_I("IntraDisableInterOnly", IntraDisableInterOnly, 0, RANGE, 0, 1),
  KEY_I("DisableIntra4x4", DisableIntra4x4, 0, RANGE, 0, 1),
  KEY_I("DisableIntra16x16", DisableIntra16x16, 0, RANGE, 0, 1),
  KEY_I("Intra4x4ParDisable", Intra4x4ParDisable, 0, RANGE, 0, 1),
  KEY_I("Intra4x4DiagDisable", Intra4x4DiagDisable, 0, RANGE, 0, 1),
  KEY_I("Intra4x4DirDisable", Intra4x4DirDisable, 0, RANGE, 0, 1),
  KEY_I("Intra16x16ParDisable", Intra16x16ParDisable, 0, RANGE, 0, 1),
  KEY_I("Intra16x16PlaneDisable", Intra16x16PlaneDisable, 0, RANGE, 0, 1),
  KEY_I("EnableIPCM", EnableIPCM, 0, RANGE, 0, 2),
  KEY_I("ChromaIntraDisable", ChromaIntraDisable, 0, RANGE, 0, 1),
  KEY_I("RDOptimization", RDOptimization, 0, RANGE, 0, 3),
  KEY_I("DistortionEstimation", DistortionEstimation, 1, AT_LEAST, 0, 0),
  KEY_I("SubMBCodingState", SubMBCodingState, 2, RANGE, 0, 2),
  KEY_I("I16RDOpt", I16RDOpt, 0, RANGE, 0, 1),
  KEY_I("DistortionSSIM", DistortionSSIM, 0, RANGE, 0, 1),
  KEY_I("DistortionMS_SSIM", DistortionMS_SSIM, 0, RANGE, 0, 1),
  KEY_I("SSIMOverlapSize", SSIMOverlapSize, 1, AT_LEAST, 1, 0),
  KEY_I("DistortionYUVtoRGB", DistortionYUVtoRGB, 0, RANGE, 0, 1),
  KEY_I("CtxAdptLagrangeMult", CtxAdptLagrangeMult, 0, RANGE, 0, 1),
  KEY_I("FastCrIntraDecision", FastCrIntraDecision, 0, RANGE, 0, 1),
  KEY_I("DisableThresholding", DisableThresholding, 0, RANGE, 0, 1),
  KEY_I("DisableBSkipRDO", DisableBSkipRDO, 0, RANGE, 0, 1),
  KEY_I("BiasSkipRDO", BiasSkipRDO, 0, RANGE, 0, 1),
  KEY_I("ForceTrueRateRDO", ForceTrueRateRDO, 0, RANGE, 0, 2),
  KEY_D("LossRateA", LossRateA, 0, AT_LEAST, 0, 0),
  KEY_D("LossRateB", LossRateB, 0, AT_LEAST, 0, 0),
  KEY_D("LossRateC", LossRateC, 0, AT_LEAST, 0, 0),
  KEY_I("FirstFrameCorrect", FirstFrameCorrect, 0, AT_LEAST, 0, 0),
  KEY_I("NumberOfDecoders", NumberOfDecoders, 0, AT_LEAST, 0, 0),
  KEY_I("ErrorConcealment", ErrorConcealment, 0, AT_LEAST, 0, 0),
  KEY_I("RestrictRefFrames", RestrictRefFrames, 0, RANGE, 0, 1),
  KEY_I("PicInterlace", PicInterlace, 0, RANGE, 0, 2),
  KEY_I("MbInterlace", MbInterlace, 0, RANGE, 0, 3),
  KEY_I("IntraBottom", IntraBottom, 0, RANGE, 0, 1),
  KEY_I("NumFramesInELayerSubSeq", NumFramesInELayerSubSeq, 0, AT_LEAST, 0, 0),
  KEY_I("RandomIntraMBRefresh", RandomIntraMBRefresh, 0, AT_LEAST, 0, 0),
  KEY_I("WeightedPrediction", WeightedPrediction, 0, RANGE, 0, 1),
  KEY_I("WeightedBiprediction", WeightedBiprediction, 0, RANGE, 0, 2),
  KEY_I("DepthRangeBasedWP", DepthRangeBasedWP, 0, RANGE, 0, 1),
  KEY_I("WPMethod", WPMethod, 0, RANGE, 0, 2),
  KEY_I("WPIterMC", WPIterMC, 0, RANGE, 0, 1),
  KEY_I("ChromaWeightSupport", ChromaWeightSupport, 0, RANGE, 0, 1),
  KEY_I("EnhancedBWeightSupport", EnhancedBWeightSupport, 0, RANGE, 0, 2),
  KEY_I("UseWeightedReferenceME", UseWeightedReferenceME, 0, RANGE, 0, 1),
  KEY_I("RDPictureDecision", RDPictureDecision, 0, RANGE, 0, 1),
  KEY_I("RDPSliceBTest", RDPSliceBTest, 0, RANGE, 0, 1),
  KEY_I("RDPictureMaxPassISlice", RDPictureMaxPassISlice, 1, RANGE, 1, 3),
  KEY_I("RDPictureMaxPassPSlice", RDPictureMaxPassPSlice, 2, RANGE, 1, 6),
  KEY_I("RDPictureMaxPassBSlice", RDPictureMaxPassBSlice, 3, RANGE, 1, 6),
  KEY_I("RDPictureDeblocking", RDPictureDeblocking, 0, RANGE, 0, 1),
  KEY_I("RDPictureDirectMode", RDPictureDirectMode, 0, RANGE, 0, 1),
  KEY_I("RDPictureFrameQPPSlice", RDPictureFrameQPPSlice, 0, RANGE, 0, 1),
  KEY_I("RDPictureFrameQPBSlice", RDPictureFrameQPBSlice, 0, RANGE, 0, 1),
  KEY_I("SkipIntraInInterSlices", SkipIntraInInterSlices, 0, RANGE, 0, 1),
  KEY_I("BReferencePictures", BReferencePictures, 0, RANGE, 0, 2),
  KEY_I("HierarchicalCoding", HierarchicalCoding, 0, RANGE, 0, 3),
  KEY_I("HierarchyLevelQPEnable", HierarchyLevelQPEnable, 0, RANGE, 0, 1),
  KEY_T("ExplicitHierarchyFormat", ExplicitHierarchyFormat),
  KEY_I("ExplicitSeqCoding", ExplicitSeqCoding, 0, RANGE, 0, 3),
  KEY_T("ExplicitSeqFile", ExplicitSeqFile),
  KEY_I("LowDelay", LowDelay, 0, RANGE, 0, 1),
  KEY_I("ReferenceReorder", ReferenceReorder, 0, RANGE, 0, 2),
  KEY_I("DisableTLRefReorder", DisableTLRefReorder, 0, RANGE, 0, 1),
  KEY_I("TLRefReorderMethod", TLRefReorderMethod, 0, RANGE, 0, 1),
  KEY_I("PocMemoryManagement", PocMemoryManagement, 0, RANGE, 0, 3),
  KEY_I("TLYRMMCOMethod", TLYRMMCOMethod, 0, RANGE, 0, 1),
  KEY_T("NumberReferenceTL", NumberReferenceTL),
  KEY_I("DFParametersFlag", DFParametersFlag, 0, RANGE, 0, 1),
  KEY_I("DFDisableRefISlice", DFDisableRefISlice, 0, RANGE, 0, 2),
  KEY_I("DFDisableNRefISlice", DFDisableNRefISlice, 0, RANGE, 0, 2),
  KEY_I("DFDisableRefPSlice", DFDisableRefPSlice, 0, RANGE, 0, 2),
  KEY_I("DFDisableNRefPSlice", DFDisableNRefPSlice, 0, RANGE, 0, 2),
  KEY_I("DFDisableRefBSlice", DFDisableRefBSlice, 0, RANGE, 0, 2),
  KEY_I("DFDisableNRefBSlice", DFDisableNRefBSlice, 0, RANGE, 0, 2),
  KEY_I("DFDisableRefSPSlice", DFDisableRefSPSlice, 0, RANGE, 0, 2),
  KEY_I("DFDisableNRefSPSlice", DFDisableNRefSPSlice, 0, RANGE, 0, 2),
  KEY_I("DFDisableRefSISlice", DFDisableRefSISlice, 0, RANGE, 0, 2),
  KEY_I("DFDisableNRefSISlice", DFDisableNRefSISlice, 0, RANGE, 0, 2),
  KEY_I("DFAlphaRefISlice", DFAlphaRefISlice, 0, RANGE, -6, 6),
  KEY_I("DFAlphaNRefISlice", DFAlphaNRefISlice, 0, RANGE, -6, 6),
  KEY_I("DFAlphaRefPSlice", DFAlphaRefPSlice, 0, RANGE, -6, 6),
  KEY_I("DFAlphaNRefPSlice", DFAlphaNRefPSlice, 0, RANGE, -6, 6),
  KEY_I("DFAlphaRefBSlice", DFAlphaRefBSlice, 0, RANGE, -6, 6),
  KEY_I("DFAlphaNRefBSlice", DFAlphaNRefBSlice, 0, RANGE, -6, 6),
  KEY_I("DFAlphaRefSPSlice", DFAlphaRefSPSlice, 0, RANGE, -6, 6),
  KEY_I("DFAlphaNRefSPSlice", DFAlphaNRefSPSlice, 0, RANGE, -6, 6),
  KEY_I("DFAlphaRefSISlice", DFAlphaRefSISlice, 0, RANGE, -6, 6),
  KEY_I("DFAlphaNRefSISlice", DFAlphaNRefSISlice, 0, RANGE, -6, 6),
  KEY_I("DFBetaRefISlice", DFBetaRefISlice, 0, RANGE, -6, 6),
  KEY_I("DFBetaNRefISlice", DFBetaNRefISlice, 0, RANGE, -6, 6),
  KEY_I("DFBetaRefPSlice", DFBetaRefPSlice, 0, RANGE, -6, 6),
  KEY_I("DFBetaNRefPSlice", DFBetaNRefPSlice, 0, RANGE, -6, 6),
  KEY_I("DFBetaRefBSlice", DFBetaRefBSlice, 0, RANGE, -6, 6),
  KEY_I("DFBetaNRefBSlice", DFBetaNRefBSlice, 0, RANGE, -6, 6),
  KEY_I("DFBetaRefSPSlice", DFBetaRefSPSlice, 0, RANGE, -6, 6),
  KEY_I("DFBetaNRefSPSlice", DFBetaNRefSPSlice, 0, RANGE, -6, 6),
  KEY_I("DFBetaRefSISlice", DFBetaRefSISlice, 0, RANGE, -6, 6),
  KEY_I("DFBetaNRefSISlice", DFBetaNRefSISlice, 0, RANGE, -6, 6),
  KEY_I("SparePictureOption", SparePictureOption, 0, RANGE, 0, 1),
  KEY_I("SparePictureDetectionThr", SparePictureDetectionThr, 0, AT_LEAST, 0, 0),
  KEY_I("SparePicturePercentageThr", SparePicturePercentageThr, 0, AT_LEAST, 0, 0),
  KEY_I("num_slice_groups_minus1", num_slice_groups_minus1, 0, RANGE, 0, 7),
  KEY_I("slice_group_map_type", slice_group_map_type, 0, RANGE, 0, 6),
  KEY_I("slice_group_change_direction_flag", slice_group_change_direction_flag, 0, RANGE, 0, 2),
  KEY_I("slice_group_change_rate_minus1", slice_group_change_rate_minus1, 0, AT_LEAST, 0, 0),
  KEY_T("SliceGroupConfigFileName", SliceGroupConfigFileName),
  KEY_I("UseRedundantPicture", UseRedundantPicture, 0, RANGE, 0, 1),
  KEY_I("NumRedundantHierarchy", NumRedundantHierarchy, 0, RANGE, 0, 4),
  KEY_I("PrimaryGOPLength", PrimaryGOPLength, 1, RANGE, 1, 16),
  KEY_I("NumRefPrimary", NumRefPrimary, 1, RANGE, 1, 16),
  KEY_I("PicOrderCntType", PicOrderCntType, 0, RANGE, 0, 2),
  KEY_I("ContextInitMethod", ContextInitMethod, 0, RANGE, 0, 1),
  KEY_I("FixedModelNumber", FixedModelNumber, 0, RANGE, 0, 2),
  KEY_I("ReportFrameStats", ReportFrameStats, 0, RANGE, 0, 1),
  KEY_I("DisplayEncParams", DisplayEncParams, 0, RANGE, 0, 1),
  KEY_I("Verbose", Verbose, 1, RANGE, 0, 4),
  KEY_I("SkipGlobalStats", SkipGlobalStats, 0, RANGE, 0, 1),
  KEY_I("ChromaMCBuffer", ChromaMCBuffer, 0, RANGE, 0, 1),
  KEY_I("ChromaMEEnable", ChromaMEEnable, 0, RANGE, 0, 2),
  KEY_I("ChromaMEWeight", ChromaMEWeight, 1, AT_LEAST, 1, 0),
  KEY_I("MEDistortionFPel", MEDistortionFPel, 0, RANGE, 0, 3),
  KEY_I("MEDistortionHPel", MEDistortionHPel, 0, RANGE, 0, 3),
  KEY_I("MEDistortionQPel", MEDistortionQPel, 2, RANGE, 0, 3),
  KEY_I("MDDistortion", MDDistortion, 2, RANGE, 0, 2),
  KEY_I("SkipDeBlockNonRef", SkipDeBlockNonRef, 0, RANGE, 0, 1),
  KEY_I("RateControlEnable", RateControlEnable, 0, RANGE, 0, 1),
  KEY_I("Bitrate", Bitrate, 0, AT_LEAST, 0, 0),
  KEY_I("InitialQP", InitialQP, 0, QP_RANGE, 0, 51),
  KEY_I("BasicUnit", BasicUnit, 0, AT_LEAST, 0, 0),
  KEY_I("ChannelType", ChannelType, 0, RANGE, 0, 1),
  KEY_I("RCUpdateMode", RCUpdateMode, 0, RANGE, 0, 4),
  KEY_D("RCISliceBitRatio", RCISliceBitRatio, 1, RANGE, 0, 20),
  KEY_D("RCBSliceBitRatio0", RCBSliceBitRatio0, 0.5, RANGE, 0, 20),
  KEY_D("RCBSliceBitRatio1", RCBSliceBitRatio1, 0.25, RANGE, 0, 20),
  KEY_D("RCBSliceBitRatio2", RCBSliceBitRatio2, 0.25, RANGE, 0, 20),
  KEY_D("RCBSliceBitRatio3", RCBSliceBitRatio3, 0.25, RANGE, 0, 20),
  KEY_D("RCBSliceBitRatio4", RCBSliceBitRatio4, 0.25, RANGE, 0, 20),
  KEY_D("RCBoverPRatio", RCBoverPRatio, 0.45, RANGE, 0, 1000),
  KEY_D("RCIoverPRatio", RCIoverPRatio, 3.8, RANGE, 0, 1000),
  KEY_I("RCMinQPPSlice", RCMinQPPSlice, 0, QP_RANGE, 0, 51),
  KEY_I("RCMaxQPPSlice", RCMaxQPPSlice, 51, QP_RANGE, 0, 51),
  KEY_I("RCMinQPBSlice", RCMinQPBSlice, 0, QP_RANGE, 0, 51),
  KEY_I("RCMaxQPBSlice", RCMaxQPBSlice, 51, QP_RANGE, 0, 51),
  KEY_I("RCMinQPISlice", RCMinQPISlice, 0, QP_RANGE, 0, 51),
  KEY_I("RCMaxQPISlice", RCMaxQPISlice, 51, QP_RANGE, 0, 51),
  KEY_I("RCMinQPSPSlice", RCMinQPSPSlice, 0, QP_RANGE, 0, 51),
  KEY_I("RCMaxQPSPSlice", RCMaxQPSPSlice, 51, QP_RANGE, 0, 51),
  KEY_I("RCMinQPSISlice", RCMinQPSISlice, 0, QP_RANGE, 0, 51),
  KEY_I("RCMaxQPSISlice", RCMaxQPSISlice, 51, QP_RANGE, 0, 51),
  KEY_I("RCMaxQPChange", RCMaxQPChange, 4, RANGE, 0, 51),
  KEY_T("QmatrixFile", QmatrixFile),
  KEY_I("ScalingMatrixPresentFlag", ScalingMatrixPresentFlag, 0, RANGE, 0, 3),
  KEY_I("ScalingListPresentFlag0", ScalingListPresentFlag0, 0, RANGE, 0, 3),
  KEY_I("ScalingListPresentFlag1", ScalingListPresentFlag1, 0, RANGE, 0, 3),
  KEY_I("ScalingListPresentFlag2", ScalingListPresentFlag2, 0, RANGE, 0, 3),
  KEY_I("ScalingListPresentFlag3", ScalingListPresentFlag3, 0, RANGE, 0, 3),
  KEY_I("ScalingListPresentFlag4", ScalingListPresentFlag4, 0, RANGE, 0, 3),
  KEY_I("ScalingListPresentFlag5", ScalingListPresentFlag5, 0, RANGE, 0, 3),
  KEY_I("ScalingListPresentFlag6", ScalingListPresentFlag6, 0, RANGE, 0, 3),
  KEY_I("ScalingListPresentFlag7", ScalingListPresentFlag7, 0, RANGE, 0, 3),
  KEY_I("ScalingListPresentFlag8", ScalingListPresentFlag8, 0, RANGE, 0, 3),
  KEY_I("ScalingListPresentFlag9", ScalingListPresentFlag9, 0, RANGE, 0, 3),
  KEY_I("ScalingListPresentFlag10", ScalingListPresentFlag10, 0, RANGE, 0, 3),
  KEY_I("ScalingListPresentFlag11", ScalingListPresentFlag11, 0, RANGE, 0, 3),
  KEY_I("ChromaQPOffset", ChromaQPOffset, 0, RANGE, -51, 51),
  KEY_I("SourceBitDepthLuma", SourceBitDepthLuma, 8, RANGE, 8, 14),
  KEY_I("SourceBitDepthChroma", SourceBitDepthChroma, 8, RANGE, 8, 14),
  KEY_I("SourceBitDepthRescale", SourceBitDepthRescale, 0, RANGE, 0, 1),
  KEY_I("OutputBitDepthLuma", OutputBitDepthLuma, 8, RANGE, 8, 14),
  KEY_I("OutputBitDepthChroma", OutputBitDepthChroma, 8, RANGE, 8, 14),
  KEY_I("YUVFormat", YUVFormat, 1, RANGE, 0, 3),
  KEY_I("ForceYUV400", ForceYUV400, 0, RANGE, 0, 3),
  KEY_I("RGBInput", RGBInput, 0, RANGE, 0, 1),
  KEY_I("Interleaved", Interleaved, 0, RANGE, 0, 1),
  KEY_I("StandardRange", StandardRange, 0, RANGE, 0, 1),
  KEY_I("VideoCode", VideoCode, 1, RANGE, 0, 8),
  KEY_I("CbQPOffset", CbQPOffset, 0, RANGE, -51, 51),
  KEY_I("CrQPOffset", CrQPOffset, 0, RANGE, -51, 51),
  KEY_I("Transform8x8Mode", Transform8x8Mode, 0, RANGE, 0, 2),
  KEY_I("LosslessCoding", LosslessCoding, 0, RANGE, 0, 1),
  KEY_I("UseExplicitLambdaParams", UseExplicitLambdaParams, 0, RANGE, 0, 3),
  KEY_I("UpdateLambdaChromaME", UpdateLambdaChromaME, 0, RANGE, 0, 3),
  KEY_D("FixedLambdaPSlice", FixedLambdaPSlice, 0.1, AT_LEAST, 0, 0),
  KEY_D("FixedLambdaBSlice", FixedLambdaBSlice, 0.1, AT_LEAST, 0, 0),
  KEY_D("FixedLambdaISlice", FixedLambdaISlice, 0.1, AT_LEAST, 0, 0),
  KEY_D("FixedLambdaSPSlice", FixedLambdaSPSlice, 0.1, AT_LEAST, 0, 0),
  KEY_D("FixedLambdaSISlice", FixedLambdaSISlice, 0.1, AT_LEAST, 0, 0),
  KEY_D("FixedLambdaRefBSlice", FixedLambdaRefBSlice, 0.1, AT_LEAST, 0, 0),
  KEY_D("LambdaWeightPSlice", LambdaWeightPSlice, 0.68, AT_LEAST, 0, 0),
  KEY_D("LambdaWeightBSlice", LambdaWeightBSlice, 2, AT_LEAST, 0, 0),
  KEY_D("LambdaWeightISlice", LambdaWeightISlice, 0.65, AT_LEAST, 0, 0),
  KEY_D("LambdaWeightSPSlice", LambdaWeightSPSlice, 1.5, AT_LEAST, 0, 0),
  KEY_D("LambdaWeightSISlice", LambdaWeightSISlice, 0.65, AT_LEAST, 0, 0),
  KEY_D("LambdaWeightRefBSlice", LambdaWeightRefBSlice, 1.5, AT_LEAST, 0, 0),
  KEY_T("QOffsetMatrixFile", QOffsetMatrixFile),
  KEY_I("OffsetMatrixPresentFlag", OffsetMatrixPresentFlag, 0, RANGE, 0, 1),
  KEY_I("AdaptiveRounding", AdaptiveRounding, 0, RANGE, 0, 1),
  KEY_I("AdaptRoundingFixed", AdaptRoundingFixed, 1, RANGE, 0, 1),
  KEY_I("AdaptRndPeriod", AdaptRndPeriod, 16, AT_LEAST, 1, 0),
  KEY_I("AdaptRndChroma", AdaptRndChroma, 0, RANGE, 0, 1),
  KEY_I("AdaptRndWFactorIRef", AdaptRndWFactorIRef, 4, RANGE, 0, 4096),
  KEY_I("AdaptRndWFactorPRef", AdaptRndWFactorPRef, 4, RANGE, 0, 4096),
  KEY_I("AdaptRndWFactorBRef", AdaptRndWFactorBRef, 4, RANGE, 0, 4096),
  KEY_I("AdaptRndWFactorINRef", AdaptRndWFactorINRef, 4, RANGE, 0, 4096),
  KEY_I("AdaptRndWFactorPNRef", AdaptRndWFactorPNRef, 4, RANGE, 0, 4096),
  KEY_I("AdaptRndWFactorBNRef", AdaptRndWFactorBNRef, 4, RANGE, 0, 4096),
  KEY_I("AdaptRndCrWFactorIRef", AdaptRndCrWFactorIRef, 4, RANGE, 0, 4096),
  KEY_I("AdaptRndCrWFactorPRef", AdaptRndCrWFactorPRef, 4, RANGE, 0, 4096),
  KEY_I("AdaptRndCrWFactorBRef", AdaptRndCrWFactorBRef, 4, RANGE, 0, 4096),
  KEY_I("AdaptRndCrWFactorINRef", AdaptRndCrWFactorINRef, 4, RANGE, 0, 4096),
  KEY_I("AdaptRndCrWFactorPNRef", AdaptRndCrWFactorPNRef, 4, RANGE, 0, 4096),
  KEY_I("AdaptRndCrWFactorBNRef", AdaptRndCrWFactorBNRef, 4, RANGE, 0, 4096),
  KEY_I("PreferDispOrder", PreferDispOrder, 1, RANGE, 0, 1),
  KEY_I("PreferPowerOfTwo", PreferPowerOfTwo, 0, RANGE, 0, 1),
  KEY_I("FrmStructBufferLength", FrmStructBufferLength, 16, RANGE, 1, 128),
  KEY_I("EarlySkipEnable", EarlySkipEnable, 0, RANGE, 0, 1),
  KEY_I("SelectiveIntraEnable", SelectiveIntraEnable, 0, RANGE, 0, 1),
  KEY_I("RestrictSearchRange", RestrictSearchRange, 2, RANGE, 0, 2),
  KEY_I("UseMVLimits", UseMVLimits, 0, RANGE, 0, 1),
  KEY_I("SetMVXLimit", SetMVXLimit, 0, RANGE, 0, 2048),
  KEY_I("SetMVYLimit", SetMVYLimit, 0, RANGE, 0, 512),
  KEY_I("SearchMode", SearchMode, 0, RANGE, -1, 3),
  KEY_I("UMHexDSR", UMHexDSR, 1, RANGE, 0, 1),
  KEY_I("UMHexScale", UMHexScale, 1, NO_CHECK, 0, 0),
  KEY_I("EPZSPattern", EPZSPattern, 2, RANGE, 0, 5),
  KEY_I("EPZSDualRefinement", EPZSDualRefinement, 3, RANGE, 0, 6),
  KEY_I("EPZSFixedPredictors", EPZSFixedPredictors, 2, RANGE, 0, 2),
  KEY_I("EPZSTemporal", EPZSTemporal, 1, RANGE, 0, 1),
  KEY_I("EPZSSpatialMem", EPZSSpatialMem, 1, RANGE, 0, 1),
  KEY_I("EPZSBlockType", EPZSBlockType, 1, RANGE, 0, 1),
  KEY_I("EPZSMinThresScale", EPZSMinThresScale, 0, NO_CHECK, 0, 0),
  KEY_I("EPZSMaxThresScale", EPZSMaxThresScale, 2, NO_CHECK, 0, 0),
  KEY_I("EPZSMedThresScale", EPZSMedThresScale, 1, NO_CHECK, 0, 0),
  KEY_I("EPZSSubPelME", EPZSSubPelME, 1, RANGE, 0, 1),
  KEY_I("EPZSSubPelMEBiPred", EPZSSubPelMEBiPred, 1, RANGE, 0, 1),
  KEY_I("EPZSSubPelGrid", EPZSSubPelGrid, 0, RANGE, 0, 1),
  KEY_I("EPZSSubPelThresScale", EPZSSubPelThresScale, 2, NO_CHECK, 0, 0),
  KEY_I("ToneMappingSEIPresentFlag", ToneMappingSEIPresentFlag, 0, RANGE, 0, 1),
  KEY_T("ToneMappingFile", ToneMappingFile),
  KEY_I("SeparateColourPlane", SeparateColourPlane, 0, RANGE, 0, 1),
  KEY_D("WeightY", WeightY, 1, RANGE, 0, 4),
  KEY_D("WeightCb", WeightCb, 1, RANGE, 0, 4),
  KEY_D("WeightCr", WeightCr, 1, RANGE, 0, 4),
  KEY_I("WPMCPrecision", WPMCPrecision, 0, RANGE, 0, 2),
  KEY_I("WPMCPrecFullRef", WPMCPrecFullRef, 0, RANGE, 0, 1),
  KEY_I("WPMCPrecBSlice", WPMCPrecBSlice, 1, RANGE, 0, 2),
  KEY_I("MinIDRDistance", MinIDRDistance, 10, RANGE, 0, 128),
  KEY_I("UseRDOQuant", UseRDOQuant, 0, RANGE, 0, 1),
  KEY_I("RDOQ_DC", RDOQ_DC, 1, RANGE, 0, 1),
  KEY_I("RDOQ_CR", RDOQ_CR, 1, RANGE, 0, 1),
  KEY_I("RDOQ_DC_CR", RDOQ_DC_CR, 1, RANGE, 0, 1),
  KEY_I("RDOQ_QP_Num", RDOQ_QP_Num, 1, RANGE, 1, 9),
  KEY_I("RDOQ_CP_Mode", RDOQ_CP_Mode, 0, RANGE, 0, 1),
  KEY_I("RDOQ_CP_MV", RDOQ_CP_MV, 0, RANGE, 0, 1),
  KEY_I("RDOQ_Fast", RDOQ_Fast, 0, RANGE, 0, 1),
  KEY_I("GenerateSEIMessage", GenerateSEIMessage, 0, RANGE, 0, 1),
  KEY_I("EnableVUISupport", EnableVUISupport, 0, RANGE, 0, 1),
  KEY_I("VUI_aspect_ratio_info_present_flag", VUI_aspect_ratio_info_present_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_aspect_ratio_idc", VUI_aspect_ratio_idc, 0, RANGE, 0, 255),
  KEY_I("VUI_sar_width", VUI_sar_width, 0, AT_LEAST, 0, 0),
  KEY_I("VUI_sar_height", VUI_sar_height, 0, AT_LEAST, 0, 0),
  KEY_I("VUI_overscan_info_present_flag", VUI_overscan_info_present_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_overscan_appropriate_flag", VUI_overscan_appropriate_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_video_signal_type_present_flag", VUI_video_signal_type_present_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_video_format", VUI_video_format, 5, RANGE, 0, 7),
  KEY_I("VUI_video_full_range_flag", VUI_video_full_range_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_colour_description_present_flag", VUI_colour_description_present_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_colour_primaries", VUI_colour_primaries, 2, RANGE, 0, 255),
  KEY_I("VUI_transfer_characteristics", VUI_transfer_characteristics, 2, RANGE, 0, 255),
  KEY_I("VUI_matrix_coefficients", VUI_matrix_coefficients, 2, RANGE, 0, 255),
  KEY_I("VUI_chroma_location_info_present_flag", VUI_chroma_location_info_present_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_chroma_sample_loc_type_top_field", VUI_chroma_sample_loc_type_top_field, 0, RANGE, 0, 5),
  KEY_I("VUI_chroma_sample_loc_type_bottom_field", VUI_chroma_sample_loc_type_bottom_field, 0, RANGE, 0, 5),
  KEY_I("VUI_timing_info_present_flag", VUI_timing_info_present_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_num_units_in_tick", VUI_num_units_in_tick, 1000, AT_LEAST, 0, 0),
  KEY_I("VUI_time_scale", VUI_time_scale, 60000, AT_LEAST, 0, 0),
  KEY_I("VUI_fixed_frame_rate_flag", VUI_fixed_frame_rate_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_nal_hrd_parameters_present_flag", VUI_nal_hrd_parameters_present_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_nal_cpb_cnt_minus1", VUI_nal_cpb_cnt_minus1, 0, RANGE, 0, 31),
  KEY_I("VUI_nal_bit_rate_scale", VUI_nal_bit_rate_scale, 0, AT_LEAST, 0, 0),
  KEY_I("VUI_nal_cpb_size_scale", VUI_nal_cpb_size_scale, 0, AT_LEAST, 0, 0),
  KEY_I("VUI_nal_bit_rate_value_minus1", VUI_nal_bit_rate_value_minus1, 0, AT_LEAST, 0, 0),
  KEY_I("VUI_nal_cpb_size_value_minus1", VUI_nal_cpb_size_value_minus1, 0, AT_LEAST, 0, 0),
  KEY_I("VUI_nal_vbr_cbr_flag", VUI_nal_vbr_cbr_flag, 1, RANGE, 0, 1),
  KEY_I("VUI_nal_initial_cpb_removal_delay_length_minus1", VUI_nal_initial_cpb_removal_delay_length_minus1, 23, AT_LEAST, 0, 0),
  KEY_I("VUI_nal_cpb_removal_delay_length_minus1", VUI_nal_cpb_removal_delay_length_minus1, 23, AT_LEAST, 0, 0),
  KEY_I("VUI_nal_dpb_output_delay_length_minus1", VUI_nal_dpb_output_delay_length_minus1, 23, AT_LEAST, 0, 0),
  KEY_I("VUI_nal_time_offset_length", VUI_nal_time_offset_length, 24, AT_LEAST, 0, 0),
  KEY_I("VUI_vcl_hrd_parameters_present_flag", VUI_vcl_hrd_parameters_present_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_vcl_cpb_cnt_minus1", VUI_vcl_cpb_cnt_minus1, 0, RANGE, 0, 31),
  KEY_I("VUI_vcl_bit_rate_scale", VUI_vcl_bit_rate_scale, 0, AT_LEAST, 0, 0),
  KEY_I("VUI_vcl_cpb_size_scale", VUI_vcl_cpb_size_scale, 0, AT_LEAST, 0, 0),
  KEY_I("VUI_vcl_bit_rate_value_minus1", VUI_vcl_bit_rate_value_minus1, 0, AT_LEAST, 0, 0),
  KEY_I("VUI_vcl_cpb_size_value_minus1", VUI_vcl_cpb_size_value_minus1, 0, AT_LEAST, 0, 0),
  KEY_I("VUI_vcl_vbr_cbr_flag", VUI_vcl_vbr_cbr_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_vcl_initial_cpb_removal_delay_length_minus1", VUI_vcl_initial_cpb_removal_delay_length_minus1, 23, AT_LEAST, 0, 0),
  KEY_I("VUI_vcl_cpb_removal_delay_length_minus1", VUI_vcl_cpb_removal_delay_length_minus1, 23, AT_LEAST, 0, 0),
  KEY_I("VUI_vcl_dpb_output_delay_length_minus1", VUI_vcl_dpb_output_delay_length_minus1, 23, AT_LEAST, 0, 0),
  KEY_I("VUI_vcl_time_offset_length", VUI_vcl_time_offset_length, 24, AT_LEAST, 0, 0),
  KEY_I("VUI_low_delay_hrd_flag", VUI_low_delay_hrd_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_pic_struct_present_flag", VUI_pic_struct_present_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_bitstream_restriction_flag", VUI_bitstream_restriction_flag, 0, RANGE, 0, 1),
  KEY_I("VUI_motion_vectors_over_pic_boundaries_flag", VUI_motion_vectors_over_pic_boundaries_flag, 1, RANGE, 0, 1),
  KEY_I("VUI_max_bytes_per_pic_denom", VUI_max_bytes_per_pic_denom, 2, RANGE, 0, 16),
  KEY_I("VUI_max_bits_per_mb_denom", VUI_max_bits_per_mb_denom, 1, RANGE, 0, 16),
  KEY_I("VUI_log2_max_mv_length_vertical", VUI_log2_max_mv_length_vertical, 16, RANGE, 0, 16),
  KEY_I("VUI_log2_max_mv_length_horizontal", VUI_log2_max_mv_length_horizontal, 16, RANGE, 0, 16),
  KEY_I("VUI_num_reorder_frames", VUI_num_reorder_frames, 16, RANGE, 0, 16),
  KEY_I("VUI_max_dec_frame_buffering", VUI_max_dec_frame_buffering, 16, RANGE, 0, 16),
  KEY_I("AdaptiveLuminanceCompensation", AdaptiveLuminanceCompensation, 0, RANGE, 0, 1),
  KEY_I("AlcSearchRangeX", AlcSearchRangeX, 4, RANGE, 0, MAX_SEARCH_RANGE),
  KEY_I("AlcSearchRangeY", AlcSearchRangeY, 4, RANGE, 0, MAX_SEARCH_RANGE),
  KEY_T("SEIMessageText", SEIMessageText),
  KEY_I("SEI_DepthAcquisitionInfo", SEI_DepthAcquisitionInfo, 0, RANGE, 0, 1),
}};

// Keys of the depth table only.
constexpr KeySpec depth_only_keys[] = {
  KEY_I("ViewSynRDO", ViewSynRDO, 1, RANGE, 0, 1),
  KEY_I("VSDWeight", VSDWeight, 4, RANGE, 0, 1000),
  KEY_I("SSEWeight", SSEWeight, 1, RANGE, 0, 1000),
  KEY_T("ViewSynCfg", ViewSynCfg),
  KEY_I("IVMP", IVMP, 0, RANGE, 0, 1),
  KEY_I("DISP", DISP, 0, RANGE, 0, 1),
  KEY_I("PSIP", PSIP, 0, RANGE, 0, 1),
  KEY_I("NonlinearDepth", NonlinearDepth, 0, RANGE, 0, 1),
  KEY_T("NonlinearDepthModel", NonlinearDepthModel),
  KEY_I("NonlinearDepthThreshold", NonlinearDepthThreshold, 0, NO_CHECK, 0, 0),
};

// Depth rows whose values differ from the texture row of the same key.
constexpr KeySpec depth_value_changes[] = {
  KEY_I("CompatibilityCategory", CompatibilityCategory, 1, RANGE, 0, 1),
  KEY_I("DepthType", DepthType, 1, RANGE, 0, 1),
  KEY_I("Precision", Precision, 1, RANGE, 1, 4),
};

#undef KEY_I
#undef KEY_D
#undef KEY_T

// The depth table is the texture table with these texture rows replaced by
// the listed keys (an empty list drops the row); every other row is kept.
struct DepthPlace {
  // Names the texture row whose position the list takes over, matched with exact case. A name that
  // fits no texture row has no effect, so its depth keys would be missing from the table.
  const char* texture_key;
  // The longest list, that of SliceHeaderPred, has six keys, which leaves the seventh entry for
  // the null. A seventh key would need a larger array, or the loop over the list would run past
  // its end.
  const char* depth_keys[7];  // ended by a null entry
};

// A key that moves is listed at its new place and its old row is given an empty list, otherwise it
// would appear twice: 3DVCoding now follows GradualViewRefresh, and its old place holds ViewSynRDO
// and four others. The lists add ten depth-only keys and lose seven texture keys, so the depth
// table is three rows longer than the texture table.
constexpr DepthPlace depth_places[] = {
  {"GradualViewRefresh", {"GradualViewRefresh", "3DVCoding", "3DVCodingOrder"}},
  {"3DVCoding", {"ViewSynRDO", "VSDWeight", "SSEWeight", "ViewSynCfg", "DepthBasedMVP"}},
  {"3DVCodingOrder", {}},
  {"DepthBasedMVP", {}},
  {"ThresholdForDMVP", {}},
  {"SliceHeaderPred",
   {"IVMP", "DISP", "PSIP", "NonlinearDepth", "NonlinearDepthModel", "NonlinearDepthThreshold"}},
  {"PredSliceHeaderSrc", {}},
  {"PredRefListsSrc", {}},
  {"PredWeightTableSrc", {}},
  {"PredDecRefPicMarkingSrc", {}},
  {"WeightedPrediction", {"DepthRangeBasedWP", "WeightedPrediction"}},
  {"DepthRangeBasedWP", {}},
  {"SEI_DepthAcquisitionInfo", {}},
};

// Finds the row a depth key uses, trying the most specific list first. The result points into one
// of the constant tables, so it stays valid for the whole run and must not be freed.
constexpr const KeySpec* find_depth_spec(std::string_view name) {
  // These come first because their names also stand in texture_keys, where a search would stop at
  // the texture values. So DepthType is held to 0 to 1 for depth but unchecked for texture. The
  // loop variable is a reference, which makes &k the address of the table row and not of a passing
  // copy.
  for (const KeySpec& k : depth_value_changes)
    if (name == k.name) return &k;
  // These keys have no texture row. Without this step, names such as IVMP or ViewSynCfg from the
  // replacement lists would reach the throw below.
  for (const KeySpec& k : depth_only_keys)
    if (name == k.name) return &k;
  // The usual case: a key that is neither changed nor depth-only shares its texture row, so an
  // edit to that row's default or limits applies to depth as well.
  for (const KeySpec& k : texture_keys)
    if (name == k.name) return &k;
  // Reached when a replacement list holds a misspelt key. In a constant evaluation this is a
  // compile error; at start-up nothing catches it, so the program ends before main.
  throw "unknown depth key";
}

// Walks the texture rows in order and lays out the depth rows as pointers, so no row is copied.
// The result has exactly DEPTH_KEY_COUNT entries, none of them null, or the function throws.
constexpr std::array<const KeySpec*, DEPTH_KEY_COUNT> make_depth_order() {
  // The braces set every entry to null, which a constexpr function needs before it may fill the
  // array one entry at a time.
  std::array<const KeySpec*, DEPTH_KEY_COUNT> order{};
  // Serves as the next free position and, at the end, as the number of rows laid out. The lambda
  // below changes it through its reference capture.
  size_t count = 0;
  // Both the kept rows and the replacement keys pass through here, so the depth values of a key
  // apply whether or not its place changes. CompatibilityCategory is in no replacement list and
  // still gets its depth default of 1.
  auto append = [&](std::string_view name) {
    // Tested before the store, so a surplus key cannot write behind the array. It fires when a key
    // has been added without raising DEPTH_KEY_COUNT.
    if (count == order.size()) throw "depth table too long";
    order[count++] = find_depth_spec(name);
  };
  // The texture order sets the depth order: a new texture key also turns up in the depth table at
  // the same position unless depth_places gives it an empty list.
  for (const KeySpec& k : texture_keys) {
    // Stays null for a row that has no entry in depth_places, which is how a row to be kept is
    // told from one to be dropped.
    const DepthPlace* place = nullptr;
    // One side has to be a string_view, since comparing two char pointers would compare addresses.
    // The search runs on after a hit, so of two entries for the same texture key the later one
    // would win.
    for (const DepthPlace& p : depth_places)
      if (std::string_view(p.texture_key) == k.name) place = &p;
    if (!place) {
      // The name is looked up again instead of storing &k, because the depth value of this key may
      // differ from the texture row at hand.
      append(k.name);
      continue;
    }
    // An empty list has its null in front, so the body does not run and the row is dropped.
    // WeightedPrediction instead yields two rows, DepthRangeBasedWP and then itself.
    for (const char* const* d = place->depth_keys; *d; ++d) append(*d);
  }
  // Without this check the unused entries would stay null, and build_key_maps would dereference
  // them.
  if (count != order.size()) throw "depth table too short";
  return order;
}

// Worked out once at start-up: evaluating it at compile time takes more steps
// than some compilers allow.
const std::array<const KeySpec*, DEPTH_KEY_COUNT> depth_order = make_depth_order();

// Binds one row to one image. The same KeySpec can be used with both: the two calls give pointers
// at equal distances into different objects.
ConfigMapEntry make_row(const KeySpec& k, InputParams* image) {
  // The members are filled by position, so this order has to follow the declaration of
  // ConfigMapEntry. The offset counts bytes, hence the cast to char* before the addition. The name
  // pointer is shared with the constant table.
  return {k.name,  (char*)image + k.offset, k.type, k.default_value, k.limit, k.min,
          k.max,   k.size};
}

// Fills both public tables. It needs depth_order to be complete, while the images have to exist
// but need no values yet, since just their addresses are taken.
bool build_key_maps() {
  for (int i = 0; i < TEXTURE_KEY_COUNT; ++i)
    texture_key_map[i] = make_row(texture_keys[i], &texture_param_image);
  // The row after the last key gets a null name, and in_table relies on it to stop.
  texture_key_map[TEXTURE_KEY_COUNT] = {};
  // Goes through depth_order rather than a table of its own, so rows taken over from the texture
  // list are bound to the depth image here.
  for (int i = 0; i < DEPTH_KEY_COUNT; ++i)
    depth_key_map[i] = make_row(*depth_order[i], &depth_param_image);
  depth_key_map[DEPTH_KEY_COUNT] = {};
  // The value carries no information. It exists so that the call can initialise a constant and
  // thereby run at start-up.
  return true;
}

// Has to stay below depth_order: within a file such variables are initialised from top to bottom,
// and an earlier call could find null pointers there. Initialisers in other source files have no
// fixed order against this one, so they should not read the tables.
[[maybe_unused]] const bool key_maps_built = build_key_maps();

// Ignores case, so "ivmp" finds IVMP, but the whole name has to match and a mere prefix does not.
// The map must end with a null name, and name itself must not be null.
bool in_table(const ConfigMapEntry* map, const char* name) {
  // The length is not passed in; the null name ends the scan. This is what lets one function serve
  // two tables of different lengths.
  for (const ConfigMapEntry* row = map; row->name; ++row)
    if (strcasecmp(row->name, name) == 0) return true;
  return false;
}

// Meant for a name the texture table does not know, as it looks at the depth table alone. For IVMP
// it returns the hint; for a name in neither table it returns null. A key found in both tables,
// such as ProfileIDC, would get the hint too, so the caller's own lookup has to come first.
const char* texture_pass_note(const char* name) {
  return in_table(depth_key_map, name) ? "It belongs to the depth configuration (-depp/-depf)."
                                       : nullptr;
}

// The mirror case, for names the depth table does not know. SliceHeaderPred is dropped from the
// depth keys but still stands in the texture table, so it gets the hint. The returned text is a
// literal and needs no freeing.
const char* depth_pass_note(const char* name) {
  return in_table(texture_key_map, name) ? "It belongs to the texture configuration (-p/-f)."
                                         : nullptr;
}

}  // namespace

// Returns the function and not a note, so the caller can ask about each unknown key as it meets
// it. The functions test the opposite table: a depth pass gets the one that searches the texture
// keys.
UnknownKeyNote unknown_key_note_of_pass(int pass) {
  return pass ? depth_pass_note : texture_pass_note;
}

// The map goes together with param_image_of_pass for the same pass, as its rows point into that
// image. The caller gets the shared table itself, so a change to a row is seen by later users of
// it.
ConfigMapEntry* key_map_of_pass(int pass) { return pass ? depth_key_map : texture_key_map; }

// Any nonzero pass selects depth, as in the functions above. The result is the live image, so
// values stored through the rows of the matching map can be read from it.
InputParams* param_image_of_pass(int pass) {
  return pass ? &depth_param_image : &texture_param_image;
}

// To be called once the image of this pass holds its final values, since it checks what is stored
// there. The weight rule is limited to the depth pass because no texture row sets those two
// fields. Either weight may be 0 on its own: 0 and 1 pass, 0 and 0 do not.
void check_key_ranges(int pass, const int* qp_offset) {
  // Checks the rows one field at a time. It cannot replace the tests below: a bit depth of 10 lies
  // within the 8 to 14 of its row and is refused just by the one-byte test, and a zero weight is
  // legal in each weight's own row.
  CheckConfigRanges(key_map_of_pass(pass), qp_offset);
  // Read through the image and not through the map, because the tests below compare named fields
  // with each other. The same pass value selects both, so these are the fields the row check has
  // just covered.
  const InputParams* p = param_image_of_pass(pass);
  // Samples are one byte.
  if (p->SourceBitDepthLuma > 8 || p->SourceBitDepthChroma > 8 || p->OutputBitDepthLuma > 8 ||
      p->OutputBitDepthChroma > 8)
    fatal_error("Source picture has higher bit depth than imgpel data type", EXIT_BITSTREAM);
  // The view-synthesis cost divides by the sum of the two weights.
  if (pass && p->VSDWeight == 0 && p->SSEWeight == 0)
    fatal_error(
        "Error in input parameter VSDWeight. Check configuration file. VSDWeight and SSEWeight "
        "should not both be 0.",
        EXIT_PARAMETER);
}
