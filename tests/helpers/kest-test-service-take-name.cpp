// A well-behaved service: it records how it was started, connects to the
// bus named by KEST_STARTER_ADDRESS, registers, asks for the bus name given
// as its first argument and then stays connected until the bus closes the
// connection (at most 30 s).  Exit status 0 when it got the name, 2 when
// something failed on the way.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kest/kest.h"
#include "tests/helpers/kest-test-service-record.h"

namespace {

KestMessage *call_bus(KestConnection *connection, const char *member, const char *name) {
  KestMessage *call = kest_message_new_method_call("org.ostrel.Kest", "/org/ostrel/Kest", "org.ostrel.Kest", member);
  if (call == nullptr)
    return nullptr;
  if (name != nullptr) {
    uint32_t flags = 0;
    kest_message_append_args(call, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
  }
  KestError error = KEST_ERROR_INIT;
  KestMessage *reply = kest_connection_send_with_reply_and_block(connection, call, 10000, &error);
  kest_message_unref(call);
  if (reply == nullptr) {
    fprintf(stderr, "%s failed: %s\n", member, error.message != nullptr ? error.message : "?");
    kest_error_free(&error);
  }
  return reply;
}

// Appends "call=MEMBER from SENDER" to the record file for every method
// call that reaches the service.
void record_call(KestMessage *call) {
  const char *path = getenv("KEST_TEST_SERVICE_RECORD");
  if (path == nullptr || path[0] == '\0')
    return;
  if (FILE *f = fopen(path, "a")) {
    const char *sender = kest_message_get_sender(call);
    fprintf(f, "call=%s from %s\n", kest_message_get_member(call), sender != nullptr ? sender : "(none)");
    fclose(f);
  }
}

}  // namespace

int main(int argc, char **argv) {
  kest_test_service_record(argc, argv);
  const char *address = getenv("KEST_STARTER_ADDRESS");
  if (argc < 2 || address == nullptr)
    return 2;

  KestError error = KEST_ERROR_INIT;
  KestConnection *connection = kest_connection_open_private(address, &error);
  if (connection == nullptr) {
    fprintf(stderr, "cannot connect to %s: %s\n", address, error.message);
    kest_error_free(&error);
    return 2;
  }

  KestMessage *reply = call_bus(connection, "Hello", nullptr);
  if (reply == nullptr)
    return 2;
  kest_message_unref(reply);
  reply = call_bus(connection, "RequestName", argv[1]);
  if (reply == nullptr)
    return 2;
  kest_message_unref(reply);

  time_t end = time(nullptr) + 30;
  while (kest_connection_get_is_connected(connection) && time(nullptr) < end) {
    kest_connection_read_write(connection, 200);
    while (KestMessage *m = kest_connection_pop_message(connection)) {
      if (kest_message_get_type(m) == KEST_MESSAGE_TYPE_METHOD_CALL)
        record_call(m);
      kest_message_unref(m);
    }
  }
  kest_connection_close(connection);
  kest_connection_unref(connection);
  return 0;
}
