// Connections over a real local socket pair in one process: sending and
// receiving, serials, the outgoing queue, taking messages off the incoming
// queue, disconnection and its "Disconnected" signal, exit on disconnect,
// shared and private connections opened from addresses, settings and
// application data, and allocation failures while sending.
#include <fcntl.h>
#include <poll.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kest/connection/connection.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/foundation/fault-injection.h"
#include "kest/loop/main-loop.h"
#include "kest/foundation/memory-internal.h"
#include "kest/message/message.h"
#include "kest/transport/socket-transport.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"
#include "tests/support/child-process.h"
#include "tests/support/connection-pair.h"

using kest_test::ConnectionPair;
using testing::HasSubstr;

namespace {

// Path and interface are fixed and the member varies, so tests recognise their messages by member.
// The caller owns the returned reference. A failure is recorded by the expectation but does not
// stop the calling test.
KestMessage *new_signal(const char *member) {
  KestMessage *message = kest_message_new_signal("/org/example/Obj", "org.example.Iface", member);
  EXPECT_NE(message, nullptr);
  return message;
}

// Pumps until the server end has `count` messages queued, then takes them.
std::vector<KestMessage *> receive(const ConnectionPair &pair, KestConnection *at, size_t count) {
  // The caller owns the references in the result and drops them with unref_all. Callers check the
  // size before indexing, because the vector is short if pumping gives up before enough messages
  // arrive.
  std::vector<KestMessage *> received;
  kest_test::pump_until(pair, [&] {
    // Empties the queue in each round, so messages are kept in arrival order and the result can
    // hold more than `count` if several came in together.
    for (KestMessage *m = kest_connection_pop_message(at); m != nullptr; m = kest_connection_pop_message(at))
      received.push_back(m);
    return received.size() >= count;
  });
  return received;
}

void unref_all(std::vector<KestMessage *> *messages) {
  for (KestMessage *m : *messages)
    kest_message_unref(m);
  // Leaves no pointers to released messages behind in the caller's vector.
  messages->clear();
}

// Accepts null, so the result of a pop can be passed straight in. Interface, member and path must
// all match, which keeps an ordinary signal with the same member name from being taken for it.
bool is_disconnected_signal(KestMessage *message) {
  return message != nullptr && kest_message_is_signal(message, "org.ostrel.Kest.Local", "Disconnected") &&
         kest_message_has_path(message, "/org/ostrel/Kest/Local");
}

// Starts each test with both ends authenticated, so a sent message can be written straight away.
// Some tests close one end themselves before TearDown closes the pair.
class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kest_test::make_authenticated_pair(&pair_)); }
  void TearDown() override { kest_test::close_pair(&pair_); }
  ConnectionPair pair_;
};

// A pair whose ends have not authenticated yet: nothing is written, so
// sent messages stay in the outgoing queue.
class UnauthenticatedConnectionTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kest_test::make_connection_pair(&pair_)); }
  void TearDown() override { kest_test::close_pair(&pair_); }
  // Drops every queued outgoing message as if it had been written.
  void drain_outgoing(KestConnection *connection) {
    // Both calls in the loop work on the queue and need the connection lock. The first one looks
    // at the oldest message without removing it; the second takes it off, which is what lets the
    // loop end.
    _kest_connection_lock(connection);
    while (_kest_connection_has_messages_to_send_unlocked(connection))
      _kest_connection_message_sent_unlocked(connection, _kest_connection_get_message_to_send(connection));
    _kest_connection_unlock(connection);
  }
  ConnectionPair pair_;
};

}  // namespace

// Sending and receiving.

