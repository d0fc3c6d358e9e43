// Finding a session bus when no address is known: the session launcher is
// asked for the address of the bus of this display, starting one if there
// is none.
#ifndef KEST_AUTOLAUNCH_H
#define KEST_AUTOLAUNCH_H

#include "kest/kest-errors.h"

struct KestString;

// Appends the address the session launcher reports to address.  Refused
// (NotSupported) in a set-user-id process and without a display.  scope
// is accepted for the "autolaunch:" address key and currently unused.
bool _kest_get_autolaunch_address(const char *scope, KestString *address, KestError *error);

// Runs progpath with argv (argv[0] included, null-terminated), standard
// input from /dev/null, and appends all of its standard output to result.
// With path_fallback, a progpath that cannot be executed is retried as
// its base name on the command path.  Fails (result as it was) unless the
// program exits with status 0.
bool _read_subprocess_line_argv(const char *progpath, bool path_fallback, const char *const *argv,
                                KestString *result, KestError *error);

#endif
