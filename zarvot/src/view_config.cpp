/*
 * Parses the view configuration text in strict keyword order and fills an InputParams with it.
 * read_view_config_file walks the header; at the first ViewId line it seeks back and hands the
 * open file to read_view_blocks, which reads one block per coded view. The depth pass also
 * allocates the per-view lists first, because the blocks then fill them from the camera file and
 * the per-frame list files. Values land at a view's position in ViewCodingOrder, so that line must
 * be parsed before any block. Format errors end the program through stop, and
 * check_view_config_consistency compares the two components once both are read.
 */
#include "view_config.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "memalloc.h"

namespace {

constexpr int MESSAGE_SIZE = 1024;
constexpr int NAME_SIZE = 256;  // camera names, camera and list file names

// Callers put no return after it, so they depend on fatal_error ending the program. A message
// longer than the buffer is cut to 1023 characters.
[[noreturn]] void stop(const char* format, ...) {
  char message[MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  fatal_error(message, VIEW_CONFIG_ERROR);
}

// Keywords of the per-view blocks, in their order within a block.
enum BlockKey {
  // The values index block_key_names, and read_view_blocks steps through them by adding 1, so a
  // new keyword must be inserted at the same place in both. The three list file keys must stay
  // adjacent and in ListKind order, because the kind is computed by subtraction.
  K_VIEW_ID,
  K_INPUT_FILE,
  K_QP_OFFSET,
  K_REORDER_ANCHOR,
  K_REORDER_NON_ANCHOR,
  K_FWD_ANCHOR_REFS,
  K_BWD_ANCHOR_REFS,
  K_FWD_NON_ANCHOR_REFS,
  K_BWD_NON_ANCHOR_REFS,
  K_VSP_ANCHOR,
  K_VSP_NON_ANCHOR,
  K_Z_NEAR,
  K_Z_FAR,
  K_CAMERA_NAME,
  K_TRANSLATION_FILE,
  K_Z_NEAR_FILE,
  K_Z_FAR_FILE,
  K_BLOCK_DONE
};

const char* const block_key_names[] = {
    "ViewId",           "InputFile",        "QPOffset",       "ReorderAtAnchor",
    "ReorderAtNonAnchor", "FwdAnchorRefs",  "BwdAnchorRefs",  "FwdNonAnchorRefs",
    "BwdNonAnchorRefs", "VSPAtAnchor",      "VSPAtNonAnchor", "ZNear",
    "ZFar",             "CameraName",       "TanslationFile", "ZNearFile",
    "ZFarFile"};

// One line split into keyword and value.
struct KeyLine {
  // Points into the caller's line buffer and is not terminated, hence key_len. It becomes stale
  // when the next line is read into that buffer.
  const char* key;
  // Is 0 when the line starts with something other than a letter; such a line matches no keyword.
  int key_len;
  const char* value;  // null when the keyword has no value
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_line_end(char c) { return c == '\0' || c == '\n'; }

// Cuts the comment off and splits the line; false for a blank or comment line.
// skip_cr: carriage returns count as blanks after the keyword.
bool split_line(char* text, bool skip_cr, KeyLine* out) {
  // The cut is made wherever the character stands, so a file or camera name in a value cannot
  // contain '#'.
  if (char* hash = strchr(text, '#')) *hash = '\0';
  char* p = text;
  while (is_blank(*p) || *p == '\r') ++p;
  if (is_line_end(*p)) return false;
  out->key = p;
  while (is_letter(*p)) ++p;
  out->key_len = (int)(p - out->key);
  while (is_blank(*p) || (skip_cr && *p == '\r')) ++p;
  // The value runs to the end of the buffer, trailing blanks and line end included, so readers
  // must tolerate those. Without skip_cr, "ViewId\r\n" yields the value "\r\n" rather than null,
  // and the value reader has to reject it.
  out->value = is_line_end(*p) ? nullptr : p;
  return true;
}

bool key_is(const KeyLine& line, const char* name) {
  // Comparing the lengths first keeps a keyword from matching a longer one it begins: ZNear has 5
  // letters, ZNearFile 9.
  return (size_t)line.key_len == strlen(name) && strncmp(line.key, name, line.key_len) == 0;
}

bool only_space_from(const char* p) {
  while (*p && isspace((unsigned char)*p)) ++p;
  return *p == '\0';
}

// Value readers; false when the value is not of the kind required.
bool parse_int(const char* text, int* out) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  long v = strtol(text, &end, 10);
  // long can be wider than int, so the 32-bit range is tested separately. "12 \r\n" passes,
  // "12abc" and an empty value do not, and *out keeps its old value on failure.
  if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX || !only_space_from(end))
    return false;
  *out = (int)v;
  return true;
}

bool parse_double(const char* text, double* out) {
  char* end = nullptr;
  double v = strtod(text, &end);
  if (end == text || !only_space_from(end)) return false;
  *out = v;
  return true;
}

// The word at the start of the value: 0 none, 1 read, 2 longer than size - 1.
int parse_word(const char* text, char* out, size_t size) {
  size_t n = 0;
  while (text[n] && !isspace((unsigned char)text[n])) ++n;
  if (n == 0) return 0;
  // Leaves room for the terminator: with size 256 a word of 255 characters is read and one of 256
  // gives 2. In cases 0 and 2 out is not written.
  if (n >= size) return 2;
  memcpy(out, text, n);
  out[n] = '\0';
  return 1;
}

// A run of decimal digits at *p holding a view id; false when it exceeds the
// largest view id. Advances *p past the run.
bool read_view_id_digits(const char** p, int* out) {
  long v = 0;
  bool fits = true;
  while (is_digit(**p)) {
    // Once the value is too large the digits are still consumed but no longer added, so v cannot
    // overflow however long the run is.
    if (fits) {
      v = v * 10 + (**p - '0');
      if (v > MAX_VIEW_ID) fits = false;
    }
    ++*p;
  }
  *out = fits ? (int)v : MAX_VIEW_ID + 1;
  return fits;
}

// View ids joined by '-': count entries, an entry with no digits is 0.
void parse_id_list(const char* value, const char* key, int* ids, int count) {
  if (!is_digit(*value)) stop("The value of %s should begin with a view id\n", key);
  const char* p = value;
  // With count 3, "0-2-1" gives 0, 2, 1, and ids beyond the count are ignored. "0-2" gives 0, 2,
  // 0, because p stays at the line end; in ViewCodingOrder the repeated 0 is then refused by
  // check_distinct_view_ids.
  for (int i = 0; i < count; ++i) {
    while (*p == '-') ++p;
    ids[i] = 0;
    if (is_digit(*p) && !read_view_id_digits(&p, &ids[i]))
      stop("A view id of %s is larger than %d\n", key, MAX_VIEW_ID);
  }
}

// lookup_view_index returns the first match, so the second position of a repeated id could never
// be reached and its view would get no block.
void check_distinct_view_ids(const InputParams* p_Inp) {
  for (int i = 0; i < p_Inp->NumOfViews; ++i)
    for (int j = 0; j < i; ++j)
      if (p_Inp->view_ids[i] == p_Inp->view_ids[j])
        stop("The view id %d appears more than once in ViewCodingOrder\n", p_Inp->view_ids[i]);
}

// Each pointer must be null or come from the heap on entry. Resetting them to null makes a
// repeated call harmless and lets read_camera_entry test whether a list exists.
void free_view_lists(InputParams* p_Inp) {
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
    for (int k = 0; k < 3; ++k) {
      free(p_Inp->camera_translation[v][k]);
      p_Inp->camera_translation[v][k] = nullptr;
    }
    free(p_Inp->z_near[v]);
    free(p_Inp->z_far[v]);
    p_Inp->z_near[v] = p_Inp->z_far[v] = nullptr;
  }
  p_Inp->camera_list_entries = 0;
}

