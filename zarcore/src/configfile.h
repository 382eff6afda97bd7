// Configuration reader shared by both programs: loads key = value text, fills a
// parameter record through a key table, checks the values against the table's
// limits and lists them.
//
// Each row of a key table points at a field of a program-wide static parameter
// image. Values are stored into the image; after every parsed text the image
// is copied whole into the caller's record.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int CONFIG_MAX_TOKENS = 10000;         // tokens taken from one text
constexpr long CONFIG_MAX_FILE_SIZE = 100000;    // bytes of one configuration file

// Value types of a row.
constexpr int CONFIG_INT = 0;     // int32
constexpr int CONFIG_TEXT = 1;    // char array of `size` bytes
constexpr int CONFIG_DOUBLE = 2;  // double

// Limit kinds of a row.
constexpr int CONFIG_NO_LIMIT = 0;
constexpr int CONFIG_RANGE = 1;     // [min, max]
constexpr int CONFIG_MIN = 2;       // at least min
constexpr int CONFIG_QP_RANGE = 3;  // [min - offset, max], int32 rows only

// One row of a key table; a table ends with a row whose name is null.
struct ConfigMapEntry {
  const char* name;  // matched without regard to case
  void* target;      // field of the static parameter image
  int32_t type;
  double default_value;  // int32 rows take it truncated; text rows have none
  int32_t limit;
  double min;  // compared after truncation to int for int32 rows
  double max;
  int32_t size;  // capacity of a text target, terminator included
};

// The static parameter images of a program. Each program defines this object,
// e.g. `const ConfigParamImages config_param_images = {&image, nullptr, sizeof image};`.
struct ConfigParamImages {
  void* first;   // copied into the caller's record after every parse
  void* second;  // copied over it when the caller asks; null when there is none
  size_t size;   // bytes of one image, the size of the caller's record
};
extern const ConfigParamImages config_param_images;

// Reads a whole file into a new terminated buffer (release it with free()).
// Returns null with the reason in fatal_message_buffer.
char* GetConfigFileContent(const char* filename);

// Stores the default of every int32 and double row; text targets are left as they are.
void SetConfigDefaults(const ConfigMapEntry* map);

// Says where a key that the table does not know belongs (a sentence), or
// returns null when there is nothing to add.
using UnknownKeyNote = const char* (*)(const char* name);

// Tokenises `buf` (bufsize bytes followed by a terminator; modified in place,
// so a text can be parsed once), stores every item through the table, then
// copies the first image into `params` and, when use_second_image is set, the
// second image over it. Syntax errors end the program with code 300; a text
// value that does not fit its field is one of them. A name the table does not
// know is reported on standard error, with the note when one is given, and
// its item ("name = value") is skipped; the result is the number of such
// names, and the caller ends the run once all its texts are read.
int ParseConfigContent(void* params, const ConfigMapEntry* map, char* buf, int bufsize,
                       int use_second_image, UnknownKeyNote note = nullptr);

// Ends the program with code 300 when unknown is not 0, naming the count and
// the configuration (e.g. "texture"; null for none).
void EndOnUnknownConfigKeys(int unknown, const char* configuration);

// Checks every row against its limits in table order; the first failure ends
// the program with code 400. qp_offset (null counts as 0) widens limit kind 3.
void CheckConfigRanges(const ConfigMapEntry* map, const int* qp_offset);

// Prints the parameter listing under the title; returns the number of rows.
int DisplayConfigParams(const ConfigMapEntry* map, const char* title);
