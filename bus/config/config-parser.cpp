// The configuration parser object: where each element may stand, what its
// attributes and text mean, the limits, and the results the daemon reads.
#include "bus/config/config-parser.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "bus/common/bus-errors.h"
#include "bus/config/config-parser-internal.h"
#include "bus/policy/policy.h"
#include "bus/policy/selinux.h"
#include "kest/foundation/diagnostics.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/platform/paths.h"
#include "kest/platform/standard-dirs.h"

namespace {

// Turns element, text and end events into the settings of one configuration file, using a stack of
// open elements to decide what is allowed where. A start event checks the place and attributes and
// pushes an Element; text is applied to the innermost element; an end event checks that expected
// text came, stores a limit if there is one, and pops. Text of an include element loads another
// file through its own parser and merges the result here. Handlers may fail with their element
// still on the stack, which the final unref clears. The finished check must precede reading
// results.
enum class LimitWidth { Long, Int };

// Ties a limit's name in the file to the place and integer type of its BusLimits field, so that
// one function can store them all.
struct LimitField {
  const char *name;
  LimitWidth width;
  size_t offset;
};

// The width must match the declared type of the field, because set_limit writes through a cast
// pointer and a wrong width would touch a neighbouring field or only part of this one. Names need
// not match the fields: "service_start_timeout" is stored in activation_timeout.
const LimitField limit_fields[] = {
    {"max_incoming_bytes", LimitWidth::Long, offsetof(BusLimits, max_incoming_bytes)},
    {"max_incoming_unix_fds", LimitWidth::Long, offsetof(BusLimits, max_incoming_unix_fds)},
    {"max_outgoing_bytes", LimitWidth::Long, offsetof(BusLimits, max_outgoing_bytes)},
    {"max_outgoing_unix_fds", LimitWidth::Long, offsetof(BusLimits, max_outgoing_unix_fds)},
    {"max_message_size", LimitWidth::Long, offsetof(BusLimits, max_message_size)},
    {"max_message_unix_fds", LimitWidth::Long, offsetof(BusLimits, max_message_unix_fds)},
    {"max_incoming_bytes_per_user", LimitWidth::Long, offsetof(BusLimits, max_incoming_bytes_per_user)},
    {"service_start_timeout", LimitWidth::Int, offsetof(BusLimits, activation_timeout)},
    {"auth_timeout", LimitWidth::Int, offsetof(BusLimits, auth_timeout)},
    {"max_completed_connections", LimitWidth::Int, offsetof(BusLimits, max_completed_connections)},
    {"max_incomplete_connections", LimitWidth::Int, offsetof(BusLimits, max_incomplete_connections)},
    {"max_connections_per_user", LimitWidth::Int, offsetof(BusLimits, max_connections_per_user)},
    {"max_pending_service_starts", LimitWidth::Int, offsetof(BusLimits, max_pending_activations)},
    {"max_names_per_connection", LimitWidth::Int, offsetof(BusLimits, max_services_per_connection)},
    {"max_match_rules_per_connection", LimitWidth::Int, offsetof(BusLimits, max_match_rules_per_connection)},
    {"max_replies_per_connection", LimitWidth::Int, offsetof(BusLimits, max_replies_per_connection)},
    {"reply_timeout", LimitWidth::Int, offsetof(BusLimits, reply_timeout)},
};

// Used only for a parser without a parent; an included file starts from its parent's current
// limits instead. The byte limits are 127 * 1024 * 1024 = 133169152 and 32 * 1024 * 1024 =
// 33554432.
void set_default_limits(BusLimits *limits) {
  limits->max_incoming_bytes = 133169152;
  limits->max_incoming_unix_fds = 4096;
  limits->max_outgoing_bytes = 133169152;
  limits->max_outgoing_unix_fds = 4096;
  limits->max_message_size = 33554432;
  limits->max_message_unix_fds = 1024;
  limits->activation_timeout = 25000;
  limits->auth_timeout = 30000;
  limits->max_completed_connections = 2048;
  limits->max_incomplete_connections = 64;
  limits->max_connections_per_user = 256;
  limits->max_pending_activations = 512;
  limits->max_services_per_connection = 512;
  limits->max_match_rules_per_connection = 512;
  limits->max_replies_per_connection = 8192;
  // A file cannot write this value itself, since set_limit refuses negative numbers; once a file
  // sets reply_timeout, no later element can restore it.
  limits->reply_timeout = -1;
  limits->max_incoming_bytes_per_user = 0;
}

// Only a limit owns memory inside the union. The type has to be checked first, because for other
// elements the same bytes hold flags or policy data, not a pointer.
void element_free(Element *e) {
  if (e->type == ELEMENT_LIMIT)
    kest_free(e->d.limit.name);
  kest_free(e);
}

void pop_element(BusConfigParser *parser) {
  Element *e = static_cast<Element *>(_kest_list_pop_last(&parser->stack));
  if (e != nullptr)
    element_free(e);
}

void free_string_list(KestList **list) {
  while (*list != nullptr)
    kest_free(_kest_list_pop_first(list));
}

bool check_no_attributes(const char *element_name, const char **attribute_names, KestError *error) {
  if (attribute_names[0] != nullptr) {
    bus_config_set_failed(error, "Attribute \"%s\" is invalid on <%s> element in this context", attribute_names[0],
               element_name);
    return false;
  }
  return true;
}

// Lets the indentation between child elements pass. An empty string counts as whitespace too.
bool is_whitespace(const KestString *str) {
  int len = _kest_string_get_length(str);
  for (int i = 0; i < len; ++i) {
    unsigned char c = _kest_string_get_byte(str, i);
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
      return false;
  }
  return true;
}

// A newly allocated copy of the text, resolved against `basedir` unless it
// is absolute.
char *resolve_path(const KestString *basedir, const KestString *text) {
  if (_kest_string_starts_with_c_str(text, "/")) {
    char *copy;
    return _kest_string_copy_data(text, &copy) ? copy : nullptr;
  }
  KestString path;
  if (!_kest_string_init(&path))
    return nullptr;
  char *result = nullptr;
  // Stealing hands the buffer to the caller, while the string itself is still freed below. If
  // either step fails, `result` stays null, which callers report as running out of memory.
  if (_kest_string_copy(basedir, 0, &path, 0) && _kest_concat_dir_and_file(&path, text))
    _kest_string_steal_data(&path, &result);
  _kest_string_free(&path);
  return result;
}

// The copy is made before the old value is freed, so a failure leaves the field intact. A repeated
// element replaces the earlier one: the last <user> in document order wins.
bool replace_string(char **field, const KestString *text) {
  char *copy;
  if (!_kest_string_copy_data(text, &copy))
    return false;
  kest_free(*field);
  *field = copy;
  return true;
}

// Unlike the service directories, equal strings are all kept, in document order.
bool append_string(KestList **list, const KestString *text) {
  char *copy;
  if (!_kest_string_copy_data(text, &copy))
    return false;
  if (!_kest_list_append(list, copy)) {
    kest_free(copy);
    return false;
  }
  return true;
}

// Appends each directory of `dirs` (taken over) to the service directories
// unless already there.
bool add_standard_dirs(BusConfigParser *parser, KestList *dirs) {
  bool ok = true;
  // The loop runs to the end even after a failure, because the list was taken over and the
  // remaining strings must be freed. The string that failed was already freed by
  // bus_config_add_unique_dir.
  while (dirs != nullptr) {
    char *dir = static_cast<char *>(_kest_list_pop_first(&dirs));
    if (ok && !bus_config_add_unique_dir(&parser->service_dirs, dir))
      ok = false;
    else if (!ok)
      kest_free(dir);
  }
  return ok;
}

// A missing attribute means "no". The comparison is exact, so "Yes" or "true" is an error.
bool parse_yes_no(const char *value, const char *attribute, bool *result, KestError *error) {
  if (value == nullptr || strcmp(value, "no") == 0) {
    *result = false;
    return true;
  }
  if (strcmp(value, "yes") == 0) {
    *result = true;
    return true;
  }
  bus_config_set_failed(error, "%s attribute must have value \"yes\" or \"no\"", attribute);
  return false;
}

bool start_include(BusConfigParser *parser, const char *element_name, const char **attribute_names,
                   const char **attribute_values, KestError *error) {
  static const char *const wanted[] = {"ignore_missing", "if_selinux_enabled", "selinux_root_relative"};
  const char *values[3];
  if (!bus_config_locate_attributes(element_name, attribute_names, attribute_values, wanted, values, 3, error))
    return false;
  Element *e = bus_config_parser_push(parser, ELEMENT_INCLUDE, error);
  if (e == nullptr)
    return false;
  bool ignore_missing, if_selinux_enabled, selinux_root_relative;
  if (!parse_yes_no(values[0], wanted[0], &ignore_missing, error) ||
      !parse_yes_no(values[1], wanted[1], &if_selinux_enabled, error) ||
      !parse_yes_no(values[2], wanted[2], &selinux_root_relative, error))
    return false;
  // The path is not known until the element's text arrives, so the options wait on the stack for
  // include_content.
  e->d.include.ignore_missing = ignore_missing;
  e->d.include.if_selinux_enabled = if_selinux_enabled;
  e->d.include.selinux_root_relative = selinux_root_relative;
  return true;
}

bool start_limit(BusConfigParser *parser, const char *element_name, const char **attribute_names,
                 const char **attribute_values, KestError *error) {
  // The element is pushed zeroed, with a null name, before its attributes are checked. On a
  // failure below it stays on the stack and is freed with the parser.
  Element *e = bus_config_parser_push(parser, ELEMENT_LIMIT, error);
  if (e == nullptr)
    return false;
  static const char *const wanted[] = {"name"};
  const char *name;
  if (!bus_config_locate_attributes(element_name, attribute_names, attribute_values, wanted, &name, 1, error))
    return false;
  if (name == nullptr) {
    bus_config_set_failed(error, "<limit> element must have a \"name\" attribute");
    return false;
  }
  // The attribute strings belong to the XML parser and last only for this event, while the name is
  // needed until the end event.
  e->d.limit.name = _kest_strdup(name);
  if (e->d.limit.name == nullptr) {
    bus_set_oom(error);
    return false;
  }
  return true;
}

bool start_busconfig_child(BusConfigParser *parser, const char *element_name, const char **attribute_names,
                           const char **attribute_values, KestError *error) {
  ElementType type = bus_config_parser_element_name_to_type(element_name);
  // Elements with attributes of their own go to their handlers, which also push them. The simple
  // ones break out to the shared checks below, and the rest, including unknown names and a nested
  // <busconfig>, are refused.
  switch (type) {
    case ELEMENT_INCLUDE:
      return start_include(parser, element_name, attribute_names, attribute_values, error);
    case ELEMENT_POLICY:
      return bus_config_start_policy(parser, element_name, attribute_names, attribute_values, error);
    case ELEMENT_LIMIT:
      return start_limit(parser, element_name, attribute_names, attribute_values, error);
    case ELEMENT_USER:
    case ELEMENT_CONFIGTYPE:
    case ELEMENT_FORK:
    case ELEMENT_SYSLOG:
    case ELEMENT_KEEP_UMASK:
    case ELEMENT_ALLOW_ANONYMOUS:
    case ELEMENT_PIDFILE:
    case ELEMENT_LISTEN:
    case ELEMENT_AUTH:
    case ELEMENT_SERVICEHELPER:
    case ELEMENT_SERVICEDIR:
    case ELEMENT_STANDARD_SESSION_SERVICEDIRS:
    case ELEMENT_STANDARD_SYSTEM_SERVICEDIRS:
    case ELEMENT_INCLUDEDIR:
    case ELEMENT_SELINUX:
      break;
    default:
      bus_config_set_failed(error, "Element <%s> not allowed inside <%s> in configuration file", element_name, "busconfig");
      return false;
  }

  if (!check_no_attributes(element_name, attribute_names, error))
    return false;
  if (bus_config_parser_push(parser, type, error) == nullptr)
    return false;

  // Elements whose mere presence is the setting take effect here at the start event. Those that
  // carry text do nothing until bus_config_parser_content.
  switch (type) {
    case ELEMENT_FORK:
      parser->fork = true;
      break;
    case ELEMENT_SYSLOG:
      parser->syslog = true;
      break;
    case ELEMENT_KEEP_UMASK:
      parser->keep_umask = true;
      break;
    case ELEMENT_ALLOW_ANONYMOUS:
      parser->allow_anonymous = true;
      break;
    // The standard directories join the list at this point in the document, so their place
    // relative to <servicedir> elements follows the file.
    case ELEMENT_STANDARD_SESSION_SERVICEDIRS:
    case ELEMENT_STANDARD_SYSTEM_SERVICEDIRS: {
      KestList *dirs = nullptr;
      bool ok = type == ELEMENT_STANDARD_SESSION_SERVICEDIRS ? _kest_get_standard_session_servicedirs(&dirs)
                                                             : _kest_get_standard_system_servicedirs(&dirs);
      if (!ok || !add_standard_dirs(parser, dirs)) {
        bus_set_oom(error);
        return false;
      }
      break;
    }
    default:
      break;
  }
  return true;
}

bool start_associate(BusConfigParser *parser, const char *element_name, const char **attribute_names,
                     const char **attribute_values, KestError *error) {
  static const char *const wanted[] = {"own", "context"};
  const char *values[2];
  if (!bus_config_locate_attributes(element_name, attribute_names, attribute_values, wanted, values, 2, error))
    return false;
  if (bus_config_parser_push(parser, ELEMENT_ASSOCIATE, error) == nullptr)
    return false;
  if (values[0] == nullptr || values[1] == nullptr) {
    bus_config_set_failed(error,
               "Element <associate> must have attributes own=\"<servicename>\" and context=\"<selinux context>\"");
    return false;
  }
  // The table frees its keys and values with kest_free, so it needs its own allocated copies
  // rather than the XML parser's strings.
  char *own = _kest_strdup(values[0]);
  char *context = _kest_strdup(values[1]);
  if (own == nullptr || context == nullptr || parser->service_context_table == nullptr ||
      !_kest_hash_table_insert_string(parser->service_context_table, own, context)) {
    kest_free(own);
    kest_free(context);
    bus_set_oom(error);
    return false;
  }
  return true;
}

// Finds the row by name and writes through its offset. With "auth_timeout" and 5000, the Int row
// is found and 5000 is written as an int at the offset of auth_timeout.
bool set_limit(BusConfigParser *parser, const char *name, long value, KestError *error) {
  for (const LimitField &field : limit_fields) {
    if (strcmp(field.name, name) != 0)
      continue;
    // Zero passes; only values below it are refused.
    if (value < 0) {
      bus_config_set_failed(error, "<limit name=\"%s\"> must be a positive number\n", name);
      return false;
    }
    char *base = reinterpret_cast<char *>(&parser->limits);
    if (field.width == LimitWidth::Int) {
      // 2147483647 is the largest 32-bit int. A larger long would change its value in the cast
      // below, so it is refused first.
      if (value > 2147483647L) {
        bus_config_set_failed(error, "<limit name=\"%s\"> value is too large\n", name);
        return false;
      }
      *reinterpret_cast<int *>(base + field.offset) = static_cast<int>(value);
    } else {
      *reinterpret_cast<long *>(base + field.offset) = value;
    }
    return true;
  }
  bus_config_set_failed(error, "There is no limit called \"%s\"\n", name);
  return false;
}

// Decides two things at once: whether text other than whitespace is accepted inside an element,
// and whether the end event insists on having seen some. A new element with text must be listed
// here as well as in the switch of bus_config_parser_content.
bool takes_text(ElementType type) {
  switch (type) {
    case ELEMENT_INCLUDE:
    case ELEMENT_USER:
    case ELEMENT_LISTEN:
    case ELEMENT_AUTH:
    case ELEMENT_LIMIT:
    case ELEMENT_PIDFILE:
    case ELEMENT_SERVICEDIR:
    case ELEMENT_SERVICEHELPER:
    case ELEMENT_INCLUDEDIR:
    case ELEMENT_CONFIGTYPE:
      return true;
    default:
      return false;
  }
}

bool include_content(BusConfigParser *parser, Element *e, const KestString *content, KestError *error) {
  // Checked before the path is resolved, so with SELinux off the named file need not exist. The
  // element still counts as having had content, because the caller has marked it already.
  if (e->d.include.if_selinux_enabled && !bus_selinux_enabled())
    return true;
  const KestString *base = &parser->basedir;
  KestString policy_root;
  // Replaces the file's own directory as the base for a relative path. An absolute path is used
  // unchanged by resolve_path, but the policy root must still be available.
  if (e->d.include.selinux_root_relative) {
    const char *root = bus_selinux_get_policy_root();
    if (root == nullptr) {
      bus_config_set_failed(error, "Could not determine SELinux policy root for relative inclusion");
      return false;
    }
    _kest_string_init_const(&policy_root, root);
    base = &policy_root;
  }
  char *path = resolve_path(base, content);
  if (path == nullptr) {
    bus_set_oom(error);
    return false;
  }
  KestString filename;
  _kest_string_init_const(&filename, path);
  // `e` stays valid during the nested load, since the included file is read by a separate parser
  // with its own stack.
  bool ok = bus_config_include_file(parser, &filename, e->d.include.ignore_missing, error);
  kest_free(path);
  return ok;
}

bool limit_content(Element *e, const KestString *content, KestError *error) {
  const char *text = _kest_string_get_const_data(content);
  char *end;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise look like a failure of this call.
  errno = 0;
  // Base 0 lets the prefix choose the base: "4096" is decimal, "0x1000" gives the same 4096, and
  // "010" gives 8.
  long value = strtol(text, &end, 0);
  if (end == text || errno == ERANGE) {
    bus_config_set_failed(error, "<limit name=\"%s\"> element has invalid value (could not parse as integer)",
               e->d.limit.name);
    return false;
  }
  // Kept on the element only; the name and range are checked when the element ends.
  e->d.limit.value = value;
  return true;
}

}  // namespace