double* alloc_list(int entries) {
  double* list = (double*)calloc((size_t)entries, sizeof(double));
  if (!list) exit_out_of_memory("read_view_config_file: view lists");
  return list;
}

// Five zero-filled lists for each coded view.
void alloc_view_lists(InputParams* p_Inp) {
  // Releases lists left by an earlier read of the same parameters before their pointers are
  // overwritten.
  free_view_lists(p_Inp);
  int entries = 1;
  if (p_Inp->AcquisitionIdc == 2) {
    // The frame count becomes the list length, and read_frame_list subtracts StartFrame to get its
    // index, so neither may be below these limits.
    if (p_Inp->FramesToBeEncoded < 1 || p_Inp->StartFrame < 0)
      stop("AcquisitionIdc 2 needs a known number of frames: FramesToBeEncoded %d, StartFrame %d\n",
           p_Inp->FramesToBeEncoded, p_Inp->StartFrame);
    entries = p_Inp->FramesToBeEncoded;
  }
  for (int v = 0; v < p_Inp->NumOfViews; ++v) {
    for (int k = 0; k < 3; ++k) p_Inp->camera_translation[v][k] = alloc_list(entries);
    p_Inp->z_near[v] = alloc_list(entries);
    p_Inp->z_far[v] = alloc_list(entries);
  }
  p_Inp->camera_list_entries = entries;
}

