// A program for tests of starting child processes.  The first argument
// says what to do:
//   exit N               exit with status N
//   segv                 die of SIGSEGV
//   sleep MS             sleep MS milliseconds, then exit 0
//   ignore-term-sleep MS ignore SIGTERM, then sleep as above
//   exit-from-env NAME   exit with the status given in variable NAME (99 if unset)
//   sigpipe-ignored      exit 4 if SIGPIPE starts ignored, 5 if not
// Anything else exits with status 100.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return 100;
  const char *mode = argv[1];
  const char *arg = argc > 2 ? argv[2] : "0";

  if (strcmp(mode, "exit") == 0)
    return atoi(arg);
  if (strcmp(mode, "segv") == 0) {
    // A sanitizer's handler would turn the signal into an exit status.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    return 101;
  }
  if (strcmp(mode, "sleep") == 0 || strcmp(mode, "ignore-term-sleep") == 0) {
    if (strcmp(mode, "ignore-term-sleep") == 0)
      signal(SIGTERM, SIG_IGN);
    sleep_ms(atol(arg));
    return 0;
  }
  if (strcmp(mode, "exit-from-env") == 0) {
    const char *value = getenv(arg);
    return value != nullptr ? atoi(value) : 99;
  }
  if (strcmp(mode, "sigpipe-ignored") == 0) {
    struct sigaction act;
    sigaction(SIGPIPE, nullptr, &act);
    return act.sa_handler == SIG_IGN ? 4 : 5;
  }
  return 100;
}
