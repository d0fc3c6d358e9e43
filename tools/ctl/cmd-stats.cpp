// kest-ctl stats: the bus's statistics, or with a name those of the
// connection that owns it, one figure a line or as JSON.
#include <cstdio>

#include "ctl/ctl.h"
#include "ctl/stats-reply.h"
#include "ctl/table.h"

namespace ctl {

int run_stats(const Options &options) {
  check_command_line(options, "stats", {"--json"}, 0, 1, "at most a NAME");
  const char *name = options.args.empty() ? nullptr : options.args[0].c_str();
  KestConnection *connection = connect(options);
  KestError error;
  kest_error_init(&error);
  std::optional<std::vector<StatsEntry>> entries = get_stats(connection, name, &error);
  if (!entries) {
    if (name != nullptr)
      fail("cannot get the statistics of %s: %s", name, error_text(error).c_str());
    fail("cannot get the bus's statistics: %s", error_text(error).c_str());
  }
  if (options.json) {
    printf("%s\n", stats_json(*entries).c_str());
    return 0;
  }
  std::vector<Row> rows;
  for (const StatsEntry &e : *entries)
    rows.push_back({e.key + ":", e.text});
  print_table(stdout, rows);
  return 0;
}

}  // namespace ctl