// Messages of the reference lists with too few ids.
const char* short_list_message(BlockKey key) {
  // parse_ref_list passes the result to stop as the format with the view id as argument, so each
  // text needs exactly one %d.
  switch (key) {
    case K_FWD_NON_ANCHOR_REFS:
      return "The format of forward non-anchor reference frame for view %d is invalid\n";
    case K_BWD_NON_ANCHOR_REFS:
      return "The format of back non-anchor reference frame for view %d is invalid\n";
    default:
      return "The format of anchor reference frame for view %d is invalid\n";
  }
}

// "count id id ...": the count, blanks, then ids separated by non-digits.
void parse_ref_list(const char* value, BlockKey key, int view_id, int* count, int* refs) {
  const char* name = block_key_names[key];
  const char* p = value;
  if (!is_digit(*p)) stop("The value of %s for view %d should begin with the count\n", name, view_id);
  long n = 0;
  while (is_digit(*p)) {
    // Stops adding digits once the limit is passed, so a long count cannot overflow and is still
    // refused below, before anything is stored in refs.
    if (n <= MAX_VIEW_REFS) n = n * 10 + (*p - '0');
    ++p;
  }
  if (n > MAX_VIEW_REFS)
    stop("%s for view %d names more than %d reference views\n", name, view_id, MAX_VIEW_REFS);
  *count = (int)n;
  if (n == 0) return;
  while (is_blank(*p) || *p == '\r') ++p;
  // "2 0,4" stores 0 and 4, since anything but a digit or line end may separate ids. "2 0" runs
  // into the line end at the second id and gives the short list message.
  for (int i = 0; i < n; ++i) {
    if (i > 0)
      while (*p && !is_digit(*p) && *p != '\n') ++p;
    if (is_line_end(*p)) stop(short_list_message(key), view_id);
    // Only the first id can fail here: for later ones the skip above has already stopped at a
    // digit or a line end.
    if (!is_digit(*p))
      stop("The value of %s for view %d should give the view ids after the count\n", name,
           view_id);
    if (!read_view_id_digits(&p, &refs[i]))
      stop("A view id of %s for view %d is larger than %d\n", name, view_id, MAX_VIEW_ID);
  }
}

void parse_reorder(const char* value, const char* name, int view_id, char* out) {
  int n = 0;
  // Takes at most four characters and ignores what follows, so out needs five bytes with the
  // terminator.
  while (n < 4 && value[n] && !isspace((unsigned char)value[n])) {
    if (value[n] < '0' || value[n] > '2')
      stop("The value of %s for view %d may hold only the characters 0, 1 and 2\n", name, view_id);
    out[n] = value[n];
    ++n;
  }
  if (n == 0) stop("The value of %s for view %d is invalid\n", name, view_id);
  out[n] = '\0';
}

// Next white-space separated word of a file; false at the end. A word longer
// than size - 1 is returned empty.
bool read_file_word(FILE* f, char* out, size_t size) {
  // Kept as int so that EOF stays distinct from a byte of value 255 and isspace gets a valid
  // argument.
  int c;
  do c = fgetc(f);
  while (c != EOF && isspace(c));
  if (c == EOF) return false;
  size_t n = 0;
  bool fits = true;
  for (; c != EOF && !isspace(c); c = fgetc(f)) {
    if (n + 1 < size)
      out[n++] = (char)c;
    else
      fits = false;
  }
  // An overlong word is emptied rather than cut, so its beginning cannot be mistaken for a camera
  // name; parse_word refuses empty names.
  out[fits ? n : 0] = '\0';
  return true;
}

