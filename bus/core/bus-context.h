// Making and releasing the bus context: bare (bus_context_new_with_limits,
// a loop, an empty policy and a connection set, for code that needs a bus
// without listening on anything) or built from a configuration file; re-
// reading that file, and stopping the daemon's servers.  Each context is
// released by what made it: the bare record's parts here, what
// bus_context_new built around it by the function it leaves in the record.
//
// Creation runs in a fixed order: the configuration is loaded, every
// listen address gets a server, the address is printed, the process forks
// (or writes its PID), and the configured user is taken on last.  A reload
// changes the limits, the policy, the service helper, the activation
// directories and the service context table; it never touches the
// servers, the authentication mechanisms, the user or the PID file.
#ifndef KEST_BUS_BUS_CONTEXT_H
#define KEST_BUS_BUS_CONTEXT_H

#include "bus/core/context.h"
#include "kest/kest-errors.h"

struct KestPipe;
struct KestString;

// A context with the given limits, a new main loop, an empty policy, a
// connection set and a match-rule store that knows the set; no servers, no
// configuration, no registry, syslog off.  Null when memory runs out.
BusContext *bus_context_new_with_limits(const BusLimits *limits);
BusContext *bus_context_ref(BusContext *context);
// At zero, releases what bus_context_new built (when it built the
// context), the connection set (disconnecting every connection), the
// policy, the loop and the match-rule store, and frees the strings.
void bus_context_unref(BusContext *context);

// A running context for the configuration file, or null with `error`
// set; everything made before the failure is released again, including a
// PID file this call wrote.  `flags` combine BusContextFlags.  The address
// is written to `print_addr_pipe` and the PID to `print_pid_pipe` when they
// are not null and valid; both are closed afterwards unless they are
// standard output or standard error.  A non-empty `address` replaces the
// configuration's listen addresses.  With forking the call returns in the
// background child only.
BusContext *bus_context_new(const KestString *config_file, int flags, KestPipe *print_addr_pipe,
                            KestPipe *print_pid_pipe, const KestString *address, KestError *error);

// Loads the configuration file again and applies what a reload may
// change, logging the outcome.  False with `error` set when the file
// cannot be loaded or applied; the limits and the policy may then already
// be the new file's.
bool bus_context_reload_config(BusContext *context, KestError *error);

// Stops listening: every server loses its loop hooks and is disconnected
// (removing its socket file).  Open connections are not touched.
void bus_context_shutdown(BusContext *context);

// Releases every server (after bus_context_shutdown); for the context's
// release.
void bus_context_release_servers(BusContext *context);

#endif
