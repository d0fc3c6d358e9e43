// What call and emit share: checking the names of the message and
// appending the values the command line gives after the signature.
#include <new>

#include "ctl/ctl.h"
#include "ctl/signature-args.h"

namespace ctl {

void check_message_names(const char *path, const char *interface, const char *member, bool is_signal) {
  if (!kest_validate_path(path, nullptr))
    fail("\"%s\" is not a valid object path", path);
  if (!kest_validate_interface(interface, nullptr))
    fail("\"%s\" is not a valid interface name", interface);
  if (!kest_validate_member(member, nullptr))
    fail("\"%s\" is not a valid %s name", member, is_signal ? "signal" : "method");
}

void append_from_command_line(KestConnection *connection, KestMessage *message, const Options &options,
                              size_t signature_index) {
  if (options.args.size() <= signature_index)
    return;
  const std::string &signature = options.args[signature_index];
  std::vector<std::string> values(options.args.begin() + static_cast<long>(signature_index) + 1, options.args.end());
  if (signature.find('h') != std::string::npos && !kest_connection_can_send_type(connection, KEST_TYPE_UNIX_FD)) {
    // Checked after the words, so that a wrong word is named first.
    KestMessage *probe = kest_message_new_signal("/", "a.b", "c");
    if (probe == nullptr)
      throw std::bad_alloc();
    append_arguments(probe, signature, values);
    kest_message_unref(probe);
    fail("this connection cannot pass descriptors");
  }
  append_arguments(message, signature, values);
}

}  // namespace ctl
