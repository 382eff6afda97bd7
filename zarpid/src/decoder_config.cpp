/*
 * Builds the decoder's InputParams from built-in start values, the key table, configuration files
 * and the command line. init_decoder_params fills the start values and calls Configure_dec, which
 * copies them into the shared image cfgparams, lets the files and switches overwrite it in the
 * order they are met, and has each parse copy the image back. The rows of Map point into that
 * image and not into the caller's struct, so a value set outside a parse has to be written to
 * both. The reference file lists are read last, because their names are themselves parameters. Bad
 * input ends the run through fatal_error instead of returning a status.
 */
#include "decoder_config.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "memalloc.h"
#include "exit_codes.h"

namespace {

// The parameter image: every key writes its field here; each parse ends by
// copying the image over the decoder's InputParams.
InputParams cfgparams;

const char* const kDashes = "--------------------------------------------------------------------------\n";

// The format holds six %s, one in the usage line and five in the examples, so name is passed six
// times; adding or dropping an example means changing the argument list too.
void print_usage(const char* name) {
  print_error(
      "\n"
      "   Usage : %s [-h] [-d defdec.cfg] {[-f curdec1.cfg]...[-f curdecN.cfg]}"
      " {[-p DecParam1=DecValue1]..[-p DecParamM=DecValueM]}\n"
      "\n"
      "## Parameters\n"
      "\n"
      "## Options\n"
      "   -h             :  prints function usage\n"
      "   -v             :  prints the version (only as the single argument)\n"
      "   -d <file>      :  use <file> as default configuration file (first switch only;"
      " 'null' reads none);\n"
      "                     without -d, decoder.cfg is read when it is there\n"
      "   -f <file>      :  read <file> for additional configuration parameters,"
      " after the default file\n"
      "   -i <file>      :  decode the bitstream <file>\n"
      "   -s             :  silent: no per-picture lines\n"
      "   -n <frames>    :  number of pictures to decode (0: all)\n"
      "   -mpr <0|1>     :  1: decode all multiview and 3D-video layers\n"
      "   -p <name=val>  :  set parameter <name> to <val>; items up to the next switch are joined\n"
      "\n"
      "## Supported video file formats\n"
      "   Input : .264 (Annex B byte stream, FileFormat = 0) or RTP packet file (FileFormat = 1)\n"
      "   Output: .yuv, one file per layer and view\n"
      "\n"
      "## Examples of usage:\n"
      "   %s\n"
      "   %s  -h\n"
      "   %s  -d defdec.cfg\n"
      "   %s  -f curdec1.cfg\n"
      "   %s  -i test.264 -p OutputRecYUVFile=1 -p Silent=1\n"
      "\n"
      "   The default configuration file is \"decoder.cfg\". A parameter name that the\n"
      "   decoder does not know ends the run with an error.\n",
      name, name, name, name, name, name);
}

// Declared apart from its definition because the compiler takes a trailing format attribute only
// on a declaration. The attribute has it check callers' arguments against the format: parameter 1
// is the format, the values start at parameter 2.
[[noreturn]] void command_line_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats into the shared fatal_message_buffer, cutting the text at FATAL_MESSAGE_SIZE, and ends
// the run with EXIT_CONFIG. It is marked noreturn, so callers go on as if the tested condition
// held; fatal_error must therefore not come back.
[[noreturn]] void command_line_fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, format, args);
  va_end(args);
  fatal_error(fatal_message_buffer, EXIT_CONFIG);
}

// index is the position in av, with the program name at 0: for "prog -i" the message names
// argument 1.
[[noreturn]] void missing_value(int index, const char* sw) {
  command_line_fail("Error in command line: the switch '%s' (argument %d) needs a value.", sw,
                    index);
}

// Asking for help is not an error, so the exit code is EXIT_OK.
[[noreturn]] void usage_and_exit(const char* name) {
  print_usage(name);
  terminate_process(EXIT_OK);
}

// Returns the number of unknown keys of the text.
int parse_text(InputParams* p_Inp, char* content) {
  return ParseConfigContent(p_Inp, Map, content, (int)strlen(content), 0);
}

// Reads and parses a configuration file, announcing it once it is read; one
// that cannot be read ends the run with code 300. Returns the number of
// unknown keys.
int parse_file(InputParams* p_Inp, const char* name, bool announce) {
  // The returned text belongs to this function and is freed after the parse. On null the reason is
  // expected in fatal_message_buffer already, so nothing may write to that buffer before the
  // fatal_error call.
  char* content = GetConfigFileContent(name);
  if (!content) fatal_error(fatal_message_buffer, EXIT_CONFIG);
  // The caller passes announce as false for the default file, whose name it has printed itself.
  if (announce) printf("Parsing Configfile %s", name);
  const int unknown = parse_text(p_Inp, content);
  printf("\n");
  free(content);
  return unknown;
}

