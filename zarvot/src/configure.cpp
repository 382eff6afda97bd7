/*
 * Builds the encoder's parameter record for one pass, texture (0) or depth (1), from defaults,
 * configuration files and command line items, and ends the run with an exit code on input it
 * cannot use. Configure drives it: the pass's key table and static image are reset, the default
 * file is parsed, and the switches then apply in command line order. The depth pass leans on the
 * finished texture record through partner_inp, so texture has to be configured first. Checks patch
 * the record as they go, which makes their order matter. The slice-group file reader stands apart
 * and is not called from Configure.
 */
#include "configure.h"
#include "parset.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configfile.h"
#include "conformance.h"
#include "fatal.h"
#include "img_io.h"
#include "memalloc.h"
#include "profiles.h"
#include "scope_release.h"
#include "view_config.h"
#include "exit_codes.h"

namespace {

// Formats into the shared fatal_message_buffer, cutting text that is too long, and hands it to
// fatal_error. No argument may point into that buffer, since vsnprintf would then read what it is
// overwriting.
[[noreturn]] void fail(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, format, args);
  va_end(args);
  fatal_error(fatal_message_buffer, code);
}

// Warnings that let the run continue go to standard error, after what
// standard output holds.
void warn(const char* format, ...) {
  fflush(stdout);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Saturates instead of wrapping, so an oversized product or file value stays oversized for the
// checks that follow.
int clamp_to_int(int64_t v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : (int)v); }

// --- Command line ---

enum class Switch {
  // Anything that starts with none of the known prefixes, including arguments without a dash.
  kNone,
  kHelp,
  kVersion,
  kFullVersion,
  kDefault,       // -d
  kDepthDefault,  // -depd
  kTextureFile,   // -f, -F
  kDepthFile,     // -depf, -DEPF
  kTextureItems,  // -p, -P
  kDepthItems,    // -depp, -DEPP
};

bool starts_with(const char* arg, const char* prefix) {
  return strncmp(arg, prefix, strlen(prefix)) == 0;
}

// Only the first characters count, so -foo is -f. The five-letter depth
// switches are tried first: -depf is never -d.
Switch classify(const char* arg) {
  // Case matters: there is no upper-case form of this switch, so -DEPD falls through to kNone,
  // while -DEPF and -DEPP are accepted.
  if (starts_with(arg, "-depd")) return Switch::kDepthDefault;
  if (starts_with(arg, "-depf") || starts_with(arg, "-DEPF")) return Switch::kDepthFile;
  if (starts_with(arg, "-depp") || starts_with(arg, "-DEPP")) return Switch::kDepthItems;
  if (starts_with(arg, "-h")) return Switch::kHelp;
  if (starts_with(arg, "-v")) return Switch::kVersion;
  if (starts_with(arg, "-V")) return Switch::kFullVersion;
  if (starts_with(arg, "-d")) return Switch::kDefault;
  if (starts_with(arg, "-f") || starts_with(arg, "-F")) return Switch::kTextureFile;
  if (starts_with(arg, "-p") || starts_with(arg, "-P")) return Switch::kTextureItems;
  return Switch::kNone;
}

// Asking for help is a normal end of the run, hence EXIT_OK, unlike the command line errors below.
[[noreturn]] void usage_and_exit() {
  print_usage();
  terminate_process(EXIT_OK);
}

// A switch that is unknown or stands where it is not read.
[[noreturn]] void command_line_error(int index, const char* arg, Switch sw) {
  static const char* const expected =
      "expected -f <file>, -p <name=value>, -depf <file>, -depp <name=value> or -h";
  // No case needs a break because fail does not return. Configure sends only -d, -depd, the two
  // version switches and unknown arguments here, so the default case handles the unknown ones and
  // words its message by whether the argument starts with a dash.
  switch (sw) {
    case Switch::kDefault:
      fail(EXIT_CONFIG,
           "Error in command line: '%s' (argument %d) is read only as the first argument: "
           "-d <file> [-depd <file>].",
           arg, index);
    case Switch::kDepthDefault:
      fail(EXIT_CONFIG,
           "Error in command line: '%s' (argument %d) is read only as the third argument, "
           "directly after -d <file>.",
           arg, index);
    case Switch::kVersion:
    case Switch::kFullVersion:
      fail(EXIT_CONFIG, "Error in command line: '%s' (argument %d) is read only as the single argument.",
           arg, index);
    default:
      if (arg[0] == '-')
        fail(EXIT_CONFIG, "Error in command line: unknown switch '%s' (argument %d); %s.", arg, index,
             expected);
      fail(EXIT_CONFIG, "Error in command line: '%s' (argument %d) is not a switch; %s.", arg, index,
           expected);
  }
}

[[noreturn]] void missing_file_name(int index, const char* arg) {
  fail(EXIT_CONFIG, "Error in command line: the switch '%s' (argument %d) needs a file name.", arg, index);
}

// Returns the number of unknown keys of the text.
int parse_text(InputParams* p_Inp, int pass, char* content, size_t length) {
  // The parser takes its length as an int, so a longer text has to be refused before the cast.
  if (length > (size_t)INT_MAX) fail(EXIT_CONFIG, "Configuration text of %zu bytes is too long.", length);
  return ParseConfigContent(p_Inp, key_map_of_pass(pass), content, (int)length, pass,
                            unknown_key_note_of_pass(pass));
}

// Loads and parses one configuration file; a file that cannot be loaded ends
// the run with code 300. Returns the number of unknown keys.
int parse_file(InputParams* p_Inp, int pass, const char* name, bool announce_first) {
  // The default file is announced before it is loaded, so its name is on the output even if
  // loading ends the run. Files from -f and -depf are announced only once they have loaded.
  if (announce_first) printf("Parsing Configfile %s", name);
  char* content = GetConfigFileContent(name);
  // The message is taken from the shared buffer as it stands; nothing on this path fills it, so it
  // has to come from the failed load.
  if (!content) fatal_error(fatal_message_buffer, EXIT_CONFIG);
  ScopeRelease release([&] { free(content); });
  if (!announce_first) printf("Parsing Configfile %s", name);
  // The length comes from strlen, so a zero byte inside the file ends the text there.
  const int unknown = parse_text(p_Inp, pass, content, strlen(content));
  printf("\n");
  return unknown;
}

// Items of an item switch: the arguments from `first` up to the next one that
// begins with '-'. When `parse` is set they are joined (a space between them,
// every '=' as " = ") and parsed, and their unknown keys are added to
// *unknown. Returns the index after the items.
int take_items(InputParams* p_Inp, int pass, int argc, char** argv, int first, bool parse,
               int* unknown) {
  // Only the first character of an argument is tested. "-p QPISlice=-1" is one item, but in "-p
  // QPISlice = -1" the items stop before "-1", which Configure then rejects as an unknown switch.
  // An empty argument counts as an item.
  int end = first;
  while (end < argc && argv[end][0] != '-') ++end;
  // Items of the other pass are stepped over without being parsed, and the scan continues behind
  // them.
  if (!parse) return end;

  // One byte for the terminator, one per argument for a separator and three for every '='. "A=1"
  // and "B=2" give 1 + 6 + 6 = 13, enough for "A = 1 B = 2" with its terminator (12). This count
  // must stay in step with the writing loop below, which does no bounds test.
  size_t size = 1;
  for (int i = first; i < end; ++i) {
    size += 1;
    for (const char* c = argv[i]; *c; ++c) size += *c == '=' ? 3 : 1;
  }
  char* content = (char*)malloc(size);
  if (!content) exit_out_of_memory("Configure: content");
  char* out = content;
  for (int i = first; i < end; ++i) {
    if (i > first) *out++ = ' ';
    for (const char* c = argv[i]; *c; ++c) {
      if (*c == '=') {
        memcpy(out, " = ", 3);
        out += 3;
      } else {
        *out++ = *c;
      }
    }
  }
  *out = '\0';
  // A switch without items still arrives here, with an empty text of length 0.
  printf("Parsing command line string '%s'", content);
  *unknown += parse_text(p_Inp, pass, content, (size_t)(out - content));
  printf("\n");
  free(content);
  return end;
}

// The record of the partner (texture) component in the depth pass; an empty
// record when there is none.
const InputParams* texture_record(const VideoParams* p_Vid) {
  // The empty record is zero-initialised, so every tool flag read from it is off and callers need
  // no null test. Its sizes are zero too, which is why size comparisons must test partner_inp
  // first. Being static, it outlives the call.
  static const InputParams none{};
  return p_Vid->partner_inp ? p_Vid->partner_inp : &none;
}

// Looks at all MAX_NUM_VIEWS slots and not just the first NumOfViews, so a flag set for a view
// that is not coded counts as well.
bool any_vsp(const InputParams* p) {
  for (int v = 0; v < MAX_NUM_VIEWS; ++v)
    if (p->VSPAtAnchor[v] || p->VSPAtNonAnchor[v]) return true;
  return false;
}

// Picture sizes whose planes (two-byte samples, 4:4:4) still fit an int.
void check_picture_size(const char* what, int width, int height) {
  // Three full planes of two-byte samples take 6 bytes per pixel, so the limit is 357913941
  // pixels: 16384x16384 passes and 20000x20000 does not. The product is formed in 64 bits because
  // it could overflow an int before the comparison.
  if ((int64_t)width * height > INT_MAX / 6)
    fail(EXIT_PARAMETER, "%s picture size %dx%d is too large.", what, width, height);
}

// Pieces of check_and_patch_parameters, in the order they run.

