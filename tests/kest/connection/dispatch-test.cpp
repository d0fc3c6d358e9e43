// Dispatching: the order in which a received message meets the pending
// call, the peer interface, the filters and the object tree; the answer
// to what nobody handled; filters changed while dispatching; and running
// out of memory halfway (the message is offered again and handled once).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kest/connection/connection.h"
#include "kest/foundation/fault-injection.h"
#include "kest/kest.h"
#include "kest/message/message.h"
#include "tests/kest/connection/dispatch-fixture.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"

namespace {

using kest_test::kFixtureMachineId;

// The tests queue messages at the server end of a connected pair, dispatch that end, then read
// what comes back at the client. Filters and handlers write what they met into records reached
// through their user data pointer; these mostly live on a test's stack, so a filter is removed
// before its record goes out of scope. A filter is identified by its function together with that
// pointer, which lets one function serve several filters. The usual order is add filters, deliver,
// dispatch, then either take the reply or prove that there is none. The last part repeats a
// dispatch under failing allocations and checks that a failed attempt leaves no trace.
constexpr char kPeer[] = "org.ostrel.Kest.Peer";

// A filter that records what it saw and answers as told.
struct Recorder {
  std::vector<std::string> seen;  // member or error name of each message
  // The default passes the message on to whatever comes next; HANDLED stops it at this filter.
  KestHandlerResult answer = KEST_HANDLER_RESULT_NOT_YET_HANDLED;
};

// Tries the member, then the error name, then the name of the message type, so a method return,
// which carries neither of the first two, still gets a readable entry.
std::string describe(KestMessage *message) {
  const char *member = kest_message_get_member(message);
  if (member != nullptr)
    return member;
  const char *error = kest_message_get_error_name(message);
  return error != nullptr ? error : kest_message_type_to_string(kest_message_get_type(message));
}

// The data must point to a live Recorder. The message is noted before the answer is given, so it
// counts as seen whatever the filter answers.
KestHandlerResult record(KestConnection *, KestMessage *message, void *data) {
  auto *recorder = static_cast<Recorder *>(data);
  recorder->seen.push_back(describe(message));
  return recorder->answer;
}

class DispatchTest : public kest_test::DispatchFixture {};

// The filter installed here answers HANDLED, so the two outcomes exclude each other: either the
// peer interface replied and the filter saw nothing, or the filter saw the message and no reply
// was sent.
TEST_F(DispatchTest, PeerInterfaceComesBeforeTheFilters) {
  struct Case {
    const char *name;
    const char *member;
    int type;  // of the message sent
    const char *destination;
    // Changes the outcome only together with a destination: the routed ping without one is still
    // answered before the filters, the routed ping to org.example.Name reaches them.
    bool route_peer_messages;
    bool filter_sees_it;
    // Of the reply: a method return (error null) or this error.
    const char *error;
  } cases[] = {
      {"ping", "Ping", KEST_MESSAGE_TYPE_METHOD_CALL, nullptr, false, false, nullptr},
      {"ping with destination", "Ping", KEST_MESSAGE_TYPE_METHOD_CALL, "org.example.Name", false, false, nullptr},
      {"ping without destination, routed", "Ping", KEST_MESSAGE_TYPE_METHOD_CALL, nullptr, true, false, nullptr},
      {"ping with destination, routed", "Ping", KEST_MESSAGE_TYPE_METHOD_CALL, "org.example.Name", true, true,
       nullptr},
      {"machine id", "GetMachineId", KEST_MESSAGE_TYPE_METHOD_CALL, nullptr, false, false, nullptr},
      {"other method", "Reboot", KEST_MESSAGE_TYPE_METHOD_CALL, nullptr, false, false, KEST_ERROR_UNKNOWN_METHOD},
      {"signal", "Ping", KEST_MESSAGE_TYPE_SIGNAL, nullptr, false, false, KEST_ERROR_UNKNOWN_METHOD},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.answer = KEST_HANDLER_RESULT_HANDLED;
    ASSERT_TRUE(kest_connection_add_filter(server_, record, &recorder, nullptr));
    kest_connection_set_route_peer_messages(server_, c.route_peer_messages);

    // The signal row uses the peer interface too and expects the same unknown method error as a
    // call to "Reboot".
    KestMessage *message = c.type == KEST_MESSAGE_TYPE_METHOD_CALL ? method_call("/", kPeer, c.member)
                                                                    : kest_message_new_signal("/", kPeer, c.member);
    if (c.destination != nullptr)
      kest_message_set_destination(message, c.destination);
    uint32_t serial = deliver(message);
    dispatch_server();
    // The recorder ends with this round of the loop while the connection would keep its address.
    // Left in place, the filter would also swallow messages of later cases.
    kest_connection_remove_filter(server_, record, &recorder);
    kest_connection_set_route_peer_messages(server_, false);

    EXPECT_EQ(recorder.seen.size(), c.filter_sees_it ? 1u : 0u);
    // Waiting for a reply that must not come would cost the full timeout of next_received, so the
    // absence is shown by a later Ping being answered first.
    if (c.filter_sees_it) {
      ASSERT_NO_FATAL_FAILURE(expect_nothing_more_sent());
      continue;
    }
    KestMessage *reply = next_received();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(kest_message_get_reply_serial(reply), serial);
    if (c.error != nullptr) {
      EXPECT_EQ(error_text(reply),
                std::string(c.error) + ": Unknown method invoked on org.ostrel.Kest.Peer interface");
    } else {
      EXPECT_EQ(kest_message_get_type(reply), KEST_MESSAGE_TYPE_METHOD_RETURN);
      // The id is the one SetUp wrote to the temporary machine id file. Ping's return must have an
      // empty signature, meaning no arguments.
      if (std::string(c.member) == "GetMachineId")
        EXPECT_EQ(string_arg(reply), kFixtureMachineId);
      else
        EXPECT_STREQ(kest_message_get_signature(reply), "");
    }
    kest_message_unref(reply);
  }
}

// The recorder keeps its default answer, so the message passes the filter unhandled and the
// library has to decide about the reply: an error for a call, silence for a signal.
TEST_F(DispatchTest, WhatNobodyHandlesIsAnsweredOnlyWhenItIsACall) {
  struct Case {
    const char *name;
    // Builds a new message when called; ownership passes to deliver, which releases it after
    // sending.
    KestMessage *(*make)();
    const char *error;  // the reply's error and text; null: no reply at all
  } cases[] = {
      {"call with interface",
       [] {
         // An int32 followed by a string gives the signature "is" that the expected error text
         // quotes.
         KestMessage *m = method_call("/x", "org.example.Iface", "Frob");
         int32_t i = 1;
         const char *s = "s";
         kest_message_append_args(m, KEST_TYPE_INT32, &i, KEST_TYPE_STRING, &s, KEST_TYPE_INVALID);
         return m;
       },
       "org.ostrel.Kest.Error.UnknownMethod: Method \"Frob\" with signature \"is\" on interface "
       "\"org.example.Iface\" doesn't exist\n"},
      {"call without interface", [] { return method_call("/x/y", nullptr, "Frob"); },
       "org.ostrel.Kest.Error.UnknownMethod: Method \"Frob\" with signature \"\" on interface \"(null)\" "
       "doesn't exist\n"},
      {"signal", [] { return kest_message_new_signal("/x", "org.example.Iface", "Changed"); }, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    ASSERT_TRUE(kest_connection_add_filter(server_, record, &recorder, nullptr));
    uint32_t serial = deliver(c.make());
    dispatch_server();
    kest_connection_remove_filter(server_, record, &recorder);
    EXPECT_EQ(recorder.seen.size(), 1u) << "filters see what nobody else handled";
    if (c.error == nullptr) {
      ASSERT_NO_FATAL_FAILURE(expect_nothing_more_sent());
      continue;
    }
    KestMessage *reply = next_received();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(kest_message_get_reply_serial(reply), serial);
    // error_text joins the error name, ": " and the string argument, so one comparison covers
    // both, including the newline that ends the text.
    EXPECT_EQ(error_text(reply), c.error);
    kest_message_unref(reply);
  }
}

TEST_F(DispatchTest, FiltersRunInOrderUntilOneHandles) {
  Recorder first, second, third;
  // The middle filter stops the chain, so the first proves that passing on works and the third
  // that HANDLED ends it.
  second.answer = KEST_HANDLER_RESULT_HANDLED;
  ASSERT_TRUE(kest_connection_add_filter(server_, record, &first, nullptr));
  ASSERT_TRUE(kest_connection_add_filter(server_, record, &second, nullptr));
  ASSERT_TRUE(kest_connection_add_filter(server_, record, &third, nullptr));
  deliver(method_call("/x", "org.example.Iface", "Frob"));
  dispatch_server();
  EXPECT_EQ(first.seen, std::vector<std::string>({"Frob"}));
  EXPECT_EQ(second.seen, std::vector<std::string>({"Frob"}));
  EXPECT_TRUE(third.seen.empty());
  // Handled by a filter: no error reply.
  ASSERT_NO_FATAL_FAILURE(expect_nothing_more_sent());
  kest_connection_remove_filter(server_, record, &first);
  kest_connection_remove_filter(server_, record, &second);
  kest_connection_remove_filter(server_, record, &third);
}

// Removes filters while a message is being dispatched.
struct Remover {
  KestConnection *connection;
  // Function and user data as they were given to kest_connection_add_filter; both have to match
  // for the removal to find its filter.
  std::vector<std::pair<KestHandleMessageFunction, void *>> to_remove;
  int calls = 0;
};

// Removes the listed filters from inside a running dispatch, possibly including itself. The
// Remover is owned by the test, so it stays usable after its own filter is gone. Answering
// NOT_YET_HANDLED lets the remaining filters run.
KestHandlerResult remove_filters(KestConnection *connection, KestMessage *, void *data) {
  auto *remover = static_cast<Remover *>(data);
  remover->calls += 1;
  for (auto &[function, user_data] : remover->to_remove)
    kest_connection_remove_filter(connection, function, user_data);
  // Emptied so that a further call would not remove the same filters again, which would produce a
  // warning about a filter that was never added.
  remover->to_remove.clear();
  return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
}

TEST_F(DispatchTest, FiltersRemovedDuringDispatch) {
  Recorder before, after, removed_later;
  Remover remover{server_, {}, 0};
  ASSERT_TRUE(kest_connection_add_filter(server_, record, &before, nullptr));
  ASSERT_TRUE(kest_connection_add_filter(server_, remove_filters, &remover, nullptr));
  ASSERT_TRUE(kest_connection_add_filter(server_, record, &after, nullptr));
  ASSERT_TRUE(kest_connection_add_filter(server_, record, &removed_later, nullptr));
  // The filter removes itself and a filter that has not run yet.
  remover.to_remove = {{remove_filters, &remover}, {record, &removed_later}};

  // Both signals are queued before dispatching. "One" meets the removal halfway through the filter
  // list, "Two" shows that the removal lasts.
  deliver(kest_message_new_signal("/x", "org.example.Iface", "One"));
  deliver(kest_message_new_signal("/x", "org.example.Iface", "Two"));
  dispatch_server();

  // Called for "One" and, having removed itself, not for "Two".
  EXPECT_EQ(remover.calls, 1);
  EXPECT_EQ(before.seen, std::vector<std::string>({"One", "Two"}));
  EXPECT_EQ(after.seen, std::vector<std::string>({"One", "Two"})) << "the filters after it still run";
  EXPECT_TRUE(removed_later.seen.empty()) << "a filter removed meanwhile is skipped";
  // The other two filters are already gone by now, so just these two are removed.
  kest_connection_remove_filter(server_, record, &before);
  kest_connection_remove_filter(server_, record, &after);
}

// Shared by log_tag and release_tag, so that filter runs and data releases land in one sequence
// and their relative order can be checked.
std::vector<std::string> filter_log;

struct Tag {
  const char *name;
};

KestHandlerResult log_tag(KestConnection *, KestMessage *, void *data) {
  filter_log.push_back(static_cast<Tag *>(data)->name);
  return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Given to kest_connection_add_filter as the release function for the data. The prefix tells a
// release of "f" from a run of the filter tagged "f".
void release_tag(void *data) { filter_log.push_back(std::string("release ") + static_cast<Tag *>(data)->name); }

TEST_F(DispatchTest, RemovingTakesTheMostRecentMatchAndReleasesItsData) {
  // The log outlives a single test run, so entries from an earlier run have to go first.
  filter_log.clear();
  Tag f{"f"}, g{"g"};
  ASSERT_TRUE(kest_connection_add_filter(server_, log_tag, &f, release_tag));
  ASSERT_TRUE(kest_connection_add_filter(server_, log_tag, &g, release_tag));
  // The same function and data as the first filter, which makes the list f, g, f and gives the
  // removal below two candidates.
  ASSERT_TRUE(kest_connection_add_filter(server_, log_tag, &f, release_tag));
  kest_connection_remove_filter(server_, log_tag, &f);
  EXPECT_EQ(filter_log, std::vector<std::string>({"release f"}));

  deliver(kest_message_new_signal("/x", "org.example.Iface", "Changed"));
  // Had the oldest match been removed instead, g and f would remain and the log would end in "g",
  // "f".
  dispatch_server();
  // The first "f" is still in front of "g".
  EXPECT_EQ(filter_log, std::vector<std::string>({"release f", "f", "g"}));

  // What is left is released with the connection, each once.
  kest_test::close_connection(&pair_.server);
  // This was a second copy of the pointer in pair_.server, whose connection has just been closed.
  server_ = nullptr;
  // Three entries from before plus one release for each of the two remaining filters. The check is
  // fatal because the copy below starts at the fourth entry.
  ASSERT_EQ(filter_log.size(), 5u);
  std::vector<std::string> rest(filter_log.begin() + 3, filter_log.end());
  // Sorted because the test does not depend on the order in which closing releases the two.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, std::vector<std::string>({"release f", "release g"}));
}

TEST_F(DispatchTest, RemovingAFilterThatWasNeverAddedWarns) {
  int data = 0;
  std::string out = kest_test::capture_stderr([&] { kest_connection_remove_filter(server_, record, &data); });
  char expected[200];
  // The warning prints both pointers, so the expected text is put together at run time with the
  // same function and address that were passed.
  snprintf(expected, sizeof(expected),
           "Attempt to remove filter function %p user data %p, but no such filter has been added\n",
           reinterpret_cast<void *>(record), static_cast<void *>(&data));
  // Searches for the text instead of comparing the whole output, so a prefix around the message
  // does no harm.
  EXPECT_NE(out.find(expected), std::string::npos) << out;
}

TEST_F(DispatchTest, RepliesCompleteTheirPendingCallBeforeAnyFilter) {
  // Here the server end is the caller and the client end answers.
  Recorder recorder;
  ASSERT_TRUE(kest_connection_add_filter(server_, record, &recorder, nullptr));
  // The order matters because both rounds share one recorder: the waiting round must leave it
  // empty, so that the single entry after the cancelled round can come only from that round.
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "waiting");
    KestPendingCall *pending = nullptr;
    KestMessage *ping = method_call("/", kPeer, "Ping");
    ASSERT_TRUE(kest_connection_send_with_reply(server_, ping, &pending, 5000));
    kest_message_unref(ping);
    ASSERT_NE(pending, nullptr);
    // With the call cancelled, its reply has nobody waiting and goes on to the filters like any
    // other message.
    if (cancel)
      kest_pending_call_cancel(pending);
    // The client end answers the ping by itself.
    ASSERT_TRUE(kest_test::pump_until(pair_, [&] {
      // Dispatching the client makes it answer the ping; asking the server for its status lets the
      // reply show up in its queue without dispatching it yet.
      kest_connection_dispatch(client_);
      kest_connection_get_dispatch_status(server_);
      return server_->n_incoming > 0;
    }));
    dispatch_server();
    // A cancelled call stays incomplete even though its reply arrived.
    EXPECT_EQ(kest_pending_call_get_completed(pending), !cancel);
    EXPECT_EQ(recorder.seen.size(), cancel ? 1u : 0u);
    kest_pending_call_unref(pending);
  }
  kest_connection_remove_filter(server_, record, &recorder);
}

// ---------------------------------------------------------------------
// Running out of memory while dispatching.

struct CountingHandler {
  int handled = 0;  // times it answered HANDLED
};

// Replies to every call; NEED_MEMORY when the reply cannot be made.
KestHandlerResult reply_to_call(KestConnection *connection, KestMessage *message, void *data) {
  // Anything but a call to "Handle" passes by, which includes the Ping sent later to prove that
  // nothing more was sent.
  if (kest_message_get_type(message) != KEST_MESSAGE_TYPE_METHOD_CALL ||
      !kest_message_has_member(message, "Handle"))
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  KestMessage *reply = kest_message_new_method_return(message);
  const char *text = "handled";
  // Creating, filling and sending the reply can each fail for lack of memory. All three end the
  // same way: the reply is released if it exists and NEED_MEMORY asks for the message to be
  // offered again.
  if (reply == nullptr || !kest_message_append_args(reply, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID) ||
      !kest_connection_send(connection, reply, nullptr)) {
    if (reply != nullptr)
      kest_message_unref(reply);
    return KEST_HANDLER_RESULT_NEED_MEMORY;
  }
  kest_message_unref(reply);
  // Counted only after the send succeeded, so a count of one stands for one reply handed to the
  // connection.
  static_cast<CountingHandler *>(data)->handled += 1;
  return KEST_HANDLER_RESULT_HANDLED;
}

// Handles nothing.
KestHandlerResult pass_by(KestConnection *, KestMessage *, void *) { return KEST_HANDLER_RESULT_NOT_YET_HANDLED; }

const KestObjectPathVTable replying_vtable = {nullptr, reply_to_call, nullptr, nullptr, nullptr, nullptr};

// Each case delivers one message and dispatches it repeatedly while allocations fail, until an
// attempt succeeds. Failed attempts must leave the message queued, the counter at zero and the
// serial unmoved; afterwards exactly one reply may arrive.
TEST_F(DispatchTest, AMessageThatMetAnAllocationFailureIsHandledExactlyOnce) {
  struct Case {
    const char *name;
    const char *path;
    const char *interface;
    const char *member;
    bool by_filter;   // a replying filter is installed
    bool by_object;   // a replying object is registered at /obj
    bool counted;     // the counting handler must have handled it once
    const char *reply_error;  // null: a method return
    int passing_filters = 0;  // filters that handle nothing, added first
  } cases[] = {
      {"ping", "/", kPeer, "Ping", false, false, false, nullptr},
      {"machine id", "/", kPeer, "GetMachineId", false, false, false, nullptr},
      {"unknown method", "/nowhere", "org.example.Iface", "Frob", false, false, false, KEST_ERROR_UNKNOWN_METHOD},
      {"introspection", "/", "org.ostrel.Kest.Introspectable", "Introspect", false, true, false, nullptr},
      {"filter", "/x", "org.example.Iface", "Handle", true, false, true, nullptr},
      {"object path", "/obj/below", "org.example.Iface", "Handle", false, true, true, nullptr},
      // More filters than are offered a message from the stack: the list
      // is copied, an allocation that can fail.
      {"filter after many", "/x", "org.example.Iface", "Handle", true, false, true, nullptr, 12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CountingHandler counter;
    // The addresses of the elements serve as distinct user data for the passing filters. The array
    // size is the upper limit for passing_filters in the table.
    CountingHandler passing[12];
    for (int i = 0; i < c.passing_filters; ++i)
      ASSERT_TRUE(kest_connection_add_filter(server_, pass_by, &passing[i], nullptr));
    if (c.by_filter) {
      ASSERT_TRUE(kest_connection_add_filter(server_, reply_to_call, &counter, nullptr));
    }
    if (c.by_object) {
      // Registered as a fallback, so the object at /obj also receives the call sent to /obj/below.
      ASSERT_TRUE(kest_connection_register_fallback(server_, "/obj", &replying_vtable, &counter));
    }

    // Once in full first, so that pools and caches the path needs exist.
    deliver(method_call(c.path, c.interface, c.member));
    dispatch_server();
    KestMessage *warmup = next_received();
    ASSERT_NE(warmup, nullptr);
    kest_message_unref(warmup);
    // The warm-up run already counted one in the rows with a replying handler; without the reset
    // the checks below would see it.
    counter.handled = 0;

    uint32_t serial = deliver(method_call(c.path, c.interface, c.member));
    // Sending a message takes a serial from the server connection, so an unchanged value shows
    // that a failed attempt sent nothing.
    uint32_t next_serial = server_->client_serial;
    // Held here so that the successful run, which consumes it, leaves the
    // count of live blocks as it was.
    ASSERT_EQ(server_->n_incoming, 1);
    KestMessage *held = kest_message_ref(static_cast<KestMessage *>(server_->incoming_messages->data));
    // Starts the sweep with an empty message cache, the same state its cleanup restores.
    _kest_message_cache_flush();
    kest_test::AllocSweep sweep;
    // An attempt has succeeded when the queue is empty. After a failure the same message is still
    // queued, so the next attempt needs no new delivery.
    sweep.run = [&] {
      kest_connection_dispatch(server_);
      return server_->n_incoming == 0;
    };
    sweep.check_unchanged = [&] {
      EXPECT_EQ(server_->n_incoming, 1) << "the message is still there to be offered again";
      EXPECT_EQ(counter.handled, 0);
      EXPECT_EQ(server_->client_serial, next_serial) << "nothing was sent";
    };
    sweep.cleanup = [] { _kest_message_cache_flush(); };
    EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
    // Dropped only after the sweep has finished, when the count of live blocks no longer matters.
    kest_message_unref(held);

    EXPECT_EQ(counter.handled, c.counted ? 1 : 0);
    KestMessage *reply = next_received();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(kest_message_get_reply_serial(reply), serial);
    if (c.reply_error != nullptr)
      EXPECT_STREQ(kest_message_get_error_name(reply), c.reply_error);
    else
      EXPECT_EQ(kest_message_get_type(reply), KEST_MESSAGE_TYPE_METHOD_RETURN) << error_text(reply);
    kest_message_unref(reply);
    // A second reply from some failed attempt would arrive ahead of the answer to this Ping and be
    // reported here.
    ASSERT_NO_FATAL_FAILURE(expect_nothing_more_sent());

    if (c.by_filter)
      kest_connection_remove_filter(server_, reply_to_call, &counter);
    for (int i = 0; i < c.passing_filters; ++i)
      kest_connection_remove_filter(server_, pass_by, &passing[i]);
    // The introspection and object path rows both register /obj on the same connection, so the
    // path has to be free again for the later one.
    if (c.by_object) {
      ASSERT_TRUE(kest_connection_unregister_object_path(server_, "/obj"));
    }
  }
}

TEST_F(DispatchTest, ArgumentChecks) {
  struct Case {
    const char *condition;
    // A std::function because one of the calls captures the fixture, which a plain function
    // pointer could not hold.
    std::function<void()> call;
  } cases[] = {
      {"connection != NULL", [] { kest_connection_dispatch(nullptr); }},
      {"function != NULL", [this] { EXPECT_FALSE(kest_connection_add_filter(server_, nullptr, nullptr, nullptr)); }},
      {"connection != NULL", [] { kest_connection_remove_filter(nullptr, record, nullptr); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.condition);
    std::string out = kest_test::capture_stderr(c.call);
    // The captured output must name the condition that failed, so a complaint about another
    // argument would not pass.
    EXPECT_NE(out.find(kest_test::check_failure_text(c.condition)), std::string::npos) << out;
  }
}

}  // namespace
