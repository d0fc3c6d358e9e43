// Watching a bus: match rules with eavesdropping, and every message they
// select handed to a function with the time it arrived, until the bus
// goes away.  Used by monitor and capture.
#ifndef KEST_TOOLS_CTL_WATCH_H
#define KEST_TOOLS_CTL_WATCH_H

#include <cstdint>
#include <functional>

#include <kest/kest.h>

#include "ctl/ctl.h"

namespace ctl {

using WatchFunction = std::function<void(KestMessage *message, uint64_t timestamp_us)>;

// Adds the rules (options.args, or every message type when none is
// given), then calls `seen` for each message that is not the watcher's
// own traffic.  Returns when the bus has gone away.
void watch_bus(const Options &options, const WatchFunction &seen);

}  // namespace ctl

#endif