TEST_F(ConnectionTest, MessagesArriveInOrderWithTheSerialsGivenOnSending) {
  std::vector<uint32_t> serials;
  for (const char *member : {"A", "B", "C"}) {
    KestMessage *message = new_signal(member);
    uint32_t serial = 0;
    // Sending assigns the serial and reports it through the last argument. The test can drop its
    // reference right afterwards because the queue holds its own.
    ASSERT_TRUE(kest_connection_send(pair_.client, message, &serial));
    serials.push_back(serial);
    kest_message_unref(message);
  }
  // A serial set by the caller is kept and does not use up one.
  KestMessage *preset = new_signal("D");
  kest_message_set_serial(preset, 77);
  uint32_t preset_serial = 0;
  ASSERT_TRUE(kest_connection_send(pair_.client, preset, &preset_serial));
  kest_message_unref(preset);
  KestMessage *after = new_signal("E");
  uint32_t after_serial = 0;
  ASSERT_TRUE(kest_connection_send(pair_.client, after, &after_serial));
  kest_message_unref(after);

  // Traced through: A, B and C use up 1, 2 and 3; D keeps its 77; E gets 4, neither 5 nor 78,
  // because the counter did not move for D.
  EXPECT_EQ(serials, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(preset_serial, 77u);
  EXPECT_EQ(after_serial, 4u);

  std::vector<KestMessage *> received = receive(pair_, pair_.server, 5);
  ASSERT_EQ(received.size(), 5u);
  const char *members[] = {"A", "B", "C", "D", "E"};
  const uint32_t expected_serials[] = {1, 2, 3, 77, 4};
  for (size_t i = 0; i < received.size(); i++) {
    EXPECT_STREQ(kest_message_get_member(received[i]), members[i]);
    // Read from the message the server received, so this checks that the serial travelled in the
    // header and was not merely reported to the sender.
    EXPECT_EQ(kest_message_get_serial(received[i]), expected_serials[i]);
  }
  unref_all(&received);
}

TEST_F(ConnectionTest, SerialsWrapToOneAndNeverGiveOutZero) {
  _kest_connection_lock(pair_.client);
  // The field holds the next serial to give out. From 0xfffffffe the three sends get 0xfffffffe,
  // then 0xffffffff, and then the increment overflows to 0, which is skipped in favour of 1.
  pair_.client->client_serial = 0xfffffffeu;
  _kest_connection_unlock(pair_.client);
  std::vector<uint32_t> serials;
  for (int i = 0; i < 3; i++) {
    KestMessage *message = new_signal("S");
    uint32_t serial = 0;
    ASSERT_TRUE(kest_connection_send(pair_.client, message, &serial));
    serials.push_back(serial);
    kest_message_unref(message);
  }
  EXPECT_EQ(serials, (std::vector<uint32_t>{0xfffffffeu, 0xffffffffu, 1u}));
}

TEST_F(ConnectionTest, SentMessageIsLockedAndReleasedOnceWritten) {
  KestMessage *message = new_signal("S");
  ASSERT_TRUE(kest_connection_send(pair_.client, message, nullptr));
  // A locked message can no longer be changed, so its content stays what was given to the queue
  // while the caller still holds a reference.
  EXPECT_TRUE(message->locked);
  // Before the flush the queue may still hold a second reference to the message. The count below
  // is checked after it, when writing is complete.
  kest_connection_flush(pair_.client);
  EXPECT_FALSE(kest_connection_has_messages_to_send(pair_.client));
  // Only the caller's reference is left: the connection let go of its own.
  EXPECT_EQ(_kest_atomic_get(&message->refcount), 1);
  kest_message_unref(message);
}

TEST_F(ConnectionTest, LargeMessageIsWrittenOverSeveralIterationsIntact) {
  // Byte i becomes 'a' + i % 26, so index 27 holds 'b'. With a pattern in place of one repeated
  // character, a lost or misplaced piece shows up in the comparison.
  std::string text(300000, 'x');
  for (size_t i = 0; i < text.size(); i++)
    text[i] = static_cast<char>('a' + i % 26);
  KestMessage *message = new_signal("Big");
  const char *value = text.c_str();
  // For a string argument the function takes the address of the pointer, not the pointer itself,
  // which is why `value` exists as a variable.
  ASSERT_TRUE(kest_message_append_args(message, KEST_TYPE_STRING, &value, KEST_TYPE_INVALID));
  ASSERT_TRUE(kest_connection_send(pair_.client, message, nullptr));
  // More than a socket buffer: it cannot all be written at once.
  EXPECT_TRUE(kest_connection_has_messages_to_send(pair_.client));
  // The text alone is 300000 bytes and the header comes on top. The message counts in full until
  // it is completely written, so a first partial write does not lower the size.
  EXPECT_GT(kest_connection_get_outgoing_size(pair_.client), 300000);
  kest_message_unref(message);

  std::vector<KestMessage *> received = receive(pair_, pair_.server, 1);
  ASSERT_EQ(received.size(), 1u);
  // Points into the received message and is not freed here, so the comparison has to happen before
  // unref_all.
  const char *got = nullptr;
  ASSERT_TRUE(kest_message_get_args(received[0], nullptr, KEST_TYPE_STRING, &got, KEST_TYPE_INVALID));
  EXPECT_EQ(std::string(got), text);
  EXPECT_EQ(kest_connection_get_outgoing_size(pair_.client), 0);
  unref_all(&received);
}

TEST_F(UnauthenticatedConnectionTest, OutgoingQueueAndCountersFollowQueuedMessages) {
  EXPECT_FALSE(kest_connection_has_messages_to_send(pair_.client));
  EXPECT_EQ(kest_connection_get_outgoing_size(pair_.client), 0);

  KestMessage *first = new_signal("First");
  KestMessage *second = new_signal("Second");
  ASSERT_TRUE(kest_connection_send(pair_.client, first, nullptr));
  // Taken between the two sends, so that the first message's share can be compared with its
  // encoded length and the second must add to it.
  long one = kest_connection_get_outgoing_size(pair_.client);
  ASSERT_TRUE(kest_connection_send(pair_.client, second, nullptr));
  long two = kest_connection_get_outgoing_size(pair_.client);

  const KestString *header;
  const KestString *body;
  _kest_message_get_network_data(first, &header, &body);
  // The queue's size is in encoded bytes, header plus body. A signal without arguments has an
  // empty body, so here the header makes up the whole amount.
  EXPECT_EQ(one, _kest_string_get_length(header) + _kest_string_get_length(body));
  EXPECT_GT(two, one);
  EXPECT_TRUE(kest_connection_has_messages_to_send(pair_.client));
  EXPECT_EQ(pair_.client->n_outgoing, 2);
  EXPECT_EQ(kest_connection_get_outgoing_unix_fds(pair_.client), 0);
  // The transport is handed the oldest first.
  _kest_connection_lock(pair_.client);
  // Looking does not remove: both messages are still queued after this and arrive at the server
  // below.
  EXPECT_EQ(_kest_connection_get_message_to_send(pair_.client), first);
  _kest_connection_unlock(pair_.client);

  // Authenticating lets the queue drain to the peer, oldest first.
  std::vector<KestMessage *> received = receive(pair_, pair_.server, 2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_STREQ(kest_message_get_member(received[0]), "First");
  EXPECT_STREQ(kest_message_get_member(received[1]), "Second");
  EXPECT_EQ(kest_connection_get_outgoing_size(pair_.client), 0);
  EXPECT_FALSE(kest_connection_has_messages_to_send(pair_.client));
  unref_all(&received);
  // The test keeps its references until here because it reads the first message's encoded data and
  // compares its pointer after sending.
  kest_message_unref(first);
  kest_message_unref(second);
}

TEST_F(UnauthenticatedConnectionTest, MessageWithDescriptorIsRefusedWithoutDescriptorPassing) {
  // The rest of the test depends on this: without authentication, passing descriptors has not been
  // agreed on, and so the message must be refused.
  ASSERT_FALSE(kest_connection_can_send_type(pair_.client, KEST_TYPE_UNIX_FD));
  KestMessage *message = new_signal("WithFd");
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(kest_message_append_args(message, KEST_TYPE_UNIX_FD, &fd, KEST_TYPE_INVALID));
  close(fd);
  EXPECT_FALSE(kest_connection_send(pair_.client, message, nullptr));
  EXPECT_FALSE(kest_connection_has_messages_to_send(pair_.client));
  // The refusal comes before a serial is given out. The message is left as it was, with serial 0,
  // and can be used again for the second attempt below.
  EXPECT_EQ(kest_message_get_serial(message), 0u);

  // The preallocated path drops it and gives the preallocation back.
  KestPreallocatedSend *preallocated = kest_connection_preallocate_send(pair_.client);
  ASSERT_NE(preallocated, nullptr);
  kest_connection_send_preallocated(pair_.client, preallocated, message, nullptr);
  EXPECT_FALSE(kest_connection_has_messages_to_send(pair_.client));
  kest_message_unref(message);
}

TEST(ConnectionCanSendType, AnswersByTypeCode) {
  ConnectionPair pair;
  ASSERT_TRUE(kest_test::make_connection_pair(&pair));
  struct Case {
    int type;
    bool expected;
  } cases[] = {
      {KEST_TYPE_INT32, true},      {KEST_TYPE_STRING, true}, {KEST_TYPE_ARRAY, true},
      {KEST_TYPE_VARIANT, true},    {'Z', false},             {KEST_TYPE_INVALID, false},
      {KEST_TYPE_UNIX_FD, false},  // not negotiated before authentication
  };
  // The function returns the library's own boolean type; comparing with 0 turns it into a real
  // bool before it is matched with the expectation.
  for (const Case &c : cases)
    EXPECT_EQ(kest_connection_can_send_type(pair.client, c.type) != 0, c.expected) << "type " << c.type;
  kest_test::close_pair(&pair);
}

TEST_F(UnauthenticatedConnectionTest, PreallocatedSendQueuesAndFreeingGivesEverythingBack) {
  KestPreallocatedSend *unused = kest_connection_preallocate_send(pair_.client);
  ASSERT_NE(unused, nullptr);
  // A preallocation does not have to be used, but one that is not sent must be given back like
  // this.
  kest_connection_free_preallocated_send(pair_.client, unused);

  KestPreallocatedSend *preallocated = kest_connection_preallocate_send(pair_.client);
  ASSERT_NE(preallocated, nullptr);
  KestMessage *message = new_signal("Pre");
  uint32_t serial = 0;
  // Uses up the preallocation, so it must not be freed afterwards. The call has no result to
  // check, since the memory it needs was set aside in advance.
  kest_connection_send_preallocated(pair_.client, preallocated, message, &serial);
  // The first serial is still available: preallocating and then freeing did not consume one.
  EXPECT_EQ(serial, 1u);
  EXPECT_TRUE(kest_connection_has_messages_to_send(pair_.client));
  kest_message_unref(message);
  // Nothing is written before authentication, so the queued message is taken off by hand, which
  // also drops the queue's reference to it.
  drain_outgoing(pair_.client);
}

TEST_F(UnauthenticatedConnectionTest, PreallocatedSendChecksTheMessageHeader) {
  // Each case lacks exactly one required header field: the method call has no member and the
  // signal has no interface. The path is set for both, so it cannot be what is refused.
  struct Case {
    int type;
    const char *interface;
    const char *member;
    const char *failed_check;
  } cases[] = {
      {KEST_MESSAGE_TYPE_METHOD_CALL, "org.example.I", nullptr, "kest_message_get_member (message) != NULL"},
      {KEST_MESSAGE_TYPE_SIGNAL, nullptr, "M", "kest_message_get_interface (message) != NULL"},
  };
  for (const Case &c : cases) {
    KestMessage *message = kest_message_new(c.type);
    ASSERT_NE(message, nullptr);
    kest_message_set_path(message, "/p");
    if (c.interface != nullptr)
      kest_message_set_interface(message, c.interface);
    if (c.member != nullptr)
      kest_message_set_member(message, c.member);
    KestPreallocatedSend *preallocated = kest_connection_preallocate_send(pair_.client);
    std::string err = kest_test::capture_stderr(
        [&] { kest_connection_send_preallocated(pair_.client, preallocated, message, nullptr); });
    EXPECT_THAT(err, HasSubstr("assertion")) << c.failed_check;
    EXPECT_FALSE(kest_connection_has_messages_to_send(pair_.client));
    // When the header check fails the preallocation stays with the caller, who has to free it.
    // This differs from a refused descriptor, where the send itself gives the preallocation back.
    kest_connection_free_preallocated_send(pair_.client, preallocated);
    kest_message_unref(message);
  }
}

// Taking messages off the incoming queue.

TEST_F(ConnectionTest, BorrowReturnStealAndPop) {
  for (const char *member : {"One", "Two", "Three"}) {
    KestMessage *message = new_signal(member);
    ASSERT_TRUE(kest_connection_send(pair_.client, message, nullptr));
    kest_message_unref(message);
  }
  // All three must be queued before the first borrow, so that the counts below change through the
  // test's own steps and not through late arrivals.
  ASSERT_TRUE(kest_test::pump_until(pair_, [&] { return pair_.server->n_incoming == 3; }));

  KestMessage *borrowed = kest_connection_borrow_message(pair_.server);
  ASSERT_NE(borrowed, nullptr);
  EXPECT_STREQ(kest_message_get_member(borrowed), "One");
  // While a message is lent out nothing else can be taken.
  EXPECT_EQ(pair_.server->n_incoming, 3);
  // Puts the message back at the head, so the next borrow yields "One" again and not "Two".
  kest_connection_return_message(pair_.server, borrowed);

  borrowed = kest_connection_borrow_message(pair_.server);
  ASSERT_NE(borrowed, nullptr);
  EXPECT_STREQ(kest_message_get_member(borrowed), "One");
  // Turns the loan into ownership: the message leaves the queue, taking the count from 3 to 2, and
  // the former borrower now has to unreference it.
  kest_connection_steal_borrowed_message(pair_.server, borrowed);
  EXPECT_EQ(pair_.server->n_incoming, 2);
  kest_message_unref(borrowed);

  KestMessage *popped = kest_connection_pop_message(pair_.server);
  ASSERT_NE(popped, nullptr);
  EXPECT_STREQ(kest_message_get_member(popped), "Two");

  // Returning a message that is not the borrowed one is a misuse.
  borrowed = kest_connection_borrow_message(pair_.server);
  // One and Two are gone, so this is "Three", the last message. It still counts as queued while
  // lent out, hence the 1 below.
  ASSERT_NE(borrowed, nullptr);
  // While it is lent out, popping or dispatching takes nothing and leaves
  // the borrower its right to give the message back.
  EXPECT_EQ(kest_connection_pop_message(pair_.server), nullptr);
  kest_connection_dispatch(pair_.server);
  EXPECT_EQ(pair_.server->n_incoming, 1);
  // Borrowing acquires the right to dispatch and keeps it until the message is returned or stolen.
  // The refused pop and dispatch must not release it on the borrower's behalf.
  EXPECT_TRUE(pair_.server->dispatch_token.held);
  // `popped` is a live message but not the lent one. The check reports that and changes nothing,
  // so the correct return that follows still works.
  std::string err = kest_test::capture_stderr([&] { kest_connection_return_message(pair_.server, popped); });
  EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text("message == connection->message_borrowed")));
  kest_connection_return_message(pair_.server, borrowed);
  kest_message_unref(popped);

  // Nothing borrowed: the dispatch right is not held either.
  err = kest_test::capture_stderr([&] { kest_connection_return_message(pair_.server, borrowed); });
  // The same check catches this, because no message is recorded as borrowed any more. The pointer
  // is still good for comparing, since the queue holds the message.
  EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text("message == connection->message_borrowed")));

  // "Three" went back into the queue when it was returned, so there is something left to dispatch.
  EXPECT_EQ(kest_connection_get_dispatch_status(pair_.server), KEST_DISPATCH_DATA_REMAINS);
  // Dispatching drops what no handler takes.
  EXPECT_EQ(kest_connection_dispatch(pair_.server), KEST_DISPATCH_COMPLETE);
  // On an empty queue both pop and borrow return null. A failed borrow leaves nothing to return.
  EXPECT_EQ(kest_connection_pop_message(pair_.server), nullptr);
  EXPECT_EQ(kest_connection_borrow_message(pair_.server), nullptr);
}

