// Stands in for the launch helper: it records how it was started and exits
// with the status named by the variable KEST_TEST_HELPER_EXIT (0 when
// unset), as the real helper reports its failures.
#include <stdlib.h>

#include "tests/helpers/kest-test-service-record.h"

int main(int argc, char **argv) {
  kest_test_service_record(argc, argv);
  const char *status = getenv("KEST_TEST_HELPER_EXIT");
  return status != nullptr ? atoi(status) : 0;
}
