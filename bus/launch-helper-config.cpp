// The launch helper's own reading of the system bus configuration.  It
// keeps only what the helper needs (the daemon user, the bus type, the
// service helper path and the service directories), accepts every element
// and attribute, and never follows <include> or <includedir>, so the one
// configuration file is all a privileged process reads.
//
// This file implements the parser operations that the loader drives; the
// daemon's full parser implements the same names, so the two are never
// linked into one program.
#include <string.h>

#include "bus/config-parser.h"
#include "kest/kest-memory.h"
#include "kest/list.h"
#include "kest/standard-dirs.h"
#include "kest/string-buffer.h"

struct BusConfigParser {
  ElementType type;  // of the most recently started element
  KestString user;
  KestString bus_type;
  KestString service_helper;
  KestList *service_dirs;  // owned strings
};

namespace {

void set_oom(KestError *error) {
  kest_set_error_const(error, KEST_ERROR_NO_MEMORY, "Memory allocation failure in message bus");
}

void free_string_list(KestList **list) {
  while (*list != nullptr)
    kest_free(_kest_list_pop_first(list));
}

bool list_contains(KestList **list, const char *str) {
  for (KestList *link = _kest_list_get_first_link(list); link != nullptr; link = _kest_list_get_next_link(list, link))
    if (strcmp(static_cast<const char *>(link->data), str) == 0)
      return true;
  return false;
}

// Moves the directories of *dirs to the end of service_dirs, dropping
// those already there.  *dirs is empty afterwards, also on failure.
bool append_unique_dirs(BusConfigParser *parser, KestList **dirs) {
  bool ok = true;
  while (*dirs != nullptr) {
    char *dir = static_cast<char *>(_kest_list_pop_first(dirs));
    if (!ok || list_contains(&parser->service_dirs, dir)) {
      kest_free(dir);
    } else if (!_kest_list_append(&parser->service_dirs, dir)) {
      kest_free(dir);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

BusConfigParser *bus_config_parser_new(const KestString *basedir, bool is_toplevel, const BusConfigParser *parent) {
  BusConfigParser *parser = kest_new0(BusConfigParser, 1);
  if (parser == nullptr)
    return nullptr;
  if (!_kest_string_init(&parser->user)) {
    kest_free(parser);
    return nullptr;
  }
  if (!_kest_string_init(&parser->bus_type)) {
    _kest_string_free(&parser->user);
    kest_free(parser);
    return nullptr;
  }
  if (!_kest_string_init(&parser->service_helper)) {
    _kest_string_free(&parser->bus_type);
    _kest_string_free(&parser->user);
    kest_free(parser);
    return nullptr;
  }
  parser->type = ELEMENT_NONE;
  return parser;
}

void bus_config_parser_unref(BusConfigParser *parser) {
  _kest_string_free(&parser->user);
  _kest_string_free(&parser->bus_type);
  _kest_string_free(&parser->service_helper);
  free_string_list(&parser->service_dirs);
  kest_free(parser);
}

bool bus_config_parser_start_element(BusConfigParser *parser, const char *element_name, const char **attribute_names,
                                     const char **attribute_values, KestError *error) {
  parser->type = bus_config_parser_element_name_to_type(element_name);
  if (parser->type != ELEMENT_STANDARD_SYSTEM_SERVICEDIRS)
    return true;

  KestList *dirs = nullptr;
  if (!_kest_get_standard_system_servicedirs(&dirs) || !append_unique_dirs(parser, &dirs)) {
    set_oom(error);
    return false;
  }
  return true;
}

bool bus_config_parser_end_element(BusConfigParser *parser, const char *element_name, KestError *error) {
  return true;
}

bool bus_config_parser_content(BusConfigParser *parser, const KestString *content, KestError *error) {
  int start, end;
  _kest_string_skip_white(content, 0, &start);
  _kest_string_skip_white_reverse(content, _kest_string_get_length(content), &end);
  if (end <= start)
    return true;
  int len = end - start;

  // A later text goes in front of what earlier elements of the same kind
  // left in the field.
  KestString *field = nullptr;
  switch (parser->type) {
    case ELEMENT_USER:
      field = &parser->user;
      break;
    case ELEMENT_CONFIGTYPE:
      field = &parser->bus_type;
      break;
    case ELEMENT_SERVICEHELPER:
      field = &parser->service_helper;
      break;
    case ELEMENT_SERVICEDIR: {
      char *dir = static_cast<char *>(kest_malloc(len + 1));
      if (dir == nullptr || !_kest_list_append(&parser->service_dirs, dir)) {
        kest_free(dir);
        set_oom(error);
        return false;
      }
      memcpy(dir, _kest_string_get_const_data(content) + start, len);
      dir[len] = '\0';
      return true;
    }
    default:
      return true;
  }
  if (!_kest_string_copy_len(content, start, len, field, 0)) {
    set_oom(error);
    return false;
  }
  return true;
}

bool bus_config_parser_finished(BusConfigParser *parser, KestError *error) { return true; }

const char *bus_config_parser_get_user(BusConfigParser *parser) { return _kest_string_get_const_data(&parser->user); }

const char *bus_config_parser_get_type(BusConfigParser *parser) {
  return _kest_string_get_const_data(&parser->bus_type);
}

const char *bus_config_parser_get_servicehelper(BusConfigParser *parser) {
  return _kest_string_get_const_data(&parser->service_helper);
}

KestList **bus_config_parser_get_service_dirs(BusConfigParser *parser) { return &parser->service_dirs; }