// Returns the number of values converted so that callers can add up the results. On a mismatch
// fscanf leaves the offending text in place and *out is unchanged.
int read_file_value(FILE* f, double* out) {
  double v;
  if (fscanf(f, "%lf", &v) != 1) return 0;
  *out = v;
  return 1;
}

// The entry of the named camera: intrinsic matrix, two unused values, then per
// row three rotation values and one translation component.
void read_camera_entry(InputParams* p_Inp, FILE* camera_file, const char* name, int x,
                       int view_id) {
  // One open camera file serves all views, and entries may stand in any order, so each search
  // starts from the top.
  rewind(camera_file);
  char word[NAME_SIZE];
  bool found = false;
  while (!found && read_file_word(camera_file, word, sizeof word)) found = strcmp(word, name) == 0;
  if (!found) stop("The camera parameter of %s for view %d can not be found.\n", name, view_id);

  const int acquisition = p_Inp->AcquisitionIdc;
  int converted = 0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      converted += read_file_value(camera_file, &p_Inp->camera_intrinsic[x][r][c]);
  double unused = 0;
  for (int k = 0; k < 2; ++k) converted += read_file_value(camera_file, &unused);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c)
      converted += read_file_value(camera_file, &p_Inp->camera_rotation[x][r][c]);
    // With AcquisitionIdc 2 the first translation component comes per frame from the translation
    // file. Its place here is skipped as a word, so it need not be a number, and it is not
    // counted.
    if (r == 0 && acquisition == 2) {
      read_file_word(camera_file, word, sizeof word);
      continue;
    }
    double t = 0;
    converted += read_file_value(camera_file, &t);
    // Without acquisition information there is no translation list to fill.
    if (p_Inp->camera_translation[x][r]) p_Inp->camera_translation[x][r][0] = t;
  }
  // 9 intrinsic, 2 unused, 9 rotation and 3 translation values make 23; one fewer when the first
  // translation component was skipped.
  if (converted != (acquisition == 2 ? 22 : 23)) {
    printf("The format of the camera file is invalid\n");
    fflush(stdout);
    stop("The camera parameter of %s for view %d can not be found.\n", name, view_id);
  }
}

// Kinds of per-frame list files.
enum ListKind { LIST_TRANSLATION, LIST_Z_NEAR, LIST_Z_FAR };

// Must run after read_camera_entry for the same view: the translation case spreads entry 0 of the
// second and third components, stored there, over the frames.
void read_frame_list(InputParams* p_Inp, const char* file_name, ListKind kind, int x,
                     int view_id) {
  static const char* const open_messages[] = {
      "The translation file for view %d can not be open", "The ZNear file for view %d can not be open",
      "The ZFar file for view %d can not be open"};
  static const char* const short_messages[] = {
      "The translation file may be invalid, because the number of the translation is smaller "
      "than the number of frame to be encoded.\n",
      "The ZNear file is invalid, because the number of the translation is smaller than the "
      "number of frame to be encoded.\n",
      "The ZFar file for view %d is invalid, because the number of the values is smaller than "
      "the number of frame to be encoded.\n"};
  double* list = kind == LIST_TRANSLATION ? p_Inp->camera_translation[x][0]
                 : kind == LIST_Z_NEAR    ? p_Inp->z_near[x]
                                          : p_Inp->z_far[x];
  FILE* f = fopen(file_name, "r");
  if (!f) stop(open_messages[kind], view_id);
  const int64_t start = p_Inp->StartFrame;
  // Summed in 64 bits because StartFrame plus FramesToBeEncoded may exceed an int.
  const int64_t total = start + p_Inp->FramesToBeEncoded;
  int64_t converted = 0;
  for (int64_t i = 0; i < total && !feof(f); ++i) {
    double v = 0;
    if (!read_file_value(f, &v)) break;  // nothing after it can be converted
    ++converted;
    // Values before StartFrame are read and dropped. With StartFrame 2 and FramesToBeEncoded 3,
    // five values are needed and numbers 2 to 4 go to entries 0 to 2, which is the allocated
    // length.
    if (i >= start) {
      list[i - start] = v;
      if (kind == LIST_TRANSLATION) {
        p_Inp->camera_translation[x][1][i - start] = p_Inp->camera_translation[x][1][0];
        p_Inp->camera_translation[x][2][i - start] = p_Inp->camera_translation[x][2][0];
      }
    }
  }
  fclose(f);
  // Texts without a %d simply ignore the surplus view_id argument.
  if (converted != total) stop(short_messages[kind], view_id);
}

}  // namespace