// Tells only that the name can be reached, which a directory satisfies too; whether it can be read
// shows in parse_file.
bool file_exists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0;
}

// A decimal integer for -n and -mpr.
int read_number(const char* text) {
  int value = 0;
  // %d skips leading blanks, takes a sign and stops at the first other character, so "12abc" gives
  // 12 while "abc" ends the run. Limits are not tested here; they wait for CheckConfigRanges at
  // the end of Configure_dec.
  if (sscanf(text, "%d", &value) != 1)
    fatal_error("init_conf: error reading from config file", EXIT_BITSTREAM);
  return value;
}

}  // namespace

// Each row gives the key name, its field in cfgparams, the type, the default, the kind of limit,
// the low and high bounds, and the buffer size for text. POCScale, for example, defaults to 2 and
// must lie between 1 and 10. The row of nulls closes the table, and NUM_DECODER_KEYS has to grow
// with each new key: a count that is too small does not compile, one that is too large leaves
// extra empty rows at the end.
ConfigMapEntry Map[NUM_DECODER_KEYS + 1] = {
    {"InputFile", &cfgparams.InputFile, CONFIG_TEXT, 0.0, CONFIG_NO_LIMIT, 0.0, 0.0, FILE_NAME_SIZE},
    {"OutputFileForTexture", &cfgparams.OutputFileForTexture, CONFIG_TEXT, 0.0, CONFIG_NO_LIMIT, 0.0, 0.0, FILE_NAME_SIZE},
    {"OutputFileForDepth", &cfgparams.OutputFileForDepth, CONFIG_TEXT, 0.0, CONFIG_NO_LIMIT, 0.0, 0.0, FILE_NAME_SIZE},
    {"WriteUVForTexture", &cfgparams.WriteUV[TEXTURE_LAYER], CONFIG_INT, 0.0, CONFIG_RANGE, 0.0, 1.0, 0},
    {"WriteUVForDepth", &cfgparams.WriteUV[DEPTH_LAYER], CONFIG_INT, 0.0, CONFIG_RANGE, 0.0, 1.0, 0},
    {"OutputRecYUVFile", &cfgparams.OutputRecYUVFile, CONFIG_INT, 0.0, CONFIG_RANGE, 0.0, 1.0, 0},
    {"FileFormat", &cfgparams.FileFormat, CONFIG_INT, 0.0, CONFIG_RANGE, 0.0, 1.0, 0},
    {"RefOffset", &cfgparams.RefOffset, CONFIG_INT, 0.0, CONFIG_RANGE, 0.0, 256.0, 0},
    {"POCScale", &cfgparams.POCScale, CONFIG_INT, 2.0, CONFIG_RANGE, 1.0, 10.0, 0},
    {"DisplayDecParams", &cfgparams.DisplayDecParams, CONFIG_INT, 1.0, CONFIG_RANGE, 0.0, 1.0, 0},
    {"ConcealMode", &cfgparams.ConcealMode, CONFIG_INT, 0.0, CONFIG_RANGE, 0.0, 2.0, 0},
    {"RefPOCGap", &cfgparams.RefPOCGap, CONFIG_INT, 2.0, CONFIG_RANGE, 0.0, 4.0, 0},
    {"POCGap", &cfgparams.POCGap, CONFIG_INT, 2.0, CONFIG_RANGE, 0.0, 4.0, 0},
    {"Silent", &cfgparams.Silent, CONFIG_INT, 0.0, CONFIG_RANGE, 0.0, 1.0, 0},
    {"IntraProfileDeblocking", &cfgparams.IntraProfileDeblocking, CONFIG_INT, 1.0, CONFIG_RANGE, 0.0, 1.0, 0},
    {"DecFrmNum", &cfgparams.DecFrmNum, CONFIG_INT, 0.0, CONFIG_MIN, 0.0, 0.0, 0},
    {"DecodeAllLayers", &cfgparams.DecodeAllLayers, CONFIG_INT, 0.0, CONFIG_RANGE, 0.0, 1.0, 0},
    {"TextConfigFile", &cfgparams.TextConfigFile, CONFIG_TEXT, 0.0, CONFIG_NO_LIMIT, 0.0, 0.0, FILE_NAME_SIZE},
    {"DepthConfigFile", &cfgparams.DepthConfigFile, CONFIG_TEXT, 0.0, CONFIG_NO_LIMIT, 0.0, 0.0, FILE_NAME_SIZE},
    {"CameraFile", &cfgparams.CameraFile, CONFIG_TEXT, 0.0, CONFIG_NO_LIMIT, 0.0, 0.0, FILE_NAME_SIZE},
    {nullptr, nullptr, 0, 0.0, 0, 0.0, 0.0, 0},
};

