/*
 * Parses a record line by line: "pid=" begins a fresh run, "end" copies it to the result, and
 * "call=" lines after that go to the run finished last.
 */
#include "tests/support/service-record.h"

#include <fstream>

namespace kest_test {

std::vector<ServiceRun> read_service_runs(const std::string &path) {
  std::vector<ServiceRun> runs;
  std::ifstream in(path);
  std::string line;
  ServiceRun current;
  while (std::getline(in, line)) {
    if (line.rfind("pid=", 0) == 0) {
      current = ServiceRun{};
      current.pid = std::stol(line.substr(4));
    } else if (line.rfind("arg=", 0) == 0) {
      current.args.push_back(line.substr(4));
    } else if (line.rfind("env=", 0) == 0) {
      std::string kv = line.substr(4);
      // Splits at the first '=' only: "A=b=c" gives "A" the value "b=c".
      size_t eq = kv.find('=');
      current.env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    } else if (line == "end") {
      runs.push_back(current);
    } else if (line.rfind("call=", 0) == 0 && !runs.empty()) {
      runs.back().calls.push_back(line.substr(5));
    }
  }
  return runs;
}

}  // namespace kest_test