bool bus_config_locate_attributes(const char *element_name, const char **attribute_names,
                                  const char **attribute_values, const char *const *names_wanted,
                                  const char **values, int n_wanted, KestError *error) {
  // Null marks an attribute as not seen yet, which both the repeat check below and the callers'
  // tests for missing attributes depend on.
  for (int j = 0; j < n_wanted; ++j)
    values[j] = nullptr;
  for (int i = 0; attribute_names[i] != nullptr; ++i) {
    int j = 0;
    // Results follow the order of names_wanted, not of the document. With "own" and "context"
    // wanted and only context="x" given, values becomes null and "x".
    while (j < n_wanted && strcmp(attribute_names[i], names_wanted[j]) != 0)
      ++j;
    if (j == n_wanted) {
      bus_config_set_failed(error, "Attribute \"%s\" is invalid on <%s> element in this context", attribute_names[i],
                 element_name);
      return false;
    }
    if (values[j] != nullptr) {
      bus_config_set_failed(error, "Attribute \"%s\" repeated twice on the same <%s> element", attribute_names[i],
                 element_name);
      return false;
    }
    values[j] = attribute_values[i];
  }
  return true;
}

Element *bus_config_parser_top(BusConfigParser *parser) {
  return static_cast<Element *>(_kest_list_get_last(&parser->stack));
}