namespace {

// Receives what the callbacks below record. They are plain functions, so each finds its recorder
// through the data pointer given at registration.
struct StatusRecorder {
  std::vector<KestDispatchStatus> statuses;
  int wakeups = 0;
  int freed = 0;
};

// The smallest main loop: keeps the watches a connection announces and
// polls them.
struct WatchDriver {
  std::vector<KestWatch *> watches;
  int removed = 0;

  static kest_bool_t add(KestWatch *watch, void *data) {
    // Keeps the bare pointer without taking a reference, so the entry is valid just until the
    // connection calls remove for it.
    static_cast<WatchDriver *>(data)->watches.push_back(watch);
    return true;
  }
  static void remove(KestWatch *watch, void *data) {
    auto *driver = static_cast<WatchDriver *>(data);
    std::erase(driver->watches, watch);
    driver->removed++;
  }
  // Has nothing to do, because iterate() asks each watch again in each round whether it is
  // enabled.
  static void toggled(KestWatch *, void *) {}

  // One poll of the enabled watches, handling whatever is ready.
  void iterate(int timeout_milliseconds) {
    // The two vectors run in parallel: fds[i] was built from polled[i]. A disabled watch is left
    // out of both, so an index here does not match one in `watches`.
    std::vector<pollfd> fds;
    std::vector<KestWatch *> polled;
    for (KestWatch *watch : watches) {
      if (!kest_watch_get_enabled(watch))
        continue;
      // A watch that wants to read gives POLLIN, one that wants to write gives POLLOUT. Hangup and
      // error are not requested, since poll reports them anyway; they appear just in the
      // translation back below.
      unsigned int flags = kest_watch_get_flags(watch);
      short events = 0;
      if (flags & KEST_WATCH_READABLE)
        events |= POLLIN;
      if (flags & KEST_WATCH_WRITABLE)
        events |= POLLOUT;
      fds.push_back(pollfd{kest_watch_get_unix_fd(watch), events, 0});
      polled.push_back(watch);
    }
    // Zero means the timeout passed and a negative value means poll failed, for instance on an
    // interruption. Either way the round ends and the caller's loop tries again.
    if (poll(fds.data(), fds.size(), timeout_milliseconds) <= 0)
      return;
    for (size_t i = 0; i < fds.size(); i++) {
      unsigned int condition = 0;
      if (fds[i].revents & POLLIN)
        condition |= KEST_WATCH_READABLE;
      if (fds[i].revents & POLLOUT)
        condition |= KEST_WATCH_WRITABLE;
      if (fds[i].revents & POLLHUP)
        condition |= KEST_WATCH_HANGUP;
      if (fds[i].revents & POLLERR)
        condition |= KEST_WATCH_ERROR;
      // A handler may remove watches; handle only those still announced.
      if (condition != 0 && std::find(watches.begin(), watches.end(), polled[i]) != watches.end())
        kest_watch_handle(polled[i], condition);
    }
  }
};

void record_status(KestConnection *, KestDispatchStatus status, void *data) {
  static_cast<StatusRecorder *>(data)->statuses.push_back(status);
}
void record_wakeup(void *data) { static_cast<StatusRecorder *>(data)->wakeups++; }
void count_free(void *data) { static_cast<StatusRecorder *>(data)->freed++; }

}  // namespace

