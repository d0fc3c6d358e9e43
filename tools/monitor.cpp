// kest-monitor: asks a bus to copy to it the messages that match rules
// select (with eavesdropping), and prints each one it receives, in full or
// as a tab-separated profile line, until the connection is lost.
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kest/kest.h>

#include "tool-config.h"
#include "message-printer/message-printer.h"

namespace {

// Asked for, the usage text goes to standard output with status 0; as a
// complaint, to standard error with status 1.
[[noreturn]] void usage(const char *name, int ecode) {
  fprintf(ecode == 0 ? stdout : stderr, "Usage: %s [--system | --session | --address ADDRESS] [--monitor | --profile ] [watch expressions]\n",
          name);
  exit(ecode);
}

[[noreturn]] void version() {
  printf("kest-monitor (Kest) %s\n" KEST_COPYING_NOTICE, KEST_PROJECT_VERSION);
  exit(0);
}

[[noreturn]] void only_one_type(char **argv) {
  fprintf(stderr, "I only support monitoring one bus at a time!\n");
  usage(argv[0], 1);
}

// The message the connection queues for itself when the bus goes away.
bool is_disconnected(KestMessage *message) {
  return kest_message_is_signal(message, "org.ostrel.Kest.Local", "Disconnected");
}

// Prints first and tests afterwards, so the disconnect signal itself is the last message shown.
// Leaving through exit(0) also flushes standard output, and makes the loss of the bus a normal end
// of the program.
KestHandlerResult monitor_filter_func(KestConnection *, KestMessage *message, void *) {
  print_message(message, KEST_FALSE);
  if (is_disconnected(message))
    exit(0);
  return KEST_HANDLER_RESULT_HANDLED;
}

// Keeps the number of tab-separated columns constant for a given message type when a header field
// is absent.
const char *or_none(const char *text) { return text != nullptr ? text : "<none>"; }

// Every complete line starts with a tag, seconds and microseconds; what follows depends on the
// tag. The time is read here, so it tells when the message was printed and not when it was sent.
// Calls add serial, sender, path, interface and member; signals add the same without the sender;
// returns and errors add serial, reply serial and destination.
void print_profile_line(KestMessage *message) {
  struct timeval t;
  if (gettimeofday(&t, nullptr) < 0) {
    // Without a clock reading there is nothing for the time columns, so the line consists of this
    // tag alone.
    printf("un\n");
    return;
  }
  unsigned long sec = (unsigned long) t.tv_sec;
  unsigned long usec = (unsigned long) t.tv_usec;
  switch (kest_message_get_type(message)) {
    case KEST_MESSAGE_TYPE_METHOD_CALL:
      printf("%s\t%lu\t%lu\t%u\t%s\t%s\t%s\t%s\n", "mc", sec, usec, kest_message_get_serial(message),
             or_none(kest_message_get_sender(message)), or_none(kest_message_get_path(message)),
             or_none(kest_message_get_interface(message)), or_none(kest_message_get_member(message)));
      break;
    case KEST_MESSAGE_TYPE_METHOD_RETURN:
      printf("%s\t%lu\t%lu\t%u\t%u\t%s\n", "mr", sec, usec, kest_message_get_serial(message),
             kest_message_get_reply_serial(message), or_none(kest_message_get_destination(message)));
      break;
    case KEST_MESSAGE_TYPE_ERROR:
      printf("%s\t%lu\t%lu\t%u\t%u\t%s\n", "err", sec, usec, kest_message_get_serial(message),
             kest_message_get_reply_serial(message), or_none(kest_message_get_destination(message)));
      break;
    case KEST_MESSAGE_TYPE_SIGNAL:
      printf("%s\t%lu\t%lu\t%u\t%s\t%s\t%s\n", "sig", sec, usec, kest_message_get_serial(message),
             or_none(kest_message_get_path(message)), or_none(kest_message_get_interface(message)),
             or_none(kest_message_get_member(message)));
      break;
    default:
      printf("%s\t%lu\t%lu\n", "tun", sec, usec);
      break;
  }
}

KestHandlerResult profile_filter_func(KestConnection *, KestMessage *message, void *) {
  print_profile_line(message);
  if (is_disconnected(message))
    exit(0);
  return KEST_HANDLER_RESULT_HANDLED;
}

// One rule per message type, used when the command line gives no watch expression. They carry the
// eavesdrop key themselves, whereas main puts it in front of the user's expressions.
const char *const kDefaultRules[] = {
    "eavesdrop=true,type='signal'",
    "eavesdrop=true,type='method_call'",
    "eavesdrop=true,type='method_return'",
    "eavesdrop=true,type='error'",
};

}  // namespace

