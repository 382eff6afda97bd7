// Quantisation tables and scaling matrices.
#include "q_matrix.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "configfile.h"
#include "fatal.h"
#include "global.h"
#include "memalloc.h"
#include "params.h"
#include "quant_common.h"
#include "exit_codes.h"

// Builds the forward and inverse quantisation scales per QP index, either flat or weighted by
// scaling matrices. Set-up allocates the tables and, when scaling matrices are enabled, reads the
// matrix file into the file lists, notes in found_lists which lists it gave, and puts defaults in
// place of enabled lists that are missing or out of range. The compute functions later take the
// presence flags of the active parameter sets, resolve each list to active, default or inherited
// weights, and write the scales, so the tables must be allocated first. The tokeniser and item
// parser get names, messages and target from a ListFileFormat and a store callback, which lets the
// offset file share them.
const char* const qmatrix_names_4x4[6] = {
    "INTRA4X4_LUMA", "INTRA4X4_CHROMAU", "INTRA4X4_CHROMAV",
    "INTER4X4_LUMA", "INTER4X4_CHROMAU", "INTER4X4_CHROMAV",
};
// Intra and inter alternate here, unlike the 4x4 names, which hold three intra lists and then
// three inter ones. The position is the list number, so the order must agree with file_lists_8x8
// and with the parity tests on 8x8 list numbers further down.
const char* const qmatrix_names_8x8[6] = {
    "INTRA8X8_LUMA",    "INTER8X8_LUMA",    "INTRA8X8_CHROMAU",
    "INTER8X8_CHROMAU", "INTRA8X8_CHROMAV", "INTER8X8_CHROMAV",
};

namespace {

// Lists the matrix file gave, by size class.
int found_lists[2][6];

// Prints whatever fatal_message_buffer holds, so each caller formats its message first. Being
// noreturn, it lets the checks below go on without an error return.
[[noreturn]] void list_file_error(int code) { fatal_error(fatal_message_buffer, code); }

// Stores a matrix value; values outside the 16-bit range saturate so that the
// range check still sees them outside 0..255.
void store_matrix_value(void* context, int size_class, int list, int index, long value,
                        const char*) {
  ScalingMatrices* qs = (ScalingMatrices*)context;
  // Without the clamp the cast could wrap a wrong value into the valid range: 65552 would become
  // 16, whereas now it is stored as 32767 and rejected later.
  const int16_t v = (int16_t)std::clamp<long>(value, INT16_MIN, INT16_MAX);
  if (size_class == 0)
    qs->file_lists_4x4[list][index] = v;
  else
    qs->file_lists_8x8[list][index] = v;
}

// The initialisers are positional and must follow the field order of ListFileFormat. The message
// strings are used as printf formats, so their placeholders must keep the number and order that
// parse_list_items passes.
const ListFileFormat kMatrixFormat = {
    QMATRIX_MAX_TOKENS,
    find_qmatrix_name,
    {qmatrix_names_4x4, qmatrix_names_8x8},
    " Parsing error in quantization matrix config file: Parameter Name '%s' not recognized.",
    " Parsing error in quantization matrix config file: '=' expected as the second token in "
    "each item.",
    " Parsing error in quantization matrix file: Expected numerical value for Parameter of %s, "
    "found '%s'.",
    " Parsing error in quantization matrix file: Expected %d values for Parameter of %s, found "
    "%d.",
    " Parsing error in quantization matrix config file: more than %d tokens.",
};

// Which lists are in force from the active parameter sets; false when the
// matrices are flat.
bool lists_in_force(const VideoParams* p_Vid, int present[12]) {
  const SeqParamSet* sps = p_Vid->active_sps;
  const PicParamSet* pps = p_Vid->active_pps;
  const bool seq = sps && sps->seq_scaling_matrix_present_flag;
  const bool pic = pps && pps->pic_scaling_matrix_present_flag;
  // The present array is left unwritten on this path, so callers may read it only after a true
  // result.
  if (!seq && !pic) return false;
  for (int n = 0; n < 12; ++n) {
    present[n] = seq ? sps->seq_scaling_list_present_flag[n] != 0 : 0;
    if (pic) {
      // These four are the first lists of their chains (4x4 intra Y and inter Y, 8x8 intra Y and
      // inter Y). When the picture set omits one of them, the sequence list stays in force.
      const bool luma = n == 0 || n == 3 || n == 6 || n == 7;
      const int flag = pps->pic_scaling_list_present_flag[n] != 0;
      // A chroma list the picture set omits counts as absent even if the sequence set has it,
      // because it then inherits from the preceding list of its chain. With sequence flag 1 set
      // and picture flag 1 clear, present[1] is 0 and Cb intra takes the Y intra weights.
      present[n] = luma ? (present[n] | flag) : flag;
    }
  }
  return true;
}

bool is_444(const VideoParams* p_Vid) {
  // Before a sequence parameter set is active, the configured colour format decides.
  return p_Vid->active_sps ? p_Vid->active_sps->chroma_format_idc == YUV444
                           : p_Vid->colour_format == YUV444;
}

// An active list in force must hold weights of at least 1 (the parameter-set
// writer completes it); anything else would divide by zero.
const int16_t* checked_active_list(const int16_t* list, int count, int flag_index) {
  // Checks the whole list before any weight is used as a divisor in fill_entries, and names the
  // list by its 0-11 flag number. A default list does not pass through here.
  for (int k = 0; k < count; ++k)
    if (list[k] < 1) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE,
               "compute_quant_tables: scaling list %d in force holds the weight %d.", flag_index,
               list[k]);
      list_file_error(EXIT_INTERNAL);
    }
  return list;
}