Element *bus_config_parser_push(BusConfigParser *parser, ElementType type, KestError *error) {
  // Zeroed memory matters: had_content starts false and a limit's name starts null, so the element
  // can be freed at any point after the push.
  Element *e = kest_new0(Element, 1);
  if (e == nullptr || !_kest_list_append(&parser->stack, e)) {
    kest_free(e);
    bus_set_oom(error);
    return nullptr;
  }
  e->type = type;
  return e;
}

bool bus_config_add_unique_dir(KestList **list, char *path) {
  for (KestList *link = _kest_list_get_first_link(list); link != nullptr; link = _kest_list_get_next_link(list, link)) {
    if (strcmp(static_cast<const char *>(link->data), path) == 0) {
      kest_free(path);
      return true;
    }
  }
  if (!_kest_list_append(list, path)) {
    kest_free(path);
    return false;
  }
  return true;
}

BusConfigParser *bus_config_parser_new(const KestString *basedir, bool is_toplevel, const BusConfigParser *parent) {
  BusConfigParser *parser = kest_new0(BusConfigParser, 1);
  if (parser == nullptr)
    return nullptr;
  // Until basedir is set up, bus_config_parser_unref cannot be used, because it frees that string;
  // hence the plain kest_free here.
  if (!_kest_string_init(&parser->basedir)) {
    kest_free(parser);
    return nullptr;
  }
  parser->refcount = 1;
  parser->is_toplevel = is_toplevel;
  // Every nested parser points at the outermost parser's list, so a circle is noticed at any
  // depth. The parent must therefore stay alive while an included file is being read.
  parser->included_files = parent != nullptr ? parent->included_files : &parser->own_included_files;
  // Starting from the parent's limits lets bus_config_include_file copy the whole struct back
  // without losing values set before the inclusion.
  if (parent != nullptr)
    parser->limits = parent->limits;
  else
    set_default_limits(&parser->limits);

  // From here on unref can clean up after a failure: the fields not reached yet are null from the
  // zeroed allocation, and it tests the policy and the table for that.
  if (!_kest_string_copy(basedir, 0, &parser->basedir, 0) || (parser->policy = bus_policy_new()) == nullptr ||
      (parser->service_context_table = _kest_hash_table_new(KEST_HASH_STRING, kest_free, kest_free)) == nullptr) {
    bus_config_parser_unref(parser);
    return nullptr;
  }
  return parser;
}