void check_depth_tools(VideoParams* p_Vid, InputParams* p_Inp) {
  // Runs in the depth pass with p_Inp as the depth record; the texture settings come from the
  // partner. Conflicts that need camera data end the run, while a few optional tools are just
  // switched off.
  const InputParams* tex = texture_record(p_Vid);
  const bool no_camera = p_Inp->AcquisitionIdc == 0;
  if (no_camera && p_Inp->PreJVFMode)
    fatal_error("Without camera and depth range information, Pre-JVF cannot be enabled\n", EXIT_BITSTREAM);
  if (p_Inp->PreJVFMode && p_Inp->ProcessInput != 1)
    fatal_error("To enble Pre-JVF,Please set ProcessInput to 1\n", EXIT_BITSTREAM);
  if (no_camera && p_Inp->InLoopJVF)
    fatal_error("Without camera and depth range information, Inloop-JVF cannot be enabled\n", EXIT_BITSTREAM);
  // This comes after the camera test, so InLoopJVF without camera data is fatal even when a zero
  // threshold would have switched it off.
  if (p_Inp->InLoopJVF == 1 && p_Inp->ThresholdForInLoopJVF == 0) {
    printf(
        "Threshold for InLoop-JVF is equal to zero, so it is disabled to reduce the complexity\n");
    p_Inp->InLoopJVF = 0;
  }
  if (no_camera && tex->DepthBasedMVP)
    fatal_error("Without camera and depth range information,Depth based MVP cannot be opened", EXIT_BITSTREAM);
  if (no_camera) {
    // Both records are scanned, because depth synthesis without camera data is refused for texture
    // as well as for depth.
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
      if (tex->VSPAtAnchor[v] || tex->VSPAtNonAnchor[v])
        fatal_error(
            "Without camera and depth range information,The view synthesis prediction cannot be "
            "applied for texture ",
            EXIT_BITSTREAM);
      if (p_Inp->VSPAtAnchor[v] || p_Inp->VSPAtNonAnchor[v])
        fatal_error(
            "Without camera and depth range information,The view synthesis prediction cannot be "
            "applied for depth ",
            EXIT_BITSTREAM);
    }
  }
  // ViewSynRDO is cleared rather than refused. Configure reads the flag after the checks to decide
  // whether to parse ViewSynCfg, so a cleared flag also keeps that string from being parsed.
  if (p_Inp->ViewSynRDO && p_Inp->CompatibilityCategory == 0) {
    printf("ViewSynRDO cannot be applied for MVC-compatible mode \n");
    p_Inp->ViewSynRDO = 0;
  }
  if (p_Inp->ViewSynRDO) {
    const bool same =
        p_Inp->OriginalWidth == p_Inp->SourceWidth && p_Inp->OriginalHeight == p_Inp->SourceHeight;
    // Both dimensions must double together: an original of 1024x768 goes with a source of 512x384,
    // but not with 512x768. The doubling is done in 64 bits to rule out overflow.
    const bool twice = (int64_t)p_Inp->OriginalWidth == 2 * (int64_t)p_Inp->SourceWidth &&
                       (int64_t)p_Inp->OriginalHeight == 2 * (int64_t)p_Inp->SourceHeight;
    if (!same && !twice) {
      printf("ViewSynRDO cannot support the current texture/depth resolution \n");
      p_Inp->ViewSynRDO = 0;
    }
  }
}

// Runs in the texture pass. With ThreeDVCoding off, the tools that build on it must be off too;
// these conflicts end the run instead of being patched.
void check_texture_tools(InputParams* p_Inp) {
  if (!p_Inp->ThreeDVCoding && p_Inp->CompatibilityCategory)
    fatal_error("3DV is disabled, please enable MVC-compatible\n", EXIT_BITSTREAM);
  if (!p_Inp->ThreeDVCoding && p_Inp->DepthBasedMVP)
    fatal_error("DepthBasedMVP cannot be applied when 3DV is disabled\n", EXIT_BITSTREAM);
  // Source value 2 selects prediction from the same view, and one such source among the four
  // header parts is enough to refuse the setting.
  if (!p_Inp->ThreeDVCoding && p_Inp->SliceHeaderPred &&
      (p_Inp->PredSliceHeaderSrc == 2 || p_Inp->PredRefListsSrc == 2 ||
       p_Inp->PredDecRefPicMarkingSrc == 2 || p_Inp->PredWeightTableSrc == 2))
    fatal_error("slice header prediction from same view cannot be applied\n", EXIT_BITSTREAM);
  if (p_Inp->CompatibilityCategory == 0 && any_vsp(p_Inp))
    fatal_error(
        "The view synthesis prediction cannot be applied for texture,when MVC-compatible  is "
        "selected  ",
        EXIT_BITSTREAM);
  // Only a warning: the value stays 0 and the run goes on.
  if (p_Inp->SliceHeaderPred && p_Inp->PredSliceHeaderSrc == 0)
    warn("Warning: PredSliceHeaderSrc cannot be 0 when slice header prediction is enabled\n");
}

// The 3D-video macroblock tools have CABAC syntax only.
void check_cabac_only_tools(const InputParams* p_Inp, int pass) {
  // SymbolMode 1 is CABAC, for which nothing has to be tested. Otherwise the first tool found is
  // named and the rest are not listed, so a user may meet them one at a time. IVMP, DISP and PSIP
  // count in the depth pass only, luminance compensation only for texture with several views, and
  // view synthesis in both passes.
  if (p_Inp->SymbolMode == 1) return;
  const char* tool = nullptr;
  if (pass && p_Inp->IVMP)
    tool = "IVMP";
  else if (pass && p_Inp->DISP)
    tool = "DISP";
  else if (pass && p_Inp->PSIP)
    tool = "PSIP";
  else if (!pass && p_Inp->AdaptiveLuminanceCompensation && p_Inp->NumOfViews > 1)
    tool = "AdaptiveLuminanceCompensation";
  else if (any_vsp(p_Inp))
    tool = "View synthesis prediction (VSPAtAnchor, VSPAtNonAnchor)";
  if (tool) fail(EXIT_BITSTREAM, "%s needs CABAC: set SymbolMode = 1.", tool);
}

