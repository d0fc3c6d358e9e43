// BusConfigParser: collects the settings of one bus configuration file
// (and of the files it includes) from the element, text and end events
// that the loader feeds it, and builds the security policy from the
// <policy> sections.
#ifndef KEST_BUS_CONFIG_PARSER_H
#define KEST_BUS_CONFIG_PARSER_H

#include "kest/kest-errors.h"

struct KestList;
struct KestString;
struct KestHashTable;
struct BusPolicy;
struct BusConfigParser;

// The numeric limits of a bus, with the defaults a top-level parser starts
// from.  The first six and the last are byte and descriptor counts, the
// rest fit in 32 bits; timeouts are in milliseconds.
struct BusLimits {
  long max_incoming_bytes;
  long max_incoming_unix_fds;
  long max_outgoing_bytes;
  long max_outgoing_unix_fds;
  long max_message_size;
  long max_message_unix_fds;
  int activation_timeout;
  int auth_timeout;
  int max_completed_connections;
  int max_incomplete_connections;
  int max_connections_per_user;
  int max_pending_activations;
  int max_services_per_connection;
  int max_match_rules_per_connection;
  int max_replies_per_connection;
  int reply_timeout;  // not above 0: replies are never given up
  // Bytes of received messages that the connections of one user hold in
  // the daemon together; 0 (the default) means four times
  // max_incoming_bytes, see bus_limits_get_max_incoming_bytes_per_user.
  long max_incoming_bytes_per_user;
};

// max_incoming_bytes_per_user as configured, or four times
// max_incoming_bytes (at most LONG_MAX) when it is 0.  0 (both unset, as
// in a zeroed record) means no limit.
long bus_limits_get_max_incoming_bytes_per_user(const BusLimits *limits);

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

// The six operations the loader drives.  `basedir` is the directory of the
// file being parsed; a parser made with a `parent` starts with a copy of
// the parent's limits and shares its chain of files being included.
BusConfigParser *bus_config_parser_new(const KestString *basedir, bool is_toplevel, const BusConfigParser *parent);
BusConfigParser *bus_config_parser_ref(BusConfigParser *parser);
void bus_config_parser_unref(BusConfigParser *parser);
// The two arrays are parallel and null-terminated.
bool bus_config_parser_start_element(BusConfigParser *parser, const char *element_name, const char **attribute_names,
                                     const char **attribute_values, KestError *error);
bool bus_config_parser_end_element(BusConfigParser *parser, const char *element_name, KestError *error);
// All text seen since the previous element event, unchanged.
bool bus_config_parser_content(BusConfigParser *parser, const KestString *content, KestError *error);
bool bus_config_parser_finished(BusConfigParser *parser, KestError *error);

// Results, owned by the parser.
const char *bus_config_parser_get_user(BusConfigParser *parser);
const char *bus_config_parser_get_type(BusConfigParser *parser);
const char *bus_config_parser_get_pidfile(BusConfigParser *parser);
const char *bus_config_parser_get_servicehelper(BusConfigParser *parser);
KestList **bus_config_parser_get_addresses(BusConfigParser *parser);
KestList **bus_config_parser_get_mechanisms(BusConfigParser *parser);
KestList **bus_config_parser_get_service_dirs(BusConfigParser *parser);
KestList **bus_config_parser_get_conf_dirs(BusConfigParser *parser);
bool bus_config_parser_get_fork(BusConfigParser *parser);
bool bus_config_parser_get_syslog(BusConfigParser *parser);
bool bus_config_parser_get_keep_umask(BusConfigParser *parser);
bool bus_config_parser_get_allow_anonymous(BusConfigParser *parser);
void bus_config_parser_get_limits(BusConfigParser *parser, BusLimits *limits);
// The caller takes over the policy or the table (bus name -> security
// context); the parser forgets it.  Null when already taken.
BusPolicy *bus_config_parser_steal_policy(BusConfigParser *parser);
KestHashTable *bus_config_parser_steal_service_context_table(BusConfigParser *parser);

#endif
