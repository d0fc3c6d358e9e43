// kest-ctl list: every name on the bus with its owner, the owner's process,
// user and command, whether the name can be started, and the owners
// waiting for it.
#include <algorithm>
#include <cstdio>
#include <set>

#include "ctl/bus-calls.h"
#include "ctl/ctl.h"
#include "ctl/json.h"
#include "ctl/name-info.h"
#include "ctl/table.h"

namespace ctl {

namespace {

std::string or_dash(const std::optional<std::string> &text) { return text ? *text : "-"; }
std::string or_dash(const std::optional<unsigned long> &n) { return n ? std::to_string(*n) : "-"; }
std::string or_null(const std::optional<std::string> &text) { return text ? json_string(*text) : "null"; }
std::string or_null(const std::optional<unsigned long> &n) { return n ? std::to_string(*n) : "null"; }

std::string joined(const std::vector<std::string> &names, const char *separator) {
  std::string out;
  for (size_t i = 0; i < names.size(); i++)
    out += (i > 0 ? separator : "") + names[i];
  return out;
}

}  // namespace

int run_list(const Options &options) {
  check_command_line(options, "list", {"--json", "--unique", "--activatable"}, 0, 0, "no arguments");
  KestConnection *connection = connect(options);
  KestError error;
  kest_error_init(&error);
  std::optional<std::vector<std::string>> names = bus_string_list(connection, "ListNames", nullptr, &error);
  if (!names)
    fail("cannot list the names on the bus: %s", error_text(error).c_str());
  std::optional<std::vector<std::string>> activatable =
      bus_string_list(connection, "ListActivatableNames", nullptr, &error);
  if (!activatable)
    fail("cannot list the activatable names: %s", error_text(error).c_str());
  std::set<std::string> can_start(activatable->begin(), activatable->end());
  std::set<std::string> running(names->begin(), names->end());

  std::vector<std::string> shown;
  for (const std::string &name : *names)
    if (!options.unique || name[0] == ':')
      shown.push_back(name);
  if (options.activatable)
    for (const std::string &name : *activatable)
      if (running.count(name) == 0)
        shown.push_back(name);
  std::sort(shown.begin(), shown.end(), name_order);

  std::vector<Row> rows = {{"NAME", "OWNER", "PID", "USER", "COMMAND", "ACTIVATABLE", "QUEUED"}};
  std::string json = "[";
  for (const std::string &name : shown) {
    NameInfo info;
    if (name == kBusName) {
      info.name = name;
      info.owner = name;
    } else if (running.count(name) != 0) {
      KestError owner_error;
      kest_error_init(&owner_error);
      info = describe_name(connection, name, &owner_error);
      kest_error_free(&owner_error);
    } else {
      info.name = name;
    }
    bool is_activatable = can_start.count(name) != 0 && name != kBusName;
    bool is_running = info.owner.has_value();
    std::string user = info.user ? *info.user : or_dash(info.uid);
    rows.push_back({name, or_dash(info.owner), or_dash(info.pid), user, or_dash(info.command),
                    !is_activatable ? "-" : is_running ? "running" : "yes",
                    info.queued.empty() ? "-" : joined(info.queued, ",")});
    if (json.size() > 1)
      json += ",";
    json += "{\"name\":" + json_string(name) + ",\"owner\":" + or_null(info.owner) + ",\"pid\":" + or_null(info.pid) +
            ",\"uid\":" + or_null(info.uid) + ",\"user\":" + or_null(info.user) +
            ",\"command\":" + or_null(info.command) + ",\"activatable\":" + (is_activatable ? "true" : "false") +
            ",\"running\":" + (is_running ? "true" : "false") + ",\"queued\":[";
    for (size_t i = 0; i < info.queued.size(); i++)
      json += (i > 0 ? "," : "") + json_string(info.queued[i]);
    json += "]}";
  }
  json += "]";
  if (options.json)
    printf("%s\n", json.c_str());
  else
    print_table(stdout, rows);
  return 0;
}

}  // namespace ctl
