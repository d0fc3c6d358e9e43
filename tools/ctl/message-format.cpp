// Writing whole messages for monitor and capture --read; apart from the
// argument notation of the bodies.
#include "ctl/message-format.h"

#include <sys/time.h>

#include <cinttypes>
#include <cstdio>

#include "ctl/json.h"
#include "ctl/value-text.h"

namespace ctl {

uint64_t now_microseconds() {
  struct timeval t;
  gettimeofday(&t, nullptr);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_usec);
}

namespace {

const char *type_text(int type) {
  const char *text = kest_message_type_to_string(type);
  return text != nullptr ? text : "invalid";
}

void field(std::string *out, const char *name, const char *value) {
  if (value == nullptr)
    return;
  *out += " ";
  *out += name;
  *out += "=";
  *out += shell_word(value);
}

}  // namespace

std::string message_text(KestMessage *message, uint64_t timestamp_us) {
  char head[128];
  snprintf(head, sizeof head, "%s time=%" PRIu64 ".%06" PRIu64 " serial=%" PRIu32,
           type_text(kest_message_get_type(message)), timestamp_us / 1000000u, timestamp_us % 1000000u,
           kest_message_get_serial(message));
  std::string out = head;
  uint32_t reply_serial = kest_message_get_reply_serial(message);
  if (reply_serial != 0)
    out += " reply_serial=" + std::to_string(reply_serial);
  field(&out, "sender", kest_message_get_sender(message));
  field(&out, "destination", kest_message_get_destination(message));
  field(&out, "path", kest_message_get_path(message));
  field(&out, "interface", kest_message_get_interface(message));
  field(&out, "member", kest_message_get_member(message));
  field(&out, "error_name", kest_message_get_error_name(message));
  const char *signature = kest_message_get_signature(message);
  if (signature != nullptr && *signature != '\0')
    field(&out, "signature", signature);
  if (kest_message_get_no_reply(message))
    out += " no_reply";
  out += "\n";
  std::string body = body_text(message);
  if (!body.empty())
    out += "  " + body + "\n";
  return out;
}

std::string message_json(KestMessage *message, uint64_t timestamp_us) {
  uint32_t reply_serial = kest_message_get_reply_serial(message);
  const char *signature = kest_message_get_signature(message);
  std::string out = "{\"type\":" + json_string(type_text(kest_message_get_type(message)));
  out += ",\"serial\":" + std::to_string(kest_message_get_serial(message));
  out += ",\"reply_serial\":" + (reply_serial != 0 ? std::to_string(reply_serial) : std::string("null"));
  out += ",\"sender\":" + json_string_or_null(kest_message_get_sender(message));
  out += ",\"destination\":" + json_string_or_null(kest_message_get_destination(message));
  out += ",\"path\":" + json_string_or_null(kest_message_get_path(message));
  out += ",\"interface\":" + json_string_or_null(kest_message_get_interface(message));
  out += ",\"member\":" + json_string_or_null(kest_message_get_member(message));
  out += ",\"error_name\":" + json_string_or_null(kest_message_get_error_name(message));
  out += ",\"signature\":" + json_string(signature != nullptr ? signature : "");
  out += ",\"body\":" + json_body(message);
  out += ",\"timestamp\":" + std::to_string(timestamp_us);
  return out + "}\n";
}

}  // namespace ctl
