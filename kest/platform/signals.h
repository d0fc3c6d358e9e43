// Installing signal handlers.  Handlers must do only async-signal-safe work.
#ifndef KEST_SIGNALS_H
#define KEST_SIGNALS_H

typedef void (*KestSignalHandler)(int sig);

// sigaction with an empty mask and no flags: interrupted system calls are
// not restarted.
void _kest_set_signal_handler(int sig, KestSignalHandler handler);
// Ignores SIGPIPE, so that writing to a closed socket fails with EPIPE.
void _kest_disable_sigpipe();

#endif
