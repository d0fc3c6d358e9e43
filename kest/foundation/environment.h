// The process's own id and its environment, read the same way from every
// layer: nothing at all when the process runs set-user-id or set-group-id.
#ifndef KEST_FOUNDATION_ENVIRONMENT_H
#define KEST_FOUNDATION_ENVIRONMENT_H

unsigned long _kest_getpid();
// Whether the process runs set-user-id or set-group-id.
bool _kest_check_setuid();

// Nothing at all when the process runs set-user-id or set-group-id, so that
// no environment variable can influence a privileged process.
const char *_kest_getenv(const char *name);

#endif
