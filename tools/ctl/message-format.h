// One whole message as monitor and capture --read print it: a header line
// with every header field the message has and the time it was seen, then
// the body in the argument notation; or one JSON object on one line.
#ifndef KEST_TOOLS_CTL_MESSAGE_FORMAT_H
#define KEST_TOOLS_CTL_MESSAGE_FORMAT_H

#include <cstdint>
#include <string>

#include <kest/kest.h>

namespace ctl {

// Microseconds since the epoch, now.
uint64_t now_microseconds();

// The header line and, for a body, an indented line with it; each ends in
// a line feed.
std::string message_text(KestMessage *message, uint64_t timestamp_us);
// The JSON object, ending in a line feed.
std::string message_json(KestMessage *message, uint64_t timestamp_us);

}  // namespace ctl

#endif
