// The parser's own state, shared by the files that implement it: the
// element handlers, the <policy> rule builder and the inclusion of other
// files and directories.
#ifndef KEST_BUS_CONFIG_PARSER_INTERNAL_H
#define KEST_BUS_CONFIG_PARSER_INTERNAL_H

#include "bus/config/config-elements.h"
#include "bus/config/limits.h"
#include "kest/kest-errors.h"
#include "kest/foundation/list.h"
#include "kest/foundation/string-buffer.h"

struct BusPolicy;
struct KestHashTable;

enum PolicyType {
  POLICY_IGNORED = 0,
  POLICY_DEFAULT = 1,
  POLICY_MANDATORY = 2,
  POLICY_USER = 3,
  POLICY_GROUP = 4,
  POLICY_CONSOLE = 5,
};

// One open element.
struct Element {
  ElementType type;
  unsigned int had_content : 1;
  union {
    struct {
      unsigned int ignore_missing : 1;
      unsigned int if_selinux_enabled : 1;
      unsigned int selinux_root_relative : 1;
    } include;
    struct {
      PolicyType type;
      unsigned long gid_uid_or_at_console;
    } policy;
    struct {
      char *name;
      long value;
    } limit;
  } d;
};

struct BusConfigParser {
  int refcount;
  KestString basedir;      // relative paths of this file are resolved against it
  KestList *stack;         // Element records, innermost last
  char *user;
  char *servicehelper;
  char *bus_type;
  KestList *listen_on;     // owned strings, document order
  KestList *mechanisms;    // owned strings, document order
  KestList *service_dirs;  // owned strings, no two equal
  KestList *conf_dirs;     // owned strings
  BusPolicy *policy;       // null once stolen
  BusLimits limits;
  char *pidfile;
  // The names (not owned) of the files being included along the current
  // chain of nested inclusions.  Points at own_included_files, or at the
  // including parser's chain.
  KestList **included_files;
  KestList *own_included_files;
  KestHashTable *service_context_table;  // owned keys and values; null once stolen
  unsigned int fork : 1;
  unsigned int syslog : 1;
  unsigned int keep_umask : 1;
  unsigned int is_toplevel : 1;
  unsigned int allow_anonymous : 1;
};

// Grammar and value errors.  Should formatting run out of memory, the
// error is the constant out-of-memory one instead.
#define bus_config_set_failed(error, ...) kest_set_error((error), KEST_ERROR_FAILED, __VA_ARGS__)


// Looks up the given attributes of one element: names[i] receives the
// value of the attribute called names_wanted[i], or null.  An attribute
// not wanted, or given twice, fails.
bool bus_config_locate_attributes(const char *element_name, const char **attribute_names,
                                  const char **attribute_values, const char *const *names_wanted,
                                  const char **values, int n_wanted, KestError *error);

// The innermost open element, or null.
Element *bus_config_parser_top(BusConfigParser *parser);
// Pushes a new element of `type`; false (NoMemory set) when memory runs out.
Element *bus_config_parser_push(BusConfigParser *parser, ElementType type, KestError *error);

// <policy> and its <allow>/<deny> children.
bool bus_config_start_policy(BusConfigParser *parser, const char *element_name, const char **attribute_names,
                             const char **attribute_values, KestError *error);
bool bus_config_start_rule(BusConfigParser *parser, const char *element_name, const char **attribute_names,
                           const char **attribute_values, KestError *error);

// Inclusion of other files and directories.
bool bus_config_include_file(BusConfigParser *parser, const KestString *filename, bool ignore_missing,
                             KestError *error);
bool bus_config_include_dir(BusConfigParser *parser, const KestString *dirname, KestError *error);

// Appends `path` (taken over) to `list` unless an equal string is there;
// a duplicate is freed.  False only when memory runs out (path freed).
bool bus_config_add_unique_dir(KestList **list, char *path);

#endif
