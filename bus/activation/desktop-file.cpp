// BusDesktopFile: service description files, sections of key=value lines;
// apart because the launch helper reads them too.
#include "bus/activation/desktop-file.h"

#include <string.h>

#include "bus/common/bus-errors.h"
#include "kest/platform/file-io.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/string-buffer.h"

namespace {

struct BusDesktopFileParser {
  const KestString *data;
  BusDesktopFile *desktop_file;
  int current_section;  // index into desktop_file->sections; -1 before the first header
  int pos;              // start of the current line
  int len;
  int line_num;  // 1-based
};

unsigned char byte_at(const BusDesktopFileParser *parser, int i) { return _kest_string_get_byte(parser->data, i); }

void report_parse_error(const BusDesktopFileParser *parser, const char *name, const char *text, KestError *error) {
  if (parser->current_section >= 0)
    kest_set_error(error, name, "Error in section %s at line %d: %s\n",
                   parser->desktop_file->sections[parser->current_section].section_name, parser->line_num, text);
  else
    kest_set_error(error, name, "Error at line %d: %s\n", parser->line_num, text);
}

// Copies [start, end) of the text into a new NUL-terminated string with
// its escape sequences resolved.
bool unescape(const BusDesktopFileParser *parser, int start, int end, char **result, KestError *error) {
  // Resolving escapes never makes the text longer.
  char *out = static_cast<char *>(kest_malloc(static_cast<size_t>(end - start) + 1));
  if (out == nullptr) {
    bus_set_oom(error);
    return false;
  }
  const char *problem = nullptr;
  int n = 0;
  for (int i = start; i < end && problem == nullptr; ++i) {
    unsigned char c = byte_at(parser, i);
    if (c == '\0') {
      problem = "Text to be unescaped contains embedded nul";
    } else if (c != '\\') {
      out[n++] = static_cast<char>(c);
    } else if (i + 1 == end) {
      problem = "Text to be unescaped ended in \\";
    } else {
      switch (byte_at(parser, ++i)) {
        case '\\': out[n++] = '\\'; break;
        case 'n': out[n++] = '\n'; break;
        case 'r': out[n++] = '\r'; break;
        case 's': out[n++] = ' '; break;
        case 't': out[n++] = '\t'; break;
        default: problem = "Text to be unescaped had invalid escape sequence"; break;
      }
    }
  }
  if (problem != nullptr) {
    kest_free(out);
    report_parse_error(parser, BUS_DESKTOP_PARSE_ERROR_INVALID_ESCAPES, problem, error);
    return false;
  }
  out[n] = '\0';
  *result = out;
  return true;
}

// Grows an array of `n` used and `*allocated` slots so that one more fits:
// capacity starts at 1 and doubles.
template <typename T>
bool make_room(T **array, int n, int *allocated) {
  if (n < *allocated)
    return true;
  int new_allocated = *allocated == 0 ? 1 : *allocated * 2;
  void *grown = kest_realloc(*array, sizeof(T) * static_cast<size_t>(new_allocated));
  if (grown == nullptr)
    return false;
  *array = static_cast<T *>(grown);
  *allocated = new_allocated;
  return true;
}

// Opens a new section named `name` (taken over, also on failure) and makes
// it the current one.
bool open_section(BusDesktopFileParser *parser, char *name, KestError *error) {
  BusDesktopFile *file = parser->desktop_file;
  BusDesktopFileLine *lines = nullptr;
  if (!make_room(&file->sections, file->n_sections, &file->n_allocated_sections) ||
      (lines = static_cast<BusDesktopFileLine *>(kest_malloc(sizeof(BusDesktopFileLine)))) == nullptr) {
    kest_free(name);
    bus_set_oom(error);
    return false;
  }
  BusDesktopFileSection *section = &file->sections[file->n_sections];
  section->section_name = name;
  section->n_lines = 0;
  section->lines = lines;
  section->n_allocated_lines = 1;
  parser->current_section = file->n_sections++;
  return true;
}

// Appends a line to the current section, taking over key and value (also
// on failure).
bool add_line(BusDesktopFileParser *parser, char *key, char *value, KestError *error) {
  BusDesktopFileSection *section = &parser->desktop_file->sections[parser->current_section];
  if (!make_room(&section->lines, section->n_lines, &section->n_allocated_lines)) {
    kest_free(key);
    kest_free(value);
    bus_set_oom(error);
    return false;
  }
  section->lines[section->n_lines].key = key;
  section->lines[section->n_lines].value = value;
  ++section->n_lines;
  return true;
}

bool is_blank_line(const BusDesktopFileParser *parser, int line_end) {
  for (int i = parser->pos; i < line_end; ++i) {
    unsigned char c = byte_at(parser, i);
    if (c != ' ' && c != '\t' && c != '\f' && c != '\r')
      return false;
  }
  return true;
}

bool is_key_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// A "[name]" line; `line_end` is where its end-of-line characters start.
bool parse_section_header(BusDesktopFileParser *parser, int line_end, KestError *error) {
  if (line_end - parser->pos <= 2 || byte_at(parser, line_end - 1) != ']') {
    report_parse_error(parser, BUS_DESKTOP_PARSE_ERROR_INVALID_SYNTAX, "Invalid syntax for section header", error);
    return false;
  }
  char *name;
  if (!unescape(parser, parser->pos + 1, line_end - 1, &name, error))
    return false;
  return open_section(parser, name, error);
}

// A "key = value" line.
bool parse_key_value(BusDesktopFileParser *parser, int line_end, KestError *error) {
  int p = parser->pos;
  while (p < line_end && is_key_char(byte_at(parser, p)))
    ++p;
  int key_end = p;
  if (key_end == parser->pos) {
    report_parse_error(parser, BUS_DESKTOP_PARSE_ERROR_INVALID_SYNTAX, "Empty key name", error);
    return false;
  }
  // A key needs a section to belong to.
  if (parser->current_section < 0) {
    report_parse_error(parser, BUS_DESKTOP_PARSE_ERROR_INVALID_SYNTAX,
                       "Key/value pair before the first section header", error);
    return false;
  }
  // Localized keys ("Name[de]=...") are not used; the line is ignored.
  if (p < line_end && byte_at(parser, p) == '[')
    return true;

  while (p < line_end && byte_at(parser, p) == ' ')
    ++p;
  if (p == line_end) {
    report_parse_error(parser, BUS_DESKTOP_PARSE_ERROR_INVALID_SYNTAX, "No '=' in key/value pair", error);
    return false;
  }
  if (byte_at(parser, p) != '=') {
    report_parse_error(parser, BUS_DESKTOP_PARSE_ERROR_INVALID_CHARS, "Invalid characters in key name", error);
    return false;
  }
  ++p;
  while (p < line_end && byte_at(parser, p) == ' ')
    ++p;

  char *value;
  if (!unescape(parser, p, line_end, &value, error))
    return false;
  int key_len = key_end - parser->pos;
  char *key = static_cast<char *>(kest_malloc(static_cast<size_t>(key_len) + 1));
  if (key == nullptr) {
    kest_free(value);
    bus_set_oom(error);
    return false;
  }
  memcpy(key, _kest_string_get_const_data_len(parser->data, parser->pos, key_len), static_cast<size_t>(key_len));
  key[key_len] = '\0';
  return add_line(parser, key, value, error);
}

bool parse(BusDesktopFileParser *parser, KestError *error) {
  while (parser->pos < parser->len) {
    int eol, eol_len;
    // Without a line end the line runs to the end of the text.
    (void)_kest_string_find_eol(parser->data, parser->pos, &eol, &eol_len);
    unsigned char first = byte_at(parser, parser->pos);
    bool ok = true;
    if (first == '[')
      ok = parse_section_header(parser, eol, error);
    else if (first != '#' && !is_blank_line(parser, eol))
      ok = parse_key_value(parser, eol, error);
    if (!ok)
      return false;
    parser->pos = eol + eol_len;
    ++parser->line_num;
  }
  return true;
}

BusDesktopFile *load(const KestString *filename, KestError *error) {
  KestStat sb;
  if (!_kest_stat(filename, &sb, error))
    return nullptr;
  if (sb.size > BUS_DESKTOP_FILE_MAX_SIZE) {
    kest_set_error(error, KEST_ERROR_FAILED, "Desktop file size (%ld bytes) is too large", static_cast<long>(sb.size));
    return nullptr;
  }

  KestString contents;
  if (!_kest_string_init(&contents)) {
    bus_set_oom(error);
    return nullptr;
  }
  if (!_kest_file_get_contents(&contents, filename, error)) {
    _kest_string_free(&contents);
    return nullptr;
  }
  // The file may have grown since it was measured.
  int len = _kest_string_get_length(&contents);
  if (static_cast<unsigned long>(len) > BUS_DESKTOP_FILE_MAX_SIZE) {
    kest_set_error(error, KEST_ERROR_FAILED, "Desktop file size (%ld bytes) is too large", static_cast<long>(len));
    _kest_string_free(&contents);
    return nullptr;
  }
  if (!_kest_string_validate_utf8(&contents, 0, len)) {
    kest_set_error_const(error, KEST_ERROR_FAILED, "invalid UTF-8");
    _kest_string_free(&contents);
    return nullptr;
  }

  BusDesktopFile *desktop_file = static_cast<BusDesktopFile *>(kest_malloc0(sizeof(BusDesktopFile)));
  if (desktop_file == nullptr) {
    bus_set_oom(error);
    _kest_string_free(&contents);
    return nullptr;
  }
  BusDesktopFileParser parser = {&contents, desktop_file, -1, 0, len, 1};
  bool ok = parse(&parser, error);
  _kest_string_free(&contents);
  if (!ok) {
    bus_desktop_file_free(desktop_file);
    return nullptr;
  }
  return desktop_file;
}

}  // namespace