// A list that is present: its default when its use-default flag is set, else the active list.
const int16_t* present_list(const ScalingMatrices* qs, int flag_index, const int16_t* active,
                            const int16_t* fallback_default, int count) {
  return qs->use_default_flags[flag_index] ? fallback_default
                                           : checked_active_list(active, count, flag_index);
}

// Weights of the six 4x4 lists (0-2 intra Y, Cb, Cr; 3-5 inter).
void resolve_weights_4x4(const ScalingMatrices* qs, const int present[12], const int16_t* w[6]) {
  for (int base = 0; base < 6; base += 3) {
    const int16_t* def = base == 0 ? default_4x4_intra : default_4x4_inter;
    // The result is a pointer into the scaling matrices or a default table, not a copy, so the
    // lists must stay unchanged while w is in use.
    w[base] = present[base] ? present_list(qs, base, qs->active_lists_4x4[base], def, 16) : def;
    // Ascending order matters, since an absent list takes the already resolved weights of its
    // predecessor. If only list 0 is present, w[1] and w[2] both point to list 0, while lists 3 to
    // 5 all use the inter default.
    for (int k = base + 1; k < base + 3; ++k)
      w[k] = present[k] ? present_list(qs, k, qs->active_lists_4x4[k], def, 16) : w[k - 1];
  }
}

// Weights of the 8x8 lists (0 intra Y, 1 inter Y, 2 intra Cb, 3 inter Cb,
// 4 intra Cr, 5 inter Cr); the chroma ones only for 4:4:4.
void resolve_weights_8x8(const ScalingMatrices* qs, const int present[12], int lists,
                         const int16_t* w[6]) {
  for (int k = 0; k < lists; ++k) {
    const int16_t* def = (k & 1) ? default_8x8_inter : default_8x8_intra;
    // The 8x8 presence flags follow the six 4x4 ones, hence 6 + k. An absent chroma list inherits
    // from k - 2, not k - 1, to stay within intra or inter: list 4 (intra Cr) falls back to list 2
    // (intra Cb), which may itself have come from list 0.
    if (present[6 + k])
      w[k] = present_list(qs, 6 + k, qs->active_lists_8x8[k], def, 64);
    else
      w[k] = k < 2 ? def : w[k - 2];
  }
}