BusConfigParser *bus_config_parser_ref(BusConfigParser *parser) {
  parser->refcount += 1;
  return parser;
}

void bus_config_parser_unref(BusConfigParser *parser) {
  parser->refcount -= 1;
  if (parser->refcount > 0)
    return;
  // After a complete parse the stack is empty; elements remain only when parsing stopped early.
  while (parser->stack != nullptr)
    pop_element(parser);
  kest_free(parser->user);
  kest_free(parser->servicehelper);
  kest_free(parser->bus_type);
  kest_free(parser->pidfile);
  free_string_list(&parser->listen_on);
  free_string_list(&parser->mechanisms);
  free_string_list(&parser->service_dirs);
  free_string_list(&parser->conf_dirs);
  // Only the links are released, since the names belong to the callers of bus_config_include_file.
  _kest_list_clear(&parser->own_included_files);
  _kest_string_free(&parser->basedir);
  if (parser->policy != nullptr)
    bus_policy_unref(parser->policy);
  if (parser->service_context_table != nullptr)
    _kest_hash_table_unref(parser->service_context_table);
  kest_free(parser);
}

bool bus_config_parser_start_element(BusConfigParser *parser, const char *element_name, const char **attribute_names,
                                     const char **attribute_values, KestError *error) {
  Element *top = bus_config_parser_top(parser);
  // An empty stack means the document's root, where nothing but <busconfig> may stand.
  if (top == nullptr) {
    if (strcmp(element_name, "busconfig") != 0) {
      bus_config_set_failed(error, "Unknown element <%s> at root of configuration file", element_name);
      return false;
    }
    return check_no_attributes(element_name, attribute_names, error) &&
           bus_config_parser_push(parser, ELEMENT_BUSCONFIG, error) != nullptr;
  }

  // The innermost open element alone decides what may follow. Elements that carry text, and empty
  // ones such as <fork>, land in the default case, so they accept no children.
  switch (top->type) {
    case ELEMENT_BUSCONFIG:
      return start_busconfig_child(parser, element_name, attribute_names, attribute_values, error);
    case ELEMENT_POLICY:
      if (strcmp(element_name, "allow") != 0 && strcmp(element_name, "deny") != 0) {
        bus_config_set_failed(error, "Element <%s> not allowed inside <%s> in configuration file", element_name, "policy");
        return false;
      }
      return bus_config_start_rule(parser, element_name, attribute_names, attribute_values, error);
    case ELEMENT_SELINUX:
      if (strcmp(element_name, "associate") != 0) {
        bus_config_set_failed(error, "Element <%s> not allowed inside <%s> in configuration file", element_name, "selinux");
        return false;
      }
      return start_associate(parser, element_name, attribute_names, attribute_values, error);
    default:
      bus_config_set_failed(error, "Element <%s> is not allowed in this context", element_name);
      return false;
  }
}

