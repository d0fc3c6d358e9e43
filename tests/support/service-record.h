// Reads the record file that the test service programs append to (the
// writer is tests/helpers/kest-test-service-record.h): one ServiceRun for
// each start that reached its "end" line.
#ifndef KEST_TESTS_SUPPORT_SERVICE_RECORD_H
#define KEST_TESTS_SUPPORT_SERVICE_RECORD_H

#include <map>
#include <string>
#include <vector>

namespace kest_test {

// One "pid=" block of a record file.
struct ServiceRun {
  long pid = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::vector<std::string> calls;  // "MEMBER from SENDER" lines, from services that log calls
};

// The runs in the file at `path`, in the order they were written; none
// when it does not exist.
std::vector<ServiceRun> read_service_runs(const std::string &path);

}  // namespace kest_test

#endif