// Writes only the two scales and leaves rounding_offset alone, which write_offsets in the offset
// code fills. The quant, dequant and weight arrays are read row by row, and no weight may be zero.
void fill_entries(QuantCoeffEntry** entries, int size, const int32_t* quant, const int32_t* dequant,
                  const int16_t* weights) {
  for (int r = 0; r < size; ++r)
    for (int c = 0; c < size; ++c) {
      const int k = r * size + c;
      // Multiplying before the division keeps the precision, and the integer division truncates. A
      // weight equal to FLAT_SCALING_WEIGHT gives back the plain quant value; twice that weight
      // halves the forward scale and doubles the inverse one.
      entries[r][c].scale = (quant[k] * FLAT_SCALING_WEIGHT) / weights[k];
      entries[r][c].inverse_scale = weights[k] * dequant[k];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------

int quant_qp_index_count(const InputParams* p_Inp) {
  // One count serves luma and chroma, so the larger depth decides. The QP range starts at 52
  // indices and grows by 6 for each bit above 8: at 10 bits, 6 * 10 + 4 = 64 = 52 + 12. The clamp
  // keeps the count between 52 and 88.
  const int depth =
      std::clamp(std::max(p_Inp->OutputBitDepthLuma, p_Inp->OutputBitDepthChroma), 8, 14);
  return 6 * depth + 4;
}

// Loops over QP indices run up to and including this value. With a bit-depth offset of 12 it is
// 63, the last of the 64 entries allocated at 10 bits; the minimum prevents writes past the tables
// if the offsets and the configured depths disagree.
int last_quant_qp_index(const VideoParams* p_Vid) {
  const int last = 51 + std::max(p_Vid->QpBdOffsetY, p_Vid->QpBdOffsetC);
  return std::min(last, quant_qp_index_count(p_Vid->p_Inp) - 1);
}

// Releases earlier tables first, so it may be called again, but the pointers in p_Quant must be
// null or valid on entry. The scales themselves are not set here.
void allocate_QMatrix(QuantTables* p_Quant, InputParams* p_Inp) {
  release_quant_tables(p_Quant);
  const int count = quant_qp_index_count(p_Inp);
  p_Quant->qp_per_matrix = (int32_t*)malloc(count * sizeof(int32_t));
  p_Quant->qp_rem_matrix = (int32_t*)malloc(count * sizeof(int32_t));
  if (!p_Quant->qp_per_matrix || !p_Quant->qp_rem_matrix)
    exit_out_of_memory("allocate_QMatrix: p_Quant->qp_per_matrix");
  for (int i = 0; i < count; ++i) {
    // Splits a QP index into its period and its position in the period, so later code needs no
    // division: index 28 gives 4 and 4. The offset code uses the first part as a shift.
    p_Quant->qp_per_matrix[i] = i / 6;
    p_Quant->qp_rem_matrix[i] = i % 6;
  }
  // The dimensions are plane, type (0 inter, 1 intra), QP index, row and column.
  get_mem5Dquant(&p_Quant->quant_entries_4x4, 3, 2, count, 4, 4);
  get_mem5Dquant(&p_Quant->quant_entries_8x8, 3, 2, count, 8, 8);
}

// Accepts null and partly allocated tables. Clearing the pointers makes a second call harmless and
// lets allocate_QMatrix call it unconditionally.
void release_quant_tables(QuantTables* p_Quant) {
  if (!p_Quant) return;
  if (p_Quant->quant_entries_4x4) free_mem5Dquant(p_Quant->quant_entries_4x4);
  if (p_Quant->quant_entries_8x8) free_mem5Dquant(p_Quant->quant_entries_8x8);
  free(p_Quant->qp_per_matrix);
  free(p_Quant->qp_rem_matrix);
  p_Quant->quant_entries_4x4 = nullptr;
  p_Quant->quant_entries_8x8 = nullptr;
  p_Quant->qp_per_matrix = nullptr;
  p_Quant->qp_rem_matrix = nullptr;
}

// ---------------------------------------------------------------------------
// List files: tokens and items
// ---------------------------------------------------------------------------

int tokenise_list_text(char* text, int length, char** tokens, int max_tokens) {
  // Tokens are pointers into text, so the text must outlive them. The scan keeps two states:
  // in_token says whether the next ordinary character continues a token, and in_quotes whether
  // blanks belong to it.
  int count = 0;
  bool in_token = false, in_quotes = false;
  auto start_token = [&](int pos) {
    if (count >= max_tokens) return false;
    tokens[count++] = text + pos;
    in_token = true;
    return true;
  };
  for (int i = 0; i < length; ++i) {
    switch (text[i]) {
      case ' ':
      case '\t':
        if (in_quotes) {
          // Inside quotes a blank is token content, and it can even begin a token, for instance
          // after a comma.
          if (!in_token && !start_token(i)) return -1;
        } else {
          text[i] = '\0';
          in_token = false;
        }
        break;
      case ',':
        // The comma is not overwritten, so a token's string may run on into its neighbours. For
        // "16,18,20" the first token reads "16,18,20" and the second "18,20"; this works because
        // strtol stops at the comma.
        in_token = false;
        break;
      case '\n':
      case '\r':
        text[i] = '\0';
        // A line end also closes an open quote, so a missing closing quote cannot swallow the
        // following lines.
        in_token = in_quotes = false;
        break;
      case '"':
        text[i] = '\0';
        in_token = false;
        if (in_quotes) {
          in_quotes = false;
        } else {
          in_quotes = true;
          // The token starts at the character after the opening quote, which keeps a leading blank
          // and also gives an empty token for an empty pair of quotes.
          if (i + 1 < length && !start_token(i + 1)) return -1;
        }
        break;
      case '#':
        // Ends a token that touches the comment sign. The skip stops just before the line end, so
        // that the next pass still handles it and resets the quote state.
        text[i] = '\0';
        in_token = false;
        while (i + 1 < length && text[i + 1] != '\n' && text[i + 1] != '\r') ++i;
        break;
      default:
        if (!in_token && !start_token(i)) return -1;
        break;
    }
  }
  return count;
}

// Each item takes 2 + 16 or 2 + 64 tokens: the name, "=" and the values. The text is modified in
// place, and values go to the callback one at a time, so when a name occurs twice the later item
// overwrites the earlier one.
void parse_list_items(char* text, int length, const ListFileFormat* format, ListValueStoreFn store,
                      void* context) {
  char** tokens = (char**)malloc(format->max_tokens * sizeof(char*));
  if (!tokens) exit_out_of_memory("parse_list_items: tokens");
  const int count = tokenise_list_text(text, length, tokens, format->max_tokens);
  if (count < 0) {
    free(tokens);
    snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, format->token_error, format->max_tokens);
    list_file_error(EXIT_CONFIG);
  }
  // A lone trailing token is an item without "=".
  for (int pos = 0; pos < count;) {
    int size_class = 0;
    const int list = format->find_name(tokens[pos], &size_class);
    if (list < 0) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, format->name_error, tokens[pos]);
      list_file_error(EXIT_CONFIG);
    }
    if (pos + 1 >= count || strcmp(tokens[pos + 1], "=") != 0) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, "%s", format->equals_error);
      list_file_error(EXIT_CONFIG);
    }
    const char* name = format->names[size_class][list];
    const int values = size_class ? 64 : 16;
    // Compares against all remaining tokens, so it catches only a shortage at the end of the file.
    // If a list in the middle is one value short, the next item's name is taken as a value and
    // fails the number test below.
    if (pos + 2 + values > count) {
      snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, format->count_error, values, name,
               count - pos - 2);
      list_file_error(EXIT_CONFIG);
    }
    for (int k = 0; k < values; ++k) {
      const char* token = tokens[pos + 2 + k];
      char* end = nullptr;
      const long value = strtol(token, &end, 10);
      // Only a token without a leading number is refused. Trailing characters must be tolerated,
      // because a token can still carry its comma and what follows.
      if (end == token) {
        snprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, format->value_error, name, token);
        list_file_error(EXIT_CONFIG);
      }
      store(context, size_class, list, k, value, token);
    }
    printf(".");
    pos += 2 + values;
  }
  free(tokens);
}

