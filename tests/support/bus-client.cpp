/*
 * Wraps one private bus connection so that a test can make blocking calls and wait a bounded time
 * for messages. Incoming traffic goes through read_some(), which moves whatever the connection has
 * queued into inbox_; wait_for() and count_for() then pick from that queue in arrival order and
 * leave the rest. Failures come back as "name: message" strings, with an empty string for success.
 * The calls and send() use connection_ unchecked, so test connected() first.
 */
#include "tests/support/bus-client.h"

#include <stdarg.h>

#include <chrono>

#include "kest/kest-bus.h"
#include "kest/kest-message-args.h"
#include "kest/kest-protocol.h"

namespace kest_test {

namespace {

long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Frees the error as well as formatting it, so its fields must not be read afterwards. An error
// that was never set gives "(no error): ".
std::string error_text(KestError *error) {
  std::string text = std::string(error->name != nullptr ? error->name : "(no error)") + ": " +
                     (error->message != nullptr ? error->message : "");
  kest_error_free(error);
  return text;
}

}  // namespace

// release() empties the source, so exactly one owner drops the reference. Without the
// self-assignment test, the message would be unreferenced and then kept.
MessagePtr &MessagePtr::operator=(MessagePtr &&other) noexcept {
  if (this != &other) {
    if (message_ != nullptr)
      kest_message_unref(message_);
    message_ = other.release();
  }
  return *this;
}

MessagePtr::~MessagePtr() {
  if (message_ != nullptr)
    kest_message_unref(message_);
}

KestMessage *MessagePtr::release() {
  KestMessage *message = message_;
  message_ = nullptr;
  return message;
}

BusClient::BusClient(const std::string &address, bool hello) {
  KestError error = KEST_ERROR_INIT;
  connection_ = kest_connection_open_private(address.c_str(), &error);
  if (connection_ == nullptr) {
    failure_ = error_text(&error);
    return;
  }
  kest_connection_set_exit_on_disconnect(connection_, false);
  if (hello) {
    if (!kest_bus_register(connection_, &error)) {
      failure_ = error_text(&error);
      // Resets connection_ to null, which is how connected() reports the failed registration.
      close();
      return;
    }
    name_ = kest_bus_get_unique_name(connection_);
  }
}

BusClient::~BusClient() { close(); }

// May be called repeatedly: the null test makes the destructor's call harmless after an explicit
// close. Kept messages are lost, while name_ and failure_ remain.
void BusClient::close() {
  inbox_.clear();
  if (connection_ != nullptr) {
    kest_connection_close(connection_);
    kest_connection_unref(connection_);
    connection_ = nullptr;
  }
}

MessagePtr BusClient::call(KestMessage *call, std::string *error, int timeout_ms) {
  KestError e = KEST_ERROR_INIT;
  KestMessage *reply = kest_connection_send_with_reply_and_block(connection_, call, timeout_ms, &e);
  if (reply == nullptr && error != nullptr)
    *error = error_text(&e);
  kest_error_free(&e);
  return MessagePtr(reply);
}

// Arguments are passed by address, as in call_bus_string(), where a string goes in as &text.
// *reply is written only on success.
std::string BusClient::call_bus(const char *member, MessagePtr *reply, int first_arg_type, ...) {
  MessagePtr message(kest_message_new_method_call(KEST_SERVICE_KEST, KEST_PATH_KEST, KEST_INTERFACE_KEST, member));
  if (!message)
    return "no memory";
  va_list args;
  va_start(args, first_arg_type);
  bool appended = kest_message_append_args_valist(message.get(), first_arg_type, args);
  va_end(args);
  if (!appended)
    return "no memory";
  std::string error;
  MessagePtr answer = call(message.get(), &error);
  if (!answer)
    return error;
  if (reply != nullptr)
    *reply = std::move(answer);
  return "";
}

std::string BusClient::call_bus_string(const char *member, const std::string &argument, std::string *result) {
  MessagePtr reply;
  const char *text = argument.c_str();
  std::string outcome = call_bus(member, &reply, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
  // The reply is parsed only when a result is wanted, so a method that returns nothing, such as
  // AddMatch, does not fail here for lacking a string.
  if (outcome.empty() && result != nullptr) {
    KestError error = KEST_ERROR_INIT;
    const char *value = nullptr;
    if (kest_message_get_args(reply.get(), &error, KEST_TYPE_STRING, &value, KEST_TYPE_INVALID))
      *result = value;
    else
      outcome = error_text(&error);
  }
  return outcome;
}

bool BusClient::send(KestMessage *message) {
  if (!kest_connection_send(connection_, message, nullptr))
    return false;
  kest_connection_flush(connection_);
  return true;
}

std::string BusClient::add_match(const std::string &rule) { return call_bus_string("AddMatch", rule); }

void BusClient::read_some(int timeout_ms) {
  if (connection_ == nullptr || !kest_connection_get_is_connected(connection_))
    return;
  kest_connection_read_write(connection_, timeout_ms);
  // Empties the connection's queue completely; each popped reference passes to a MessagePtr in
  // inbox_.
  while (KestMessage *message = kest_connection_pop_message(connection_))
    inbox_.emplace_back(message);
}

MessagePtr BusClient::wait_for(const std::function<bool(KestMessage *)> &wanted, int timeout_ms) {
  long deadline = now_ms() + timeout_ms;
  for (;;) {
    // Kept messages are searched before the time is checked, so a match already in inbox_ is found
    // even with a timeout of 0.
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (wanted(it->get())) {
        MessagePtr found = std::move(*it);
        inbox_.erase(it);
        return found;
      }
    }
    long left = deadline - now_ms();
    if (left <= 0 || connection_ == nullptr)
      return MessagePtr();
    size_t before = inbox_.size();
    // Waits in slices of at most 100 ms: with 250 ms left the reads get 100, 100 and 50 if nothing
    // arrives.
    read_some(static_cast<int>(left < 100 ? left : 100));
    // Gives up early on a lost connection, but only when the last read brought nothing; otherwise
    // the new messages are searched once more.
    if (inbox_.size() == before && !kest_connection_get_is_connected(connection_))
      return MessagePtr();
  }
}

MessagePtr BusClient::wait_for_signal(const std::string &member, int timeout_ms) {
  return wait_for(
      [&](KestMessage *m) {
        // The null test must come first, since comparing a std::string with a null pointer is
        // undefined.
        return kest_message_get_type(m) == KEST_MESSAGE_TYPE_SIGNAL && kest_message_get_member(m) != nullptr &&
               member == kest_message_get_member(m);
      },
      timeout_ms);
}

int BusClient::count_for(const std::function<bool(KestMessage *)> &wanted, int ms) {
  long deadline = now_ms() + ms;
  // Uses up the whole period before counting, because a test for "no more than n" must also catch
  // late arrivals. With ms = 120, quiet reads last 50, 50 and 20 ms.
  for (long left = ms; left > 0; left = deadline - now_ms())
    read_some(static_cast<int>(left < 50 ? left : 50));
  int count = 0;
  for (auto it = inbox_.begin(); it != inbox_.end();) {
    if (wanted(it->get())) {
      ++count;
      it = inbox_.erase(it);
    } else {
      ++it;
    }
  }
  return count;
}

bool BusClient::still_connected(int ms) {
  // A hangup by the other side shows only once the socket is read. Messages read here stay in
  // inbox_.
  read_some(ms);
  return connection_ != nullptr && kest_connection_get_is_connected(connection_);
}

}  // namespace kest_test