bool bus_config_parser_end_element(BusConfigParser *parser, const char *element_name, KestError *error) {
  Element *top = bus_config_parser_top(parser);
  if (top == nullptr) {
    bus_config_set_failed(error, "XML parser ended element with no element on the stack");
    return false;
  }
  const char *top_name = bus_config_parser_element_type_to_name(top->type);
  if (top_name == nullptr || strcmp(top_name, element_name) != 0) {
    bus_config_set_failed(error, "XML element <%s> ended but topmost element on the stack was <%s>", element_name,
               top_name != nullptr ? top_name : "(none)");
    return false;
  }
  // The loader passes on no empty text, so <user></user> arrives here without had_content and is
  // refused.
  if (takes_text(top->type) && !top->had_content) {
    bus_config_set_failed(error, "XML element <%s> was expected to have content inside it", top_name);
    return false;
  }
  // The limit is stored before the pop because the pop frees its name. A failure leaves the
  // element for unref to free.
  if (top->type == ELEMENT_LIMIT && !set_limit(parser, top->d.limit.name, top->d.limit.value, error))
    return false;
  pop_element(parser);
  return true;
}

bool bus_config_parser_content(BusConfigParser *parser, const KestString *content, KestError *error) {
  Element *top = bus_config_parser_top(parser);
  if (top == nullptr) {
    bus_config_set_failed(error, "Text content outside of any XML element in configuration file");
    return false;
  }
  if (!takes_text(top->type)) {
    // Line breaks and indentation around child elements arrive as text as well and must not count
    // as an error.
    if (is_whitespace(content))
      return true;
    bus_config_set_failed(error, "No text content expected inside XML element %s in configuration file",
               bus_config_parser_element_type_to_name(top->type));
    return false;
  }

  // Set before the text is handled, so an include skipped for lack of SELinux still satisfies the
  // check at the end event.
  top->had_content = true;
  bool ok = true;
  switch (top->type) {
    case ELEMENT_USER:
      ok = replace_string(&parser->user, content);
      break;
    case ELEMENT_CONFIGTYPE:
      ok = replace_string(&parser->bus_type, content);
      break;
    case ELEMENT_PIDFILE:
      ok = replace_string(&parser->pidfile, content);
      break;
    case ELEMENT_LISTEN:
      ok = append_string(&parser->listen_on, content);
      break;
    case ELEMENT_AUTH:
      ok = append_string(&parser->mechanisms, content);
      break;
    case ELEMENT_SERVICEDIR: {
      char *path = resolve_path(&parser->basedir, content);
      // A null path means resolve_path ran out of memory. Otherwise the list takes the path over,
      // or frees it if it is already there.
      ok = path != nullptr && bus_config_add_unique_dir(&parser->service_dirs, path);
      break;
    }
    case ELEMENT_SERVICEHELPER: {
      char *path = resolve_path(&parser->basedir, content);
      ok = path != nullptr;
      if (ok) {
        kest_free(parser->servicehelper);
        parser->servicehelper = path;
      }
      break;
    }
    case ELEMENT_INCLUDE:
      // The inclusion and limit handlers set their own errors, so they return directly; going on
      // to the shared check below would replace a detailed message with the out-of-memory one.
      return include_content(parser, top, content, error);
    case ELEMENT_INCLUDEDIR: {
      char *path = resolve_path(&parser->basedir, content);
      if (path == nullptr) {
        ok = false;
        break;
      }
      KestString dirname;
      _kest_string_init_const(&dirname, path);
      bool included = bus_config_include_dir(parser, &dirname, error);
      // bus_config_include_dir stores its own copy of the name, so the path can go as soon as it
      // returns.
      kest_free(path);
      return included;
    }
    case ELEMENT_LIMIT:
      return limit_content(top, content, error);
    default:
      break;
  }
  if (!ok) {
    bus_set_oom(error);
    return false;
  }
  return true;
}

