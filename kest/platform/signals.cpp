// Installing signal handlers; apart so that the daemon and the library
// install them one way.
#include "kest/platform/signals.h"

#include <signal.h>

void _kest_set_signal_handler(int sig, KestSignalHandler handler) {
  struct sigaction act;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;
  act.sa_handler = handler;
  sigaction(sig, &act, nullptr);
}

void _kest_disable_sigpipe() { signal(SIGPIPE, SIG_IGN); }
