// The elements of the configuration file and their names, shared by the
// daemon's parser and the launch helper's.
#ifndef KEST_BUS_CONFIG_ELEMENTS_H
#define KEST_BUS_CONFIG_ELEMENTS_H

enum ElementType {
  ELEMENT_NONE = 0,
  ELEMENT_BUSCONFIG = 1,
  ELEMENT_INCLUDE = 2,
  ELEMENT_USER = 3,
  ELEMENT_LISTEN = 4,
  ELEMENT_AUTH = 5,
  ELEMENT_POLICY = 6,
  ELEMENT_LIMIT = 7,
  ELEMENT_ALLOW = 8,
  ELEMENT_DENY = 9,
  ELEMENT_FORK = 10,
  ELEMENT_PIDFILE = 11,
  ELEMENT_SERVICEDIR = 12,
  ELEMENT_SERVICEHELPER = 13,
  ELEMENT_INCLUDEDIR = 14,
  ELEMENT_CONFIGTYPE = 15,
  ELEMENT_SELINUX = 16,
  ELEMENT_ASSOCIATE = 17,
  ELEMENT_STANDARD_SESSION_SERVICEDIRS = 18,
  ELEMENT_STANDARD_SYSTEM_SERVICEDIRS = 19,
  ELEMENT_KEEP_UMASK = 20,
  ELEMENT_SYSLOG = 21,
  ELEMENT_ALLOW_ANONYMOUS = 22,
};

// Shared with the launch helper's reduced parser.  Unknown names (and
// "none") give ELEMENT_NONE; ELEMENT_NONE and unknown values give null.
ElementType bus_config_parser_element_name_to_type(const char *name);
const char *bus_config_parser_element_type_to_name(ElementType type);

#endif