// Gives the address and the size of the image that the parses fill. There is a single image here,
// so the second pointer is null.
const ConfigParamImages config_param_images = {&cfgparams, nullptr, sizeof(InputParams)};

// Later sources win: key defaults first, then the default file, then the switches from left to
// right. p_Inp must already hold the start values, because they are copied into the image before
// anything is parsed.
void Configure_dec(InputParams* p_Inp, int ac, char* av[]) {
  // -v works only when it stands alone, and a lone -h is answered before any progress line is
  // printed. Two characters are compared, so longer words with the same beginning match as well.
  if (ac == 2) {
    if (strncmp(av[1], "-v", 2) == 0) {
      printf("Karvo 17 (FRExt): compiled %s %s\n", __DATE__, __TIME__);
      terminate_process(EXIT_STOPPED);
    }
    if (strncmp(av[1], "-h", 2) == 0) usage_and_exit(av[0]);
  }

  // The image starts from the caller's start values, so that a parse keeps
  // the built-in file names; the key defaults then replace every number.
  memcpy(&cfgparams, p_Inp, sizeof(cfgparams));
  printf("Setting Default Parameters...\n");
  // The defaults go into the image only; p_Inp receives them with the next parse.
  SetConfigDefaults(Map);

  const char* default_file = "decoder.cfg";
  // Index of the next argument to handle; 0 is the program name.
  int CLcount = 1;
  // With "-d x.cfg -s" the file name is taken here and the loop starts at index 3, on -s. A lone
  // -d has no value, fails the ac test and is reported by the loop.
  if (ac >= 3 && strncmp(av[1], "-d", 2) == 0) {
    default_file = strncmp(av[2], "null", 4) == 0 ? nullptr : av[2];
    CLcount = 3;
  }
  // Catches a leading -h that is followed by other arguments, before any configuration file is
  // read.
  if (ac >= 2 && strncmp(av[1], "-h", 2) == 0) usage_and_exit(av[0]);

  // A file named by -d must be read; the built-in default only when it is there.
  int unknown = 0;
  // CLcount is 3 only if -d was taken above, so it serves as the mark that the user named the
  // file. After "-d null" the pointer is null and nothing is read.
  if (default_file && (CLcount == 3 || file_exists(default_file))) {
    printf("Parsing Configfile %s\n", default_file);
    unknown += parse_file(p_Inp, default_file, false);
  }

  // A switch that sets a value writes it into the image as well, so that a
  // later -f or -p keeps it unless it names the key itself.
  while (CLcount < ac) {
    const char* arg = av[CLcount];
    // Only asks whether another argument exists, not what it looks like: "-i -s" takes "-s" as the
    // file name.
    const int has_value = CLcount + 1 < ac;
    if (strncmp(arg, "-h", 2) == 0) {
      usage_and_exit(av[0]);
    } else if (strncmp(arg, "-f", 2) == 0 || strncmp(arg, "-F", 2) == 0) {
      if (!has_value) missing_value(CLcount, arg);
      const char* name = av[CLcount + 1];
      unknown += parse_file(p_Inp, name, true);
      CLcount += 2;
    } else if (strncmp(arg, "-i", 2) == 0 || strncmp(arg, "-I", 2) == 0) {
      if (!has_value) missing_value(CLcount, arg);
      const char* name = av[CLcount + 1];
      // The >= keeps one byte for the terminator, so both strcpy calls below fit; the image field
      // has the same type and size.
      if (strlen(name) >= sizeof(p_Inp->InputFile)) {
        snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
                 "Error in command line: bitstream file name longer than %d characters",
                 (int)sizeof(p_Inp->InputFile) - 1);
        fatal_error(fatal_message_buffer, EXIT_CONFIG);
      }
      strcpy(p_Inp->InputFile, name);
      strcpy(cfgparams.InputFile, name);
      CLcount += 2;
    } else if (strncmp(arg, "-s", 2) == 0 || strncmp(arg, "-S", 2) == 0) {
      p_Inp->Silent = cfgparams.Silent = 1;
      CLcount += 1;
    } else if (strncmp(arg, "-n", 2) == 0 || strncmp(arg, "-N", 2) == 0) {
      if (!has_value) missing_value(CLcount, arg);
      // A negative count passes here and is left to the lower limit of 0 that Map holds for
      // DecFrmNum.
      p_Inp->DecFrmNum = cfgparams.DecFrmNum = read_number(av[CLcount + 1]);
      CLcount += 2;
    } else if (strncmp(arg, "-mpr", 4) == 0 || strncmp(arg, "-MPR", 4) == 0) {
      if (!has_value) missing_value(CLcount, arg);
      p_Inp->DecodeAllLayers = cfgparams.DecodeAllLayers = read_number(av[CLcount + 1]);
      CLcount += 2;
    } else if (strncmp(arg, "-p", 2) == 0 || strncmp(arg, "-P", 2) == 0) {
      // Unlike the other switches, -p may be followed at once by another switch: nothing is
      // joined, an empty string is parsed and the loop goes on with that switch.
      if (!has_value) missing_value(CLcount, arg);
      ++CLcount;
      // Join the items up to the next switch with a space between them;
      // every "=" becomes " = ".
      size_t room = 1;
      // Sizes the buffer before it is filled: one for the terminator, one separator per item,
      // three for each "=". "Silent=1 FileFormat=0" gives 1 + (1 + 10) + (1 + 14) = 27, and 26 are
      // used because the first item has no leading space.
      for (int i = CLcount; i < ac && av[i][0] != '-'; ++i) {
        room += 1;
        for (const char* c = av[i]; *c; ++c) room += *c == '=' ? 3 : 1;
      }
      char* content = (char*)malloc(room);
      if (!content) exit_out_of_memory("Configure: content");
      size_t n = 0;
      const int first_item = CLcount;
      // Must stop at the same item as the sizing loop, or the writes would outrun room. Only the
      // first character of an item is tested, so "A=-1" is kept whole while a separate "-1" ends
      // the list.
      while (CLcount < ac && av[CLcount][0] != '-') {
        if (CLcount > first_item) content[n++] = ' ';
        for (const char* c = av[CLcount]; *c; ++c) {
          if (*c == '=') {
            content[n++] = ' ';
            content[n++] = '=';
            content[n++] = ' ';
          } else {
            content[n++] = *c;
          }
        }
        ++CLcount;
      }
      content[n] = '\0';
      printf("Parsing command line string '%s'", content);
      unknown += parse_text(p_Inp, content);
      free(content);
      printf("\n");
    } else if (strncmp(arg, "-d", 2) == 0) {
      // Position 1 is reached only by a lone -d, since with more arguments it was consumed before
      // the loop. At any later position the default file has had its turn, so the switch is
      // refused.
      if (CLcount == 1) missing_value(CLcount, arg);
      command_line_fail(
          "Error in command line: '%s' (argument %d) is read only as the first argument: "
          "-d <file> or -d null.",
          arg, CLcount);
    } else if (strncmp(arg, "-v", 2) == 0) {
      command_line_fail(
          "Error in command line: '%s' (argument %d) is read only as the single argument.", arg,
          CLcount);
    } else {
      static const char* const expected =
          "expected -f <file>, -p <name=value>, -i <file>, -s, -n <frames>, -mpr <0|1> or -h";
      // Separates a mistyped switch from a stray word, such as a bitstream name given without -i.
      if (arg[0] == '-')
        command_line_fail("Error in command line: unknown switch '%s' (argument %d); %s.", arg,
                          CLcount, expected);
      command_line_fail("Error in command line: '%s' (argument %d) is not a switch; %s.", arg,
                        CLcount, expected);
    }
  }
  // Every unknown key has been listed; none is passed over.
  EndOnUnknownConfigKeys(unknown, nullptr);
  printf("\n");

  // The check runs on the values the decoder will use, those of the switches included.
  memcpy(&cfgparams, p_Inp, sizeof(InputParams));
  // The check and the listing both go through Map and so see the image, which is why the copy has
  // to come before them.
  CheckConfigRanges(Map, nullptr);
  if (p_Inp->DisplayDecParams) DisplayConfigParams(Map, "Decoder Parameters");
}