// Order matters here because some steps change the record: reference counts may grow, and
// ReferenceReorder or RDPictureDecision may be cleared. Later checks, such as the ones for
// redundant pictures, see the changed values.
void check_interlace_and_references(InputParams* p_Inp) {
  const bool interlace = p_Inp->PicInterlace || p_Inp->MbInterlace;
  if (p_Inp->PicInterlace > 0 || p_Inp->MbInterlace > 0) {
    // The flag is forced to 1 for interlaced coding in any case; the message appears only when
    // that changes the configured value.
    if (p_Inp->DirectInferenceFlag == 0)
      printf("\nWarning: DirectInferenceFlag set to 1 due to interlace coding.");
    p_Inp->DirectInferenceFlag = 1;
  }
  if (p_Inp->NumOfViews > 1 && p_Inp->PicInterlace)
    fatal_error("Unsupported field or field/frame adaptive picture in multi-view coding.", EXIT_BITSTREAM);
  if (p_Inp->NumOfViews > 1 && p_Inp->MbInterlace)
    fatal_error("Unsupported field or field/frame adaptive MB in multi-view coding.", EXIT_BITSTREAM);

  // With macroblock pairs a slice must hold an even number of macroblocks. An odd count is rounded
  // down, so 5 becomes 4, except that 1 becomes 2 because 0 would leave an empty slice.
  if (p_Inp->SliceMode == 1 && p_Inp->MbInterlace && (p_Inp->SliceArgument & 1)) {
    warn("Warning: slice border within macroblock pair. ");
    p_Inp->SliceArgument += p_Inp->SliceArgument > 1 ? -1 : 1;
    warn("Using %d MBs per slice.\n", p_Inp->SliceArgument);
  }

  // Both settings are needed together. The later step that clears RDPictureDecision for MBAFF
  // cannot undo this, since WPMCPrecision with interlace ends the run before it.
  if (p_Inp->WPMCPrecision && (p_Inp->RDPictureDecision != 1 || p_Inp->GenerateMultiplePPS != 1))
    fatal_error("WPMCPrecision requires both RDPictureDecision=1 and GenerateMultiplePPS=1.\n",
                EXIT_PARAMETER);
  if (p_Inp->WPMCPrecision && p_Inp->WPMCPrecFullRef) {
    // One more reference is added just below, so the count must start under 16 to end at 16 or
    // less.
    if (p_Inp->NumberReferenceFrames >= 16)
      fatal_error("WPMCPrecFullRef requires NumberReferenceFrames < 16.\n", EXIT_PARAMETER);
    // Makes room for one extra reference in the total and in each list. With 4 references, a list
    // limit of 2 becomes 3, while a limit of 0 becomes the new total, 5. The step adds again if it
    // is repeated on the same record.
    const int refs = ++p_Inp->NumberReferenceFrames;
    for (int* list : {&p_Inp->PList0References, &p_Inp->BList0References, &p_Inp->BList1References})
      *list = *list ? *list + 1 : refs;
  }
  if (p_Inp->WPMCPrecision && interlace)
    fatal_error("WPMCPrecision does not work for PicInterlace > 0 or MbInterlace > 0.\n", EXIT_PARAMETER);

  if (p_Inp->PicInterlace) {
    if (p_Inp->ReferenceReorder == 2)
      fatal_error("ReferenceReorder = 2 is not supported with field encoding\n", EXIT_PARAMETER);
    if (p_Inp->PocMemoryManagement >= 2)
      fatal_error("PocMemoryManagement >= 2 is not supported with field encoding\n", EXIT_PARAMETER);
  }
  if (p_Inp->ReferenceReorder && p_Inp->MbInterlace)
    fatal_error("ReferenceReorder is not supported with MBAFF\n", EXIT_PARAMETER);
  // The field and MBAFF tests above have already seen the configured ReferenceReorder, so a bad
  // combination ends the run even when this step would have cleared it.
  if (p_Inp->SetFirstAsLongTerm && (p_Inp->ReferenceReorder == 1 || p_Inp->ReferenceReorder == 2)) {
    printf(
        "SetFirstAsLongTerm is set. ReferenceReorder is not supported and therefore disabled. \n");
    p_Inp->ReferenceReorder = 0;
  }
  if (p_Inp->PocMemoryManagement && p_Inp->MbInterlace)
    fatal_error("PocMemoryManagement is not supported with MBAFF\n", EXIT_PARAMETER);
  // Clearing RDPictureDecision here also makes the end of check_and_patch_parameters reset the
  // whole group of RDPicture settings to a single pass.
  if (p_Inp->MbInterlace && p_Inp->RDPictureDecision && p_Inp->GenerateMultiplePPS) {
    printf(
        "RDPictureDecision+GenerateMultiplePPS not supported with MBAFF. RDPictureDecision "
        "therefore disabled\n");
    p_Inp->RDPictureDecision = 0;
  }

  // Value 2 of MbInterlace needs the mode decision that low complexity coding leaves out; the
  // other values pass this test.
  if (p_Inp->RDOptimization == 0 && p_Inp->MbInterlace == 2)
    fatal_error("MB AFF is not compatible with non-rd-optimized coding.", EXIT_BITSTREAM);
  if (p_Inp->RDOptimization == 2 && is_high_class_profile(p_Inp->ProfileIDC))
    fatal_error("Fast Mode Decision methods not supported in FREX Profiles", EXIT_BITSTREAM);
  // Separately coded colour planes have per-plane pictures for frames only.
  if (p_Inp->SeparateColourPlane && p_Inp->YUVFormat == 3 &&
      (p_Inp->PicInterlace || p_Inp->MbInterlace))
    fatal_error(
        "zarvot: field and MBAFF coding of separate colour planes (SeparateColourPlane = 1 with "
        "PicInterlace or MbInterlace) is not built yet; set PicInterlace = 0 and MbInterlace = 0.",
        EXIT_STOPPED);

  // Zero passes both tests. A count above the reference number gets the message with the range,
  // and any other positive count is stopped by the next test.
  if (p_Inp->NumFramesInELayerSubSeq > p_Inp->NumberReferenceFrames)
    fail(EXIT_BITSTREAM, "NumFramesInELSubSeq (%d) is out of range [0,%d).", p_Inp->NumFramesInELayerSubSeq,
         p_Inp->NumberReferenceFrames);
  if (p_Inp->NumFramesInELayerSubSeq > 0)
    fatal_error("Enhanced GOP is not properly supported yet.", EXIT_BITSTREAM);

  if (p_Inp->SparePictureOption == 1 && interlace)
    fatal_error("AFF is not compatible with spare picture.", EXIT_BITSTREAM);
  if (p_Inp->SparePictureOption == 1 && p_Inp->OutFileMode != 1)
    fatal_error("Only RTP output mode is compatible with spare picture features.", EXIT_BITSTREAM);

  // Covers explicit weights in P and B slices and the weights derived from the depth range alike.
  if (p_Inp->MbInterlace && (p_Inp->DepthRangeBasedWP || p_Inp->WeightedPrediction > 0 ||
                             p_Inp->WeightedBiprediction > 0))
    fatal_error("Weighted prediction coding is not supported for MB AFF currently.", EXIT_BITSTREAM);
}

// When a partner record exists, the depth record's original size has been copied from texture, so
// the first depth test compares the coded depth size with the original texture size.
void check_resolutions(VideoParams* p_Vid, InputParams* p_Inp, int pass) {
  const bool larger_than_original =
      p_Inp->SourceWidth > p_Inp->OriginalWidth || p_Inp->SourceHeight > p_Inp->OriginalHeight;
  if (pass) {
    if (larger_than_original)
      fatal_error(
          "The original resolution for depth shall be not smaller than encoding resolution.", EXIT_BITSTREAM);
    const InputParams* tex = texture_record(p_Vid);
    // Without a partner, texture_record returns zero sizes and every depth picture would look too
    // large, hence the explicit test of partner_inp.
    if (p_Vid->partner_inp &&
        (p_Inp->SourceWidth > tex->SourceWidth || p_Inp->SourceHeight > tex->SourceHeight))
      fatal_error(
          "The encoding resolution for depth shall be not larger than texture's coding "
          "resolution.",
          EXIT_BITSTREAM);
    // View synthesis reads the depth of a texture sample at half its position.
    if (p_Vid->partner_inp && (any_vsp(tex) || any_vsp(p_Inp)) &&
        ((int64_t)2 * p_Inp->SourceWidth != tex->SourceWidth ||
         (int64_t)2 * p_Inp->SourceHeight != tex->SourceHeight))
      fail(EXIT_BITSTREAM,
           "View synthesis prediction needs depth of half the texture size: depth %dx%d, "
           "texture %dx%d.",
           p_Inp->SourceWidth, p_Inp->SourceHeight, tex->SourceWidth, tex->SourceHeight);
  } else {
    if (larger_than_original)
      fatal_error(
          "The original resolution for texture shall be not smaller than encoding resolution.",
          EXIT_BITSTREAM);
    // Tested for texture only, whereas the SearchMode rule below holds for both passes.
    if (p_Inp->ThreeDVCoding && p_Inp->RDOptimization != 1)
      fatal_error("Current 3DV coding is built on high complexity RDO mode.", EXIT_BITSTREAM);
  }
  if (p_Inp->ThreeDVCoding && p_Inp->SearchMode != 3)
    fatal_error("Current 3DV coding is built on fast motion estimation with EPZS.", EXIT_BITSTREAM);
}

// Matches the rate control mode to the picture structure; nothing is patched, and a mismatch ends
// the run. Mode 1 is for streams of intra pictures only or of B slices only, and modes 2 and 3 are
// the ones accepted with hierarchical B pictures.
void check_rate_control(const InputParams* p) {
  if (!p->RateControlEnable) return;
  // Mode 1 needs NumberBFrames = 0 together with one of three settings: an intra period of 1, an
  // IDR period of 1, or BReferencePictures = 2, which codes the pictures as B slices.
  if (p->RCUpdateMode == 1 &&
      !(p->NumberBFrames == 0 &&
        (p->IntraPeriod == 1 || p->idr_period == 1 || p->BReferencePictures == 2)))
    fatal_error("Use RCUpdateMode = 1 only for all intra or all B-slice coding.", EXIT_BITSTREAM);
  // Mode 1 is absent from this list, since the test above already requires it to run without
  // NumberBFrames.
  if ((p->RCUpdateMode == 0 || p->RCUpdateMode == 2 || p->RCUpdateMode == 3) && p->PReplaceBSlice &&
      p->NumberBFrames)
    fatal_error("PReplaceBSlice is not supported with RCUpdateMode=0,2,3.", EXIT_BITSTREAM);
  if (p->BReferencePictures == 2 && p->IntraPeriod == 0 && p->RCUpdateMode != 1)
    fatal_error("Use RCUpdateMode = 1 for all B-slice coding.", EXIT_BITSTREAM);
  if (p->HierarchicalCoding && p->RCUpdateMode != 2 && p->RCUpdateMode != 3)
    fatal_error("Use RCUpdateMode = 2 or 3 for hierarchical B-picture coding.", EXIT_BITSTREAM);
  if (p->RCUpdateMode != 1 && p->IntraPeriod == 1)
    fatal_error("Use RCUpdateMode = 1 for all intra coding.", EXIT_BITSTREAM);
  // The budget shares of RCUpdateMode 3 know up to five dyadic B levels.
  const int64_t group = (int64_t)p->NumberBFrames + 1;
  // A dyadic group has a power-of-two length, which shows as group & (group - 1) being 0. Seven B
  // pictures give a group of 8 and pass; five give 6, where 6 & 5 = 4, and fail. Sixty-three give
  // 64, a power of two but a sixth level, so the limit of 32 stops it.
  if (p->RCUpdateMode == 3 && p->HierarchicalCoding == 2 && p->NumberBFrames > 0 &&
      ((group & (group - 1)) != 0 || group > 32))
    fatal_error(
        "Use NumberBFrames = 1, 3, 7, 15 or 31 for RCUpdateMode = 3 with HierarchicalCoding = 2.",
        EXIT_BITSTREAM);
}

