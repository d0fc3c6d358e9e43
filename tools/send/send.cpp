// kest-send: sends one message built from the command line (a signal by
// default, or a method call) to a bus or an address, and with
// --print-reply waits for the reply and prints it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kest/kest.h>

#include "tool-config.h"
#include "message-printer/message-printer.h"
#include "send/send-contents.h"

namespace {

// Asked for, the usage text goes to standard output with status 0; as a
// complaint, to standard error with status 1.
[[noreturn]] void usage(const char *name, int ecode) {
  fprintf(ecode == 0 ? stdout : stderr,
          "Usage: %s [--help] [--system | --session | --address=ADDRESS] [--dest=NAME] [--type=TYPE] "
          "[--print-reply[=literal]] [--reply-timeout=MSEC] <destination object path> <message name> "
          "[contents ...]\n",
          name);
  exit(ecode);
}

[[noreturn]] void version() {
  printf("kest-send (Kest) %s\n" KEST_COPYING_NOTICE, KEST_PROJECT_VERSION);
  exit(0);
}

bool starts_with(const char *arg, const char *prefix) { return strncmp(arg, prefix, strlen(prefix)) == 0; }

}  // namespace

int main(int argc, char *argv[]) {
  // "--help" and "--version" work alone; anything else needs at least a
  // path and a message name.
  if (argc == 2 && strcmp(argv[1], "--help") == 0)
    usage(argv[0], 0);
  if (argc == 2 && strcmp(argv[1], "--version") == 0)
    version();
  if (argc < 3)
    usage(argv[0], 1);

  KestBusType type = KEST_BUS_SESSION;
  bool session_or_system = false;
  const char *address = nullptr;
  bool print_reply = false;
  bool print_reply_literal = false;
  int reply_timeout = -1;
  const char *dest = nullptr;
  const char *type_str = nullptr;
  const char *path = nullptr;
  const char *name = nullptr;
  int message_type = KEST_MESSAGE_TYPE_SIGNAL;

  int i;
  for (i = 1; i < argc && name == nullptr; i++) {
    const char *arg = argv[i];
    if (strcmp(arg, "--system") == 0) {
      type = KEST_BUS_SYSTEM;
      session_or_system = true;
    } else if (strcmp(arg, "--session") == 0) {
      type = KEST_BUS_SESSION;
      session_or_system = true;
    } else if (starts_with(arg, "--address")) {
      const char *eq = strchr(arg, '=');
      if (eq == nullptr) {
        fprintf(stderr, "\"--address=\" requires an ADDRESS\n");
        usage(argv[0], 1);
      }
      address = eq + 1;
    } else if (starts_with(arg, "--print-reply")) {
      print_reply = true;
      message_type = KEST_MESSAGE_TYPE_METHOD_CALL;
      if (arg[strlen("--print-reply")] != '\0')
        print_reply_literal = true;
    } else if (starts_with(arg, "--reply-timeout=")) {
      reply_timeout = (int) strtol(arg + strlen("--reply-timeout="), nullptr, 10);
    } else if (starts_with(arg, "--dest=")) {
      dest = arg + strlen("--dest=");
    } else if (starts_with(arg, "--type=")) {
      type_str = arg + strlen("--type=");
    } else if (strcmp(arg, "--help") == 0) {
      usage(argv[0], 0);
    } else if (strcmp(arg, "--version") == 0) {
      version();
    } else if (arg[0] == '-') {
      usage(argv[0], 1);
    } else if (path == nullptr) {
      path = arg;
    } else {
      name = arg;
    }
  }

  if (name == nullptr)
    usage(argv[0], 1);

  if (session_or_system && address != nullptr) {
    fprintf(stderr, "\"--address\" may not be used with \"--system\" or \"--session\"\n");
    usage(argv[0], 1);
  }

  if (type_str != nullptr) {
    message_type = kest_message_type_from_string(type_str);
    if (message_type != KEST_MESSAGE_TYPE_METHOD_CALL && message_type != KEST_MESSAGE_TYPE_SIGNAL) {
      fprintf(stderr, "Message type \"%s\" is not supported\n", type_str);
      exit(1);
    }
  }

  KestError error;
  kest_error_init(&error);
  KestConnection *connection;
  if (address != nullptr)
    connection = kest_connection_open(address, &error);
  else
    connection = kest_bus_get(type, &error);
  if (connection == nullptr) {
    fprintf(stderr, "Failed to open connection to \"%s\" message bus: %s\n",
            address != nullptr ? address : (type == KEST_BUS_SYSTEM ? "system" : "session"), error.message);
    kest_error_free(&error);
    exit(1);
  }

  // The interface is everything before the last dot, the member the rest.
  const char *last_dot = strrchr(name, '.');
  if (last_dot == nullptr) {
    if (message_type == KEST_MESSAGE_TYPE_METHOD_CALL)
      fprintf(stderr, "Must use org.mydomain.Interface.Method notation, no dot in \"%s\"\n", name);
    else
      fprintf(stderr, "Must use org.mydomain.Interface.Signal notation, no dot in \"%s\"\n", name);
    exit(1);
  }
  size_t interface_len = (size_t) (last_dot - name);
  char *interface = static_cast<char *>(malloc(interface_len + 1));
  if (interface == nullptr) {
    fprintf(stderr, "Not enough memory\n");
    exit(1);
  }
  memcpy(interface, name, interface_len);
  interface[interface_len] = '\0';
  const char *member = last_dot + 1;

  // The library treats invalid names as misuse and may abort: check them
  // first so that bad input is reported like any other.
  if (!kest_validate_path(path, &error) || !kest_validate_interface(interface, &error) ||
      !kest_validate_member(member, &error) || (dest != nullptr && !kest_validate_bus_name(dest, &error))) {
    fprintf(stderr, "%s\n", error.message);
    kest_error_free(&error);
    free(interface);
    exit(1);
  }

  KestMessage *message;
  if (message_type == KEST_MESSAGE_TYPE_METHOD_CALL) {
    message = kest_message_new_method_call(nullptr, path, interface, member);
    if (message != nullptr)
      kest_message_set_auto_start(message, KEST_TRUE);
  } else {
    message = kest_message_new_signal(path, interface, member);
  }
  free(interface);
  if (message == nullptr) {
    fprintf(stderr, "Couldn't allocate Kest message\n");
    exit(1);
  }
  if (dest != nullptr && !kest_message_set_destination(message, dest)) {
    fprintf(stderr, "Not enough memory\n");
    exit(1);
  }

  KestMessageIter iter;
  kest_message_iter_init_append(message, &iter);
  for (; i < argc; i++) {
    if (!append_contents_arg(&iter, argv[0], argv[i]))
      exit(1);
  }

  if (print_reply) {
    KestMessage *reply = kest_connection_send_with_reply_and_block(connection, message, reply_timeout, &error);
    if (kest_error_is_set(&error)) {
      fprintf(stderr, "Error %s: %s\n", error.name, error.message);
      exit(1);
    }
    if (reply != nullptr) {
      print_message(reply, print_reply_literal ? KEST_TRUE : KEST_FALSE);
      kest_message_unref(reply);
    }
  } else {
    if (!kest_connection_send(connection, message, nullptr)) {
      fprintf(stderr, "Not enough memory\n");
      exit(1);
    }
    kest_connection_flush(connection);
  }

  kest_message_unref(message);
  kest_connection_unref(connection);
  return 0;
}