// ---------------------------------------------------------------------------
// QmatrixFile
// ---------------------------------------------------------------------------

int find_qmatrix_name(const char* name, int* size_class) {
  // Names must match exactly, including case. The size class is written only on a match, so it is
  // meaningless after -1.
  for (int n = 0; n < 6; ++n)
    if (strcmp(name, qmatrix_names_4x4[n]) == 0) {
      *size_class = 0;
      return n;
    }
  for (int n = 0; n < 6; ++n)
    if (strcmp(name, qmatrix_names_8x8[n]) == 0) {
      *size_class = 1;
      return n;
    }
  return -1;
}

// found_lists is shared by all components, so without this call a list given by one component's
// file would count as found for the next.
void clear_qmatrix_found_flags() { memset(found_lists, 0, sizeof found_lists); }

namespace {

// Marks the lists as they are met; the store of the first value is enough.
void store_and_mark(void* context, int size_class, int list, int index, long value,
                    const char* token) {
  found_lists[size_class][list] = 1;
  store_matrix_value(context, size_class, list, index, value, token);
}

}  // namespace

// The context passed on must be the ScalingMatrices object, since store_matrix_value casts it back
// without a check.
void parse_qmatrix_file(VideoParams* p_Vid, char* text, int length) {
  parse_list_items(text, length, &kMatrixFormat, store_and_mark, p_Vid->p_QScale);
}

