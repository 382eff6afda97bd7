/*
 * Loads configuration text, splits it into tokens and stores the values through a table of rows
 * that ends at a row with a null name. The text from GetConfigFileContent goes to
 * ParseConfigContent, which cuts it up in place and writes each value to its row's target.
 * SetConfigDefaults has to run before parsing, or it overwrites the numbers just read, while
 * CheckConfigRanges and DisplayConfigParams look at whatever the targets hold when called. The
 * token list and the message buffer are shared global state, so two parses must not overlap. Bad
 * values end the program, whereas file errors and unknown names are reported back to the caller.
 */
#include "configfile.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal.h"
#include "memalloc.h"
#include "exit_codes.h"

namespace {

// Token positions of the text being parsed.
char* token_store[CONFIG_MAX_TOKENS];

[[noreturn]] void config_fail(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, format, args);
  va_end(args);
  fatal_error(fatal_message_buffer, code);
}

// Leaves the text in the shared buffer without ending the program; GetConfigFileContent pairs it
// with a null return, and the next message overwrites it.
void set_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(fatal_message_buffer, FATAL_MESSAGE_SIZE, format, args);
  va_end(args);
}

int lower_ascii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// The loop stops at the end of a or at the first difference. The final comparison is true only if
// both strings ended together, so a name that is a mere prefix of the other does not match.
bool equal_ignoring_case(const char* a, const char* b) {
  while (*a && lower_ascii(*a) == lower_ascii(*b)) {
    ++a;
    ++b;
  }
  return lower_ascii(*a) == lower_ascii(*b);
}

// A linear search in table order: if two rows share a name, the first one gets the value.
const ConfigMapEntry* find_row(const ConfigMapEntry* map, const char* name) {
  for (const ConfigMapEntry* row = map; row->name; ++row)
    if (equal_ignoring_case(row->name, name)) return row;
  return nullptr;
}

// Splits the text in place; returns the number of tokens.
int tokenise(char* buf, int bufsize) {
  // Tokens are pointers into buf, ended by zeros written over the separators, so buf must outlive
  // their use. A token that runs up to the end gets no zero here and needs one already at
  // buf[bufsize].
  char* p = buf;
  char* const end = buf + (bufsize > 0 ? bufsize : 0);
  int count = 0;
  bool in_token = false;
  bool in_quotes = false;
  auto start_token = [&](char* at) {
    if (count == CONFIG_MAX_TOKENS)
      config_fail(EXIT_CONFIG, " Parsing error in config file: more than %d tokens.", CONFIG_MAX_TOKENS);
    token_store[count++] = at;
  };
  while (p < end) {
    switch (*p) {
      case '\r':  // part of an open token, else skipped
        ++p;
        break;
      case '#':
        *p = '\0';
        while (p < end && *p != '\n') ++p;
        // A comment or line end also closes an open quote, so a missing closing quote cannot
        // swallow the following lines.
        in_token = false;
        in_quotes = false;
        break;
      case '\n':
        *p++ = '\0';
        in_token = false;
        in_quotes = false;
        break;
      case ' ':
      case '\t':
        // Blanks inside quotes stay in the token, which lets a text value contain spaces.
        if (in_quotes) {
          ++p;
        } else {
          *p++ = '\0';
          in_token = false;
        }
        break;
      case '"':
        *p++ = '\0';
        if (!in_quotes) {
          // The token starts after the quote, even if nothing follows before the closing one: ""
          // gives an empty token, because the closing quote becomes its terminator.
          if (p < end) start_token(p);
          in_token = true;
        } else {
          in_token = false;
        }
        in_quotes = !in_quotes;
        break;
      default:
        if (!in_token) {
          start_token(p);
          in_token = true;
        }
        ++p;
    }
  }
  return count;
}