int main(int argc, char *argv[]) {
  setvbuf(stdout, nullptr, _IOLBF, 0);

  KestBusType type = KEST_BUS_SESSION;
  bool bus_chosen = false;
  const char *address = nullptr;
  KestHandleMessageFunction filter_func = monitor_filter_func;
  char **filters = nullptr;
  int num_filters = 0;

  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (strcmp(arg, "--system") == 0) {
      if (bus_chosen)
        only_one_type(argv);
      bus_chosen = true;
      type = KEST_BUS_SYSTEM;
    } else if (strcmp(arg, "--session") == 0) {
      if (bus_chosen)
        only_one_type(argv);
      bus_chosen = true;
      type = KEST_BUS_SESSION;
    } else if (strcmp(arg, "--address") == 0) {
      if (bus_chosen)
        only_one_type(argv);
      bus_chosen = true;
      if (i + 1 >= argc)
        usage(argv[0], 1);
      address = argv[++i];
    } else if (strncmp(arg, "--address=", strlen("--address=")) == 0) {
      if (bus_chosen)
        only_one_type(argv);
      bus_chosen = true;
      address = arg + strlen("--address=");
    } else if (strcmp(arg, "--help") == 0) {
      usage(argv[0], 0);
    } else if (strcmp(arg, "--version") == 0) {
      version();
    } else if (strcmp(arg, "--monitor") == 0) {
      filter_func = monitor_filter_func;
    } else if (strcmp(arg, "--profile") == 0) {
      filter_func = profile_filter_func;
    } else if (strcmp(arg, "--") == 0) {
      continue;
    } else if (arg[0] == '-') {
      usage(argv[0], 1);
    } else {
      char **grown = static_cast<char **>(realloc(filters, (size_t) (num_filters + 1) * sizeof(char *)));
      if (grown == nullptr) {
        fprintf(stderr, "OOM while %s\n", "adding a new filter slot");
        exit(1);
      }
      filters = grown;
      size_t len = strlen("eavesdrop=true,") + strlen(arg) + 1;
      filters[num_filters] = static_cast<char *>(malloc(len));
      if (filters[num_filters] == nullptr) {
        fprintf(stderr, "OOM while %s\n", "adding a new filter");
        exit(1);
      }
      snprintf(filters[num_filters], len, "%s,%s", "eavesdrop=true", arg);
      num_filters++;
    }
  }

  KestError error;
  kest_error_init(&error);
  KestConnection *connection;
  if (address != nullptr) {
    connection = kest_connection_open(address, &error);
    if (connection != nullptr && !kest_bus_register(connection, &error)) {
      fprintf(stderr, "Failed to register connection to bus at %s: %s\n", address, error.message);
      kest_error_free(&error);
      exit(1);
    }
  } else {
    connection = kest_bus_get(type, &error);
  }
  if (connection == nullptr) {
    const char *where = address != nullptr ? address : (type == KEST_BUS_SYSTEM ? "system bus" : "session bus");
    fprintf(stderr, "Failed to open connection to %s: %s\n", where, error.message);
    kest_error_free(&error);
    exit(1);
  }

  if (num_filters > 0) {
    for (int i = 0; i < num_filters; i++) {
      kest_bus_add_match(connection, filters[i], &error);
      if (kest_error_is_set(&error)) {
        fprintf(stderr, "Failed to setup match \"%s\": %s\n", filters[i], error.message);
        kest_error_free(&error);
        exit(1);
      }
      free(filters[i]);
    }
    free(filters);
  } else {
    for (const char *rule : kDefaultRules) {
      kest_bus_add_match(connection, rule, &error);
      if (kest_error_is_set(&error)) {
        fprintf(stderr, "Error: %s\n", error.message);
        kest_error_free(&error);
        exit(1);
      }
    }
  }

  if (!kest_connection_add_filter(connection, filter_func, nullptr, nullptr)) {
    fprintf(stderr, "Couldn't add filter!\n");
    exit(1);
  }

  while (kest_connection_read_write_dispatch(connection, -1)) {
  }
  exit(0);
}
