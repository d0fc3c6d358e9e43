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

// What the command line asks for.
struct SendOptions {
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
  int first_contents = 0;  // index in argv of the first contents argument
};

// Reads the options up to the message name; exits with the usage text on
// anything it does not accept.
SendOptions parse_command_line(int argc, char *argv[]) {
  // "--help" and "--version" work alone; anything else needs at least a
  // path and a message name.
  if (argc == 2 && strcmp(argv[1], "--help") == 0)
    usage(argv[0], 0);
  if (argc == 2 && strcmp(argv[1], "--version") == 0)
    version();
  if (argc < 3)
    usage(argv[0], 1);

  SendOptions o;
  int i;
  for (i = 1; i < argc && o.name == nullptr; i++) {
    const char *arg = argv[i];
    if (strcmp(arg, "--system") == 0) {
      o.type = KEST_BUS_SYSTEM;
      o.session_or_system = true;
    } else if (strcmp(arg, "--session") == 0) {
      o.type = KEST_BUS_SESSION;
      o.session_or_system = true;
    } else if (starts_with(arg, "--address")) {
      const char *eq = strchr(arg, '=');
      if (eq == nullptr) {
        fprintf(stderr, "\"--address=\" requires an ADDRESS\n");
        usage(argv[0], 1);
      }
      o.address = eq + 1;
    } else if (starts_with(arg, "--print-reply")) {
      o.print_reply = true;
      o.message_type = KEST_MESSAGE_TYPE_METHOD_CALL;
      if (arg[strlen("--print-reply")] != '\0')
        o.print_reply_literal = true;
    } else if (starts_with(arg, "--reply-timeout=")) {
      o.reply_timeout = (int) strtol(arg + strlen("--reply-timeout="), nullptr, 10);
    } else if (starts_with(arg, "--dest=")) {
      o.dest = arg + strlen("--dest=");
    } else if (starts_with(arg, "--type=")) {
      o.type_str = arg + strlen("--type=");
    } else if (strcmp(arg, "--help") == 0) {
      usage(argv[0], 0);
    } else if (strcmp(arg, "--version") == 0) {
      version();
    } else if (arg[0] == '-') {
      usage(argv[0], 1);
    } else if (o.path == nullptr) {
      o.path = arg;
    } else {
      o.name = arg;
    }
  }
  o.first_contents = i;

  if (o.name == nullptr)
    usage(argv[0], 1);

  if (o.session_or_system && o.address != nullptr) {
    fprintf(stderr, "\"--address\" may not be used with \"--system\" or \"--session\"\n");
    usage(argv[0], 1);
  }

  if (o.type_str != nullptr) {
    o.message_type = kest_message_type_from_string(o.type_str);
    if (o.message_type != KEST_MESSAGE_TYPE_METHOD_CALL && o.message_type != KEST_MESSAGE_TYPE_SIGNAL) {
      fprintf(stderr, "Message type \"%s\" is not supported\n", o.type_str);
      exit(1);
    }
  }
  return o;
}

// The bus or address asked for; exits with the reason when it cannot be
// opened.
KestConnection *open_connection(const SendOptions &o) {
  KestError error;
  kest_error_init(&error);
  KestConnection *connection;
  if (o.address != nullptr)
    connection = kest_connection_open(o.address, &error);
  else
    connection = kest_bus_get(o.type, &error);
  if (connection == nullptr) {
    fprintf(stderr, "Failed to open connection to \"%s\" message bus: %s\n",
            o.address != nullptr ? o.address : (o.type == KEST_BUS_SYSTEM ? "system" : "session"), error.message);
    kest_error_free(&error);
    exit(1);
  }
  return connection;
}

// The message named on the command line, without its contents; exits on
// a name the library would refuse.
KestMessage *build_message(const SendOptions &o) {
  // The interface is everything before the last dot, the member the rest.
  const char *last_dot = strrchr(o.name, '.');
  if (last_dot == nullptr) {
    if (o.message_type == KEST_MESSAGE_TYPE_METHOD_CALL)
      fprintf(stderr, "Must use org.mydomain.Interface.Method notation, no dot in \"%s\"\n", o.name);
    else
      fprintf(stderr, "Must use org.mydomain.Interface.Signal notation, no dot in \"%s\"\n", o.name);
    exit(1);
  }
  size_t interface_len = (size_t) (last_dot - o.name);
  char *interface = static_cast<char *>(malloc(interface_len + 1));
  if (interface == nullptr) {
    fprintf(stderr, "Not enough memory\n");
    exit(1);
  }
  memcpy(interface, o.name, interface_len);
  interface[interface_len] = '\0';
  const char *member = last_dot + 1;

  // The library treats invalid names as misuse and may abort: check them
  // first so that bad input is reported like any other.
  KestError error;
  kest_error_init(&error);
  if (!kest_validate_path(o.path, &error) || !kest_validate_interface(interface, &error) ||
      !kest_validate_member(member, &error) || (o.dest != nullptr && !kest_validate_bus_name(o.dest, &error))) {
    fprintf(stderr, "%s\n", error.message);
    kest_error_free(&error);
    free(interface);
    exit(1);
  }

  KestMessage *message;
  if (o.message_type == KEST_MESSAGE_TYPE_METHOD_CALL) {
    message = kest_message_new_method_call(nullptr, o.path, interface, member);
    if (message != nullptr)
      kest_message_set_auto_start(message, KEST_TRUE);
  } else {
    message = kest_message_new_signal(o.path, interface, member);
  }
  free(interface);
  if (message == nullptr) {
    fprintf(stderr, "Couldn't allocate Kest message\n");
    exit(1);
  }
  if (o.dest != nullptr && !kest_message_set_destination(message, o.dest)) {
    fprintf(stderr, "Not enough memory\n");
    exit(1);
  }
  return message;
}

// Appends the contents arguments; exits on one it cannot read.
void append_contents(KestMessage *message, int argc, char *argv[], int first) {
  KestMessageIter iter;
  kest_message_iter_init_append(message, &iter);
  for (int i = first; i < argc; i++) {
    if (!append_contents_arg(&iter, argv[0], argv[i]))
      exit(1);
  }
}

// Sends the message; with --print-reply waits for the reply and prints it.
void send_message(KestConnection *connection, KestMessage *message, const SendOptions &o) {
  if (o.print_reply) {
    KestError error;
    kest_error_init(&error);
    KestMessage *reply = kest_connection_send_with_reply_and_block(connection, message, o.reply_timeout, &error);
    if (kest_error_is_set(&error)) {
      fprintf(stderr, "Error %s: %s\n", error.name, error.message);
      exit(1);
    }
    if (reply != nullptr) {
      print_message(reply, o.print_reply_literal ? KEST_TRUE : KEST_FALSE);
      kest_message_unref(reply);
    }
  } else {
    if (!kest_connection_send(connection, message, nullptr)) {
      fprintf(stderr, "Not enough memory\n");
      exit(1);
    }
    kest_connection_flush(connection);
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  SendOptions options = parse_command_line(argc, argv);
  KestConnection *connection = open_connection(options);
  KestMessage *message = build_message(options);
  append_contents(message, argc, argv, options.first_contents);
  send_message(connection, message, options);
  kest_message_unref(message);
  kest_connection_unref(connection);
  return 0;
}