// Runs after parsing, or without it when the file could not be read. An enabled list ends up
// either entirely from the file or entirely default, never mixed; lists whose flag is 0 are
// skipped even if the file gave them.
void check_qmatrix_values(VideoParams* p_Vid, InputParams* p_Inp) {
  const int flags[12] = {
      p_Inp->ScalingListPresentFlag0,  p_Inp->ScalingListPresentFlag1,
      p_Inp->ScalingListPresentFlag2,  p_Inp->ScalingListPresentFlag3,
      p_Inp->ScalingListPresentFlag4,  p_Inp->ScalingListPresentFlag5,
      p_Inp->ScalingListPresentFlag6,  p_Inp->ScalingListPresentFlag7,
      p_Inp->ScalingListPresentFlag8,  p_Inp->ScalingListPresentFlag9,
      p_Inp->ScalingListPresentFlag10, p_Inp->ScalingListPresentFlag11,
  };
  ScalingMatrices* qs = p_Vid->p_QScale;
  for (int n = 0; n < 6; ++n)
    for (int size_class = 0; size_class < 2; ++size_class) {
      if (!flags[6 * size_class + n]) continue;
      const int count = size_class ? 64 : 16;
      int16_t* list = size_class ? qs->file_lists_8x8[n] : qs->file_lists_4x4[n];
      const char* name = size_class ? qmatrix_names_8x8[n] : qmatrix_names_4x4[n];
      const bool intra = size_class ? (n & 1) == 0 : n < 3;
      const int16_t* def = size_class ? (intra ? default_8x8_intra : default_8x8_inter)
                                      : (intra ? default_4x4_intra : default_4x4_inter);
      if (!found_lists[size_class][n]) {
        printf("\n%s matrix definition not found. Setting default values.", name);
        memcpy(list, def, count * sizeof(int16_t));
        continue;
      }
      for (int k = 0; k < count; ++k)
        if ((uint16_t)list[k] > 255) {
          printf("\n%s value exceed range. (Value must be 1 to 255)\n", name);
          printf("Setting default values for this matrix.");
          memcpy(list, def, count * sizeof(int16_t));
          break;
        }
    }
}