bool bus_config_parser_finished(BusConfigParser *parser, KestError *error) {
  Element *top = bus_config_parser_top(parser);
  if (top != nullptr) {
    bus_config_set_failed(error, "Element <%s> was not closed in configuration file",
               bus_config_parser_element_type_to_name(top->type));
    return false;
  }
  // Addresses from included files have been merged into this list by now, so they satisfy the rule
  // too. An included file on its own may have none.
  if (parser->is_toplevel && parser->listen_on == nullptr) {
    bus_config_set_failed(error, "Configuration file needs one or more <listen> elements giving addresses");
    return false;
  }
  return true;
}

// The string getters return the parser's own pointers, null when the element never appeared. They
// stay valid only while the parser holds them, so a caller that drops its reference must copy them
// first.
const char *bus_config_parser_get_user(BusConfigParser *parser) { return parser->user; }
const char *bus_config_parser_get_type(BusConfigParser *parser) { return parser->bus_type; }
const char *bus_config_parser_get_pidfile(BusConfigParser *parser) { return parser->pidfile; }
const char *bus_config_parser_get_servicehelper(BusConfigParser *parser) { return parser->servicehelper; }
// The list getters give the address of the parser's own list head, not a copy, so changes made
// through it change the parser.
KestList **bus_config_parser_get_addresses(BusConfigParser *parser) { return &parser->listen_on; }
KestList **bus_config_parser_get_mechanisms(BusConfigParser *parser) { return &parser->mechanisms; }
KestList **bus_config_parser_get_service_dirs(BusConfigParser *parser) { return &parser->service_dirs; }
KestList **bus_config_parser_get_conf_dirs(BusConfigParser *parser) { return &parser->conf_dirs; }
bool bus_config_parser_get_fork(BusConfigParser *parser) { return parser->fork; }
bool bus_config_parser_get_syslog(BusConfigParser *parser) { return parser->syslog; }
bool bus_config_parser_get_keep_umask(BusConfigParser *parser) { return parser->keep_umask; }
bool bus_config_parser_get_allow_anonymous(BusConfigParser *parser) { return parser->allow_anonymous; }
// The limits are copied out and so outlive the parser.
void bus_config_parser_get_limits(BusConfigParser *parser, BusLimits *limits) { *limits = parser->limits; }

// The caller takes over the parser's reference. Clearing the field keeps unref from dropping it a
// second time, and a second call returns null.
BusPolicy *bus_config_parser_steal_policy(BusConfigParser *parser) {
  BusPolicy *policy = parser->policy;
  parser->policy = nullptr;
  return policy;
}

// Ownership moves in the same way as for the policy; with the field null, unref leaves the table
// to the caller.
KestHashTable *bus_config_parser_steal_service_context_table(BusConfigParser *parser) {
  KestHashTable *table = parser->service_context_table;
  parser->service_context_table = nullptr;
  return table;
}
