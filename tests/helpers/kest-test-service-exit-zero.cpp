// A service that never takes its name: it records how it was started,
// waits the number of milliseconds given as its first argument (0 when
// absent) and exits with status 0.
#include <stdlib.h>
#include <time.h>

#include "tests/helpers/kest-test-service-record.h"

int main(int argc, char **argv) {
  kest_test_service_record(argc, argv);
  long ms = argc > 1 ? atol(argv[1]) : 0;
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
  return 0;
}