// Checks motion search, transform, profile and chroma settings against each other. Several flags
// are normalised on the way, so that later code can test one flag instead of a combination.
void check_coding_tools(InputParams* p_Inp) {
  if (p_Inp->NumberBFrames && p_Inp->BReferencePictures && p_Inp->idr_period &&
      p_Inp->PicOrderCntType != 0)
    fatal_error(
        "Stored B pictures combined with IDR pictures only supported in Picture Order Count type "
        "0\n",
        EXIT_CODING_TOOLS);
  // Temporal direct derives its vectors from a picture on each side, so one reference frame is not
  // enough once B pictures are coded.
  if (p_Inp->DirectModeType == 0 && p_Inp->NumberReferenceFrames < 2 && p_Inp->NumberBFrames > 0)
    fatal_error("temporal direct needs at least 2 ref frames\n", EXIT_CODING_TOOLS);

  if (p_Inp->SearchMode == 0 && p_Inp->MEDistortionFPel > 1)
    fatal_error("\nOnly SAD and SSE distortion computation supported with Fast Full Search.", EXIT_BITSTREAM);
  if (p_Inp->RDOptimization == 0) {
    // The last refinement step is the full-pel search when sub-pel search is off and the
    // quarter-pel search otherwise; only the metric of that step has to equal the one used for
    // mode decision.
    if (p_Inp->DisableSubpelME) {
      if (p_Inp->MEDistortionFPel != p_Inp->MDDistortion)
        fail(EXIT_BITSTREAM,
             "\nLast refinement level (FPel) distortion not the same as Mode decision "
             "distortion.\nPlease update MEDistortionFPel (%d) and/or  MDDistortion(%d).",
             p_Inp->MEDistortionFPel, p_Inp->MDDistortion);
    } else if (p_Inp->MEDistortionQPel != p_Inp->MDDistortion) {
      fail(EXIT_BITSTREAM,
           "\nLast refinement level (QPel) distortion not the same as Mode decision "
           "distortion.\nPlease update MEDistortionQPel (%d) and/or  MDDistortion(%d).",
           p_Inp->MEDistortionQPel, p_Inp->MDDistortion);
    }
  }

  const bool frext = is_high_class_profile(p_Inp->ProfileIDC);
  if (p_Inp->Transform8x8Mode) {
    if (p_Inp->SPPicturePeriodicity)
      fatal_error("\nThe new 8x8 mode is not implemented for sp-frames.", EXIT_BITSTREAM);
    if (!frext)
      fail(EXIT_BITSTREAM, "\nTransform8x8Mode may be used only with ProfileIDC %d to %d.", HIGH_PROFILE,
           HIGH444_PROFILE);
  }
  // IPCM or the 8x8 transform is enough to satisfy this: the run ends only when 4x4, 16x16, 8x8
  // and IPCM coding are all unavailable.
  if (p_Inp->DisableIntra4x4 == 1 && p_Inp->DisableIntra16x16 == 1 && p_Inp->EnableIPCM == 0 &&
      p_Inp->Transform8x8Mode == 0)
    fatal_error("\nAt least one intra prediction mode needs to be enabled.", EXIT_BITSTREAM);
  if (p_Inp->ScalingMatrixPresentFlag && !frext)
    fail(EXIT_BITSTREAM, "\nScalingMatrixPresentFlag may be used only with ProfileIDC %d to %d.", HIGH_PROFILE,
           HIGH444_PROFILE);
  // The profile numbers are compared by size. CAVLC444_INTRA_PROFILE has a low number although it
  // supports this format, so it is exempted by name, here and in the 4:4:4 test.
  if (p_Inp->YUVFormat == 2 && p_Inp->ProfileIDC < HIGH422_PROFILE &&
      p_Inp->ProfileIDC != CAVLC444_INTRA_PROFILE)
    fail(EXIT_BITSTREAM,
         "\nFRExt Profile(YUV Format) Error!\nYUV422 can be used only with ProfileIDC %d or %d\n",
         HIGH422_PROFILE, HIGH444_PROFILE);
  if (p_Inp->YUVFormat == 3 && p_Inp->ProfileIDC < HIGH444_PROFILE &&
      p_Inp->ProfileIDC != CAVLC444_INTRA_PROFILE)
    fail(EXIT_BITSTREAM, "\nFRExt Profile(YUV Format) Error!\nYUV444 can be used only with ProfileIDC %d.\n",
         HIGH444_PROFILE);

  // Compared before the flag is normalised below, so a range that is too large is an error even if
  // all four block sizes are off.
  if (p_Inp->NumberBFrames && p_Inp->BiPredMotionEstimation &&
      p_Inp->BiPredMESearchRange > p_Inp->SearchRange)
    fatal_error("\nBiPredMESearchRange must be smaller or equal SearchRange.", EXIT_BITSTREAM);
  // Afterwards the main flag is set exactly when at least one block size is enabled: with no size
  // chosen the main flag drops to 0, and with the main flag off the four sizes are cleared.
  if (p_Inp->BiPredMotionEstimation) {
    p_Inp->BiPredMotionEstimation = p_Inp->BiPredSearch16x16 || p_Inp->BiPredSearch16x8 ||
                                    p_Inp->BiPredSearch8x16 || p_Inp->BiPredSearch8x8;
  } else {
    p_Inp->BiPredSearch16x16 = p_Inp->BiPredSearch16x8 = 0;
    p_Inp->BiPredSearch8x16 = p_Inp->BiPredSearch8x8 = 0;
  }

  // This precedes the monochrome step, so ChromaMEEnable without its buffer is fatal even for
  // 4:0:0, where it would otherwise just be switched off.
  if (p_Inp->ChromaMEEnable && !p_Inp->ChromaMCBuffer)
    fatal_error("\nChromaMCBuffer must be set to 1 if ChromaMEEnable is set.", EXIT_BITSTREAM);
  if (p_Inp->ChromaMEEnable && p_Inp->YUVFormat == 0) {
    warn(
        "Warning: ChromaMEEnable cannot be used with monochrome color format, disabling "
        "ChromaMEEnable.\n");
    p_Inp->ChromaMEEnable = 0;
  }
  // Combined 4:4:4 coding gets the chroma buffer whether or not it was configured; separately
  // coded planes keep the configured value.
  if (p_Inp->ChromaMCBuffer == 0 && p_Inp->YUVFormat == 3 && p_Inp->SeparateColourPlane == 0) {
    warn("Warning: Enabling ChromaMCBuffer for 4:4:4 combined color coding.\n");
    p_Inp->ChromaMCBuffer = 1;
  }

  // ReferenceReorder becomes 1 for every configured value, but the message is printed only when 2
  // is replaced.
  if (p_Inp->EnableOpenGOP) {
    if (p_Inp->ReferenceReorder == 2)
      printf("If OpenGOP is enabled than ReferenceReorder is set to 1. \n");
    p_Inp->ReferenceReorder = 1;
  }
  if ((p_Inp->ProfileIDC == MULTIVIEW_HIGH || p_Inp->ProfileIDC == STEREO_HIGH) && p_Inp->NumOfViews < 2)
    fatal_error(
        "NumberOfViews must be more than one if ProfileIDC is set to 118 (Multiview High "
        "Profile). Otherwise (for a single view) please select a non-multiview profile such as "
        "100.",
        EXIT_BITSTREAM);
  // The sub-pel grid belongs to EPZS, which is search mode 3; clearing it keeps the other searches
  // from acting on it.
  if (p_Inp->SearchMode != 3) p_Inp->EPZSSubPelGrid = 0;
}

// First tests the limits of redundant pictures, then brings the rate-distortion quantisation
// settings into one of two consistent states. It relies on the reference count as
// check_interlace_and_references left it.
void check_redundant_pictures_and_rdoq(InputParams* p_Inp) {
  if (p_Inp->UseRedundantPicture) {
    if (p_Inp->PicInterlace || p_Inp->MbInterlace)
      fatal_error("Redundant pictures cannot be used with interlaced tools.", EXIT_BITSTREAM);
    if (p_Inp->RDPictureDecision)
      fatal_error("Redundant pictures cannot be used with RDPictureDecision.", EXIT_BITSTREAM);
    if (p_Inp->NumberBFrames) fatal_error("Redundant pictures cannot be used with B frames.", EXIT_BITSTREAM);
    // A hierarchy of 2 needs a primary group of at least 1 << 2 = 4 pictures, and the next test
    // then asks for at least as many reference frames. The clamp to 0..30 keeps the shift defined
    // for any configured number.
    if (p_Inp->PrimaryGOPLength < (1 << std::clamp(p_Inp->NumRedundantHierarchy, 0, 30)))
      fatal_error("PrimaryGOPLength must be equal or greater than 2^NumRedundantHierarchy", EXIT_BITSTREAM);
    if (p_Inp->NumberReferenceFrames < p_Inp->PrimaryGOPLength)
      fatal_error("NumberReferenceFrames must be greater than or equal to PrimaryGOPLength", EXIT_BITSTREAM);
  }

  // The neutral state: one QP is tried, and the two options that vary coding parameters are off.
  auto single_rdoq_pass = [p_Inp] {
    p_Inp->RDOQ_QP_Num = 1;
    p_Inp->RDOQ_CP_Mode = 0;
    p_Inp->RDOQ_CP_MV = 0;
  };
  // Any value other than 1 counts as off and gets the neutral state. With MBAFF the tool is
  // switched off rather than refused; otherwise it takes the place of adaptive rounding, and fewer
  // than two QPs also mean the neutral state.
  if (p_Inp->UseRDOQuant == 1) {
    if (p_Inp->RDOptimization == 0)
      fatal_error("RDO Quantization not supported with low complexity RDO.", EXIT_BITSTREAM);
    if (p_Inp->MbInterlace) {
      printf("RDO Quantization currently not supported with MBAFF. Option disabled.\n");
      p_Inp->UseRDOQuant = 0;
      single_rdoq_pass();
    } else {
      printf("AdaptiveRounding is disabled when RDO Quantization is used\n");
      p_Inp->AdaptiveRounding = 0;
      if (p_Inp->RDOQ_QP_Num < 2) single_rdoq_pass();
    }
  } else {
    single_rdoq_pass();
  }

  // Warns only; slice groups with several parameter sets and picture decision are still coded.
  if (p_Inp->num_slice_groups_minus1 > 0 && p_Inp->GenerateMultiplePPS == 1 &&
      p_Inp->RDPictureDecision == 1)
    printf("Warning: Weighted Prediction may not function correctly for multiple slices\n");
}

}  // namespace

