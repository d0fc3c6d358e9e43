// Watching a bus with eavesdropping match rules; apart because monitor and
// capture both watch.
#include "ctl/watch.h"

#include <cstring>
#include <string>

#include "ctl/message-format.h"

namespace ctl {

namespace {

const char *const kEveryType[] = {
    "type='signal'",
    "type='method_call'",
    "type='method_return'",
    "type='error'",
};

struct Watch {
  const WatchFunction *seen;
  std::string own_name;
  bool gone = false;
};

bool same(const char *a, const std::string &b) { return a != nullptr && b == a; }

KestHandlerResult filter(KestConnection *, KestMessage *message, void *data) {
  auto *watch = static_cast<Watch *>(data);
  if (kest_message_is_signal(message, "org.ostrel.Kest.Local", "Disconnected")) {
    watch->gone = true;
    return KEST_HANDLER_RESULT_HANDLED;
  }
  // What the bus says to the watcher itself, and what it says, is not
  // the traffic being watched.
  if (!same(kest_message_get_destination(message), watch->own_name) &&
      !same(kest_message_get_sender(message), watch->own_name))
    (*watch->seen)(message, now_microseconds());
  return KEST_HANDLER_RESULT_HANDLED;
}

}  // namespace

void watch_bus(const Options &options, const WatchFunction &seen) {
  KestConnection *connection = connect(options);
  Watch watch;
  watch.seen = &seen;
  const char *own = kest_bus_get_unique_name(connection);
  watch.own_name = own != nullptr ? own : "";

  std::vector<std::string> rules;
  if (options.args.empty())
    rules.assign(std::begin(kEveryType), std::end(kEveryType));
  else
    rules = options.args;
  for (const std::string &rule : rules) {
    std::string full = "eavesdrop=true," + rule;
    KestError error;
    kest_error_init(&error);
    kest_bus_add_match(connection, full.c_str(), &error);
    if (kest_error_is_set(&error))
      fail("cannot add the match rule \"%s\": %s", rule.c_str(), error_text(error).c_str());
  }
  if (!kest_connection_add_filter(connection, filter, &watch, nullptr))
    fail("out of memory");
  while (!watch.gone && kest_connection_read_write_dispatch(connection, -1)) {
  }
  kest_connection_remove_filter(connection, filter, &watch);
}

}  // namespace ctl
