// A service that answers calls.  It records how it was started, connects
// to the bus that started it (the starter bus of the library, found
// through KEST_STARTER_ADDRESS and KEST_STARTER_BUS_TYPE), registers and,
// when "--gate=FILE" follows the bus name, waits until FILE exists (at most
// 20 s).  Then it asks for the bus name given as its first argument and
// answers every method call addressed to it:
//
//   Env(s name)    the value of that environment variable, or the error
//                  "org.example.Error.Unset" when it is not set
//   Exit()         an empty return; then the service leaves
//   anything else  a string "answered by <its unique name>"
//
// It leaves when the bus closes the connection, and after 30 s at most.
// Exit status 0 when it got the name, 2 when something failed on the way.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "kest/kest.h"
#include "tests/helpers/kest-test-service-record.h"

namespace {

bool wait_for_file(const char *path, int seconds) {
  time_t end = time(nullptr) + seconds;
  struct stat st;
  while (stat(path, &st) != 0) {
    if (time(nullptr) >= end)
      return false;
    usleep(10000);
  }
  return true;
}

KestMessage *answer(KestMessage *call, const std::string &unique_name, bool *leave) {
  const char *member = kest_message_get_member(call);
  if (member != nullptr && strcmp(member, "Env") == 0) {
    const char *name = nullptr;
    if (!kest_message_get_args(call, nullptr, KEST_TYPE_STRING, &name, KEST_TYPE_INVALID))
      return kest_message_new_error(call, KEST_ERROR_INVALID_ARGS, "Env takes one string");
    const char *value = getenv(name);
    if (value == nullptr)
      return kest_message_new_error_printf(call, "org.example.Error.Unset", "%s is not set", name);
    KestMessage *reply = kest_message_new_method_return(call);
    if (reply != nullptr)
      kest_message_append_args(reply, KEST_TYPE_STRING, &value, KEST_TYPE_INVALID);
    return reply;
  }
  if (member != nullptr && strcmp(member, "Exit") == 0) {
    *leave = true;
    return kest_message_new_method_return(call);
  }
  std::string text = "answered by " + unique_name;
  const char *t = text.c_str();
  KestMessage *reply = kest_message_new_method_return(call);
  if (reply != nullptr)
    kest_message_append_args(reply, KEST_TYPE_STRING, &t, KEST_TYPE_INVALID);
  return reply;
}

}  // namespace

int main(int argc, char **argv) {
  kest_test_service_record(argc, argv);
  if (argc < 2)
    return 2;
  const char *gate = nullptr;
  if (argc > 2 && strncmp(argv[2], "--gate=", 7) == 0)
    gate = argv[2] + 7;

  KestError error = KEST_ERROR_INIT;
  KestConnection *connection = kest_bus_get_private(KEST_BUS_STARTER, &error);
  if (connection == nullptr) {
    fprintf(stderr, "cannot reach the starter bus: %s\n", error.message != nullptr ? error.message : "?");
    kest_error_free(&error);
    return 2;
  }
  kest_connection_set_exit_on_disconnect(connection, false);
  std::string unique_name = kest_bus_get_unique_name(connection);

  int status = 2;
  if (gate != nullptr && !wait_for_file(gate, 20)) {
    fprintf(stderr, "%s never appeared\n", gate);
  } else if (kest_bus_request_name(connection, argv[1], 0, &error) != KEST_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    fprintf(stderr, "did not get %s: %s\n", argv[1], error.message != nullptr ? error.message : "queued");
    kest_error_free(&error);
  } else {
    status = 0;
    bool leave = false;
    time_t end = time(nullptr) + 30;
    while (!leave && kest_connection_get_is_connected(connection) && time(nullptr) < end) {
      kest_connection_read_write(connection, 200);
      while (KestMessage *m = kest_connection_pop_message(connection)) {
        if (kest_message_get_type(m) == KEST_MESSAGE_TYPE_METHOD_CALL) {
          if (KestMessage *reply = answer(m, unique_name, &leave)) {
            if (!kest_message_get_no_reply(m))
              kest_connection_send(connection, reply, nullptr);
            kest_message_unref(reply);
          }
        }
        kest_message_unref(m);
      }
      kest_connection_flush(connection);
    }
  }
  kest_connection_close(connection);
  kest_connection_unref(connection);
  return status;
}
