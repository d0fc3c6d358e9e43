// Two authenticated connections in one process: the client sends, the
// server end dispatches what it received, the client collects replies.
#ifndef KEST_TESTS_KEST_DISPATCH_FIXTURE_H
#define KEST_TESTS_KEST_DISPATCH_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "kest/connection/connection.h"
#include "kest/kest.h"
#include "kest/platform/machine-id.h"
#include "tests/support/child-process.h"
#include "tests/support/connection-pair.h"

namespace kest_test {

inline constexpr char kFixtureMachineId[] = "ffeeddccbbaa99887766554433221100";

class DispatchFixture : public testing::Test {
 protected:
  void SetUp() override {
    machine_id_file_ = dir_.file("machine-id");
    ASSERT_TRUE(write_file(machine_id_file_, std::string(kFixtureMachineId) + "\n"));
    _kest_set_machine_uuid_files_for_testing(machine_id_file_.c_str(), machine_id_file_.c_str());
    ASSERT_TRUE(make_authenticated_pair(&pair_));
    client_ = pair_.client;
    server_ = pair_.server;
  }

  void TearDown() override {
    close_pair(&pair_);
    _kest_set_machine_uuid_files_for_testing(nullptr, nullptr);
    kest_shutdown();
  }

  static KestMessage *method_call(const char *path, const char *interface, const char *member) {
    return kest_message_new_method_call(nullptr, path, interface, member);
  }

  // Sends the message (released here) from the client and waits until
  // the server end has it queued.  Returns its serial.
  uint32_t deliver(KestMessage *message) {
    uint32_t serial = 0;
    EXPECT_TRUE(kest_connection_send(client_, message, &serial));
    kest_message_unref(message);
    int before = server_->n_incoming;
    EXPECT_TRUE(pump_until(pair_, [&] {
      kest_connection_get_dispatch_status(server_);
      return server_->n_incoming > before;
    }));
    return serial;
  }

  // Dispatches the server end until nothing is queued.
  void dispatch_server() {
    for (int i = 0; i < 1000 && kest_connection_dispatch(server_) == KEST_DISPATCH_DATA_REMAINS; ++i) {
    }
  }

  // The next message the client receives (the caller releases it), or
  // null when none comes within the time.
  KestMessage *next_received(int timeout_milliseconds = 5000) {
    KestMessage *message = nullptr;
    pump_until(
        pair_,
        [&] {
          message = kest_connection_pop_message(client_);
          return message != nullptr;
        },
        timeout_milliseconds);
    return message;
  }

  // Checks that the server sent nothing more: a Ping sent now must be the
  // first thing answered.
  void expect_nothing_more_sent() {
    uint32_t serial = deliver(method_call("/", "org.ostrel.Kest.Peer", "Ping"));
    dispatch_server();
    KestMessage *next = next_received();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(kest_message_get_type(next), KEST_MESSAGE_TYPE_METHOD_RETURN);
    EXPECT_EQ(kest_message_get_reply_serial(next), serial) << "an unexpected message came first: "
                                                             << (kest_message_get_member(next) != nullptr
                                                                     ? kest_message_get_member(next)
                                                                     : kest_message_get_error_name(next) != nullptr
                                                                           ? kest_message_get_error_name(next)
                                                                           : "?");
    kest_message_unref(next);
  }

  static std::string string_arg(KestMessage *message) {
    const char *text = nullptr;
    if (!kest_message_get_args(message, nullptr, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID))
      return "<no string>";
    return text;
  }

  static std::string error_text(KestMessage *message) {
    if (kest_message_get_type(message) != KEST_MESSAGE_TYPE_ERROR)
      return "<not an error>";
    return std::string(kest_message_get_error_name(message)) + ": " + string_arg(message);
  }

  TempDir dir_;
  std::string machine_id_file_;
  ConnectionPair pair_;
  KestConnection *client_ = nullptr;
  KestConnection *server_ = nullptr;
};

}  // namespace kest_test

#endif
