// Quantisation tables and scaling matrices: the QmatrixFile reader, the
// completion of the enabled lists and the per-picture forward and inverse
// scales. Declarations shared with macroblock.h are not repeated here.
#pragma once

#include <cstdint>

#include "macroblock.h"

struct VideoParams;
struct InputParams;

constexpr int QMATRIX_MAX_TOKENS = 1000;

// The twelve list names: 4x4 lists 0-5 and 8x8 lists 0-5.
extern const char* const qmatrix_names_4x4[6];
extern const char* const qmatrix_names_8x8[6];

// QP indices held by the quantisation entries and the per-QP offset lists:
// 6 x the larger output bit depth + 4 (52 at 8 bits).
int quant_qp_index_count(const InputParams* p_Inp);
// Last QP index the per-picture computations fill: 51 + the larger bit-depth
// QP offset, within the allocated count.
int last_quant_qp_index(const VideoParams* p_Vid);

void allocate_QMatrix(QuantTables* p_Quant, InputParams* p_Inp);
// List number 0-5 of a name with its size class (0 4x4, 1 8x8); -1 if none.
int find_qmatrix_name(const char* name, int* size_class);
// Parses the text in place; text[length] must be a terminator.
void parse_qmatrix_file(VideoParams* p_Vid, char* text, int length);
void check_qmatrix_values(VideoParams* p_Vid, InputParams* p_Inp);
// Forgets which lists earlier files gave (each component reads its own file).
void clear_qmatrix_found_flags();
void set_flat_quant_entries4x4(QuantCoeffEntry** entries, const int32_t (*quant)[4],
                               const int32_t (*dequant)[4]);

// --- The token and item reader shared with the quantisation offset file ---

// Splits a list file into tokens in place (blanks, tabs and line ends become
// terminators; commas end a token and stay; double quotes group; '#' starts a
// comment up to the line end). Returns the token count, or -1 when there are
// more than max_tokens.
int tokenise_list_text(char* text, int length, char** tokens, int max_tokens);

// What differs between the two list files.
struct ListFileFormat {
  int max_tokens;
  int (*find_name)(const char* name, int* size_class);
  const char* const* names[2];  // by size class
  const char* name_error;       // %s: the token
  const char* equals_error;
  const char* value_error;  // %s: list name, %s: token
  const char* count_error;  // %d: values wanted, %s: list name, %d: values found
  const char* token_error;  // %d: max_tokens
};

// Receives value `index` (file order) of list `list` of a size class; the
// token is passed for messages.
typedef void (*ListValueStoreFn)(void* context, int size_class, int list, int index, long value,
                                 const char* token);

// Reads items of the form name "=" values (16 or 64 of them) and prints "."
// after each. Errors end the program with code 300.
void parse_list_items(char* text, int length, const ListFileFormat* format, ListValueStoreFn store,
                      void* context);
