// kest-ctl monitor: every message the rules select, with all its header
// fields and its body, or one JSON object per line.
#include <cstdio>

#include "ctl/ctl.h"
#include "ctl/message-format.h"
#include "ctl/watch.h"

namespace ctl {

int run_monitor(const Options &options) {
  check_command_line(options, "monitor", {"--json"}, 0, -1, "match rules");
  bool json = options.json;
  watch_bus(options, [json](KestMessage *message, uint64_t timestamp_us) {
    std::string text = json ? message_json(message, timestamp_us) : message_text(message, timestamp_us);
    fputs(text.c_str(), stdout);
    fflush(stdout);
  });
  return 0;
}

}  // namespace ctl