// --- Texts ---

void print_usage() {
  static const char* const usage =
      "\n"
      "   zarvot [-h] [-d defenc.cfg [-depd defdepth.cfg]] {[-f curenc1.cfg]...[-f curencN.cfg]} "
      "{[-p EncParam1=EncValue1]..[-p EncParamM=EncValueM]}\n"
      "          {[-depf curdepth1.cfg]...[-depf curdepthN.cfg]} {[-depp "
      "DepthParam1=DepthValue1]..[-depp DepthParamM=DepthValueM]}\n"
      "   zarvot -v | -V\n"
      "\n"
      "## Parameters\n"
      "\n"
      "## Options\n"
      "   -h    :  prints function usage\n"
      "   -v    :  prints the version; -V the version and build; each only as the single argument\n"
      "   -d    :  use <defenc.cfg> as default file for the texture parameter initializations.\n"
      "            Only as the first argument. If not used then file defaults to\n"
      "            encoder_texture.cfg in local directory.\n"
      "   -depd :  use <defdepth.cfg> as default file for the depth parameter initializations\n"
      "            (read when the texture sets 3DVCoding = 1). Only as the third argument,\n"
      "            directly after -d <defenc.cfg>. If not used then file defaults to\n"
      "            encoder_depth.cfg in local directory.\n"
      "   -f    :  read <curencM.cfg> for reseting selected texture parameters.\n"
      "            Multiple files could be used that set different parameters\n"
      "   -depf :  read <curdepthM.cfg> for reseting selected depth parameters (also -DEPF).\n"
      "   -p    :  Set texture parameter <EncParamM> to <EncValueM>.\n"
      "            See default encoder_texture.cfg file for description of all parameters.\n"
      "   -depp :  Set depth parameter <DepthParamM> to <DepthValueM> (also -DEPP).\n"
      "            See default encoder_depth.cfg file for the depth parameters.\n"
      "   Items of -p and -depp run up to the next argument that begins with '-'.\n"
      "   A parameter name that no table knows ends the run with an error.\n"
      "\n"
      "## Supported video file formats\n"
      "   RAW:  .yuv.,rgb -> \tP444 - Planar, 4:4:4 \n"
      "                      \tP422 - Planar, 4:2:2 \n"
      "                      \tP420 - Planar, 4:2:0  \n"
      "                      \tP400 - Planar, 4:0:0 \n"
      "                      \tI444 - Packed, 4:4:4 \n"
      "                      \tI422 - Packed, 4:2:2 \n"
      "                      \tI420 - Packed, 4:2:0 \n"
      "                      \tIYUV/YV12 - Planar, 4:2:0 \n"
      "                      \tIYU1 - Packed, 4:2:0 (UYYVYY) \n"
      "                      \tIYU2 - Packed, 4:4:4 (UYV) \n"
      "                      \tYUY2 - Packed, 4:2:2 (YUYV) \n"
      "                      \tYUV  - Packed, 4:4:4 (YUV) \n"
      "\n"
      "## Examples of usage:\n"
      "   zarvot\n"
      "   zarvot  -h\n"
      "   zarvot  -d default.cfg\n"
      "   zarvot  -d default.cfg -depd depth.cfg -p 3DVCoding=1 -depp QPISlice=30\n"
      "   zarvot  -f curenc1.cfg\n"
      "   zarvot  -f curenc1.cfg -p InputFile=\"e:\\data\\container_qcif_30.yuv\" -p "
      "SourceWidth=176 -p SourceHeight=144\n"
      "   zarvot  -f curenc1.cfg -p FramesToBeEncoded=30 -p QPISlice=28 -p QPPSlice=28 -p "
      "QPBSlice=30\n";
  // The text goes through "%s" so that it is not itself read as a format string.
  print_error("%s", usage);
}

void print_version(int full) {
  if (full) {
    printf("Karvo 17 (FRExt): compiled Oct  5 2012 20:52:23\n");
    printf("support for more than 8 bits/pel disabled\n");
  } else {
    printf("Karvo-0.4\n");
  }
}

// --- Configuration pass ---

void Configure(VideoParams* p_Vid, InputParams* p_Inp, int argc, char** argv, int pass) {
  // The version switches are read only when they stand alone; anywhere else the scan below rejects
  // them. Help is accepted in other positions too. Every case that matches ends the process, so
  // only the default case goes on.
  if (argc == 2) {
    switch (classify(argv[1])) {
      case Switch::kVersion:
        print_version(0);
        terminate_process(EXIT_OK);
      case Switch::kFullVersion:
        print_version(1);
        terminate_process(EXIT_OK);
      case Switch::kHelp:
        usage_and_exit();
      default:
        break;
    }
  }

  // The table's rows point into the static image, so the image is cleared before SetConfigDefaults
  // works through the table. Values left over from an earlier configuration of the same pass would
  // otherwise show through.
  ConfigMapEntry* map = key_map_of_pass(pass);
  InputParams* image = param_image_of_pass(pass);
  memset((void*)image, 0, sizeof(InputParams));
  printf("Setting Default Parameters...\n");
  SetConfigDefaults(map);

  // Default file and the first argument to scan.
  const char* default_file = pass ? DEFAULT_DEPTH_CONFIG : DEFAULT_TEXTURE_CONFIG;
  // Index of the first argument the scan reads: 1 without -d, 3 after "-d file", 5 after "-d file
  // -depd file". Both passes must skip the same leading arguments, because the scan rejects -d and
  // -depd.
  int first = 1;
  const bool has_default = argc >= 3 && classify(argv[1]) == Switch::kDefault;
  const bool has_depth_default =
      has_default && argc >= 5 && classify(argv[3]) == Switch::kDepthDefault;
  if (pass == 0) {
    // Help as the first argument ends the run before the default file is opened, so it works even
    // where that file does not exist.
    if (argc >= 3 && classify(argv[1]) == Switch::kHelp) usage_and_exit();
    if (has_default) {
      default_file = argv[2];
      first = has_depth_default ? 5 : 3;
    }
  } else if (has_depth_default) {
    default_file = argv[4];
    first = 5;
  } else if (has_default) {
    // Reached when -d is given without -depd: the depth pass keeps its built-in default file but
    // still has to step over the two arguments of -d. With neither switch the same default is used
    // without a message.
    printf("The config file for depth coding is not presented.\n");
    printf("Default config file for depth(encoder_depth.cfg) is enabled\n");
    first = 3;
  }

  int unknown = parse_file(p_Inp, pass, default_file, true);

  // The header does not advance i; each case moves it past what it has consumed. Both passes walk
  // the whole command line, so a misplaced switch is found whichever pass it belongs to.
  for (int i = first; i < argc;) {
    const char* arg = argv[i];
    const Switch sw = classify(arg);
    switch (sw) {
      case Switch::kHelp:
        usage_and_exit();
      case Switch::kTextureFile:
      case Switch::kDepthFile:
        if (i + 1 >= argc) missing_file_name(i, arg);
        // The two comparisons are equal when switch and pass belong together: -depf in pass 1, or
        // -f in pass 0. In the other pass the file is not opened, but switch and name are still
        // skipped as a pair.
        if ((sw == Switch::kDepthFile) == (pass == 1))
          unknown += parse_file(p_Inp, pass, argv[i + 1], false);
        i += 2;
        break;
      case Switch::kTextureItems:
      case Switch::kDepthItems:
        i = take_items(p_Inp, pass, argc, argv, i + 1, (sw == Switch::kDepthItems) == (pass == 1),
                       &unknown);
        break;
      case Switch::kDefault:
      case Switch::kDepthDefault:
        // Only valid in front: -d file [-depd file].
        if (i + 1 >= argc) missing_file_name(i, arg);
        command_line_error(i, arg, sw);
      default:
        command_line_error(i, arg, sw);
    }
  }
  // Every unknown key of the pass has been listed; none is passed over.
  EndOnUnknownConfigKeys(unknown, pass ? "depth" : "texture");
  printf("\n");

  // ForceYUV400 drops chroma that the file has, so it is meaningless for a file that is already
  // 4:0:0. The order is essential: with the two lines swapped, forcing would set the format to 0
  // and then clear its own flag, which derive_picture_formats needs to skip the chroma in the
  // file.
  if (p_Inp->YUVFormat == 0) p_Inp->ForceYUV400 = 0;
  if (p_Inp->ForceYUV400 == 1) p_Inp->YUVFormat = 0;

  // Has to come before the checks, so that they judge depth with the timing and structure it
  // shares with texture.
  if (pass) copy_texture_sequence_keys(p_Vid, p_Inp);
  if (p_Inp->ThreeDVConfigFile[0] && p_Inp->NumOfViews > 1) read_view_config_file(p_Inp, pass);
  // Both view configurations are known now.
  if (pass) check_view_config_consistency(p_Vid->partner_inp, p_Inp);

  check_and_patch_parameters(p_Vid, p_Inp, pass);
  check_parameter_set_config(p_Inp, pass ? p_Vid->partner_inp : nullptr);
  // The image takes over the patched values, so the table, whose rows point into it, shows what is
  // really used when the parameters are displayed below.
  if (image != p_Inp) memcpy((void*)image, p_Inp, sizeof(InputParams));

  // Tested after the checks, which may have cleared the flag. An empty ViewSynCfg gives no
  // positions and a weight of 1.0; otherwise the parser fills in both.
  if (p_Inp->ViewSynRDO) {
    memset(p_Inp->view_syn_positions, 0, sizeof p_Inp->view_syn_positions);
    p_Inp->view_syn_position_count = 0;
    if (p_Inp->ViewSynCfg[0] == '\0')
      p_Inp->view_syn_weight = 1.0;
    else
      parse_view_syn_config(p_Inp);
  }
  // Must precede the parsing of the model: the histogram test may clear NonlinearDepth, and the
  // model then stays empty.
  if (pass && p_Inp->NonlinearDepth && p_Inp->NonlinearDepthThreshold > 0)
    test_depth_histogram(p_Inp);

  // Cleared in both passes, so the copy handed to p_Vid holds zero points whenever the nonlinear
  // representation is off.
  memset(&p_Inp->nonlinear_depth_points, 0, sizeof p_Inp->nonlinear_depth_points);
  if (pass && p_Inp->NonlinearDepth) parse_nonlinear_depth_model(p_Inp);
  p_Vid->nonlinear_depth_model = p_Inp->nonlinear_depth_points;

  if (p_Inp->DisplayEncParams) DisplayConfigParams(map, "Encoder Parameters");
  p_Vid->is_depth = pass;
}