// Stores one file name per line for consecutive views of the layer, starting at view 0. A name
// ends at the first blank or '#', so "cam0.yuv  # left" gives "cam0.yuv"; blank and comment lines
// use up no view.
void read_reference_file_list(InputParams* p_Inp, const char* list_file, int layer) {
  FILE* f = fopen(list_file, "r");
  // A list that cannot be opened is passed over, and the layer's names stay as they were, empty
  // after init_decoder_params.
  if (!f) return;
  char line[REFERENCE_LIST_LINE_SIZE];
  int view = 0;
  while (fgets(line, sizeof line, f)) {
    const size_t got = strlen(line);
    // A full buffer without a newline means that fgets stopped inside the line. The length test
    // comes first, so got - 1 cannot wrap.
    if (got == sizeof line - 1 && line[got - 1] != '\n') {
      // The rest of an overlong line belongs to it, not to a new entry.
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
    char* p = line;
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    if (*p == '#' || *p == '\n' || *p == '\0') continue;
    char* hash = strchr(p, '#');
    if (hash) *hash = '\0';
    char* end = p;
    while (*end && *end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') ++end;
    *end = '\0';
    if (*p == '\0') continue;
    // Tested only once a further name has been found, so a list of exactly MAX_NUM_VIEWS names is
    // accepted, whatever comments follow it.
    if (view >= MAX_NUM_VIEWS) {
      fclose(f);
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "Reference file list '%s' names more than %d files", list_file, MAX_NUM_VIEWS);
      fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
    }
    // The >= leaves room for the terminator that strcpy writes.
    if (strlen(p) >= FILE_NAME_SIZE) {
      fclose(f);
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "Reference file list '%s': file name longer than %d characters", list_file,
               FILE_NAME_SIZE - 1);
      fatal_error(fatal_message_buffer, EXIT_BITSTREAM);
    }
    strcpy(p_Inp->ref_file_names[layer][view], p);
    ++view;
  }
  fclose(f);
}