BusDesktopFile *bus_desktop_file_load(const KestString *filename, KestError *error) {
  KestError local = KEST_ERROR_INIT;
  BusDesktopFile *desktop_file = load(filename, &local);
  if (desktop_file == nullptr)
    bus_pass_error(&local, error);
  return desktop_file;
}

void bus_desktop_file_free(BusDesktopFile *desktop_file) {
  if (desktop_file == nullptr)
    return;
  for (int i = 0; i < desktop_file->n_sections; ++i) {
    BusDesktopFileSection *section = &desktop_file->sections[i];
    for (int j = 0; j < section->n_lines; ++j) {
      kest_free(section->lines[j].key);
      kest_free(section->lines[j].value);
    }
    kest_free(section->lines);
    kest_free(section->section_name);
  }
  kest_free(desktop_file->sections);
  kest_free(desktop_file);
}

bool bus_desktop_file_get_raw(const BusDesktopFile *desktop_file, const char *section_name, const char *keyname,
                              const char **val) {
  *val = nullptr;
  if (section_name == nullptr || keyname == nullptr)
    return false;
  for (int i = 0; i < desktop_file->n_sections; ++i) {
    const BusDesktopFileSection *section = &desktop_file->sections[i];
    if (strcmp(section->section_name, section_name) != 0)
      continue;
    // Only the first section of that name counts.
    for (int j = 0; j < section->n_lines; ++j) {
      if (strcmp(section->lines[j].key, keyname) == 0) {
        *val = section->lines[j].value;
        return true;
      }
    }
    return false;
  }
  return false;
}

bool bus_desktop_file_get_string(const BusDesktopFile *desktop_file, const char *section, const char *keyname,
                                 char **val, KestError *error) {
  *val = nullptr;
  const char *raw;
  if (!bus_desktop_file_get_raw(desktop_file, section, keyname, &raw)) {
    KestError local = KEST_ERROR_INIT;
    kest_set_error(&local, KEST_ERROR_FAILED, "No \"%s\" key in .service file\n", keyname != nullptr ? keyname : "");
    bus_pass_error(&local, error);
    return false;
  }
  *val = _kest_strdup(raw);
  if (*val == nullptr) {
    bus_set_oom(error);
    return false;
  }
  return true;
}
