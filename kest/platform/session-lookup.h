// Platform ways of finding or publishing a session bus.  This platform has
// none: the lookups report that, and publishing does nothing.
#ifndef KEST_SESSION_LOOKUP_H
#define KEST_SESSION_LOOKUP_H

#include "kest/kest-errors.h"

struct KestString;

// Succeeds with *supported false: there is no platform lookup.
bool _kest_lookup_session_address(bool *supported, KestString *address, KestError *error);
// Always fails with KEST_ERROR_NOT_SUPPORTED.
bool _kest_lookup_launchd_socket(KestString *socket_path, const char *launchd_env_var, KestError *error);
bool _kest_daemon_publish_session_bus_address(const char *address, const char *scope);
void _kest_daemon_unpublish_session_bus_address();
// Leaves `path` as it is: installed paths are not relocated.
bool _kest_replace_install_prefix(KestString *path);

#endif
