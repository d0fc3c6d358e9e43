// Reading the statistics dictionaries; apart from printing them, which
// the stats and status commands do differently.
#include "ctl/stats-reply.h"

#include "ctl/bus-calls.h"
#include "ctl/json.h"

namespace ctl {

std::optional<std::vector<StatsEntry>> get_stats(KestConnection *connection, const char *name, KestError *error) {
  KestMessage *reply =
      call_bus(connection, kStatsInterface, name == nullptr ? "GetStats" : "GetConnectionStats", name, error);
  if (reply == nullptr)
    return std::nullopt;
  std::vector<StatsEntry> entries;
  KestMessageIter iter;
  if (kest_message_iter_init(reply, &iter) && kest_message_iter_get_arg_type(&iter) == KEST_TYPE_ARRAY) {
    KestMessageIter array;
    kest_message_iter_recurse(&iter, &array);
    while (kest_message_iter_get_arg_type(&array) == KEST_TYPE_DICT_ENTRY) {
      KestMessageIter entry;
      kest_message_iter_recurse(&array, &entry);
      const char *key = nullptr;
      kest_message_iter_get_basic(&entry, &key);
      kest_message_iter_next(&entry);
      KestMessageIter variant;
      kest_message_iter_recurse(&entry, &variant);
      std::string json = json_value(&variant);
      std::string text = json;
      if (kest_message_iter_get_arg_type(&variant) == KEST_TYPE_STRING) {
        const char *s = nullptr;
        kest_message_iter_get_basic(&variant, &s);
        text = s;
      }
      entries.push_back({key, text, json});
      kest_message_iter_next(&array);
    }
  }
  kest_message_unref(reply);
  return entries;
}

std::string stats_value(const std::vector<StatsEntry> &entries, const char *key) {
  for (const StatsEntry &e : entries)
    if (e.key == key)
      return e.text;
  return "-";
}

std::string stats_json(const std::vector<StatsEntry> &entries) {
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); i++)
    out += (i > 0 ? "," : "") + json_string(entries[i].key) + ":" + entries[i].json;
  return out + "}";
}

}  // namespace ctl