// Gives depth the timing, picture structure and original size of texture, replacing whatever the
// depth files set for these keys. The values are those after texture's own checks, so frame counts
// are resolved and pulldown is already applied. The coded source size is left alone because depth
// may be smaller. Without a partner, or when it is the same record, nothing changes.
void copy_texture_sequence_keys(VideoParams* p_Vid, InputParams* p_Inp) {
  const InputParams* t = p_Vid->partner_inp;
  if (!t || t == p_Inp) return;
  p_Inp->FrameRate = t->FrameRate;
  p_Inp->LevelIDC = t->LevelIDC;
  p_Inp->StartFrame = t->StartFrame;
  p_Inp->IntraPeriod = t->IntraPeriod;
  p_Inp->idr_period = t->idr_period;
  p_Inp->AdaptiveIDRPeriod = t->AdaptiveIDRPeriod;
  p_Inp->AdaptiveIntraPeriod = t->AdaptiveIntraPeriod;
  p_Inp->EnableIDRGOP = t->EnableIDRGOP;
  p_Inp->EnableOpenGOP = t->EnableOpenGOP;
  p_Inp->FramesToBeEncoded = t->FramesToBeEncoded;
  p_Inp->FrameSkip = t->FrameSkip;
  p_Inp->OriginalHeight = t->OriginalHeight;
  p_Inp->OriginalWidth = t->OriginalWidth;
  p_Inp->Log2MaxFNumMinus4 = t->Log2MaxFNumMinus4;
  p_Inp->Log2MaxPOCLsbMinus4 = t->Log2MaxPOCLsbMinus4;
  p_Inp->NumberReferenceFrames = t->NumberReferenceFrames;
  p_Inp->NumberBFrames = t->NumberBFrames;
  p_Inp->HierarchicalCoding = t->HierarchicalCoding;
  memcpy(p_Inp->ExplicitHierarchyFormat, t->ExplicitHierarchyFormat,
         sizeof p_Inp->ExplicitHierarchyFormat);
}

// --- Derived values and checks ---

namespace {

// Fills in what follows from the plane sizes and the first two bit depths, so those must be set
// before the call.
void finish_format(PictureFormat* f) {
  for (int k = 0; k < 3; ++k) f->plane_size[k] = f->width[k] * f->height[k];
  // The two chroma planes have the same size, so plane 1 is counted twice. For 176x144 in 4:2:0
  // this is 25344 + 2 * 6336 = 38016 samples.
  f->frame_size = f->plane_size[0] + 2 * f->plane_size[1];
  f->mb_width = f->width[0] / 16;
  f->mb_height = f->height[0] / 16;
  f->bit_depth[2] = f->bit_depth[1];
  // One component above 8 bits puts the whole file into two-byte samples. The shift3 field is the
  // same unit in bytes: 8 >> 3 = 1 and 16 >> 3 = 2.
  const bool one_byte = std::max(f->bit_depth[0], f->bit_depth[1]) <= 8;
  f->pic_unit_size_on_disk = one_byte ? 8 : 16;
  f->pic_unit_size_shift3 = one_byte ? 1 : 2;
}

// An 8-bit component gets 255 and 65025. The limit of 15 bits gives 32767, whose square is
// 1073676289; with 16 bits the square would no longer fit an int.
void set_sample_ranges(PictureFormat* f) {
  for (int k = 0; k < 3; ++k) {
    const int depth = std::clamp(f->bit_depth[k], 0, 15);  // the square fits an int
    f->max_value[k] = (1 << depth) - 1;
    f->max_value_sq[k] = (int)((int64_t)f->max_value[k] * f->max_value[k]);
  }
}

// Five pictures for every four, rounded toward zero: 24 becomes 30 and 5 becomes 6. A frame count
// of -1 gives -5 / 4 = -1, so the mark for "count the file" survives the scaling.
int scale_for_pulldown(int x) { return clamp_to_int((int64_t)x * 5 / 4); }

}  // namespace

// Derives the source and output formats from the configured sizes, depths and rate. It is not
// repeatable on one record: with Enable32Pulldown each call scales the periods and the frame count
// again.
void derive_picture_formats(InputParams* p_Inp) {
  PictureFormat* s = &p_Inp->source_format;
  PictureFormat* o = &p_Inp->output_format;
  // The format indexes the chroma factor tables, so it is limited to their range.
  const int format = std::clamp(p_Inp->YUVFormat, 0, 3);
  s->colour_format = o->colour_format = format;
  s->force_yuv400 = p_Inp->ForceYUV400;
  s->frame_rate = p_Inp->FrameRate;

  // Without resizing, the output size keys are overwritten, and code that reads OutputWidth and
  // OutputHeight gets the coded size in either case.
  if (!p_Inp->SourceResize) {
    p_Inp->OutputWidth = p_Inp->SourceWidth;
    p_Inp->OutputHeight = p_Inp->SourceHeight;
  }
  s->width[0] = p_Inp->SourceWidth;
  s->height[0] = p_Inp->SourceHeight;
  o->width[0] = p_Inp->OutputWidth;
  o->height[0] = p_Inp->OutputHeight;

  // With chroma depth fixed at 8, the choice between one-byte and two-byte samples in
  // finish_format depends on luma alone.
  if (format == YUV400) {
    p_Inp->SourceBitDepthChroma = 8;
    p_Inp->OutputBitDepthChroma = 8;
  }
  // A 4:0:0 coding of a file with chroma reads the chroma of the next format.
  const int source_chroma = p_Inp->ForceYUV400 == 1 ? std::min(format + 1, 3) : format;
  // The factors are in sixteenths: a factor of 8 turns a width of 176 into 176 * 8 >> 4 = 88. The
  // source uses the chroma layout of the file and the output that of the coded stream; they differ
  // when chroma is dropped.
  for (int k = 1; k < 3; ++k) {
    s->width[k] = (s->width[0] * CHROMA_WIDTH_FACTOR[source_chroma]) >> 4;
    s->height[k] = (s->height[0] * CHROMA_HEIGHT_FACTOR[source_chroma]) >> 4;
    o->width[k] = (o->width[0] * CHROMA_WIDTH_FACTOR[format]) >> 4;
    o->height[k] = (o->height[0] * CHROMA_HEIGHT_FACTOR[format]) >> 4;
  }

  s->bit_depth[0] = p_Inp->SourceBitDepthLuma;
  s->bit_depth[1] = p_Inp->SourceBitDepthChroma;
  o->bit_depth[0] = p_Inp->OutputBitDepthLuma;
  o->bit_depth[1] = p_Inp->OutputBitDepthChroma;
  finish_format(s);
  finish_format(o);
  // Without rescaling, samples keep the source depth. The copy has to come before
  // set_sample_ranges so that the output's maximum values follow it.
  if (!p_Inp->SourceBitDepthRescale)
    for (int k = 0; k < 3; ++k) o->bit_depth[k] = s->bit_depth[k];

  // 3:2 pulldown turns 24 frames per second into 30, so periods and counts given in film frames
  // grow by the same 5/4.
  if (p_Inp->Enable32Pulldown) {
    s->frame_rate *= 1.25;
    p_Inp->idr_period = scale_for_pulldown(p_Inp->idr_period);
    p_Inp->IntraPeriod = scale_for_pulldown(p_Inp->IntraPeriod);
    p_Inp->FramesToBeEncoded = scale_for_pulldown(p_Inp->FramesToBeEncoded);
  }
  // A FrameSkip of 1 keeps every second frame, so 30 frames per second become 15. The sum is
  // formed in double and cannot overflow.
  o->frame_rate = s->frame_rate / ((double)p_Inp->FrameSkip + 1);
  s->colour_model = o->colour_model = p_Inp->RGBInput;
  set_sample_ranges(s);
  set_sample_ranges(o);
}

// Needs the source format already derived and the file open. It replaces FramesToBeEncoded,
// including a -1.
void count_frames_in_input_file(InputParams* p_Inp, SourceFile* sf) {
  p_Inp->FramesToBeEncoded =
      count_source_frames(sf, &p_Inp->source_format, p_Inp->InputHeaderLength, p_Inp->StartFrame);
}