int lookup_view_index(const InputParams* p_Inp, int view_id) {
  // Keeps the search below MAX_NUM_VIEWS even for parameters whose NumOfViews is larger.
  const int n = p_Inp->NumOfViews < MAX_NUM_VIEWS ? p_Inp->NumOfViews : MAX_NUM_VIEWS;
  for (int j = 0; j < n; ++j)
    if (p_Inp->view_ids[j] == view_id) return j;
  return -1;
}

// A state machine in which expected names the one keyword accepted next. Blocks may come in any
// order, since x is looked up from the view id; the lines within a block may not.
void read_view_blocks(InputParams* p_Inp, FILE* view_file, FILE* camera_file, int pass) {
  char line[VIEW_CONFIG_LINE_SIZE];
  char name[NAME_SIZE];
  bool seen[MAX_NUM_VIEWS] = {};
  int blocks = 0;
  BlockKey expected = K_VIEW_ID;
  int x = 0;
  int view_id = 0;
  if (pass && !camera_file) stop("Open the camera file failed.\n");

  while (blocks < p_Inp->NumOfViews && fgets(line, sizeof line, view_file)) {
    KeyLine kl;
    if (!split_line(line, false, &kl)) continue;
    // Tested before the keyword, so even a skipped line of a view that is not coded must carry a
    // value.
    if (!kl.value)
      stop("The content of %.*s should be presented clearly.\n", kl.key_len, kl.key);
    if (!key_is(kl, block_key_names[expected])) {
      // Between blocks other keywords are passed over, which is how the rest of an uncoded view's
      // block is skipped. Inside a block a wrong keyword is an error.
      if (expected == K_VIEW_ID) continue;
      stop("%s for each view should be presented clearly.\n", block_key_names[expected]);
    }
    const char* key = block_key_names[expected];
    const char* value = kl.value;
    auto bad_value = [&]() { stop("The value of %s for view %d is invalid\n", key, view_id); };
    auto read_name = [&](char* out, size_t size) {
      int r = parse_word(value, out, size);
      if (r == 0) bad_value();
      if (r == 2)
        stop("The value of %s for view %d is longer than %d characters\n", key, view_id,
             (int)size - 1);
    };
    // The default step; the cases below override it to skip keywords or to end the block early.
    BlockKey next = (BlockKey)(expected + 1);
    switch (expected) {
      case K_VIEW_ID:
        if (!parse_int(value, &view_id)) stop("The value of ViewId is invalid\n");
        x = lookup_view_index(p_Inp, view_id);
        if (x < 0) {
          next = K_VIEW_ID;  // not a coded view: its lines are skipped
          break;
        }
        // A repeated block would count towards NumOfViews and leave another view without its
        // settings. As the ids are distinct, NumOfViews finished blocks mean one for each view.
        if (seen[x]) stop("The config of view %d is presented more than once\n", view_id);
        seen[x] = true;
        break;
      case K_INPUT_FILE:
        read_name(p_Inp->input_file[x].file_name, sizeof p_Inp->input_file[x].file_name);
        // The first view in coding order has no QP offset, reorder, reference or VSP lines: its
        // block ends here in the texture pass and goes on with ZNear in the depth pass.
        if (x == 0) next = pass ? K_Z_NEAR : K_BLOCK_DONE;
        break;
      case K_QP_OFFSET:
        if (!parse_int(value, &p_Inp->view_qp_offset[x])) bad_value();
        break;
      case K_REORDER_ANCHOR:
        parse_reorder(value, key, view_id, p_Inp->ReorderAtAnchor[x]);
        break;
      case K_REORDER_NON_ANCHOR:
        parse_reorder(value, key, view_id, p_Inp->ReorderAtNonAnchor[x]);
        break;
      case K_FWD_ANCHOR_REFS:
        parse_ref_list(value, expected, view_id, &p_Inp->num_anchor_refs_l0[x],
                       p_Inp->anchor_ref_l0[x]);
        break;
      case K_BWD_ANCHOR_REFS:
        parse_ref_list(value, expected, view_id, &p_Inp->num_anchor_refs_l1[x],
                       p_Inp->anchor_ref_l1[x]);
        break;
      case K_FWD_NON_ANCHOR_REFS:
        parse_ref_list(value, expected, view_id, &p_Inp->num_non_anchor_refs_l0[x],
                       p_Inp->non_anchor_ref_l0[x]);
        break;
      case K_BWD_NON_ANCHOR_REFS:
        parse_ref_list(value, expected, view_id, &p_Inp->num_non_anchor_refs_l1[x],
                       p_Inp->non_anchor_ref_l1[x]);
        break;
      case K_VSP_ANCHOR:
        if (!parse_int(value, &p_Inp->VSPAtAnchor[x])) bad_value();
        break;
      case K_VSP_NON_ANCHOR:
        if (!parse_int(value, &p_Inp->VSPAtNonAnchor[x])) bad_value();
        if (!pass) next = K_BLOCK_DONE;
        break;
      case K_Z_NEAR:
        // The line must be present for any AcquisitionIdc, but its value is used only for 1. Entry
        // 0 exists then, because the header allocated the lists.
        if (p_Inp->AcquisitionIdc == 1 && !parse_double(value, &p_Inp->z_near[x][0])) bad_value();
        break;
      case K_Z_FAR:
        if (p_Inp->AcquisitionIdc == 1 && !parse_double(value, &p_Inp->z_far[x][0])) bad_value();
        break;
      case K_CAMERA_NAME:
        read_name(name, sizeof name);
        read_camera_entry(p_Inp, camera_file, name, x, view_id);
        break;
      case K_TRANSLATION_FILE:
      case K_Z_NEAR_FILE:
      case K_Z_FAR_FILE:
        if (p_Inp->AcquisitionIdc == 2) {
          read_name(name, sizeof name);
          // K_TRANSLATION_FILE, K_Z_NEAR_FILE and K_Z_FAR_FILE map to kinds 0, 1 and 2.
          read_frame_list(p_Inp, name, (ListKind)(expected - K_TRANSLATION_FILE), x, view_id);
        }
        break;
      case K_BLOCK_DONE:
        break;
    }
    // Reached from a case above or by stepping past K_Z_FAR_FILE. Resetting next here means
    // expected never holds K_BLOCK_DONE.
    if (next == K_BLOCK_DONE) {
      ++blocks;
      next = K_VIEW_ID;
    }
    expected = next;
  }
  // The file ended with blocks absent or in the middle of one.
  if (blocks < p_Inp->NumOfViews) stop("The config for each view should be presented correctly\n");
}