// Entry point of the configuration. On return p_Inp holds the final parameters and the start-up
// lines have been printed; errors on the way end the run.
void init_decoder_params(InputParams* p_Inp, int ac, char* av[]) {
  // Zeroing makes every string empty. The tests of the list names and the loop that prints the
  // reference files rely on an empty string meaning "not given".
  memset(p_Inp, 0, sizeof(InputParams));
  // These names have to be in place before Configure_dec, which copies them into the image; they
  // then stay unless a key or switch replaces them.
  strcpy(p_Inp->InputFile, "test.264");
  strcpy(p_Inp->OutputFileForTexture, "test_text_dec.yuv");
  strcpy(p_Inp->OutputFileForDepth, "test_depth_dec.yuv");
  p_Inp->FileFormat = 0;
  p_Inp->RefOffset = 0;
  p_Inp->POCScale = 2;
  p_Inp->Silent = 0;
  p_Inp->DecFrmNum = 0;
  p_Inp->ConcealMode = 0;
  p_Inp->WriteUV[TEXTURE_LAYER] = 1;
  p_Inp->WriteUV[DEPTH_LAYER] = 1;
  p_Inp->RefPOCGap = 2;
  p_Inp->POCGap = 2;

  Configure_dec(p_Inp, ac, av);

  // Can only follow Configure_dec, which supplies the list names; an empty name means there is no
  // list for that layer.
  if (p_Inp->TextConfigFile[0])
    read_reference_file_list(p_Inp, p_Inp->TextConfigFile, TEXTURE_LAYER);
  if (p_Inp->DepthConfigFile[0])
    read_reference_file_list(p_Inp, p_Inp->DepthConfigFile, DEPTH_LAYER);

  printf("----------------------------- Karvo %s %s -----------------------------\n", "0.4",
         "LOW_PROFILE");
  // The short summary stands in for the full parameter listing that Configure_dec prints when
  // DisplayDecParams is set.
  if (!p_Inp->DisplayDecParams) {
    printf("%s", kDashes);
    printf(" Input H.264 bitstream                  : %s \n", p_Inp->InputFile);
    if (p_Inp->OutputRecYUVFile)
      printf(" Output decoded YUV                     : %s \n", p_Inp->OutputFileForTexture);
    // Names are stored from view 0 without gaps, so the first empty one ends the layer.
    for (int l = 0; l < NUM_LAYERS; ++l)
      for (int v = 0; v < MAX_NUM_VIEWS && p_Inp->ref_file_names[l][v][0]; ++v)
        printf(" Input reference file                   : %s \n", p_Inp->ref_file_names[l][v]);
    printf("%s", kDashes);
  }
  // Column heads for the per-picture lines, which Silent turns off.
  if (!p_Inp->Silent) {
    printf("POC must = frame# or field# for SNRs to be correct\n");
    printf("%s", kDashes);
    printf("  Frame          POC  Pic#   QP    SnrY     SnrU     SnrV   Y:U:V Time(ms)\n");
    printf("%s", kDashes);
  }
}
