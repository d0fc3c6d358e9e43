// Loads arbitrary bytes as a service description file and checks what the
// loader gives back: either a well-formed file object whose keys can be
// looked up, or a failure with one of the loader's error names.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bus/activation/desktop-file.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/foundation/string-buffer.h"

namespace {

// Must be a writable array: mkstemp replaces the X characters in place, and later loads and the
// final unlink use the resulting name.
char file_path[] = "/tmp/service-file-fuzz-XXXXXX";
// Stays -1 until the first input creates the file. The descriptor is then kept open and reused for
// each later input.
int file_fd = -1;

void remove_file() { unlink(file_path); }

bool is_key_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool expected_error(const KestError *error) {
  static const char *const names[] = {
      BUS_DESKTOP_PARSE_ERROR_INVALID_SYNTAX,
      BUS_DESKTOP_PARSE_ERROR_INVALID_CHARS,
      BUS_DESKTOP_PARSE_ERROR_INVALID_ESCAPES,
      KEST_ERROR_FAILED,
  };
  for (const char *name : names)
    if (strcmp(error->name, name) == 0)
      return true;
  return false;
}

// Walks every section and line, checking counts against allocated sizes and keys against the
// allowed characters, then compares the two lookup functions with each other.
void check_loaded(const BusDesktopFile *file) {
  if (file->n_sections < 0 || file->n_sections > file->n_allocated_sections)
    abort();
  for (int i = 0; i < file->n_sections; ++i) {
    const BusDesktopFileSection *section = &file->sections[i];
    if (section->n_lines < 0 || section->n_lines > section->n_allocated_lines)
      abort();
    for (int j = 0; j < section->n_lines; ++j) {
      const char *key = section->lines[j].key;
      if (key[0] == '\0')
        abort();
      for (const char *p = key; *p != '\0'; ++p)
        if (!is_key_char(static_cast<unsigned char>(*p)))
          abort();
      // In the first section of its name, a lookup finds this line or an
      // earlier one of the same key.
      int first = 0;
      // Needs no bound: it stops at index i at the latest, where the section is compared with
      // itself. For sections A, B, A and i = 2 it stops at 0, so the lookup below is skipped for
      // the repeated section.
      while (strcmp(file->sections[first].section_name, section->section_name) != 0)
        ++first;
      const char *val;
      if (first == i && (!bus_desktop_file_get_raw(file, section->section_name, key, &val) || val == nullptr))
        abort();
      (void)strlen(section->lines[j].value);
    }
  }
  static const char *const keys[] = {KEST_SERVICE_NAME, KEST_SERVICE_EXEC, KEST_SERVICE_USER,
                                     KEST_SERVICE_SYSTEMD_SERVICE};
  // These keys may well be absent. A lookup must either succeed with the same text as the raw
  // value, or fail with the error set and val still null.
  for (const char *key : keys) {
    KestError error = KEST_ERROR_INIT;
    char *val = nullptr;
    if (bus_desktop_file_get_string(file, KEST_SERVICE_SECTION, key, &val, &error)) {
      const char *raw;
      if (!bus_desktop_file_get_raw(file, KEST_SERVICE_SECTION, key, &raw) || strcmp(raw, val) != 0)
        abort();
      // The string from get_string belongs to the caller and is freed here, while the raw pointer
      // is only borrowed from the file object.
      kest_free(val);
    } else if (val != nullptr || !kest_error_is_set(&error)) {
      abort();
    }
    kest_error_free(&error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (file_fd < 0) {
    file_fd = mkstemp(file_path);
    if (file_fd < 0)
      abort();
    atexit(remove_file);
  }
  // Truncating first matters because the file is reused: after a 100-byte input, a 10-byte one
  // would otherwise keep 90 old bytes at its end. pwrite at offset 0 does not depend on the
  // descriptor's file position.
  if (ftruncate(file_fd, 0) != 0 || pwrite(file_fd, data, size, 0) != static_cast<ssize_t>(size))
    abort();

  KestString name;
  _kest_string_init_const(&name, file_path);
  KestError error = KEST_ERROR_INIT;
  BusDesktopFile *file = bus_desktop_file_load(&name, &error);
  // The result and the error must agree: an object comes with an unset error, and a null result
  // with a set error whose name is on the expected list.
  if (file != nullptr) {
    if (kest_error_is_set(&error))
      abort();
    check_loaded(file);
    bus_desktop_file_free(file);
  } else if (!kest_error_is_set(&error) || !expected_error(&error)) {
    abort();
  }
  kest_error_free(&error);
  return 0;
}