bool read_int(const char* text, int* value) {
  // strtol reports overflow only through errno and leaves it alone on success, so an old error has
  // to be cleared first.
  errno = 0;
  char* stop;
  long v = strtol(text, &stop, 10);
  // The explicit limits matter where long is wider than int. Text after the digits is ignored:
  // 12abc reads as 12.
  if (stop == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *value = (int)v;
  return true;
}

bool read_double(const char* text, double* value) {
  char* stop;
  double v = strtod(text, &stop);
  // strtod accepts words such as inf and nan and returns an infinity on overflow; isfinite turns
  // all of these away.
  if (stop == text || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

[[noreturn]] void fail_numeric(const ConfigMapEntry* row, const char* value) {
  config_fail(EXIT_CONFIG, " Parsing error: Expected numerical value for Parameter of %s, found '%s'.",
              row->name, value ? value : "");
}

void store_value(const ConfigMapEntry* row, const char* value) {
  switch (row->type) {
    case CONFIG_INT:
      if (!value || !read_int(value, (int*)row->target)) fail_numeric(row, value);
      break;
    case CONFIG_DOUBLE:
      if (!value || !read_double(value, (double*)row->target)) fail_numeric(row, value);
      break;
    case CONFIG_TEXT: {
      char* target = (char*)row->target;
      if (!value) {  // the text ended before the value
        target[0] = '\0';
        break;
      }
      size_t length = strlen(value);
      // The size is tested first, so size - 1 is not negative when it is cast to size_t. One byte
      // is kept for the terminator: a size of 8 takes up to 7 characters.
      if (row->size < 1 || length > (size_t)(row->size - 1))
        config_fail(EXIT_CONFIG, " Parsing error: Value of Parameter %s is longer than %d characters.",
                    row->name, row->size - 1);
      memcpy(target, value, length + 1);
      break;
    }
    default:
      config_fail(EXIT_STOPPED, "Unknown value type in the map definition of configfile");
  }
}

}  // namespace

// On success the caller owns the returned buffer, which comes from malloc. Each null return has
// closed the file and left its reason in the message buffer.
char* GetConfigFileContent(const char* filename) {
  FILE* f = fopen(filename, "r");
  if (!f) {
    set_message("Cannot open configuration file %s.", filename);
    return nullptr;
  }
  if (fseek(f, 0, SEEK_END) != 0) {
    set_message("Cannot fseek in configuration file %s.", filename);
    fclose(f);
    return nullptr;
  }
  long size = ftell(f);
  if (size < 0 || size > CONFIG_MAX_FILE_SIZE) {
    set_message("Unreasonable Filesize %ld reported by ftell for configuration file %s.", size,
                filename);
    fclose(f);
    return nullptr;
  }
  if (fseek(f, 0, SEEK_SET) != 0) {
    set_message("Cannot fseek in configuration file %s.", filename);
    fclose(f);
    return nullptr;
  }
  char* buf = (char*)malloc((size_t)size + 1);
  if (!buf) {
    fclose(f);
    exit_out_of_memory("GetConfigFileContent: buf");
  }
  // Text-mode reading may deliver fewer bytes than the size.
  size_t got = fread(buf, 1, (size_t)size, f);
  if (ferror(f)) {
    set_message("Cannot read configuration file %s.", filename);
    free(buf);
    fclose(f);
    return nullptr;
  }
  // The terminator goes after the bytes actually read, not at the file size, so no uninitialised
  // bytes are taken for text.
  buf[got] = '\0';
  fclose(f);
  return buf;
}

// Text rows have no default here and keep what their targets hold. Integer defaults are stored as
// double and lose any fraction.
void SetConfigDefaults(const ConfigMapEntry* map) {
  for (const ConfigMapEntry* row = map; row->name; ++row) {
    if (row->type == CONFIG_INT)
      *(int*)row->target = (int)row->default_value;
    else if (row->type == CONFIG_DOUBLE)
      *(double*)row->target = row->default_value;
  }
}

// Reads items of three tokens: name, "=", value. Line ends leave no trace in the token list, so
// position alone tells a name from a value. Returns the number of unknown names, for
// EndOnUnknownConfigKeys to act on.
int ParseConfigContent(void* params, const ConfigMapEntry* map, char* buf, int bufsize,
                       int use_second_image, UnknownKeyNote note) {
  int count = tokenise(buf, bufsize);
  int unknown = 0;

  // The last token never starts an item.
  for (int j = 0; j < count - 1;) {
    const ConfigMapEntry* row = find_row(map, token_store[j]);
    if (!row) {
      const char* where = note ? note(token_store[j]) : nullptr;
      print_error("\n\tParsing error in config file: Parameter Name '%s' not recognized.%s%s",
                  token_store[j], where ? " " : "", where ? where : "");
      // Counting instead of stopping lets one run report every unknown name. Without a following
      // "=" and value only one token is skipped, and the next is tried as a name.
      ++unknown;
      // Its "=" and value go with it.
      j += j + 2 < count && equal_ignoring_case(token_store[j + 1], "=") ? 3 : 1;
      continue;
    }
    if (!equal_ignoring_case(token_store[j + 1], "="))
      config_fail(EXIT_CONFIG,
                  " Parsing error in config file: '=' expected as the second token in each line.");
    // If the text ends after "=", the value is null: a text row becomes empty and a numeric row
    // ends the program.
    store_value(row, j + 2 < count ? token_store[j + 2] : nullptr);
    printf(".");
    j += 3;
  }

  const ConfigParamImages& images = config_param_images;
  // Copies the finished parameters to the registered images. The pointer tests skip an image that
  // is params itself, as memcpy must not be given overlapping memory.
  if (images.first && params != images.first) memcpy(params, images.first, images.size);
  if (use_second_image && images.second && params != images.second)
    memcpy(params, images.second, images.size);
  return unknown;
}

void EndOnUnknownConfigKeys(int unknown, const char* configuration) {
  if (unknown == 0) return;
  config_fail(EXIT_CONFIG, "\nParsing error in config file: %d parameter name%s not recognized%s%s%s.",
              unknown, unknown == 1 ? "" : "s", configuration ? " in the " : "",
              configuration ? configuration : "", configuration ? " configuration" : "");
}

// Bounds are inclusive, and the first value outside them ends the program. Text rows and rows with
// another limit kind pass unchecked.
void CheckConfigRanges(const ConfigMapEntry* map, const int* qp_offset) {
  const int offset = qp_offset ? *qp_offset : 0;
  static const char* const range_int =
      "Error in input parameter %s. Check configuration file. Value should be in [%d, %d] range.";
  for (const ConfigMapEntry* row = map; row->name; ++row) {
    if (row->type == CONFIG_INT) {
      const int value = *(const int*)row->target;
      if (row->limit == CONFIG_RANGE) {
        if (value < (int)row->min || value > (int)row->max)
          config_fail(EXIT_PARAMETER, range_int, row->name, (int)row->min, (int)row->max);
      } else if (row->limit == CONFIG_MIN) {
        if (value < (int)row->min)
          config_fail(EXIT_PARAMETER,
                      "Error in input parameter %s. Check configuration file. Value should not be "
                      "smaller than %d.",
                      row->name, (int)row->min);
      } else if (row->limit == CONFIG_QP_RANGE) {
        // The offset widens the range downwards: a minimum of 0 with an offset of 12 accepts
        // values from -12. A null qp_offset counts as 0.
        const int low = (int)(row->min - offset);
        if (value < low || value > (int)row->max)
          config_fail(EXIT_PARAMETER, range_int, row->name, low, (int)row->max);
      }
    } else if (row->type == CONFIG_DOUBLE) {
      const double value = *(const double*)row->target;
      if (row->limit == CONFIG_RANGE) {
        if (row->min > value || value > row->max)
          config_fail(EXIT_PARAMETER,
                      "Error in input parameter %s. Check configuration file. Value should be in "
                      "[%.2f, %.2f] range.",
                      row->name, row->min, row->max);
      } else if (row->limit == CONFIG_MIN) {
        if (value < row->min)
          config_fail(EXIT_PARAMETER,
                      "Error in input parameter %s. Check configuration file. Value should not be "
                      "smaller than %2.f.",
                      row->name, row->min);
      }
    }
  }
}

// The returned count includes rows whose type is not printed.
int DisplayConfigParams(const ConfigMapEntry* map, const char* title) {
  static const char* const stars = "******************************************************\n";
  printf("%s", stars);
  printf("*               %s                   *\n", title);
  printf("%s", stars);
  int rows = 0;
  for (const ConfigMapEntry* row = map; row->name; ++row, ++rows) {
    if (row->type == CONFIG_INT)
      printf("Parameter %s = %d\n", row->name, *(const int*)row->target);
    else if (row->type == CONFIG_TEXT)
      printf("Parameter %s = %s\n", row->name, (const char*)row->target);
    else if (row->type == CONFIG_DOUBLE)
      printf("Parameter %s = %.2f\n", row->name, *(const double*)row->target);
  }
  printf("%s", stars);
  return rows;
}
