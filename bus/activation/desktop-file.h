// Service description files: small "key=value" text files grouped into
// bracketed sections, which tell the daemon and the launch helper how to
// start a bus service.
//
//   [KEST Service]
//   Name=org.example.Frobnicator
//   Exec=/usr/libexec/frobnicator --session
//
// Loading keeps every section and every line in file order, repeated
// names included; lookups find the first match.
#ifndef KEST_BUS_DESKTOP_FILE_H
#define KEST_BUS_DESKTOP_FILE_H

#include "kest/kest-errors.h"

struct KestString;

// The section and keys that describe a service.
#define KEST_SERVICE_SECTION "KEST Service"
#define KEST_SERVICE_NAME "Name"
#define KEST_SERVICE_EXEC "Exec"
#define KEST_SERVICE_USER "User"
#define KEST_SERVICE_SYSTEMD_SERVICE "SystemdService"

// Error names of syntax and escape errors.
#define BUS_DESKTOP_PARSE_ERROR_INVALID_SYNTAX "org.ostrel.Kest.DesktopParseError.InvalidSyntax"
#define BUS_DESKTOP_PARSE_ERROR_INVALID_ESCAPES "org.ostrel.Kest.DesktopParseError.InvalidEscapes"
#define BUS_DESKTOP_PARSE_ERROR_INVALID_CHARS "org.ostrel.Kest.DesktopParseError.InvalidChars"

// Files larger than this many bytes are refused.
inline constexpr unsigned long BUS_DESKTOP_FILE_MAX_SIZE = 131072;

struct BusDesktopFileLine {
  char *key;
  char *value;  // escapes resolved
};

struct BusDesktopFileSection {
  char *section_name;
  int n_lines;
  BusDesktopFileLine *lines;
  int n_allocated_lines;
};

struct BusDesktopFile {
  int n_sections;
  BusDesktopFileSection *sections;
  int n_allocated_sections;
};

// Reads and parses `filename`.  Returns null with `error` set on failure
// (nothing stays allocated then).
BusDesktopFile *bus_desktop_file_load(const KestString *filename, KestError *error);
void bus_desktop_file_free(BusDesktopFile *desktop_file);

// Points *val at the value of the first line named `keyname` in the first
// section named `section_name` (the file keeps ownership).  False, with
// *val null, when there is no such section or key; a null section name
// matches nothing.
bool bus_desktop_file_get_raw(const BusDesktopFile *desktop_file, const char *section_name, const char *keyname,
                              const char **val);

// Like bus_desktop_file_get_raw, but *val receives a copy to be released
// with kest_free.  A missing key is a Failed error.
bool bus_desktop_file_get_string(const BusDesktopFile *desktop_file, const char *section, const char *keyname,
                                 char **val, KestError *error);

#endif
