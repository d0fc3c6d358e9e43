// Parses arbitrary text as a match rule.  A rule that parses must survive
// a trip through its text form unchanged, be usable by the store (added,
// matched against a few messages, removed again by value); a text that
// does not parse must fail with one of the parser's error names.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bus/match/match-rule.h"
#include "bus/match/matchmaker.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/list.h"

namespace {

// Stands in for a real connection. The store sees only the pointer, cast by as_kest(), and the
// hooks cast it back, so nothing here may reach code that reads a KestConnection's own fields.
// n_rules counts rules added minus rules removed, and stamp holds the last value mark_stamp wrote.
struct Connection {
  const char *name;
  int stamp;
  int n_rules;
};

Connection listener = {":1.0", 0, 0};
Connection sender = {":1.1", 0, 0};
Connection recipient = {":1.2", 0, 0};
// Starts equal to the stamp of each connection, so mark_stamp answers false until increment_stamp
// has run once.
int current_stamp = 0;

KestConnection *as_kest(Connection *c) { return reinterpret_cast<KestConnection *>(c); }

BusMatchmakerHooks make_hooks() {
  BusMatchmakerHooks hooks = {};
  hooks.add_match_rule = [](KestConnection *c, BusMatchRule *, void *) {
    reinterpret_cast<Connection *>(c)->n_rules++;
    return true;
  };
  hooks.remove_match_rule = [](KestConnection *c, BusMatchRule *, void *) {
    reinterpret_cast<Connection *>(c)->n_rules--;
  };
  hooks.get_name = [](KestConnection *c, void *) { return reinterpret_cast<Connection *>(c)->name; };
  // Resolves unique and well-known names to the same object, so a rule naming com.example.Sender
  // and one naming :1.1 see the same owner. Other names, the listener's :1.0 included, have no
  // owner.
  hooks.get_primary_owner = [](const char *name, void *) -> KestConnection * {
    if (strcmp(name, ":1.1") == 0 || strcmp(name, "com.example.Sender") == 0)
      return as_kest(&sender);
    if (strcmp(name, ":1.2") == 0 || strcmp(name, "com.example.Recipient") == 0)
      return as_kest(&recipient);
    return nullptr;
  };
  hooks.increment_stamp = [](BusConnections *, void *) { current_stamp++; };
  // Answers true once per connection and stamp. With current_stamp at 1 and conn->stamp at 0, the
  // first call stores 1 and returns true, and a second returns false until the stamp is
  // incremented again.
  hooks.mark_stamp = [](KestConnection *c, void *) {
    Connection *conn = reinterpret_cast<Connection *>(c);
    if (conn->stamp == current_stamp)
      return false;
    conn->stamp = current_stamp;
    return true;
  };
  return hooks;
}

// Builds a signal with a string followed by an object path, so argument rules meet both types.
// arg1 must therefore be a valid path, while arg0 may be any valid string such as "x" or "/org/".
KestMessage *signal_with_args(const char *path, const char *interface, const char *member,
                              const char *destination, const char *arg0, const char *arg1) {
  KestMessage *m = kest_message_new_signal(path, interface, member);
  if (m == nullptr)
    abort();
  if (destination != nullptr && !kest_message_set_destination(m, destination))
    abort();
  KestMessageIter iter;
  kest_message_iter_init_append(m, &iter);
  if (!kest_message_iter_append_basic(&iter, KEST_TYPE_STRING, &arg0) ||
      !kest_message_iter_append_basic(&iter, KEST_TYPE_OBJECT_PATH, &arg1))
    abort();
  return m;
}

// Messages kept for the life of the process.
KestMessage **messages() {
  static KestMessage *list[4] = {
      signal_with_args("/", "a.b", "M", nullptr, "com.example.Foo", "/a/b"),
      signal_with_args("/org/example", "org.example.Iface", "Changed", nullptr, "/org/", "/org/example"),
      signal_with_args("/a", "a.b", "N", "com.example.Recipient", "x", "/"),
      nullptr,
  };
  // The last slot needs another constructor, so it is filled on the first call and left alone
  // afterwards. This message has a different type and gets no arguments.
  if (list[3] == nullptr) {
    list[3] = kest_message_new(KEST_MESSAGE_TYPE_ERROR);
    if (list[3] == nullptr)
      abort();
  }
  return list;
}

// Running out of memory is not among the accepted names, so it aborts the run too. A message text
// is required as well as a name.
bool expected_error(const KestError *error) {
  return error->message != nullptr && error->message[0] != '\0' &&
         (strcmp(error->name, KEST_ERROR_MATCH_RULE_INVALID) == 0 ||
          strcmp(error->name, KEST_ERROR_LIMITS_EXCEEDED) == 0);
}

// Takes the rule through add, match and remove in a fresh store. listener.n_rules must go from 0
// to 1 and back to 0, because the listener is shared by all inputs and the next one expects to
// start at 0.
void exercise_store(BusMatchRule *rule, const char *text) {
  static BusMatchmakerHooks hooks = make_hooks();
  BusMatchmaker *matchmaker = bus_matchmaker_new();
  if (matchmaker == nullptr)
    abort();
  bus_matchmaker_set_hooks(matchmaker, &hooks);
  if (!bus_matchmaker_add_rule(matchmaker, rule) || listener.n_rules != 1)
    abort();

  KestMessage **m = messages();
  for (int i = 0; i < 4; i++) {
    // Each message is matched twice, once from the sender and once with no sending connection at
    // all.
    for (Connection *from : {&sender, static_cast<Connection *>(nullptr)}) {
      // Only the third message has a destination, so only that one is passed with an addressed
      // recipient.
      KestConnection *addressed = kest_message_get_destination(m[i]) != nullptr ? as_kest(&recipient) : nullptr;
      KestList *recipients = nullptr;
      if (!bus_matchmaker_get_recipients(matchmaker, nullptr, from ? as_kest(from) : nullptr, addressed, m[i],
                                         &recipients))
        abort();
      int n = _kest_list_get_length(&recipients);
      // The store holds a single rule, so the result is either empty or the listener alone. Two
      // entries would mean that one connection was listed twice.
      if (n > 1 || (n == 1 && recipients->data != as_kest(&listener)))
        abort();
      _kest_list_clear(&recipients);
    }
  }

  // An equal rule parsed again removes it.
  BusMatchRule *value = bus_match_rule_parse(as_kest(&listener), text, nullptr);
  // The parsed value is a separate object from the stored rule, so the removal below has to find
  // its target by comparing contents, not pointers.
  if (value == nullptr || !bus_match_rule_equal(value, rule))
    abort();
  KestError error = KEST_ERROR_INIT;
  if (!bus_matchmaker_remove_rule_by_value(matchmaker, value, &error) || listener.n_rules != 0)
    abort();
  // The only equal rule is already gone, so a second removal must fail. The error is still unset
  // here because the first removal succeeded.
  if (bus_matchmaker_remove_rule_by_value(matchmaker, value, &error) ||
      strcmp(error.name, KEST_ERROR_MATCH_RULE_NOT_FOUND) != 0)
    abort();
  kest_error_free(&error);
  bus_match_rule_unref(value);
  bus_matchmaker_unref(matchmaker);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The parser reads NUL-terminated text; anything after a NUL is unseen.
  std::string text(reinterpret_cast<const char *>(data), size);
  KestError error = KEST_ERROR_INIT;
  BusMatchRule *rule = bus_match_rule_parse(as_kest(&listener), text.c_str(), &error);
  if (rule == nullptr) {
    if (!expected_error(&error))
      abort();
    kest_error_free(&error);
    return 0;
  }
  // Success must leave the error unset and hand over exactly one reference, which the unref at the
  // end of this function gives back.
  if (kest_error_is_set(&error) || rule->refcount != 1 || rule->matches_go_to != as_kest(&listener))
    abort();
  // The array ends with a null entry at args_len, so the count may reach one more than the highest
  // argument number. With args_len at 0 the array is not read, as it need not exist.
  if (rule->args_len < 0 || rule->args_len > BUS_MATCH_RULE_MAX_ARG + 1 ||
      (rule->args_len > 0 && rule->args[rule->args_len] != nullptr))
    abort();

  // The text form parses back to an equal rule (when it is not longer than
  // a rule text may be).
  char *again_text = bus_match_rule_to_string(rule);
  if (again_text == nullptr)
    abort();
  if (strlen(again_text) <= static_cast<size_t>(BUS_MATCH_RULE_MAX_LENGTH)) {
    BusMatchRule *again = bus_match_rule_parse(as_kest(&listener), again_text, nullptr);
    if (again == nullptr || !bus_match_rule_equal(again, rule))
      abort();
    bus_match_rule_unref(again);
  }
  kest_free(again_text);

  exercise_store(rule, text.c_str());
  bus_match_rule_unref(rule);
  return 0;
}
