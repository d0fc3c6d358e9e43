// Platform ways of finding or publishing a session bus (none here: lookups
// say so); apart so that callers keep one place to ask.
#include "kest/platform/session-lookup.h"

bool _kest_lookup_session_address(bool *supported, KestString *, KestError *) {
  *supported = false;
  return true;
}

bool _kest_lookup_launchd_socket(KestString *, const char *, KestError *error) {
  kest_set_error(error, KEST_ERROR_NOT_SUPPORTED, "can't lookup socket from launchd; launchd support not compiled in");
  return false;
}

bool _kest_daemon_publish_session_bus_address(const char *, const char *) { return true; }

void _kest_daemon_unpublish_session_bus_address() {}

bool _kest_replace_install_prefix(KestString *) { return true; }
