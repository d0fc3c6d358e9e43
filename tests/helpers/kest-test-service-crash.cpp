// A service that crashes at once: it records how it was started and dies
// of SIGSEGV.
#include <signal.h>

#include "tests/helpers/kest-test-service-record.h"

int main(int argc, char **argv) {
  kest_test_service_record(argc, argv);
  // A sanitizer's handler would turn the signal into an exit status.
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  return 101;
}