TEST_F(ConnectionTest, DispatchStatusFunctionHearsChangesAndWakeupHearsArrivals) {
  StatusRecorder recorder;
  // Both functions get the same recorder and the same free function, so its `freed` count is due
  // to reach 2, one for each registration.
  kest_connection_set_dispatch_status_function(pair_.server, record_status, &recorder, count_free);
  kest_connection_set_wakeup_main_function(pair_.server, record_wakeup, &recorder, count_free);

  WatchDriver driver;
  ASSERT_TRUE(kest_connection_set_watch_functions(pair_.server, WatchDriver::add, WatchDriver::remove,
                                                  WatchDriver::toggled, &driver, nullptr));
  // The transport's read and write watches.
  EXPECT_EQ(driver.watches.size(), 2u);

  KestMessage *message = new_signal("S");
  ASSERT_TRUE(kest_connection_send(pair_.client, message, nullptr));
  kest_message_unref(message);
  // The server reads here through its watches alone, as a main loop would have it, and not through
  // the pump helper. With 500 rounds of at most 10 ms the wait ends after about 5 seconds.
  for (int i = 0; i < 500 && pair_.server->n_incoming == 0; i++)
    driver.iterate(10);
  ASSERT_EQ(pair_.server->n_incoming, 1);
  EXPECT_GE(recorder.wakeups, 1);
  ASSERT_FALSE(recorder.statuses.empty());
  EXPECT_EQ(recorder.statuses.back(), KEST_DISPATCH_DATA_REMAINS);

  KestMessage *popped = kest_connection_pop_message(pair_.server);
  kest_message_unref(popped);
  // Taking the last message is itself a change of status, and the function hears of it without
  // anyone asking for the status.
  EXPECT_EQ(recorder.statuses.back(), KEST_DISPATCH_COMPLETE);
  // Only changes are reported.
  for (size_t i = 1; i < recorder.statuses.size(); i++)
    EXPECT_NE(recorder.statuses[i], recorder.statuses[i - 1]);

  // Replacing a function releases the old data; so does the end of the
  // connection.
  StatusRecorder other;
  kest_connection_set_dispatch_status_function(pair_.server, record_status, &other, count_free);
  // Just the status function was replaced. The wakeup function still holds the recorder, so its
  // data is released when the connection closes, which brings the count to 2.
  EXPECT_EQ(recorder.freed, 1);
  // Closed here and not left to TearDown: the callbacks point at `driver` and the recorders, which
  // are local and gone by the time TearDown runs.
  kest_test::close_connection(&pair_.server);
  EXPECT_EQ(recorder.freed, 2);
  EXPECT_EQ(other.freed, 1);
  // Disconnecting withdrew the watches.
  EXPECT_TRUE(driver.watches.empty());
}

TEST(ConnectionMemoryPause, FollowsTheTimeout) {
  // The pause is a third of the timeout in whole milliseconds, so 100 gives 33 and 1000 gives 333.
  // Timeouts below 100 give no pause, while -1 and anything above 1000 give 1000.
  struct Case {
    int timeout;
    int pause;
  } cases[] = {{-1, 1000}, {0, 0}, {99, 0}, {100, 33}, {300, 100}, {1000, 333}, {1001, 1000}, {60000, 1000}};
  for (const Case &c : cases)
    EXPECT_EQ(_kest_connection_memory_pause_milliseconds(c.timeout), c.pause) << "timeout " << c.timeout;
}

// Disconnection.

TEST_F(ConnectionTest, PeerClosingQueuesOneDisconnectedSignalAndDropsOutgoingMessages) {
  kest_test::close_connection(&pair_.server);
  // The client learns of the closed peer by working on its own socket, so both ends are pumped
  // until it does.
  ASSERT_TRUE(kest_test::pump_until(pair_, [&] { return !kest_connection_get_is_connected(pair_.client); }));

  // Messages sent to a dead peer are queued, then dropped when the loss is
  // noticed.
  KestMessage *late = new_signal("Late");
  EXPECT_TRUE(kest_connection_send(pair_.client, late, nullptr));
  kest_message_unref(late);

  // This call is where the loss is dealt with: it drops the unsent message and queues the
  // Disconnected signal, and that signal is the data that remains.
  EXPECT_EQ(kest_connection_get_dispatch_status(pair_.client), KEST_DISPATCH_DATA_REMAINS);
  EXPECT_FALSE(kest_connection_has_messages_to_send(pair_.client));
  EXPECT_EQ(kest_connection_get_outgoing_size(pair_.client), 0);

  KestMessage *signal = kest_connection_pop_message(pair_.client);
  ASSERT_TRUE(is_disconnected_signal(signal));
  EXPECT_EQ(kest_message_get_type(signal), KEST_MESSAGE_TYPE_SIGNAL);
  kest_message_unref(signal);

  // Asks repeatedly, because a connection that queued its signal again on each status call would
  // pass a single look.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(kest_connection_get_dispatch_status(pair_.client), KEST_DISPATCH_COMPLETE);
    EXPECT_EQ(kest_connection_pop_message(pair_.client), nullptr);
  }
  // With the connection gone and its signal taken there is no more work to come, and false tells a
  // caller's loop to stop.
  EXPECT_FALSE(kest_connection_read_write_dispatch(pair_.client, 0));
  EXPECT_FALSE(kest_connection_read_write(pair_.client, 0));
}

