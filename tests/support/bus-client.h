// A client of a running bus for process-level tests: a private connection,
// registered with Hello unless asked not to, with bounded waits for the
// messages it receives.  Messages that arrive while a test waits for
// another one are kept for later waits.
#ifndef KEST_TESTS_SUPPORT_BUS_CLIENT_H
#define KEST_TESTS_SUPPORT_BUS_CLIENT_H

#include <deque>
#include <functional>
#include <string>

#include "kest/kest-connection.h"
#include "kest/kest-message.h"

namespace kest_test {

// Owns one message reference.
class MessagePtr {
 public:
  MessagePtr() = default;
  explicit MessagePtr(KestMessage *message) : message_(message) {}
  MessagePtr(MessagePtr &&other) noexcept : message_(other.release()) {}
  MessagePtr &operator=(MessagePtr &&other) noexcept;
  MessagePtr(const MessagePtr &) = delete;
  MessagePtr &operator=(const MessagePtr &) = delete;
  ~MessagePtr();
  KestMessage *get() const { return message_; }
  KestMessage *release();
  explicit operator bool() const { return message_ != nullptr; }

 private:
  KestMessage *message_ = nullptr;
};

class BusClient {
 public:
  static constexpr int WAIT_MS = 20000;

  // Opens a private connection to `address` and, with `hello`, registers
  // it.  connected() says whether that worked.
  explicit BusClient(const std::string &address, bool hello = true);
  ~BusClient();
  BusClient(const BusClient &) = delete;
  BusClient &operator=(const BusClient &) = delete;

  bool connected() const { return connection_ != nullptr; }
  KestConnection *connection() const { return connection_; }
  // The unique name from Hello ("" without one).
  const std::string &name() const { return name_; }
  // Why opening or registering failed.
  const std::string &failure() const { return failure_; }

  // Sends `call` and waits for its reply.  The reply, or null with
  // "error.name: message" in *error.
  MessagePtr call(KestMessage *call, std::string *error, int timeout_ms = WAIT_MS);
  // Calls a method of the bus itself with arguments given as for
  // kest_message_append_args (end them with KEST_TYPE_INVALID).  ""
  // on success, with the reply in *reply when given; otherwise
  // "error.name: message".
  std::string call_bus(const char *member, MessagePtr *reply, int first_arg_type, ...);
  // Calls a bus method that takes one string and returns one string or
  // nothing; the result in *result.
  std::string call_bus_string(const char *member, const std::string &argument, std::string *result = nullptr);

  // Queues `message` and writes out everything queued.
  bool send(KestMessage *message);
  // Adds a match rule with AddMatch and waits for the bus's answer.
  std::string add_match(const std::string &rule);

  // The first message received (kept or newly read) for which `wanted`
  // holds, taken out of the kept ones; null after `timeout_ms`.
  MessagePtr wait_for(const std::function<bool(KestMessage *)> &wanted, int timeout_ms = WAIT_MS);
  // The next signal with this member (any interface).
  MessagePtr wait_for_signal(const std::string &member, int timeout_ms = WAIT_MS);
  // Reads for `ms` milliseconds and returns how many messages for which
  // `wanted` holds arrived (kept ones included); they are dropped.
  int count_for(const std::function<bool(KestMessage *)> &wanted, int ms);
  // Drops every kept message.
  void forget() { inbox_.clear(); }
  // Whether the connection is still open (reads what is waiting first).
  bool still_connected(int ms = 0);
  void close();

 private:
  void read_some(int timeout_ms);

  KestConnection *connection_ = nullptr;
  std::string name_;
  std::string failure_;
  std::deque<MessagePtr> inbox_;
};

}  // namespace kest_test

#endif
