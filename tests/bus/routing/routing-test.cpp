// Routing of messages between real clients through the daemon: the rules
// for unregistered clients, the sender field, delivery to names, to
// listeners and eavesdroppers, descriptors, the security policy with its
// log lines, and the limits on queues and pending replies.
#include "bus/routing/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/core/expire-list.h"
#include "kest/transport/auth.h"
#include "kest/connection/connection.h"
#include "kest/foundation/memory-internal.h"
#include "kest/message/message.h"
#include "kest/transport/transport.h"
#include "tests/support/bus/daemon-fixture.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"

namespace {

using bus_test::bus_call;
using bus_test::bus_call_s;
using bus_test::Peer;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

const std::vector<std::string> kNothing;

// Ownership follows one pattern throughout: the builders return a message that the test hands to
// send() or ask() and does not unreference afterwards, while a message obtained from next() or
// reply_to() is the test's to unreference. The exceptions call bus_dispatch() directly and release
// their own reference.
class RoutingTest : public bus_test::DaemonTest {
 protected:
  // A call from nobody in particular to `destination`.
  static KestMessage *call_to(const std::string &destination, const char *member = "Work",
                              const char *interface = "org.example.Test") {
    return kest_message_new_method_call(destination.c_str(), "/org/example/Test", interface, member);
  }
  static KestMessage *signal_to(const std::string &destination, const char *member) {
    // A new signal carries no destination and is routed as a broadcast; setting one turns it into
    // a unicast signal, which match rules without eavesdropping do not catch.
    KestMessage *m = bus_test::new_signal(member);
    kest_message_set_destination(m, destination.c_str());
    return m;
  }
  // The sender field of the next message the peer receives.
  std::string next_sender(Peer *peer) {
    KestMessage *m = next(peer);
    // The name is copied into a string before the message is released, because the returned
    // pointer belongs to the message. A missing message and a message without a sender both give
    // "", so comparing with a real name fails in either case.
    std::string sender = m != nullptr && kest_message_get_sender(m) != nullptr ? kest_message_get_sender(m) : "";
    if (m != nullptr)
      kest_message_unref(m);
    return sender;
  }
  // The complaint's text up to the message type, for a refusal between
  // two registered connections.
  static std::string complaint(const char *what, int rules, const char *type, Peer *sender, const char *interface,
                               const char *member, int requested_reply, Peer *recipient) {
    // Used for both the error reply and the log line, which carry the same text, the log adding a
    // newline. With 2 rules and type "method_call" it begins: Rejected send message, 2 matched
    // rules; type="method_call". The error name is fixed as "(unset)", so this suits messages that
    // are not errors; callers pass "(unset)" themselves for a missing interface or member.
    return std::string(what) + ", " + std::to_string(rules) + " matched rules; type=\"" + type + "\", sender=\"" +
           sender->name + "\" (" + bus_connection_get_loginfo(sender->server) + ") interface=\"" + interface +
           "\" member=\"" + member + "\" error name=\"(unset)\" requested_reply=\"" +
           std::to_string(requested_reply) + "\" destination=\"" + recipient->name + "\" (" +
           bus_connection_get_loginfo(recipient->server) + ")";
  }
};

// The peer is authenticated but has not said Hello. Wrong calls to the bus itself are answered and
// leave the connection open, which is why a second ask() on the same peer works; a message to
// another client closes it.
TEST_F(RoutingTest, AnUnregisteredClientMayOnlySayHelloToTheBus) {
  start();
  Peer *peer = accept_peer();
  ASSERT_TRUE(authenticate(peer));
  EXPECT_EQ(ask(peer, bus_call("ListNames")),
            "error org.ostrel.Kest.Error.AccessDenied: Client tried to send a message other than Hello without being "
            "registered");
  // Hello without its interface is not Hello.
  EXPECT_EQ(ask(peer, bus_call("Hello", nullptr)),
            "error org.ostrel.Kest.Error.AccessDenied: Client tried to send a message other than Hello without being "
            "registered");
  EXPECT_FALSE(bus_connection_is_active(peer->server));

  // Anything to another name ends the connection, without an answer.
  Peer *listener = hello_peer();
  // The target is a registered client that really exists, so the disconnection cannot be put down
  // to an unknown name, and the empty drain of the listener at the end proves that nothing was
  // passed on.
  send(peer, call_to(listener->name));
  EXPECT_TRUE(run_until([&] { return gone(peer); }));
  // Nothing but the client's own notice that the connection is gone.
  KestMessage *last = next(peer, 200);
  EXPECT_TRUE(last == nullptr || kest_message_is_signal(last, "org.ostrel.Kest.Local", "Disconnected"))
      << bus_test::describe(last);
  if (last != nullptr)
    kest_message_unref(last);
  EXPECT_EQ(drain(listener), kNothing);
}

TEST_F(RoutingTest, TheSenderFieldIsTheSendersUniqueName) {
  start();
  Peer *listener = hello_peer();
  Peer *peer = hello_peer();
  ASSERT_NE(peer, nullptr);
  // Needed for the broadcast below, which reaches a client through its match rules. The method
  // call later in the test is addressed to the listener's unique name and needs no rule.
  EXPECT_EQ(ask(listener, bus_call_s("AddMatch", "type='signal'")), "return");
  KestMessage *forged = bus_test::new_signal("Forged");
  // The first forgery borrows the unique name of another live client, the second a well-known
  // name. In both cases the daemon must replace the field with the real sender's name, for signals
  // and for calls.
  kest_message_set_sender(forged, listener->name.c_str());
  send(peer, forged);
  EXPECT_EQ(next_sender(listener), peer->name);
  KestMessage *call = call_to(listener->name);
  kest_message_set_sender(call, "org.example.Impostor");
  send(peer, call);
  EXPECT_EQ(next_sender(listener), peer->name);
}

TEST_F(RoutingTest, CallsToNamesNobodyOwns) {
  start();
  Peer *peer = hello_peer();
  ASSERT_NE(peer, nullptr);
  KestMessage *call = call_to("org.example.Nobody");
  // Without this flag cleared, the daemon would try activation, and the error would be
  // ServiceUnknown, as in the next step, rather than NameHasNoOwner.
  kest_message_set_auto_start(call, false);
  EXPECT_EQ(ask(peer, call), "error org.ostrel.Kest.Error.NameHasNoOwner: Name \"org.example.Nobody\" does not exist");
  // With auto-start the service is looked for first.
  add_activation();
  EXPECT_EQ(ask(peer, call_to("org.example.Nobody")),
            "error org.ostrel.Kest.Error.ServiceUnknown: The name org.example.Nobody was not provided by any "
            ".service files");
  // Even a call that wants no reply is answered with the refusal.
  call = call_to("org.example.Nobody");
  kest_message_set_auto_start(call, false);
  kest_message_set_no_reply(call, true);
  send(peer, call);
  // drain() returns everything the caller received, so this checks both that the refusal arrives
  // despite the no-reply flag and that it arrives just once.
  EXPECT_THAT(drain(peer), ElementsAre(StartsWith("error org.ostrel.Kest.Error.NameHasNoOwner")));
}

TEST_F(RoutingTest, CallsReachThePrimaryOwnerAndItsReplyComesBack) {
  start();
  Peer *caller = hello_peer();
  Peer *owner = hello_peer();
  Peer *queued = hello_peer();
  ASSERT_NE(queued, nullptr);
  // The order of the loop decides the roles: the first request gets the free name, and the second,
  // with no flags set, waits in the queue behind it. Swapping the two would send the call to the
  // other peer.
  for (Peer *p : {owner, queued}) {
    KestMessage *m = bus_call("RequestName");
    const char *name = "org.example.Service";
    uint32_t flags = 0;
    kest_message_append_args(m, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
    ask(p, m);
  }
  // Discards what the name request left in the owner's queue, so that next(owner) below returns
  // the routed call and not an earlier message.
  drain(owner);
  uint32_t serial = send(caller, call_to("org.example.Service"));
  KestMessage *call = next(owner);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(bus_test::describe(call), "call Work");
  // The reply takes its destination and reply serial from the call, so it has to be built before
  // the call is released. The caller then finds it by the serial that send() returned.
  KestMessage *reply = kest_message_new_method_return(call);
  const char *text = "done";
  kest_message_append_args(reply, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
  kest_message_unref(call);
  send(owner, reply);
  KestMessage *answer = reply_to(caller, serial);
  EXPECT_EQ(bus_test::describe(answer), "return done");
  if (answer != nullptr)
    kest_message_unref(answer);
  EXPECT_EQ(drain(queued), kNothing);
}

TEST_F(RoutingTest, BroadcastsReachEveryMatchingListenerOnce) {
  start();
  Peer *sender = hello_peer();
  Peer *twice = hello_peer();
  Peer *other = hello_peer();
  Peer *deaf = hello_peer();
  ASSERT_NE(deaf, nullptr);
  // The sender subscribes to its own signal: a broadcast does not leave out the connection it came
  // from.
  EXPECT_EQ(ask(sender, bus_call_s("AddMatch", "member='News'")), "return");
  EXPECT_EQ(ask(twice, bus_call_s("AddMatch", "type='signal'")), "return");
  // A second rule on the same connection. The single entry expected from drain(twice) shows that a
  // client gets one copy per message, not one per matching rule.
  EXPECT_EQ(ask(twice, bus_call_s("AddMatch", "interface='org.example.Test'")), "return");
  EXPECT_EQ(ask(other, bus_call_s("AddMatch", "member='News'")), "return");
  EXPECT_EQ(ask(deaf, bus_call_s("AddMatch", "member='Other'")), "return");

  send(sender, bus_test::new_signal("News"));
  EXPECT_THAT(drain(sender), ElementsAre("signal News"));
  EXPECT_THAT(drain(twice), ElementsAre("signal News"));
  EXPECT_THAT(drain(other), ElementsAre("signal News"));
  EXPECT_EQ(drain(deaf), kNothing);
}

// Messages the daemon reads at once are routed in one round, whose writes
// wait for its end: each recipient still gets its messages in the order
// sent, and nothing is left unwritten once the round is over.
TEST_F(RoutingTest, MessagesRoutedInOneRoundKeepTheirOrderPerRecipient) {
  start();
  Peer *sender = hello_peer();
  Peer *both = hello_peer();
  Peer *news = hello_peer();
  ASSERT_NE(news, nullptr);
  EXPECT_EQ(ask(both, bus_call_s("AddMatch", "member='News'")), "return");
  EXPECT_EQ(ask(both, bus_call_s("AddMatch", "member='Late'")), "return");
  EXPECT_EQ(ask(news, bus_call_s("AddMatch", "member='News'")), "return");

  // All of it is in the daemon's socket before its loop runs again.
  send(sender, bus_test::new_signal("News"));
  send(sender, signal_to(both->name, "Private"));
  // A call to the bus itself, placed between messages for other clients, so that the daemon's own
  // reply is produced in the same round as the forwarded signals.
  uint32_t id_call = send(sender, bus_call("GetId"));
  send(sender, bus_test::new_signal("Late"));
  send(sender, bus_test::new_signal("News"));
  send(sender, signal_to(news->name, "Private"));
  // Pushes the whole batch out of the client before the daemon's loop runs; otherwise the messages
  // could be read, and routed, in several rounds.
  kest_connection_flush(sender->client);
  // They arrive without anything else written to the recipients later.
  ASSERT_TRUE(run_until([&] {
    // The counts follow from the sends above: "both" gets News, Private, Late and News, which is
    // 4; "news" gets News, News and Private, which is 3; the sender gets at least the GetId reply.
    // They are read from the clients' incoming queues, without sending the recipients anything
    // that might trigger a late write.
    return both->client->n_incoming >= 4 && news->client->n_incoming >= 3 && sender->client->n_incoming >= 1;
  }));
  EXPECT_EQ(kest_connection_get_outgoing_size(both->server), 0);
  EXPECT_EQ(kest_connection_get_outgoing_size(news->server), 0);

  EXPECT_THAT(drain(both), ElementsAre("signal News", "signal Private", "signal Late", "signal News"));
  EXPECT_THAT(drain(news), ElementsAre("signal News", "signal News", "signal Private"));
  KestMessage *reply = reply_to(sender, id_call);
  // rfind with position 0 can match only at the start of the string, so this is a prefix test. The
  // id that follows "return" is not checked.
  EXPECT_EQ(bus_test::describe(reply).rfind("return", 0), 0u) << bus_test::describe(reply);
  if (reply != nullptr)
    kest_message_unref(reply);
}

TEST_F(RoutingTest, UnicastSignalsReachTheirRecipientAndEavesdroppersOnly) {
  start();
  Peer *sender = hello_peer();
  Peer *recipient = hello_peer();
  Peer *plain = hello_peer();
  Peer *eavesdropper = hello_peer();
  ASSERT_NE(eavesdropper, nullptr);
  // This rule would match the signal if it were a broadcast. It differs from the eavesdropper's
  // rule only in the missing eavesdrop='true', so the different results below come from that key
  // alone. The recipient has no rule, since being the destination is enough.
  EXPECT_EQ(ask(plain, bus_call_s("AddMatch", "type='signal'")), "return");
  EXPECT_EQ(ask(eavesdropper, bus_call_s("AddMatch", "type='signal',eavesdrop='true'")), "return");

  send(sender, signal_to(recipient->name, "Private"));
  EXPECT_THAT(drain(recipient), ElementsAre("signal Private"));
  EXPECT_EQ(drain(plain), kNothing);
  EXPECT_THAT(drain(eavesdropper), ElementsAre("signal Private"));
}

TEST_F(RoutingTest, CallsToTheBusAreShownToEavesdroppers) {
  start();
  Peer *caller = hello_peer();
  Peer *eavesdropper = hello_peer();
  ASSERT_NE(eavesdropper, nullptr);
  // Both rules name a member so that they do not catch the eavesdropper's own traffic. The second
  // AddMatch is itself a call to the bus made while the first rule is active, and would show up in
  // the drain below if the rule were wider.
  EXPECT_EQ(ask(eavesdropper, bus_call_s("AddMatch", "eavesdrop='true',destination='org.ostrel.Kest',member='ListNames'")),
            "return");
  EXPECT_EQ(ask(eavesdropper, bus_call_s("AddMatch", "eavesdrop='true',member='Notice'")), "return");
  EXPECT_THAT(ask(caller, bus_call("ListNames")), StartsWith("return [org.ostrel.Kest,"));
  // Only the call is overheard: the reply carries neither the member nor the destination that the
  // rule asks for.
  EXPECT_THAT(drain(eavesdropper), ElementsAre("call ListNames"));
  // A signal to the bus is not answered, and still overheard.
  send(caller, signal_to(BUS_SERVICE_NAME, "Notice"));
  EXPECT_EQ(drain(caller), kNothing);
  EXPECT_THAT(drain(eavesdropper), ElementsAre("signal Notice"));
}

TEST_F(RoutingTest, CallsWithoutDestinationAreLeftToTheConnection) {
  start();
  Peer *peer = hello_peer();
  ASSERT_NE(peer, nullptr);
  // With a null destination the message is addressed to neither the bus name nor a client. The
  // daemon's end of the connection answers it: Ping succeeds, and a method it does not know gets
  // an error, of which only the prefix is checked.
  KestMessage *ping = kest_message_new_method_call(nullptr, "/", "org.ostrel.Kest.Peer", "Ping");
  EXPECT_EQ(ask(peer, ping), "return");
  KestMessage *work = kest_message_new_method_call(nullptr, "/org/example/Test", "org.example.Test", "Work");
  EXPECT_THAT(ask(peer, work), StartsWith("error org.ostrel.Kest.Error.Unknown"));
}

TEST_F(RoutingTest, DescriptorsGoOnlyToClientsThatCanTakeThem) {
  start();
  Peer *sender = hello_peer();
  Peer *listener = hello_peer();
  ASSERT_NE(listener, nullptr);
  if (!kest_connection_can_send_type(sender->client, KEST_TYPE_UNIX_FD))
    GTEST_SKIP() << "descriptors cannot be passed here";
  // A client that does not ask for descriptors when it authenticates.
  Peer *old = accept_peer();
  ASSERT_NE(old, nullptr);
  // Has to happen before authenticate(), because whether descriptors may be passed is agreed
  // during authentication.
  _kest_auth_set_unix_fd_possible(old->client->transport->auth, false);
  ASSERT_TRUE(authenticate(old));
  // This peer was not made by hello_peer(), so its name is filled in by hand. The described reply
  // is "return " followed by the unique name, and cutting the prefix leaves the name that
  // call_to() needs below.
  std::string old_name = ask(old, bus_call("Hello")).substr(strlen("return "));
  old->name = old_name;
  drain(old);
  // A precondition for the rest: if the daemon could still send descriptors to this client, the
  // refusals below would not be tested.
  ASSERT_FALSE(kest_connection_can_send_type(old->server, KEST_TYPE_UNIX_FD));
  EXPECT_EQ(ask(old, bus_call_s("AddMatch", "type='signal'")), "return");
  EXPECT_EQ(ask(listener, bus_call_s("AddMatch", "type='signal'")), "return");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto with_fd = [&](KestMessage *m) {
    EXPECT_TRUE(kest_message_append_args(m, KEST_TYPE_UNIX_FD, &fds[0], KEST_TYPE_INVALID));
    return m;
  };
  EXPECT_EQ(ask(sender, with_fd(call_to(old->name))),
            "error org.ostrel.Kest.Error.NotSupported: Tried to send message with Unix file descriptorsto a client "
            "that doesn't support that.");
  send(sender, with_fd(bus_test::new_signal("Handle")));
  // Unlike the unicast call, a broadcast with a descriptor causes no error when one listener
  // cannot take it. That listener is skipped and the others get their copy.
  EXPECT_EQ(drain(sender), kNothing);
  EXPECT_THAT(drain(listener), ElementsAre("signal Handle"));
  EXPECT_EQ(drain(old), kNothing);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(RoutingTest, RefusedSendsAreAnsweredAndLogged) {
  start(false);
  add_rule(BUS_POLICY_RULE_SEND, true);
  add_rule(BUS_POLICY_RULE_RECEIVE, true);
  // Later rules override earlier ones, so the denial must be added after the general permission.
  // Placed before it, the permission would win and the call would pass.
  BusPolicyRule *deny = add_rule(BUS_POLICY_RULE_SEND, false);
  deny->d.send.interface = _kest_strdup("org.example.Forbidden");
  Peer *caller = hello_peer();
  Peer *callee = hello_peer();
  ASSERT_NE(callee, nullptr);

  std::string answer;
  std::string log = kest_test::capture_stderr(
      [&] { answer = ask(caller, call_to(callee->name, "Work", "org.example.Forbidden")); });
  // The count of 2 is the general send permission plus the denial. The receive permission is not
  // part of a send check and is not counted.
  std::string expected = complaint("Rejected send message", 2, "method_call", caller, "org.example.Forbidden", "Work", 0,
                                   callee);
  EXPECT_EQ(answer, "error org.ostrel.Kest.Error.AccessDenied: " + expected);
  EXPECT_EQ(log, expected + "\n");
  EXPECT_EQ(drain(callee), kNothing);
}

TEST_F(RoutingTest, SendsARuleWantsLoggedPassAndAreLogged) {
  start(false);
  add_rule(BUS_POLICY_RULE_SEND, true);
  add_rule(BUS_POLICY_RULE_RECEIVE, true);
  BusPolicyRule *logged = add_rule(BUS_POLICY_RULE_SEND, true);
  logged->d.send.interface = _kest_strdup("org.example.Watched");
  // On a rule that allows, this flag leaves the decision as it is but writes a "Would reject
  // message" line, so the call must be both logged and delivered.
  logged->d.send.log = 1;
  Peer *caller = hello_peer();
  Peer *callee = hello_peer();
  ASSERT_NE(callee, nullptr);

  std::string log = kest_test::capture_stderr([&] {
    send(caller, call_to(callee->name, "Work", "org.example.Watched"));
    // Draining inside the capture keeps the daemon running while stderr is being collected, and
    // shows as well that the caller got no error. Outside the capture the log line could be
    // missed.
    EXPECT_EQ(drain(caller), kNothing);
  });
  EXPECT_EQ(log, complaint("Would reject message", 2, "method_call", caller, "org.example.Watched", "Work", 0, callee) +
                     "\n");
  EXPECT_THAT(drain(callee), ElementsAre("call Work"));
}

TEST_F(RoutingTest, RefusedReceivesReachNobodyAndAreLogged) {
  start(false);
  add_rule(BUS_POLICY_RULE_SEND, true);
  add_rule(BUS_POLICY_RULE_RECEIVE, true);
  // The same arrangement on the receiving side, with a different outcome for the caller: a refused
  // send is answered with AccessDenied, while a refused receive is dropped without an answer. The
  // log line is what remains of it, again with 2 matched rules, both of them receive rules.
  BusPolicyRule *deny = add_rule(BUS_POLICY_RULE_RECEIVE, false);
  deny->d.receive.interface = _kest_strdup("org.example.Secret");
  Peer *caller = hello_peer();
  Peer *callee = hello_peer();
  ASSERT_NE(callee, nullptr);

  std::string log = kest_test::capture_stderr([&] {
    send(caller, call_to(callee->name, "Work", "org.example.Secret"));
    EXPECT_EQ(drain(caller), kNothing);
  });
  EXPECT_EQ(log, complaint("Rejected receive message", 2, "method_call", caller, "org.example.Secret", "Work", 0,
                           callee) +
                     "\n");
  EXPECT_EQ(drain(callee), kNothing);
  // Nothing is owed: the refused call recorded no pending reply.
  EXPECT_EQ(bus_expire_list_get_first_link(set()->pending_replies), nullptr);
}

// The copies of one broadcast are decided one by one: by each
// listener's own receive rules (whether or not the policy object is
// shared, and in whatever order refusing and accepting listeners come),
// and by the sender's send rules where they name a destination.
TEST_F(RoutingTest, EachCopyOfABroadcastIsDecidedByItsOwnRecipient) {
  start(false);
  add_rule(BUS_POLICY_RULE_SEND, true);
  add_rule(BUS_POLICY_RULE_RECEIVE, true);
  add_rule(BUS_POLICY_RULE_OWN, true);
  // The broadcast itself has no destination, so this rule bites only when a copy is weighed
  // against a recipient that owns org.example.Owner. That is listener 4, which therefore misses
  // this signal and still gets News.
  BusPolicyRule *not_to_owner = add_rule(BUS_POLICY_RULE_SEND, false);
  not_to_owner->d.send.member = _kest_strdup("ToAllButTheOwner");
  not_to_owner->d.send.destination = _kest_strdup("org.example.Owner");
  Peer *sender = hello_peer();
  std::vector<Peer *> listeners;
  for (int i = 0; i < 6; i++)
    listeners.push_back(hello_peer());
  ASSERT_NE(listeners.back(), nullptr);
  KestMessage *request = bus_call("RequestName");
  const char *name = "org.example.Owner";
  uint32_t flags = 0;
  kest_message_append_args(request, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, &flags, KEST_TYPE_INVALID);
  ask(listeners[4], request);

  // Listeners 1 and 3 refuse News from their own policies; 2 gets a policy
  // object of its own with the same rules as everybody's.
  BusConnectionData *first = bus_connection_get_data(listeners[0]->server);
  BusClientPolicy *deaf = bus_client_policy_new();
  BusClientPolicy *copy = bus_client_policy_new();
  ASSERT_TRUE(deaf != nullptr && copy != nullptr);
  // Both new policies take the existing rules in their original order, which matters because the
  // last match decides. "copy" thus behaves like the original while being a different object, and
  // "deaf" differs from it only by the denial appended after the loop.
  for (KestList *link = first->policy->rules; link != nullptr; link = _kest_list_get_next_link(&first->policy->rules, link)) {
    ASSERT_TRUE(bus_client_policy_append_rule(deaf, static_cast<BusPolicyRule *>(link->data)));
    ASSERT_TRUE(bus_client_policy_append_rule(copy, static_cast<BusPolicyRule *>(link->data)));
  }
  BusPolicyRule *deny = bus_policy_rule_new(BUS_POLICY_RULE_RECEIVE, false);
  deny->d.receive.member = _kest_strdup("News");
  ASSERT_TRUE(bus_client_policy_append_rule(deaf, deny));
  // The policy keeps its own reference to the rule, so the test gives up the one it got from
  // bus_policy_rule_new().
  bus_policy_rule_unref(deny);
  // Swaps a connection's policy while keeping the counts right: the old reference is dropped and a
  // new one taken for the connection. The test can then release its own references to "deaf",
  // which listeners 1 and 3 share, and "copy".
  auto give = [](Peer *peer, BusClientPolicy *policy) {
    BusConnectionData *d = bus_connection_get_data(peer->server);
    bus_client_policy_unref(d->policy);
    d->policy = bus_client_policy_ref(policy);
  };
  give(listeners[1], deaf);
  give(listeners[3], deaf);
  give(listeners[2], copy);
  bus_client_policy_unref(deaf);
  bus_client_policy_unref(copy);
  // The subscriptions come after the name request, and no client connects later, so that ownership
  // changes do not mix with the signals under test. The drain clears whatever was already waiting.
  for (Peer *listener : listeners) {
    EXPECT_EQ(ask(listener, bus_call_s("AddMatch", "type='signal'")), "return");
    drain(listener);
  }

  send(sender, bus_test::new_signal("News"));
  send(sender, bus_test::new_signal("ToAllButTheOwner"));
  const std::vector<std::string> both = {"signal News", "signal ToAllButTheOwner"};
  const std::vector<std::string> second = {"signal ToAllButTheOwner"};
  EXPECT_EQ(drain(listeners[0]), both);
  EXPECT_EQ(drain(listeners[1]), second);
  EXPECT_EQ(drain(listeners[2]), both);
  EXPECT_EQ(drain(listeners[3]), second);
  EXPECT_EQ(drain(listeners[4]), std::vector<std::string>{"signal News"});
  EXPECT_EQ(drain(listeners[5]), both);
  // Refusals are counted per copy: News to listeners 1 and 3, and ToAllButTheOwner to listener 4,
  // make 3.
  EXPECT_EQ(set()->stats.refused_by_policy, 3u);
}

TEST_F(RoutingTest, OnlyRequestedRepliesPass) {
  start();
  Peer *caller = hello_peer();
  Peer *callee = hello_peer();
  ASSERT_NE(callee, nullptr);
  uint32_t serial = send(caller, call_to(callee->name));
  KestMessage *call = next(callee);
  ASSERT_NE(call, nullptr);
  KestMessage *first = kest_message_new_method_return(call);
  // Both replies answer the same call serial. Passing the first one on uses up the pending reply,
  // so the second, though built the same way, finds nothing that expects it.
  KestMessage *second = kest_message_new_method_return(call);
  kest_message_unref(call);

  send(callee, first);
  KestMessage *reply = reply_to(caller, serial);
  EXPECT_EQ(bus_test::describe(reply), "return");
  if (reply != nullptr)
    kest_message_unref(reply);
  // The second reply was not asked for: the allow rule, which passes only
  // requested replies, does not match.
  std::string answer;
  std::string log = kest_test::capture_stderr([&] { answer = ask(callee, second); });
  // Zero matched rules means that no rule spoke for the message, which is enough to refuse it. A
  // method return has no interface or member, hence the "(unset)" texts, and the error goes to the
  // callee that sent the reply.
  std::string expected = complaint("Rejected send message", 0, "method_return", callee, "(unset)", "(unset)", 0, caller);
  EXPECT_EQ(answer, "error org.ostrel.Kest.Error.AccessDenied: " + expected);
  EXPECT_EQ(log, expected + "\n");
  EXPECT_EQ(drain(caller), kNothing);
}

TEST_F(RoutingTest, PendingRepliesPerCallerAreLimited) {
  // Limits are set before start() so that the daemon runs with them from the beginning.
  limits.max_replies_per_connection = 1;
  start();
  Peer *caller = hello_peer();
  Peer *other = hello_peer();
  Peer *callee = hello_peer();
  ASSERT_NE(callee, nullptr);
  send(caller, call_to(callee->name, "First"));
  // First is never answered, so it keeps the caller's single slot and Second is refused. Third
  // passes because the count is per caller, not per callee, and the final drain shows that Second
  // never reached the callee.
  EXPECT_EQ(ask(caller, call_to(callee->name, "Second")),
            "error org.ostrel.Kest.Error.LimitsExceeded: The maximum number of pending replies per connection has "
            "been reached");
  send(other, call_to(callee->name, "Third"));
  EXPECT_EQ(drain(other), kNothing);
  EXPECT_THAT(drain(callee), ElementsAre("call First", "call Third"));
}

// Messages routed in one go, without the main loop writing in between,
// while the recipient's client reads nothing, so that the queue stays full.
TEST_F(RoutingTest, AFullOutgoingQueueRefusesFurtherMessages) {
  // This is 1,048,576 bytes, against a payload of 4,194,304. The first Burst is accepted although
  // it is larger than the limit by itself, since nothing is queued yet; the second finds the
  // unsent rest of the first above the limit and is refused.
  limits.max_outgoing_bytes = 1 << 20;
  start();
  Peer *sender = hello_peer();
  Peer *recipient = hello_peer();
  ASSERT_NE(recipient, nullptr);
  // Large enough that the socket takes only part of it at once.
  std::vector<unsigned char> payload(4 << 20, 'x');
  auto route = [&](uint32_t serial) {
    KestMessage *m = signal_to(recipient->name, "Burst");
    const unsigned char *bytes = payload.data();
    // The library reads a byte array from variable arguments as the address of a pointer and an
    // int length. The cast is required, because a size_t passed there would have the wrong type.
    EXPECT_TRUE(kest_message_append_args(m, KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &bytes, int(payload.size()),
                                         KEST_TYPE_INVALID));
    // bus_dispatch() is called directly, so the message does not pass through the client's send,
    // which would give it a serial. The error reply needs one to refer to.
    kest_message_set_serial(m, serial);
    bus_dispatch(sender->server, m);
    kest_message_unref(m);
  };
  std::string log = kest_test::capture_stderr([&] {
    // Serials the client does not use itself, so replies are not mistaken.
    route(1001);
    route(1002);
  });
  EXPECT_THAT(log, StartsWith("Rejected: destination has a full message queue, 0 matched rules; type=\"signal\""));
  // Read it all before asking anything, or the answer would find the
  // queue full too.
  EXPECT_EQ(next_text(recipient), "signal Burst");
  EXPECT_EQ(drain(recipient), kNothing);
  // The sender is told of the refusal although the message was a signal, and only once, for the
  // second Burst.
  EXPECT_THAT(drain(sender), ElementsAre(StartsWith("error org.ostrel.Kest.Error.LimitsExceeded: Rejected: "
                                                    "destination has a full message queue")));
}

// A method call to a name with an eavesdropper listening, with every
// allocation of its routing failing in turn: the caller gets the
// out-of-memory reply and nothing else happened.
TEST_F(RoutingTest, ARoutedCallSurvivesEveryAllocationFailure) {
  start();
  Peer *caller = hello_peer();
  Peer *callee = hello_peer();
  Peer *eavesdropper = hello_peer();
  ASSERT_NE(eavesdropper, nullptr);
  EXPECT_EQ(ask(eavesdropper, bus_call_s("AddMatch", "eavesdrop='true',member='Work'")), "return");
  KestMessage *call = call_to(callee->name);
  bus_test::MessageRef owned(call);
  BusConnectionData *caller_data = bus_connection_get_data(caller->server);
  // The out-of-memory reply has to exist before memory runs out. Its use also serves as the
  // failure signal: oom_message becomes null once the reply has been sent.
  ASSERT_TRUE(bus_connection_preallocate_oom_error(caller->server));
  // Empties the cache of recycled messages, so that message creation really allocates and its
  // failures are covered. The cleanup repeats this to start the next run from the same state.
  _kest_message_cache_flush();

  int oom_replies = 0;
  // Tells the cleanup whether the copy failed before routing began. In that case no reply was sent
  // and there is nothing to read from any peer.
  enum { NOT_ROUTED, ROUTED } outcome = NOT_ROUTED;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    KestMessage *copy = kest_message_copy(call);
    outcome = NOT_ROUTED;
    if (copy == nullptr)
      return false;
    outcome = ROUTED;
    kest_message_set_serial(copy, 99);  // a copy starts without one
    bus_dispatch(caller->server, copy);
    kest_message_unref(copy);
    // True, meaning success, if the prepared error was not needed. A failure inside bus_dispatch()
    // is visible only this way, as the test uses no return value from it.
    return caller_data->oom_message != nullptr;
  };
  // What a failed run must leave behind: no partial delivery to the callee or the eavesdropper,
  // and no pending reply. The caller's queue is not checked here because the error reply may be
  // waiting in it.
  sweep.check_unchanged = [&] {
    EXPECT_FALSE(kest_connection_has_messages_to_send(callee->server));
    EXPECT_FALSE(kest_connection_has_messages_to_send(eavesdropper->server));
    EXPECT_EQ(bus_expire_list_get_first_link(set()->pending_replies), nullptr);
  };
  sweep.cleanup = [&] {
    if (outcome == NOT_ROUTED) {
      // The copy failed; nothing was routed.
    } else if (caller_data->oom_message == nullptr) {
      KestMessage *m = next(caller);
      EXPECT_THAT(bus_test::describe(m), StartsWith("error org.ostrel.Kest.Error.NoMemory"));
      if (m != nullptr)
        kest_message_unref(m);
      oom_replies += 1;
      // The failed run used up the prepared reply. Without a new one, the next run would see a
      // null oom_message and be taken for a failure whatever happened.
      ASSERT_TRUE(bus_connection_preallocate_oom_error(caller->server));
    } else {
      for (Peer *p : {callee, eavesdropper}) {
        KestMessage *m = next(p);
        EXPECT_EQ(bus_test::describe(m), "call Work");
        if (m != nullptr)
          kest_message_unref(m);
      }
      // The callee never answers, so the successful call would leave its pending reply in the list
      // that check_unchanged expects to be empty.
      bus_connection_drop_pending_replies(set(), caller->server);
    }
    _kest_message_cache_flush();
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  // The sweep's own count could be made up of failed copies alone. This requires at least one
  // failure to have happened during routing and to have been answered.
  EXPECT_GT(oom_replies, 0);
}

}  // namespace