TEST_F(ConnectionTest, ReadWriteDispatchReportsTheDisconnectedSignalStillToCome) {
  kest_test::close_connection(&pair_.server);
  ASSERT_TRUE(kest_test::pump_until(pair_, [&] { return !kest_connection_get_is_connected(pair_.client); }));
  // The first step queues the signal and dispatches it; then nothing is
  // left.
  int steps = 0;
  // The limit of 10 steps turns a loop that would not end into a failed expectation. A timeout of
  // 0 keeps each step from blocking.
  while (kest_connection_read_write_dispatch(pair_.client, 0) && steps < 10)
    steps++;
  EXPECT_LT(steps, 10);
  EXPECT_EQ(kest_connection_get_dispatch_status(pair_.client), KEST_DISPATCH_COMPLETE);
  // The link holds the signal until the disconnection is dealt with; null means that it has been
  // moved to the queue and cannot be queued again.
  EXPECT_EQ(pair_.client->disconnect_message_link, nullptr);
}

TEST(ConnectionExitOnDisconnect, TakingTheSignalEndsTheProcessOnlyWhenAsked) {
  for (bool exit_on_disconnect : {true, false}) {
    int status = 0;
    // Runs in a child because the library itself ends the process. Exit code 10 means the pair
    // could not be made, 11 that another message or none came, and 0 that the child survived
    // taking the signal.
    pid_t pid = kest_test::fork_child([exit_on_disconnect] {
      ConnectionPair pair;
      if (!kest_test::make_authenticated_pair(&pair))
        return 10;
      kest_connection_set_exit_on_disconnect(pair.client, exit_on_disconnect);
      kest_test::close_connection(&pair.server);
      kest_test::pump_until(pair, [&] { return !kest_connection_get_is_connected(pair.client); });
      KestMessage *message = kest_connection_pop_message(pair.client);
      if (!is_disconnected_signal(message))
        return 11;
      kest_message_unref(message);
      return 0;
    });
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(kest_test::wait_child(pid, 10000, &status));
    ASSERT_TRUE(WIFEXITED(status));
    // The child's own code returns 0, 10 or 11, so a 1 can only come from the library ending the
    // process.
    EXPECT_EQ(WEXITSTATUS(status), exit_on_disconnect ? 1 : 0) << "exit_on_disconnect " << exit_on_disconnect;
  }
}

TEST(ConnectionRelease, DroppingTheLastReferenceOfAConnectedPrivateConnectionWarnsAndKeepsIt) {
  std::string err;
  // A child keeps the misuse, and the connection it leaves open, out of the test program. It
  // leaves through _exit, so no destructor or closing helper touches the connection afterwards.
  int status = kest_test::run_in_child(
      "0",
      [] {
        ConnectionPair pair;
        if (!kest_test::make_authenticated_pair(&pair))
          _exit(10);
        KestConnection *client = pair.client;
        // The pair's pointer stands for the single reference, so this drops the last one while the
        // connection is still open.
        kest_connection_unref(client);
        // Still usable: it was not freed.
        _exit(kest_connection_get_is_connected(client) ? 0 : 12);
      },
      &err);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(err, HasSubstr("The last reference on a connection was dropped without closing the connection. This "
                             "is a bug in an application. See kest_connection_unref() documentation for "
                             "details.\nMost likely, the application was supposed to call kest_connection_close(), "
                             "since this is a private connection.\n"));
}

// Opening from addresses; shared and private connections.

namespace {

// A listening end that does not accept on its own. Up to the backlog, clients can connect and stay
// pending, so a test can open connections first and call accept_one later, or leave them
// unaccepted altogether.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::string &path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds. The structure was zeroed above, so the
    // path is terminated whatever its length.
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
  }
  ~ListeningSocket() {
    for (KestConnection *c : accepted_)
      kest_test::close_connection(&c);
    close(fd_);
  }
  // Accepts one pending connection as a server end.
  KestConnection *accept_one() {
    // The flags apply to the accepted socket. The listening socket itself is blocking, so this
    // must be called when a client has already connected, or it waits for one.
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
      return nullptr;
    KestString guid;
    _kest_string_init_const(&guid, kest_test::kPairServerGuid);
    KestTransport *transport = _kest_transport_new_for_socket(fd, &guid, nullptr);
    if (transport == nullptr)
      return nullptr;
    KestConnection *connection = _kest_connection_new_for_transport(transport);
    // The connection holds its own reference to the transport, so the one from creating it is
    // dropped here.
    _kest_transport_unref(transport);
    // The listener keeps ownership and closes the connection in its destructor; a caller uses the
    // returned pointer but does not close it.
    accepted_.push_back(connection);
    return connection;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<KestConnection *> accepted_;
};

// Releases a shared connection the way the library's shutdown does.
void release_shared(KestConnection *connection) {
  // The internal call is needed because kest_connection_close refuses a shared connection with a
  // warning. The queue is emptied next, so that no message, the Disconnected signal among them, is
  // left in it.
  _kest_connection_close_possibly_shared(connection);
  for (KestMessage *m = kest_connection_pop_message(connection); m != nullptr;
       m = kest_connection_pop_message(connection))
    kest_message_unref(m);
  kest_connection_unref(connection);
}

}  // namespace