// The tables are allocated even without scaling matrices, because flat scales need them as well.
void setup_scaling_matrices(VideoParams* p_Vid, InputParams* p_Inp) {
  allocate_QMatrix(p_Vid->p_Quant, p_Inp);
  if (p_Inp->ScalingMatrixPresentFlag == 0) return;

  clear_qmatrix_found_flags();
  printf("Parsing QMatrix file %s ", p_Inp->QmatrixFile);
  char* text = GetConfigFileContent(p_Inp->QmatrixFile);
  // A missing file is not fatal. The found flags were just cleared, so check_qmatrix_values gives
  // every enabled list its default.
  if (!text)
    printf("\nError: %s\nProceeding with default values for all matrices.", fatal_message_buffer);
  else
    parse_qmatrix_file(p_Vid, text, (int)strlen(text));
  check_qmatrix_values(p_Vid, p_Inp);
  printf("\n");
  // The lists now hold explicit values, so no use-default flag from before may override them in
  // present_list.
  memset(p_Vid->p_QScale->use_default_flags, 0, sizeof p_Vid->p_QScale->use_default_flags);
  free(text);
}

// ---------------------------------------------------------------------------
// Per-picture forward and inverse scales
// ---------------------------------------------------------------------------

void set_flat_quant_entries4x4(QuantCoeffEntry** entries, const int32_t (*quant)[4],
                               const int32_t (*dequant)[4]) {
  // Gives the same result as fill_entries with every weight equal to FLAT_SCALING_WEIGHT, but
  // without the division.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      entries[r][c].scale = quant[r][c];
      entries[r][c].inverse_scale = dequant[r][c] * FLAT_SCALING_WEIGHT;
    }
}

// Uses the parameter sets active at the time of the call, so it has to run again when they or the
// active lists change. All six lists are filled whatever the chroma format.
void compute_quant_tables4x4(VideoParams* p_Vid) {
  QuantTables* q = p_Vid->p_Quant;
  const int last = last_quant_qp_index(p_Vid);
  int present[12];
  const bool scaled = lists_in_force(p_Vid, present);
  const int16_t* w[6] = {};
  if (scaled) resolve_weights_4x4(p_Vid->p_QScale, present, w);

  for (int i = 0; i <= last; ++i) {
    // The base tables repeat every 6 QP indices, so indices 4, 10 and 16 get identical scales
    // here.
    const int m = i % 6;
    for (int k = 0; k < 6; ++k) {
      const int plane = k % 3, type = k < 3 ? 1 : 0;
      QuantCoeffEntry** entries = q->quant_entries_4x4[plane][type][i];
      if (scaled)
        fill_entries(entries, 4, &quant_coef_4x4[m][0][0], &dequant_coef_4x4[m][0][0], w[k]);
      else
        set_flat_quant_entries4x4(entries, quant_coef_4x4[m], dequant_coef_4x4[m]);
    }
  }
}

// Unless the format is 4:4:4, only the two luma lists are computed and the 8x8 scales of planes 1
// and 2 keep their old contents.
void compute_quant_tables8x8(VideoParams* p_Vid) {
  QuantTables* q = p_Vid->p_Quant;
  const int last = last_quant_qp_index(p_Vid);
  const int lists = is_444(p_Vid) ? 6 : 2;
  int present[12];
  const bool scaled = lists_in_force(p_Vid, present);
  const int16_t* w[6] = {};
  if (scaled) resolve_weights_8x8(p_Vid->p_QScale, present, lists, w);

  int16_t flat[64];
  std::fill(flat, flat + 64, (int16_t)FLAT_SCALING_WEIGHT);
  for (int i = 0; i <= last; ++i) {
    const int m = i % 6;
    for (int k = 0; k < lists; ++k) {
      // Follows the alternating list order: k = 3 gives plane 1 and type 0, which is inter Cb.
      const int plane = k / 2, type = (k & 1) ? 0 : 1;
      fill_entries(q->quant_entries_8x8[plane][type][i], 8, &quant_coef_8x8[m][0][0],
                   &dequant_coef_8x8[m][0][0], scaled ? w[k] : flat);
    }
  }
}
