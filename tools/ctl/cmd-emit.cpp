// kest-ctl emit: one signal with typed arguments, broadcast or sent to
// one destination.
#include <new>

#include "ctl/ctl.h"

namespace ctl {

int run_emit(const Options &options) {
  check_command_line(options, "emit", {"--destination="}, 3, -1, "PATH INTERFACE MEMBER [SIGNATURE [ARGUMENT...]]");
  const std::string &path = options.args[0];
  const std::string &interface = options.args[1];
  const std::string &member = options.args[2];
  check_message_names(path.c_str(), interface.c_str(), member.c_str(), true);
  if (!options.destination.empty() && !kest_validate_bus_name(options.destination.c_str(), nullptr))
    fail("\"%s\" is not a valid bus name", options.destination.c_str());

  KestConnection *connection = connect(options);
  KestMessage *signal = kest_message_new_signal(path.c_str(), interface.c_str(), member.c_str());
  if (signal == nullptr ||
      (!options.destination.empty() && !kest_message_set_destination(signal, options.destination.c_str())))
    throw std::bad_alloc();
  append_from_command_line(connection, signal, options, 3);
  if (!kest_connection_send(connection, signal, nullptr))
    fail("out of memory");
  kest_connection_flush(connection);
  kest_message_unref(signal);
  return 0;
}

}  // namespace ctl
