// Reads a bus configuration file through the XML parser and feeds its
// elements, text and element ends to a configuration parser.
#ifndef KEST_BUS_CONFIG_LOADER_H
#define KEST_BUS_CONFIG_LOADER_H

#include "kest/kest-errors.h"

struct KestString;
struct BusConfigParser;

// A finished parser for `file` (the caller owns the one reference), or
// null with `error` set.  `is_toplevel` is true for the file the daemon was
// started with; `parent` is the including parser of an included file.
BusConfigParser *bus_config_load(const KestString *file, bool is_toplevel, const BusConfigParser *parent,
                                 KestError *error);

#endif