TEST(ConnectionOpen, SharedConnectionsAreReusedOnlyUnderAServerIdentity) {
  kest_test::TempDir dir;
  std::string path = dir.file("socket");
  // Nothing is accepted in this test. The clients stay pending in the backlog, so no
  // authentication takes place and a server's identity can be known from the address alone.
  ListeningSocket listener(path);
  std::string with_guid = "unix:path=" + path + ",guid=" + kest_test::kPairServerGuid;
  std::string without_guid = "unix:path=" + path;

  KestError error = KEST_ERROR_INIT;
  KestConnection *a = kest_connection_open(with_guid.c_str(), &error);
  ASSERT_NE(a, nullptr) << (error.message != nullptr ? error.message : "");
  KestConnection *b = kest_connection_open(with_guid.c_str(), &error);
  EXPECT_EQ(a, b);
  // The second open returned the same connection with a reference of its own, which is dropped
  // here while `a` keeps the first.
  kest_connection_unref(b);

  // Carries the same identity as `a`, yet must be a new connection: private opens do not look
  // among the recorded ones.
  KestConnection *p = kest_connection_open_private(with_guid.c_str(), &error);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, a);

  // Without a guid in the address the library cannot know that both opens lead to the same server,
  // so each makes a connection.
  KestConnection *c = kest_connection_open(without_guid.c_str(), &error);
  KestConnection *d = kest_connection_open(without_guid.c_str(), &error);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(c, d);
  EXPECT_NE(c, a);

  // Applications must not close a shared connection.
  std::string err = kest_test::capture_stderr([&] { kest_connection_close(a); });
  EXPECT_THAT(err, HasSubstr("Applications must not close shared connections - see kest_connection_close() docs. "
                             "This is a bug in the application.\n"));
  EXPECT_TRUE(kest_connection_get_is_connected(a));

  // Once disconnected it is forgotten: the next open makes a new one.
  release_shared(a);
  // Not compared with `a`, because the freed address could be used again for the new connection.
  // The test checks that the open works and that the identity is in place.
  KestConnection *e = kest_connection_open(with_guid.c_str(), &error);
  ASSERT_NE(e, nullptr);
  // The server has not accepted yet, so this id is the one from the address. The caller owns the
  // string and frees it.
  char *id = kest_connection_get_server_id(e);
  EXPECT_STREQ(id, kest_test::kPairServerGuid);
  kest_free(id);

  release_shared(e);
  // `c` and `d` count as shared although nobody shares them, so they need the same release as `a`.
  // `p` is private and can be closed in the ordinary way.
  release_shared(c);
  release_shared(d);
  kest_test::close_connection(&p);
}

TEST(ConnectionOpen, SharedConnectionTalksToItsServer) {
  kest_test::TempDir dir;
  std::string path = dir.file("socket");
  ListeningSocket listener(path);
  std::string address = "unix:path=" + path + ",guid=" + kest_test::kPairServerGuid;
  KestError error = KEST_ERROR_INIT;
  // Serves as a holder so that receive() can pump both ends. It is not closed as a pair: the
  // client is shared and the server end belongs to the listener.
  ConnectionPair pair;
  pair.client = kest_connection_open(address.c_str(), &error);
  ASSERT_NE(pair.client, nullptr);
  pair.server = listener.accept_one();
  ASSERT_NE(pair.server, nullptr);
  // Sent before authentication, so the message waits in the outgoing queue. Pumping in receive()
  // completes the handshake and then delivers it.
  KestMessage *message = new_signal("Hello");
  ASSERT_TRUE(kest_connection_send(pair.client, message, nullptr));
  kest_message_unref(message);
  std::vector<KestMessage *> received = receive(pair, pair.server, 1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_STREQ(kest_message_get_member(received[0]), "Hello");
  unref_all(&received);
  EXPECT_TRUE(kest_connection_get_is_authenticated(pair.client));
  release_shared(pair.client);
}

TEST(ConnectionOpen, FailureReportsTheFirstEntrysError) {
  // The first address has two entries that both fail, and the error must name the first one's
  // path. Where error_name is null the name is not checked, just the text.
  struct Case {
    const char *address;
    const char *error_name;
    const char *in_message;
  } cases[] = {
      {"unix:path=/nonexistent/first;unix:path=/nonexistent/second", nullptr, "/nonexistent/first"},
      {"foo:bar=1", "org.ostrel.Kest.Error.BadAddress",
       "Unknown address type (examples of valid types are \"tcp\" and on UNIX \"unix\")"},
      {"unix:tmpdir=/tmp", "org.ostrel.Kest.Error.BadAddress", "tmpdir"},
  };
  for (const Case &c : cases) {
    for (bool shared : {true, false}) {
      // A fresh holder for each attempt, because opening requires an unset error and these calls
      // are meant to set it.
      KestError error = KEST_ERROR_INIT;
      KestConnection *connection =
          shared ? kest_connection_open(c.address, &error) : kest_connection_open_private(c.address, &error);
      EXPECT_EQ(connection, nullptr) << c.address;
      ASSERT_TRUE(kest_error_is_set(&error)) << c.address;
      if (c.error_name != nullptr) {
        EXPECT_STREQ(error.name, c.error_name) << c.address;
      }
      EXPECT_THAT(error.message, HasSubstr(c.in_message)) << c.address;
      kest_error_free(&error);
    }
  }
}

TEST(ConnectionOpen, ArgumentChecks) {
  KestError error = KEST_ERROR_INIT;
  std::string err = kest_test::capture_stderr([&] { EXPECT_EQ(kest_connection_open(nullptr, &error), nullptr); });
  EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text("address != NULL")));
  // From here the holder is set, so the next open has to be stopped by its argument check. The
  // original text below shows that no connection error replaced it.
  kest_set_error_const(&error, KEST_ERROR_FAILED, "already");
  err = kest_test::capture_stderr(
      [&] { EXPECT_EQ(kest_connection_open_private("unix:path=/nonexistent/x", &error), nullptr); });
  EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text("(error) == NULL || !kest_error_is_set ((error))")));
  EXPECT_STREQ(error.message, "already");
  kest_error_free(&error);
  err = kest_test::capture_stderr([] { EXPECT_FALSE(kest_connection_get_is_connected(nullptr)); });
  EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text("connection != NULL")));
}

TEST(ConnectionRelease, DroppingTheRecordsReferenceOfAConnectedSharedConnectionWarns) {
  kest_test::TempDir dir;
  std::string path = dir.file("socket");
  ListeningSocket listener(path);
  std::string address = "unix:path=" + path + ",guid=" + kest_test::kPairServerGuid;
  std::string err;
  int status = kest_test::run_in_child(
      "0",
      [&] {
        KestError error = KEST_ERROR_INIT;
        KestConnection *connection = kest_connection_open(address.c_str(), &error);
        if (connection == nullptr)
          _exit(10);
        // The caller's reference, then the one that belongs to the records.
        kest_connection_unref(connection);
        // One open leaves two references, the caller's and the library's. The first unref was
        // legitimate; this one takes the library's while the connection is still open, which
        // brings the warning.
        kest_connection_unref(connection);
        _exit(kest_connection_get_is_connected(connection) ? 0 : 12);
      },
      &err);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(err, HasSubstr("Most likely, the application called unref() too many times and removed a reference "
                             "belonging to libkest, since this is a shared connection.\n"));
}