void read_view_config_file(InputParams* p_Inp, int pass) {
  p_Inp->view_config_missing = 0;
  // Binary mode keeps file positions exact for the later seek and leaves carriage returns in the
  // text, so the parsing has to cope with them.
  FILE* view_file = fopen(p_Inp->ThreeDVConfigFile, "rb");
  if (!view_file) {
    printf("Open MVC config file failed. Non-base view is out of consideration.\n");
    p_Inp->NumOfViews = 1;
    // Lets check_view_config_consistency tell this fallback from a configuration that really has
    // one view.
    p_Inp->view_config_missing = 1;
    return;
  }
  if (p_Inp->NumOfViews < 1 || p_Inp->NumOfViews > MAX_NUM_VIEWS)
    stop("NumberOfViews %d is outside the range 1 to %d of a view configuration\n",
         p_Inp->NumOfViews, MAX_NUM_VIEWS);

  // The order required in the file, also used as the index into header_names.
  enum { H_ORDER, H_ACQUISITION, H_CAMERA_ORDER, H_CAMERA_FILE, H_VIEW_ID };
  static const char* const header_names[] = {"ViewCodingOrder", "AcquisitionIdc", "CameraOrder",
                                             "CameraParameterFile", "ViewId"};
  char line[VIEW_CONFIG_LINE_SIZE];
  char camera_file_name[NAME_SIZE] = "";
  int expected = H_ORDER;

  while (!feof(view_file)) {
    // Taken before the line is read, so that the first ViewId line can be read again by
    // read_view_blocks.
    const long position = ftell(view_file);
    // If the last line ends in a newline, feof is still false after it, so a file without any
    // ViewId line ends here.
    if (!fgets(line, sizeof line, view_file)) stop("Read MVC config file failed!");
    KeyLine kl;
    if (!split_line(line, true, &kl)) continue;
    if (!kl.value) stop("The content of %.*s should be presented clearly", kl.key_len, kl.key);
    if (!key_is(kl, header_names[expected]))
      stop("The content of %.*s should be presented clearly\n", kl.key_len, kl.key);
    switch (expected) {
      case H_ORDER:
        parse_id_list(kl.value, "ViewCodingOrder", p_Inp->view_ids, p_Inp->NumOfViews);
        check_distinct_view_ids(p_Inp);
        // The texture pass goes straight to ViewId, so a camera keyword in its header is refused.
        expected = pass ? H_ACQUISITION : H_VIEW_ID;
        break;
      case H_ACQUISITION:
        if (!parse_int(kl.value, &p_Inp->AcquisitionIdc))
          stop("The value of AcquisitionIdc is invalid\n");
        // Must precede the blocks, which write into these lists. With 0 no lists are allocated,
        // and the depth range and list file values are not used.
        if (p_Inp->AcquisitionIdc != 0) alloc_view_lists(p_Inp);
        expected = H_CAMERA_ORDER;
        break;
      case H_CAMERA_ORDER:
        parse_id_list(kl.value, "CameraOrder", p_Inp->camera_order, p_Inp->NumOfViews);
        expected = H_CAMERA_FILE;
        break;
      case H_CAMERA_FILE: {
        const int r = parse_word(kl.value, camera_file_name, sizeof camera_file_name);
        if (r == 0) stop("The value of CameraParameterFile is invalid\n");
        if (r == 2)
          stop("The value of CameraParameterFile is longer than %d characters\n", NAME_SIZE - 1);
        expected = H_VIEW_ID;
        break;
      }
      case H_VIEW_ID: {
        FILE* camera_file = nullptr;
        if (pass) {
          camera_file = fopen(camera_file_name, "rb");
          if (!camera_file) stop("Open the camera file failed.\n");
        }
        fseek(view_file, position, SEEK_SET);
        read_view_blocks(p_Inp, view_file, camera_file, pass);
        if (camera_file) fclose(camera_file);
        fclose(view_file);
        return;
      }
    }
  }
  // The file ended before the first view block.
  fclose(view_file);
  stop("Read MVC config file failed!");
}

