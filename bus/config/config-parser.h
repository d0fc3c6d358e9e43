// BusConfigParser: collects the settings of one bus configuration file
// (and of the files it includes) from the element, text and end events
// that the loader feeds it, and builds the security policy from the
// <policy> sections.
#ifndef KEST_BUS_CONFIG_PARSER_H
#define KEST_BUS_CONFIG_PARSER_H

#include "bus/config/config-elements.h"
#include "bus/config/limits.h"
#include "kest/kest-errors.h"

struct KestList;
struct KestString;
struct KestHashTable;
struct BusPolicy;
struct BusConfigParser;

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