TEST(ConnectionShutdown, ClosesSharedConnectionsWithoutEndingTheProcess) {
  kest_test::TempDir dir;
  std::string path = dir.file("socket");
  ListeningSocket listener(path);
  std::string address = "unix:path=" + path + ",guid=" + kest_test::kPairServerGuid;
  int status = 0;
  pid_t pid = kest_test::fork_child([&] {
    KestError error = KEST_ERROR_INIT;
    KestConnection *connection = kest_connection_open(address.c_str(), &error);
    if (connection == nullptr)
      return 10;
    // Makes the test meaningful: if the shutdown let the disconnection end the process, the child
    // would not reach its return of 0.
    kest_connection_set_exit_on_disconnect(connection, true);
    // Leaves the library's own reference as the last one, so the connection is still there for the
    // shutdown to close.
    kest_connection_unref(connection);
    kest_shutdown();
    return 0;
  });
  ASSERT_TRUE(kest_test::wait_child(pid, 10000, &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Settings and application data.

TEST_F(ConnectionTest, LimitsArePassedToTheTransport) {
  // Four different values are used, so that a setter or getter wired to the wrong limit shows up
  // in the checks below.
  kest_connection_set_max_message_size(pair_.client, 4096);
  kest_connection_set_max_message_unix_fds(pair_.client, 3);
  kest_connection_set_max_received_size(pair_.client, 8192);
  kest_connection_set_max_received_unix_fds(pair_.client, 5);
  EXPECT_EQ(kest_connection_get_max_message_size(pair_.client), 4096);
  EXPECT_EQ(kest_connection_get_max_message_unix_fds(pair_.client), 3);
  EXPECT_EQ(kest_connection_get_max_received_size(pair_.client), 8192);
  EXPECT_EQ(kest_connection_get_max_received_unix_fds(pair_.client), 5);
}

TEST_F(ConnectionTest, PeerIdentityIsKnownOnceAuthenticated) {
  unsigned long uid = 0;
  ASSERT_TRUE(kest_connection_get_unix_user(pair_.server, &uid));
  // Both ends live in this process, so the user the server sees on the other side is the test's
  // own.
  EXPECT_EQ(uid, static_cast<unsigned long>(getuid()));
  int fd = -1;
  EXPECT_TRUE(kest_connection_get_unix_fd(pair_.client, &fd));
  EXPECT_GE(fd, 0);
  char *sid = nullptr;
  // There is no Windows user to report on a Unix socket, so the call answers false even though the
  // peer is authenticated.
  EXPECT_FALSE(kest_connection_get_windows_user(pair_.server, &sid));
  char *id = kest_connection_get_server_id(pair_.client);
  EXPECT_STREQ(id, kest_test::kPairServerGuid);
  kest_free(id);
  // Only the client end has a server to identify; the server end answers null.
  EXPECT_EQ(kest_connection_get_server_id(pair_.server), nullptr);
  EXPECT_FALSE(kest_connection_get_is_anonymous(pair_.server));

  // The descriptor was available above while the connection was open. After the client notices the
  // loss, both ways of asking for it must refuse.
  kest_test::close_connection(&pair_.server);
  ASSERT_TRUE(kest_test::pump_until(pair_, [&] { return !kest_connection_get_is_connected(pair_.client); }));
  EXPECT_FALSE(kest_connection_get_unix_fd(pair_.client, &fd));
  EXPECT_FALSE(kest_connection_get_socket(pair_.client, &fd));
}

TEST(ConnectionIdentity, UnknownBeforeAuthentication) {
  ConnectionPair pair;
  ASSERT_TRUE(kest_test::make_connection_pair(&pair));
  // Starts the test for values that depend on the handshake: before it has run, each of these
  // questions is answered with false and not with a guess.
  unsigned long uid = 1;
  unsigned long pid = 1;
  EXPECT_FALSE(kest_connection_get_unix_user(pair.server, &uid));
  EXPECT_FALSE(kest_connection_get_unix_process_id(pair.server, &pid));
  void *data = nullptr;
  int32_t size = 0;
  EXPECT_FALSE(kest_connection_get_adt_audit_session_data(pair.server, &data, &size));
  kest_test::close_pair(&pair);
}

namespace {

// The release callback receives nothing but the stored value, so it finds the list of the running
// test through this pointer. It must be set while any connection holds a value with this callback.
std::vector<std::string> *released_values;
void release_value(void *data) { released_values->push_back(static_cast<const char *>(data)); }

}  // namespace

TEST_F(ConnectionTest, DataSlotsHoldValuesAndReleaseThemWhenReplacedOrAtTheEnd) {
  std::vector<std::string> released;
  released_values = &released;
  // -1 stands for no slot. Allocating replaces it with an index of 0 or more, and freeing the slot
  // sets it back.
  int32_t slot = -1;
  ASSERT_TRUE(kest_connection_allocate_data_slot(&slot));
  ASSERT_GE(slot, 0);
  // Writable arrays, because the slot takes a void pointer. The pointer is stored as it is, and so
  // the comparisons below are by address.
  static char first[] = "first";
  static char second[] = "second";
  EXPECT_EQ(kest_connection_get_data(pair_.client, slot), nullptr);
  ASSERT_TRUE(kest_connection_set_data(pair_.client, slot, first, release_value));
  EXPECT_EQ(kest_connection_get_data(pair_.client, slot), first);
  ASSERT_TRUE(kest_connection_set_data(pair_.client, slot, second, release_value));
  // Replacing a value releases the old one at once and leaves the new one alone.
  EXPECT_EQ(released, (std::vector<std::string>{"first"}));
  EXPECT_EQ(kest_connection_get_data(pair_.client, slot), second);
  // Closed before the slot is freed, so that the second value is released by the end of the
  // connection and not by giving up the slot.
  kest_test::close_connection(&pair_.client);
  EXPECT_EQ(released, (std::vector<std::string>{"first", "second"}));
  kest_connection_free_data_slot(&slot);
  EXPECT_EQ(slot, -1);
  // The vector is local to this test, so the global must not go on pointing at it.
  released_values = nullptr;
}

// Allocation failures.

TEST(ConnectionAllocation, CreatingAConnectionOnATransportFailsCleanly) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  // The transport needs just its own end. Nothing reads from it during the sweep, so the closed
  // peer goes unnoticed and the transport still reports itself as connected in check_unchanged.
  close(sv[1]);
  KestString address;
  _kest_string_init_const(&address, "unix:path=/nonexistent/pair");
  KestTransport *transport = _kest_transport_new_for_socket(sv[0], nullptr, &address);
  ASSERT_NE(transport, nullptr);

  // The shared pool of list links is freed whenever its last link goes,
  // and the message cache registers its release on first use; a link held
  // meanwhile and one message released beforehand keep both out of the
  // count of a run's own blocks.
  KestList *keep_pool = _kest_list_alloc_link(nullptr);
  ASSERT_NE(keep_pool, nullptr);
  kest_message_unref(new_signal("Warm"));
  // Closing the connection of the successful run disconnects the
  // transport, which releases its two watches, made before the sweep; the
  // extra references keep them for the count.
  auto *socket_transport = reinterpret_cast<KestTransportSocket *>(transport);
  KestWatch *read_watch = _kest_watch_ref(socket_transport->read_watch);
  KestWatch *write_watch = _kest_watch_ref(socket_transport->write_watch);

  KestConnection *connection = nullptr;
  kest_test::AllocSweep sweep;
  // Each attempt uses the same transport, which works because a failed one must leave it as it
  // was. The result tells the sweep whether the attempt succeeded.
  sweep.run = [&] {
    connection = _kest_connection_new_for_transport(transport);
    return connection != nullptr;
  };
  // A failed attempt leaves the transport without connection and with
  // only the caller's reference, ready for the next one.
  sweep.check_unchanged = [&] {
    EXPECT_EQ(transport->connection, nullptr);
    EXPECT_EQ(transport->refcount, 1);
    EXPECT_TRUE(_kest_transport_get_is_connected(transport));
  };
  // Released messages may sit in the message cache; keeping it empty
  // around every run keeps the count of live blocks comparable.
  _kest_message_cache_flush();
  sweep.cleanup = [&] {
    kest_test::close_connection(&connection);
    _kest_message_cache_flush();
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  // Drops the reference from creating the transport. Like the two watch references after it, it
  // was held through the whole sweep so that nothing made beforehand was freed during a run.
  _kest_transport_unref(transport);
  _kest_watch_unref(read_watch);
  _kest_watch_unref(write_watch);
  _kest_list_free_link(keep_pool);
}

TEST_F(ConnectionTest, SendingFailsCleanlyWhenMemoryRunsOut) {
  KestMessage *message = new_signal("Sweep");
  kest_test::AllocSweep sweep;
  // The same message is offered again on each attempt. That is possible because a failed send
  // leaves it without a serial and unlocked.
  sweep.run = [&] { return kest_connection_send(pair_.client, message, nullptr) != 0; };
  // After a failure neither side may show a trace of the attempt: nothing queued or counted on the
  // connection, no serial and no lock on the message.
  sweep.check_unchanged = [&] {
    EXPECT_FALSE(kest_connection_has_messages_to_send(pair_.client));
    EXPECT_EQ(kest_connection_get_outgoing_size(pair_.client), 0);
    EXPECT_EQ(kest_message_get_serial(message), 0u);
    EXPECT_FALSE(message->locked);
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  // The message that finally went out arrives intact.
  std::vector<KestMessage *> received = receive(pair_, pair_.server, 1);
  // Exactly one copy must arrive, although the message was offered several times: the failed
  // attempts sent nothing.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_STREQ(kest_message_get_member(received[0]), "Sweep");
  unref_all(&received);
  kest_message_unref(message);
}

// Driven by the main loop, as the daemon drives its connections.

namespace {

// Passed as data to the callbacks below, which hand the connection's watches to the loop and count
// how often the connection was queued for dispatch.
struct LoopDriver {
  KestLoop *loop;
  int queued_for_dispatch = 0;
};

kest_bool_t loop_add_watch(KestWatch *watch, void *data) {
  return _kest_loop_add_watch(static_cast<LoopDriver *>(data)->loop, watch);
}
void loop_remove_watch(KestWatch *watch, void *data) {
  _kest_loop_remove_watch(static_cast<LoopDriver *>(data)->loop, watch);
}
void loop_toggle_watch(KestWatch *watch, void *data) {
  _kest_loop_toggle_watch(static_cast<LoopDriver *>(data)->loop, watch);
}
// Does not dispatch by itself: it hands the connection to the loop, which dispatches it in a later
// step. A status other than data remaining needs no action.
void loop_queue_dispatch(KestConnection *connection, KestDispatchStatus status, void *data) {
  auto *driver = static_cast<LoopDriver *>(data);
  if (status == KEST_DISPATCH_DATA_REMAINS && _kest_loop_queue_dispatch(driver->loop, connection))
    driver->queued_for_dispatch++;
}

}  // namespace

TEST_F(ConnectionTest, MainLoopReadsAndDispatchesWhatArrives) {
  LoopDriver driver{_kest_loop_new()};
  ASSERT_NE(driver.loop, nullptr);
  ASSERT_TRUE(kest_connection_set_watch_functions(pair_.server, loop_add_watch, loop_remove_watch, loop_toggle_watch,
                                                  &driver, nullptr));
  kest_connection_set_dispatch_status_function(pair_.server, loop_queue_dispatch, &driver, nullptr);

  for (const char *member : {"A", "B"}) {
    KestMessage *message = new_signal(member);
    ASSERT_TRUE(kest_connection_send(pair_.client, message, nullptr));
    kest_message_unref(message);
  }
  // Both messages are on the socket before the loop starts, so the loop has to deal with the
  // server's side alone.
  kest_connection_flush(pair_.client);
  // The loop reads both and dispatches them (no handler takes them, so
  // they are dropped): nothing is left queued.
  for (int i = 0; i < 1000 && driver.queued_for_dispatch == 0; i++) {
    // Looks without blocking and waits 5 ms when there was nothing to do. With 1000 rounds the
    // wait is limited to about 5 seconds.
    if (!_kest_loop_iterate(driver.loop, false))
      poll(nullptr, 0, 5);
  }
  // The first loop stops as soon as the connection has been queued once, which can be before
  // anything was dispatched. These extra rounds let the loop read and dispatch the rest.
  for (int i = 0; i < 10; i++)
    _kest_loop_iterate(driver.loop, false);
  EXPECT_GE(driver.queued_for_dispatch, 1);
  EXPECT_EQ(pair_.server->n_incoming, 0);
  EXPECT_EQ(kest_connection_get_dispatch_status(pair_.server), KEST_DISPATCH_COMPLETE);
  EXPECT_TRUE(kest_connection_get_is_connected(pair_.server));

  // Must come before the loop is released and before `driver` goes out of scope, because closing
  // withdraws the watches through callbacks that use both.
  kest_test::close_connection(&pair_.server);
  _kest_loop_unref(driver.loop);
}

TEST_F(ConnectionTest, ReceivedDataWaitsWhileMemoryIsShortAndNothingIsLost) {
  // Allocations from the n-th on fail while the server end reads and
  // queues one message; once memory is back the message arrives intact.
  for (int n = 1; n <= 40; n++) {
    SCOPED_TRACE(n);
    // A different name in each round, so a message left over from an earlier round would be
    // noticed by its member.
    std::string member = "M" + std::to_string(n);
    KestMessage *message = new_signal(member.c_str());
    ASSERT_TRUE(kest_connection_send(pair_.client, message, nullptr));
    kest_message_unref(message);
    kest_connection_flush(pair_.client);

    // Armed after the client has flushed, so that the failures hit the server end. A small n stops
    // the reading early; a larger one lets it get further before memory runs out.
    _kest_fault_fail_nth_allocation(n, true);
    kest_connection_read_write(pair_.server, 10);
    KestDispatchStatus status = kest_connection_get_dispatch_status(pair_.server);
    // The pop happens while allocations still fail, since the status just read has to hold under
    // the same conditions.
    KestMessage *early = kest_connection_pop_message(pair_.server);
    // Memory must be back before the checks and the second receive, which need to allocate.
    _kest_fault_disarm();
    // The status never promises a message that cannot be taken.
    if (status == KEST_DISPATCH_DATA_REMAINS && early == nullptr)
      ADD_FAILURE() << "data remains but nothing could be taken";

    // Whether the message was taken during the shortage or has to be pumped for afterwards depends
    // on n. Both ways lead to the same checks.
    std::vector<KestMessage *> received;
    if (early != nullptr)
      received.push_back(early);
    else
      received = receive(pair_, pair_.server, 1);
    // One message and no more: the shortage may delay it but must neither lose nor double it.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(kest_message_get_member(received[0]), member);
    unref_all(&received);
  }
}
