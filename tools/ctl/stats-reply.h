// The bus's statistics dictionaries (GetStats, GetConnectionStats) read
// into named values, each as text and as JSON.
#ifndef KEST_TOOLS_CTL_STATS_REPLY_H
#define KEST_TOOLS_CTL_STATS_REPLY_H

#include <optional>
#include <string>
#include <vector>

#include <kest/kest.h>

namespace ctl {

struct StatsEntry {
  std::string key;
  std::string text;  // the value in the argument notation, without its type
  std::string json;
};

// GetStats when `name` is null, else GetConnectionStats(name); nullopt
// with `error` set when the bus refuses.
std::optional<std::vector<StatsEntry>> get_stats(KestConnection *connection, const char *name, KestError *error);

// The value of `key`, or "-".
std::string stats_value(const std::vector<StatsEntry> &entries, const char *key);

// The entries as one JSON object.
std::string stats_json(const std::vector<StatsEntry> &entries);

}  // namespace ctl

#endif