// The order is fixed by what each step needs: ranges first, then sizes, then the derived formats,
// then the frame count, and the tool checks after that. check_profile comes late so that it sees
// the values as patched. Failures end the run.
void check_and_patch_parameters(VideoParams* p_Vid, InputParams* p_Inp, int pass) {
  // Each bit above 8 widens the QP range by 6, so 10-bit coding gives an offset of 12. The depth
  // that counts is the one coded: the output depth when rescaling, the source depth otherwise.
  const int qp_offset =
      6 *
      ((p_Inp->SourceBitDepthRescale ? p_Inp->OutputBitDepthLuma : p_Inp->SourceBitDepthLuma) - 8);
  check_key_ranges(pass, &qp_offset);

  if (p_Inp->FrameRate == 0) p_Inp->FrameRate = 30;

  const int views = std::clamp(p_Inp->NumOfViews, 0, MAX_NUM_VIEWS);
  // All slots are marked closed, not only those in use, since a zeroed handle could be taken for a
  // valid descriptor.
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) p_Inp->input_file[v].handle = -1;
  for (int v = 0; v < views; ++v) {
    detect_file_type(&p_Inp->input_file[v]);
    split_frame_number_pattern(&p_Inp->input_file[v]);
  }

  // One missing dimension is enough to take both from the name of the first view's file. The frame
  // rate is passed along as well, so the default of 30 has to be set before this.
  if (p_Inp->SourceWidth == 0 || p_Inp->SourceHeight == 0) {
    if (!get_size_from_file_name(p_Inp->input_file[0].file_name, &p_Inp->SourceWidth,
                                 &p_Inp->SourceHeight, &p_Inp->FrameRate))
      fatal_error("File name does not contain resolution information.", EXIT_BITSTREAM);
  }

  if (pass)
    check_depth_tools(p_Vid, p_Inp);
  else
    check_texture_tools(p_Inp);
  check_cabac_only_tools(p_Inp, pass);

  // Either value being 0 turns the test off; otherwise an IDR period of 8 allows a delay of 7 at
  // most.
  if (p_Inp->idr_period && p_Inp->intra_delay && p_Inp->idr_period <= p_Inp->intra_delay)
    fatal_error(" IntraDelay cannot be larger than or equal to IDRPeriod.", EXIT_BITSTREAM);

  // Distance between anchor pictures in input frames, less one: FrameSkip 1 with 2 B pictures
  // gives 2 * 3 - 1 = 5. The 64-bit product cannot overflow for int inputs, and the limit of a
  // quarter of INT_MAX leaves room for later arithmetic.
  const int64_t jump = ((int64_t)p_Inp->FrameSkip + 1) * ((int64_t)p_Inp->NumberBFrames + 1) - 1;
  if (jump > INT_MAX / 4)
    fail(EXIT_PARAMETER, "FrameSkip (%d) and NumberBFrames (%d) are too large.", p_Inp->FrameSkip,
         p_Inp->NumberBFrames);
  p_Inp->display_jump = (int)jump;
  // Must come before derive_picture_formats, whose plane and frame sizes are plain int products.
  check_picture_size("Source", p_Inp->SourceWidth, p_Inp->SourceHeight);
  if (p_Inp->SourceResize) check_picture_size("Output", p_Inp->OutputWidth, p_Inp->OutputHeight);
  // The depth pass took these from the texture pass, which has scaled them
  // for 3:2 pulldown already.
  const int idr_period = p_Inp->idr_period;
  const int intra_period = p_Inp->IntraPeriod;
  const int frames = p_Inp->FramesToBeEncoded;
  derive_picture_formats(p_Inp);
  if (pass && p_Vid->partner_inp) {
    p_Inp->idr_period = idr_period;
    p_Inp->IntraPeriod = intra_period;
    p_Inp->FramesToBeEncoded = frames;
  }

  // The count needs the source format, and it is taken after the pulldown scaling, so a counted
  // length is not multiplied by 5/4. The file is opened just for this, and its handle goes back to
  // the closed mark.
  if (p_Inp->FramesToBeEncoded == -1) {
    SourceFile* sf = &p_Inp->input_file[0];
    open_source_file(sf);
    count_frames_in_input_file(p_Inp, sf);
    close_source_file(sf);
    sf->handle = -1;
  }
  if (p_Inp->FramesToBeEncoded < 1)
    fail(EXIT_BITSTREAM, "Not enough frames to encode (%d)", p_Inp->FramesToBeEncoded);

  check_interlace_and_references(p_Inp);
  check_resolutions(p_Vid, p_Inp, pass);
  check_rate_control(p_Inp);
  check_coding_tools(p_Inp);
  check_redundant_pictures_and_rdoq(p_Inp);
  check_ms_ssim_plane_sizes(p_Inp);

  check_profile(p_Inp);

  // Also applies when the MBAFF step has cleared RDPictureDecision: one coding pass for each slice
  // type and none of the options that belong to extra passes.
  if (p_Inp->RDPictureDecision == 0) {
    p_Inp->RDPictureMaxPassISlice = 1;
    p_Inp->RDPictureMaxPassPSlice = 1;
    p_Inp->RDPictureMaxPassBSlice = 1;
    p_Inp->RDPictureDeblocking = 0;
    p_Inp->RDPictureDirectMode = 0;
    p_Inp->RDPictureFrameQPPSlice = 0;
    p_Inp->RDPictureFrameQPBSlice = 0;
  }
}

// --- ViewSynCfg, NonlinearDepthModel and the depth histogram ---

void parse_view_syn_config(InputParams* p_Inp) {
  // Reads view letters, a semicolon and weights separated by blanks, such as "[C L R; 0.5 0.25]",
  // with the brackets optional. Letters become positions 0, 1 and 2 in the order written, and
  // repeats are kept.
  static const char* const incorrect = "ViewSynCfg is incorrect \n";
  memset(p_Inp->view_syn_positions, 0, sizeof p_Inp->view_syn_positions);
  p_Inp->view_syn_position_count = 0;
  const char* c = p_Inp->ViewSynCfg;
  while (*c == '[') ++c;

  int n = 0;
  for (; *c && *c != ';'; ++c) {
    if (is_blank(*c)) continue;
    int position;
    switch (*c) {
      case 'C':
      case 'c':
        position = 0;
        break;
      case 'L':
      case 'l':
        position = 1;
        break;
      case 'R':
      case 'r':
        position = 2;
        break;
      // Other characters, such as commas, are passed over; the continue goes to the next character
      // of the surrounding loop.
      default:
        continue;
    }
    // Tested before the store, so a full array is accepted and one letter more ends the run.
    if (n == MAX_VIEW_SYN_POSITIONS)
      fail(EXIT_UNSUPPORTED, "ViewSynCfg is incorrect: more than %d view letters", MAX_VIEW_SYN_POSITIONS);
    p_Inp->view_syn_positions[n++] = position;
  }
  p_Inp->view_syn_position_count = n;
  // The letter loop also stops at the end of the string, and without a semicolon there are no
  // weights to read.
  if (*c != ';') fatal_error(incorrect, EXIT_UNSUPPORTED);
  ++c;
  if (*c == ']') fatal_error(incorrect, EXIT_UNSUPPORTED);

  // Only the sum and the count of the weights are kept.
  double sum = 0;
  int kept = 0;
  while (*c && *c != ']') {
    if (is_blank(*c)) {
      ++c;
      continue;
    }
    char* end;
    const double v = strtod(c, &end);
    // Pieces that are not numbers, or lie outside the open range 0 to 1, are ignored. A piece runs
    // to the next blank or bracket whatever strtod consumed, so "0.5,0.25" counts only its 0.5.
    if (end != c && v > 0 && v < 1) {
      sum += 4 * v * v * (1 - v);
      ++kept;
    }
    while (*c && !is_blank(*c) && *c != ']') ++c;
  }
  // Besides reporting a text without usable weights, this keeps the division below from dividing
  // by zero.
  if (kept == 0) fatal_error(incorrect, EXIT_UNSUPPORTED);
  // A single 0.5 contributes 4 * 0.25 * 0.5 = 0.5 and gives sqrt(1) = 1.0, the same as an empty
  // ViewSynCfg. With 0.25 added, the sum is 0.6875 over two weights and the result about 0.83.
  p_Inp->view_syn_weight = std::sqrt(2 * sum / kept);
}

// Splits the text at semicolons, spaces and tabs and keeps each piece that starts with a number,
// limited to 0..255: "10;300;-5" gives 10, 255 and 0. Points are stored from index 1 and entry 0
// stays zero, so the array needs one slot more than the largest count.
void parse_nonlinear_depth_model(InputParams* p_Inp) {
  NonlinearDepthPoints* model = &p_Inp->nonlinear_depth_points;
  memset(model, 0, sizeof *model);
  const char* c = p_Inp->NonlinearDepthModel;
  while (*c) {
    const char* piece = c;
    while (*c && *c != ';' && !is_blank(*c)) ++c;
    if (c > piece) {
      char* end;
      const long v = strtol(piece, &end, 10);  // stops at the separator
      if (end != piece) {
        if (model->count == MAX_NONLINEAR_DEPTH_POINTS)
          fail(EXIT_PARAMETER, "NonlinearDepthModel has more than %d points.", MAX_NONLINEAR_DEPTH_POINTS);
        model->points[++model->count] = (byte)std::clamp(v, 0L, 255L);
      }
    }
    // Steps over one separator. Several in a row give empty pieces, which the length test above
    // skips.
    if (*c) ++c;
  }
  printf("\nNonlinear depth model (num:%d): ", model->count);
  for (int k = 1; k <= model->count; ++k) printf("%d ", model->points[k]);
  printf("\n");
}

