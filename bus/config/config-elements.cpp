// The element names of the configuration file, shared by the daemon's
// parser and the launch helper's.
#include <string.h>

#include "bus/config/config-elements.h"

namespace {

// Translates between element names and ElementType values in both directions from one table, so
// the two lookups cannot disagree. Each scans the rows from the top and falls through to a fixed
// result, ELEMENT_NONE or null, when no row matches. An element added to the enum needs a row
// here, or the parser will treat its name as unknown.
struct ElementName {
  ElementType type;
  const char *name;
};

// ELEMENT_NONE has no row, so the reverse lookup gives null for it.
const ElementName element_names[] = {
    {ELEMENT_BUSCONFIG, "busconfig"},
    {ELEMENT_INCLUDE, "include"},
    {ELEMENT_USER, "user"},
    {ELEMENT_LISTEN, "listen"},
    {ELEMENT_AUTH, "auth"},
    {ELEMENT_POLICY, "policy"},
    {ELEMENT_LIMIT, "limit"},
    {ELEMENT_ALLOW, "allow"},
    {ELEMENT_DENY, "deny"},
    {ELEMENT_FORK, "fork"},
    {ELEMENT_PIDFILE, "pidfile"},
    {ELEMENT_SERVICEDIR, "servicedir"},
    {ELEMENT_SERVICEHELPER, "servicehelper"},
    {ELEMENT_INCLUDEDIR, "includedir"},
    {ELEMENT_CONFIGTYPE, "type"},
    {ELEMENT_SELINUX, "selinux"},
    {ELEMENT_ASSOCIATE, "associate"},
    {ELEMENT_STANDARD_SESSION_SERVICEDIRS, "standard_session_servicedirs"},
    {ELEMENT_STANDARD_SYSTEM_SERVICEDIRS, "standard_system_servicedirs"},
    {ELEMENT_KEEP_UMASK, "keep_umask"},
    {ELEMENT_SYSLOG, "syslog"},
    {ELEMENT_ALLOW_ANONYMOUS, "allow_anonymous"},
};

}  // namespace

ElementType bus_config_parser_element_name_to_type(const char *name) {
  for (const ElementName &entry : element_names)
    if (strcmp(entry.name, name) == 0)
      return entry.type;
  return ELEMENT_NONE;
}

const char *bus_config_parser_element_type_to_name(ElementType type) {
  for (const ElementName &entry : element_names)
    if (entry.type == type)
      return entry.name;
  return nullptr;
}