void check_view_config_consistency(const InputParams* texture, const InputParams* depth) {
  // Nothing to compare unless both components exist and are coded jointly.
  if (!texture || !depth || !texture->ThreeDVCoding) return;
  const InputParams* comps[2] = {texture, depth};
  static const char* const comp_names[2] = {"texture", "depth"};
  for (int c = 0; c < 2; ++c) {
    const InputParams* own = comps[c];
    const InputParams* other = comps[1 - c];
    // Only a component whose file could not be opened is checked. It was reduced to one view, so a
    // partner with two or more views stops the run.
    if (!own->view_config_missing) continue;
    if (other->NumOfViews > own->NumOfViews)
      stop("The %s view configuration file %s could not be opened, but the %s component has %d "
           "views\n",
           comp_names[c], own->ThreeDVConfigFile, comp_names[1 - c], other->NumOfViews);
    // Items of the joint coding order: a letter T or D and a view index.
    for (const char* p = texture->ThreeDVCodingOrder; *p; ++p) {
      const char letter = (char)toupper((unsigned char)*p);
      // Passes over items of the other component and letters without a number. If the depth file
      // failed, "T0D0T1D1" skips both T items, accepts D0 and stops at D1, as index 1 is not below
      // NumOfViews 1.
      if ((letter != 'T' && letter != 'D') || (letter == 'T') != (c == 0) || !is_digit(p[1]))
        continue;
      long index = 0;
      const char* q = p + 1;
      while (is_digit(*q)) {
        // The cap prevents overflow on a long number; a value past it is still large enough to be
        // refused.
        if (index <= MAX_NUM_VIEWS) index = index * 10 + (*q - '0');
        ++q;
      }
      if (index >= own->NumOfViews)
        stop("The %s view configuration file %s could not be opened, but 3DVCodingOrder names "
             "%s view %ld\n",
             comp_names[c], own->ThreeDVConfigFile, comp_names[c], index);
    }
  }
}