// Decides from the first picture whether the nonlinear representation is worthwhile: it stays on
// when the mean sample reaches the threshold. Samples are read as single bytes from the start of
// the first view's file. A file that cannot be read is not an error and leaves the setting on.
void test_depth_histogram(InputParams* p_Inp) {
  static const char* const cannot =
      "\nCannot compute weighted average of depth : leaving NonlinearDepthRepresentation ON\n";
  FILE* f = fopen(p_Inp->input_file[0].file_name, "rb");
  if (!f) {
    printf("%s", cannot);
    return;
  }
  // Negative sizes count as zero; nothing is then read and the setting stays on.
  const int64_t wanted =
      (int64_t)std::max(p_Inp->SourceWidth, 0) * std::max(p_Inp->SourceHeight, 0);
  int64_t histogram[256] = {};
  int64_t total = 0;
  byte chunk[16384];
  while (total < wanted) {
    // The request never goes past the wanted size, so later planes do not enter the mean. A short
    // file is averaged over the bytes it has.
    const size_t n = fread(chunk, 1, (size_t)std::min<int64_t>(sizeof chunk, wanted - total), f);
    if (n == 0) break;
    for (size_t k = 0; k < n; ++k) ++histogram[chunk[k]];
    total += (int64_t)n;
  }
  fclose(f);
  if (total == 0) {  // nothing to average
    printf("%s", cannot);
    return;
  }
  int64_t sum = 0;
  for (int v = 0; v < 256; ++v) sum += v * histogram[v];
  // Three samples of 10 and one of 50 give 80 / 4 = 20. A threshold of 20 leaves the setting on
  // and 21 turns it off.
  const float mean = (float)sum / (float)total;
  const int threshold = p_Inp->NonlinearDepthThreshold;
  if ((float)threshold > mean) {
    printf(
        "\nWeighted average of depth histogram:%f < %d, turning NonlinearDepthRepresentation OFF\n",
        mean, threshold);
    p_Inp->NonlinearDepth = 0;
  } else {
    printf(
        "\nWeighted average of depth histogram:%f >= %d, leaving NonlinearDepthRepresentation ON\n",
        mean, threshold);
  }
}

// --- Slice-group configuration file ---

namespace {

constexpr size_t SLICE_GROUP_LINE_KEEP = 64;  // characters kept of a line; the value comes first

// Reads one line, keeping its first characters; false at the end of the file.
bool read_line(FILE* f, std::string* line) {
  // An empty line still returns true because its newline was read, and so does a last line without
  // one. The rest of a long line is read and dropped, so the next call starts on a new line.
  line->clear();
  bool any = false;
  for (int c; (c = fgetc(f)) != EOF;) {
    any = true;
    if (c == '\n') break;
    if (line->size() < SLICE_GROUP_LINE_KEEP) line->push_back((char)c);
  }
  return any;
}

// The decimal number at the start of the line (after blanks); saturates far
// above the int range.
bool leading_number(const std::string& line, bool allow_sign, int64_t* value) {
  // Text behind the digits is ignored, so a line may carry a remark after its number. A line
  // without a leading number gives false.
  const char* p = line.c_str();
  while (is_blank(*p) || *p == '\r') ++p;
  bool negative = false;
  // Without allow_sign, a "-5" fails at the digit test. With it, the negative value reaches the
  // caller, which can refuse it with its own message.
  if (allow_sign && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (!isdigit((unsigned char)*p)) return false;
  int64_t v = 0;
  // Digits are still consumed once v reaches 2^40, but no longer added. The largest result is
  // about 1.1e13, far from overflowing 64 bits yet clearly out of any int range.
  for (; isdigit((unsigned char)*p); ++p)
    if (v < ((int64_t)1 << 40)) v = v * 10 + (*p - '0');
  *value = negative ? -v : v;
  return true;
}

[[noreturn]] void slice_group_line_error(int line) {
  fail(EXIT_BITSTREAM, "Error while reading slice group config file (line %d)", line);
}

// Map units of the coded picture (pads included): macroblock columns by
// rows, the rows halved for interlace.
int64_t coded_map_columns(const VideoParams* p_Vid, const InputParams* p_Inp) {
  return ((int64_t)p_Inp->OutputWidth + p_Vid->auto_crop_right) / 16;
}
// With 1920x1080 and a bottom pad of 8 there are 120 columns and 1088 / 16 = 68 rows, so 8160
// units, or 4080 when interlaced. The pads in p_Vid must be set before this is called.
int64_t coded_map_units(const VideoParams* p_Vid, const InputParams* p_Inp) {
  int64_t rows = ((int64_t)p_Inp->OutputHeight + p_Vid->auto_crop_bottom) / 16;
  if (p_Inp->PicInterlace || p_Inp->MbInterlace) rows /= 2;
  return std::max<int64_t>(coded_map_columns(p_Vid, p_Inp) * rows, 0);
}

// Releases the earlier array first, so reading a configuration again does not leak; the field must
// therefore be null or hold a heap pointer. The new array is zeroed and has at least one element,
// so a null result can only mean that memory ran out.
template <typename T>
T* alloc_slice_group_array(T** field, int64_t count, const char* label) {
  free(*field);
  *field = (T*)calloc((size_t)std::max<int64_t>(count, 1), sizeof(T));
  if (!*field) exit_out_of_memory(label);
  return *field;
}

}  // namespace

// Loads the arrays that slice group map types 0, 2 and 6 need, one number per line; other types
// need no file and return at once. Every error ends the run, so the file is closed explicitly only
// at the end. The type, the group count and the picture pads must be settled before the call.
void read_slice_group_config(VideoParams* p_Vid, InputParams* p_Inp) {
  const int type = p_Inp->slice_group_map_type;
  if (type != 0 && type != 2 && type != 6) return;
  const char* name = p_Inp->SliceGroupConfigFileName;
  // A name shorter than two characters counts as missing. The length scan is bounded by the
  // field's size.
  if (strnlen(name, sizeof p_Inp->SliceGroupConfigFileName) <= 1)
    fatal_error("No slice group config file name specified", EXIT_BITSTREAM);
  FILE* f = fopen(name, "r");
  if (!f) fail(EXIT_BITSTREAM, "Error opening slice group file %s", name);

  const int groups_minus1 = p_Inp->num_slice_groups_minus1;
  std::string line;
  int64_t value;
  if (type == 0) {
    int* runs = alloc_slice_group_array(&p_Inp->run_length_minus1, (int64_t)groups_minus1 + 1,
                                        "read_slice_group_info: p_Inp->run_length_minus1");
    for (int k = 0; k <= groups_minus1; ++k) {
      // A negative run would never advance the map.
      if (!read_line(f, &line) || !leading_number(line, true, &value) || value < 0 ||
          value >= INT_MAX)
        slice_group_line_error(k + 1);
      // The limit below INT_MAX leaves room to add one, because the stored number is the run
      // length minus 1.
      runs[k] = (int)value;
    }
  } else if (type == 2) {
    int* top_left =
        alloc_slice_group_array(&p_Inp->top_left, groups_minus1, "PatchInp: p_Inp->top_left");
    int* bottom_right = alloc_slice_group_array(&p_Inp->bottom_right, groups_minus1,
                                                "PatchInp: p_Inp->bottom_right");
    // Corners past the last map unit are limited to it by the parameter set.
    const int64_t units = coded_map_units(p_Vid, p_Inp);
    const int64_t columns = coded_map_columns(p_Vid, p_Inp);
    const int64_t last = std::max<int64_t>(units - 1, 0);
    for (int i = 0; i < groups_minus1; ++i) {
      if (!read_line(f, &line) || !leading_number(line, false, &value))
        slice_group_line_error(2 * i + 1);
      // The stored corner is the number as read, limited only to int. The clipped copy below
      // serves just the order test.
      top_left[i] = clamp_to_int(value);
      if (value > last)
        warn("Warning: slice group # %d top_left exceeds picture size (will be clipped)\n", i);
      const int64_t top_left_unit = std::min(value, last);
      if (!read_line(f, &line) || !leading_number(line, false, &value))
        slice_group_line_error(2 * i + 2);
      bottom_right[i] = clamp_to_int(value);
      if (value > last)
        warn("Warning: slice group # %d bottom_right exceeds picture size (will be clipped)\n", i);
      const int64_t bottom_right_unit = std::min(value, last);
      // A unit's column is its remainder by the picture width and its row the quotient. With 11
      // columns, corners 5 and 12 are column 5 of row 0 and column 1 of row 1, which is refused
      // because 5 > 1. The test of columns guards the division.
      if (columns > 0 && (top_left_unit % columns > bottom_right_unit % columns ||
                          top_left_unit / columns > bottom_right_unit / columns))
        fail(EXIT_BITSTREAM,
             "Error in slice group config file: the top_left of slice group # %d lies right of "
             "or below its bottom_right",
             i);
    }
  } else {
    const int64_t units = coded_map_units(p_Vid, p_Inp);
    byte* ids =
        alloc_slice_group_array(&p_Inp->slice_group_id, units, "PatchInp: p_Inp->slice_group_id");
    for (int64_t i = 0; i < units; ++i) {
      // A sign is accepted here so that a negative id gets the message about ids below rather than
      // the general read error.
      if (!read_line(f, &line) || !leading_number(line, true, &value))
        slice_group_line_error(clamp_to_int(i + 1));
      if (value < 0 || value > groups_minus1)
        fail(EXIT_BITSTREAM,
             "Error while reading slice group config file: slice_group_id not allowed (line %d)",
             clamp_to_int(i + 1));
      // The range test bounds the id by the group count, so the cast to a byte keeps the value as
      // long as there are at most 256 groups.
      ids[i] = (byte)value;
    }
  }
  fclose(f);
}
