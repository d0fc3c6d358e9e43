// kest-ctl call: one method call with typed arguments; the reply printed
// in the argument notation, or as JSON.
#include <cstdio>
#include <new>

#include "ctl/bus-calls.h"
#include "ctl/ctl.h"
#include "ctl/json.h"
#include "ctl/signature-args.h"
#include "ctl/value-text.h"

namespace ctl {

int run_call(const Options &options) {
  check_command_line(options, "call", {"--json", "--timeout=", "--no-auto-start", "--expect-reply="}, 4, -1,
                     "NAME PATH INTERFACE METHOD [SIGNATURE [ARGUMENT...]]");
  const std::string &name = options.args[0];
  const std::string &path = options.args[1];
  const std::string &interface = options.args[2];
  const std::string &method = options.args[3];
  if (!kest_validate_bus_name(name.c_str(), nullptr))
    fail("\"%s\" is not a valid bus name", name.c_str());
  check_message_names(path.c_str(), interface.c_str(), method.c_str(), false);

  KestConnection *connection = connect(options);
  KestMessage *call = kest_message_new_method_call(name.c_str(), path.c_str(), interface.c_str(), method.c_str());
  if (call == nullptr)
    throw std::bad_alloc();
  kest_message_set_auto_start(call, options.no_auto_start ? KEST_FALSE : KEST_TRUE);
  append_from_command_line(connection, call, options, 4);

  if (!options.expect_reply) {
    kest_message_set_no_reply(call, KEST_TRUE);
    if (!kest_connection_send(connection, call, nullptr))
      fail("out of memory");
    kest_connection_flush(connection);
    kest_message_unref(call);
    return 0;
  }

  KestError error;
  kest_error_init(&error);
  KestMessage *reply = call_and_wait(connection, call, options.timeout_ms, &error);
  if (reply == nullptr)
    fail("%s.%s on %s %s failed: %s", interface.c_str(), method.c_str(), name.c_str(), path.c_str(),
         error_text(error).c_str());
  if (options.json) {
    const char *signature = kest_message_get_signature(reply);
    printf("{\"signature\":%s,\"body\":%s}\n", json_string(signature != nullptr ? signature : "").c_str(),
           json_body(reply).c_str());
  } else {
    std::string text = body_text(reply);
    if (!text.empty())
      printf("%s\n", text.c_str());
  }
  kest_message_unref(reply);
  return 0;
}

}  // namespace ctl
