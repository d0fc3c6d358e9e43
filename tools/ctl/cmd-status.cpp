// kest-ctl status: the owner of a name, its credentials and command line,
// the names it owns, and its queue and match-rule figures.
#include <algorithm>
#include <cstdio>

#include "ctl/bus-calls.h"
#include "ctl/ctl.h"
#include "ctl/json.h"
#include "ctl/name-info.h"
#include "ctl/process-info.h"
#include "ctl/stats-reply.h"
#include "ctl/table.h"

namespace ctl {

namespace {

// The figures shown, in this order, with their labels.
const char *const kFigures[][2] = {
    {"MatchRules", "Match rules"},
    {"IncomingMessages", "Incoming messages"},
    {"IncomingBytes", "Incoming bytes"},
    {"PeakIncomingMessages", "Peak incoming messages"},
    {"PeakIncomingBytes", "Peak incoming bytes"},
    {"OutgoingMessages", "Outgoing messages"},
    {"OutgoingBytes", "Outgoing bytes"},
    {"PeakOutgoingMessages", "Peak outgoing messages"},
    {"PeakOutgoingBytes", "Peak outgoing bytes"},
    {"MessagesSent", "Messages sent"},
    {"MessagesReceived", "Messages received"},
    {"PendingReplies", "Pending replies"},
};

}  // namespace

int run_status(const Options &options) {
  check_command_line(options, "status", {"--json"}, 1, 1, "a NAME");
  const std::string &name = options.args[0];
  if (!kest_validate_bus_name(name.c_str(), nullptr))
    fail("\"%s\" is not a valid bus name", name.c_str());
  KestConnection *connection = connect(options);
  KestError error;
  kest_error_init(&error);
  NameInfo info = describe_name(connection, name, &error);
  if (!info.owner)
    fail("%s has no owner: %s", name.c_str(), error_text(error).c_str());
  std::optional<std::string> command_line = info.pid ? process_command_line(*info.pid) : std::nullopt;

  std::vector<std::string> owned;
  if (std::optional<std::vector<std::string>> names = bus_string_list(connection, "ListNames", nullptr, &error)) {
    for (const std::string &n : *names) {
      KestError owner_error;
      kest_error_init(&owner_error);
      std::optional<std::string> owner = n == kBusName ? std::nullopt : bus_string(connection, "GetNameOwner", n.c_str(), &owner_error);
      kest_error_free(&owner_error);
      if (owner && *owner == *info.owner)
        owned.push_back(n);
    }
  } else {
    fail("cannot list the names on the bus: %s", error_text(error).c_str());
  }
  std::sort(owned.begin(), owned.end(), name_order);

  KestError stats_error;
  kest_error_init(&stats_error);
  std::optional<std::vector<StatsEntry>> stats = get_stats(connection, info.owner->c_str(), &stats_error);

  if (options.json) {
    std::string out = "{\"name\":" + json_string(name) + ",\"owner\":" + json_string(*info.owner);
    out += ",\"pid\":" + (info.pid ? std::to_string(*info.pid) : "null");
    out += ",\"uid\":" + (info.uid ? std::to_string(*info.uid) : "null");
    out += ",\"user\":" + (info.user ? json_string(*info.user) : "null");
    out += ",\"command\":" + (info.command ? json_string(*info.command) : "null");
    out += ",\"command_line\":" + (command_line ? json_string(*command_line) : "null");
    out += ",\"names\":[";
    for (size_t i = 0; i < owned.size(); i++)
      out += (i > 0 ? "," : "") + json_string(owned[i]);
    out += "],\"queued\":[";
    for (size_t i = 0; i < info.queued.size(); i++)
      out += (i > 0 ? "," : "") + json_string(info.queued[i]);
    out += "],\"stats\":" + (stats ? stats_json(*stats) : "null") + "}";
    printf("%s\n", out.c_str());
    return 0;
  }

  std::string names_text;
  for (const std::string &n : owned)
    names_text += (names_text.empty() ? "" : " ") + n;
  std::string queued_text;
  for (const std::string &n : info.queued)
    queued_text += (queued_text.empty() ? "" : " ") + n;
  std::vector<Row> rows = {
      {"Name:", name},
      {"Owner:", *info.owner},
      {"PID:", info.pid ? std::to_string(*info.pid) : "-"},
      {"UID:", info.uid ? std::to_string(*info.uid) + (info.user ? " (" + *info.user + ")" : "") : "-"},
      {"Command:", info.command ? *info.command : "-"},
      {"Command line:", command_line ? *command_line : "-"},
      {"Names:", names_text.empty() ? "-" : names_text},
      {"Queued owners:", queued_text.empty() ? "-" : queued_text},
  };
  if (stats) {
    for (const auto &figure : kFigures)
      rows.push_back({std::string(figure[1]) + ":", stats_value(*stats, figure[0])});
  } else {
    rows.push_back({"Statistics:", "not available: " + error_text(stats_error)});
  }
  print_table(stdout, rows);
  return 0;
}

}  // namespace ctl
