#include "bus/names/registry.h"
#include "bus/routing/security-check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bus/core/context.h"
#include "bus/policy/policy.h"
#include "bus/core/transaction.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-memory.h"
#include "kest/kest-message.h"
#include "kest/foundation/list.h"
#include "kest/kest-message-args.h"
#include "kest/kest-protocol.h"
#include "tests/support/bus/bus-peers.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::ScopedError;
using testing::ElementsAre;
using testing::ElementsAreArray;

// The error names and the out-of-memory text are compared by exact string, so a changed word in
// the registry's errors makes these tests fail.
const char NO_MEMORY[] = "org.ostrel.Kest.Error.NoMemory";
const char INVALID_ARGS[] = "org.ostrel.Kest.Error.InvalidArgs";
const char ACCESS_DENIED[] = "org.ostrel.Kest.Error.AccessDenied";
const char LIMITS_EXCEEDED[] = "org.ostrel.Kest.Error.LimitsExceeded";
const char BUS_OOM[] = "Memory allocation failure in message bus";

// The one-letter flags are for direct calls. The operation strings write the same flags as a sum:
// 1 allows replacement, 2 replaces an existing owner, 4 does not queue, so "5" is R | Q and "7" is
// all three.
const unsigned R = BUS_NAME_FLAG_ALLOW_REPLACEMENT;
const unsigned X = BUS_NAME_FLAG_REPLACE_EXISTING;
const unsigned Q = BUS_NAME_FLAG_DO_NOT_QUEUE;

// A connection as the registry sees it: a unique name, the list of
// services it owns or waits for, and its policy.
struct FakeConnection {
  // The name hook hands out a pointer into this string, so it must not be changed while the
  // connection is known to the registry.
  std::string name;
  // Null means the list is empty; TearDown loops on that. Waiting for a name puts its service in
  // here just as owning it does, so the length is what the service limit is compared with.
  KestList *owned = nullptr;
  // May be null for a connection that only goes through bus_registry_ensure, as the ":1.4" one
  // does. The fixture's three connections hold a reference that TearDown drops.
  BusClientPolicy *policy = nullptr;
};

// The result is only a handle. It points to a FakeConnection, so it may go to the registry and
// back through the hooks, but never to a function that works on a real connection.
KestConnection *as_connection(FakeConnection *c) {
  return reinterpret_cast<KestConnection *>(c);
}
FakeConnection *as_fake(KestConnection *c) {
  return reinterpret_cast<FakeConnection *>(c);
}

// A transaction as the registry uses it: cancel hooks, and the signals
// queued in it.  Each hook and each signal takes one block, as the real
// ones do, so that allocation failures reach them.
struct FakeTransaction {
  // What one registered undo step needs: cancel takes a change back, and free_data releases data
  // afterwards. free_data runs whether the transaction is cancelled or executed, so data always
  // has exactly one release.
  struct Hook {
    BusTransactionCancelFunction cancel;
    KestFreeFunction free_data;
    void *data;
    void *block;
  };
  // The order matters: finish walks the hooks backwards, so that a later change is undone before
  // the earlier change it was built on.
  std::vector<Hook> hooks;  // oldest first
  std::vector<std::string> signals;
  // One block for each entry in signals, kept only so that finish can free it.
  std::vector<void *> signal_blocks;
};

// Like the connection cast, this yields a handle for the hooks to cast back. Only finish may end
// such a transaction, not the bus_transaction functions.
BusTransaction *as_transaction(FakeTransaction *t) {
  return reinterpret_cast<BusTransaction *>(t);
}

// What the hooks need beyond their arguments. The high default keeps the service limit out of the
// way of tests that are not about it.
struct World {
  int max_services = 1000;
  std::vector<std::string> sent;  // signals of executed transactions
};
// The hooks are plain function pointers made from lambdas that cannot capture, so they find the
// running test's World through this pointer. SetUp sets it before the registry is used and
// TearDown clears it last.
World *g_world;

std::string short_name(KestConnection *c) {
  return c != nullptr ? as_fake(c)->name : "";
}

// The block is taken first, so a failed allocation leaves the transaction without the signal and
// with the error set. The caller gets false and is expected to give up the whole operation.
bool queue_signal(BusTransaction *transaction, const std::string &text, KestError *error) {
  void *block = kest_malloc(16);
  if (block == nullptr) {
    kest_set_error_const(error, NO_MEMORY, BUS_OOM);
    return false;
  }
  auto *t = reinterpret_cast<FakeTransaction *>(transaction);
  t->signal_blocks.push_back(block);
  t->signals.push_back(text);
  return true;
}

// The entries are matched to the fields of BusRegistryHooks by position, so a hook added or moved
// there has to be added or moved here too. The append hook is given a ready-made link and returns
// nothing: putting a service on the owned list is a step that cannot fail.
const BusRegistryHooks kHooks = {
    [](KestConnection *c) -> const char * { return as_fake(c)->name.c_str(); },
    [](KestConnection *c) { return as_fake(c)->policy; },
    [](KestConnection *c) { return _kest_list_get_length(&as_fake(c)->owned); },
    [](KestConnection *c, KestList *link) { _kest_list_append_link(&as_fake(c)->owned, link); },
    [](KestConnection *c, BusService *service) { _kest_list_remove_last(&as_fake(c)->owned, service); },
    [](BusTransaction *transaction, BusTransactionCancelFunction cancel, void *data, KestFreeFunction free_data) {
      // Only after this allocation succeeds is the hook recorded. On false, the transaction does
      // not know data, so neither cancel nor free_data will run for it and it stays the caller's
      // to release.
      void *block = kest_malloc(24);
      if (block == nullptr)
        return false;
      reinterpret_cast<FakeTransaction *>(transaction)->hooks.push_back({cancel, free_data, data, block});
      return true;
    },
    [](BusContext *) { return g_world->max_services; },
    [](const char *name, const char *old_owner, const char *new_owner, BusTransaction *t, KestError *error) {
      // Both owners are always quoted, so a missing one shows as ''. The first request for a name
      // by A gives "NameOwnerChanged org.example.N '' ':1.1'".
      return queue_signal(t, std::string("NameOwnerChanged ") + name + " '" + old_owner + "' '" + new_owner + "'",
                          error);
    },
    [](KestConnection *c, const char *name, BusTransaction *t, KestError *error) {
      return queue_signal(t, "NameLost " + std::string(name) + " to " + short_name(c), error);
    },
    [](KestConnection *c, const char *name, BusTransaction *t, KestError *error) {
      return queue_signal(t, "NameAcquired " + std::string(name) + " to " + short_name(c), error);
    },
    nullptr,
    nullptr,
    nullptr,
};

// Ends a transaction in three steps: undo if cancelled, release the hooks, then deal with the
// signals. Signals reach World::sent only when the transaction is executed; a cancelled one drops
// them.
void finish(FakeTransaction *t, bool cancel) {
  // Newest hook first, as the daemon's transactions do.
  if (cancel) {
    // All cancel functions run before the first free_data, so an undo step can still rely on data
    // belonging to another hook of the same transaction.
    for (auto it = t->hooks.rbegin(); it != t->hooks.rend(); ++it)
      it->cancel(it->data);
  }
  for (auto it = t->hooks.rbegin(); it != t->hooks.rend(); ++it) {
    it->free_data(it->data);
    kest_free(it->block);
  }
  for (void *block : t->signal_blocks)
    kest_free(block);
  // The signals are appended in the order they were queued, after those of earlier transactions.
  // Tests that care about sent clear it first.
  if (!cancel)
    g_world->sent.insert(g_world->sent.end(), t->signals.begin(), t->signals.end());
  *t = FakeTransaction{};
}

// Builds a policy that lets a connection own anything except one name. The order of the rules
// carries the meaning: the general allow comes first and the specific deny after it, and the later
// matching rule decides. With null only the allow rule is added.
BusClientPolicy *policy_allowing_all_but(const char *denied) {
  BusClientPolicy *policy = bus_client_policy_new();
  BusPolicyRule *allow = bus_policy_rule_new(BUS_POLICY_RULE_OWN, true);
  EXPECT_TRUE(bus_client_policy_append_rule(policy, allow));
  // The policy goes on using the rule after this, so append_rule has taken a reference of its own
  // and the one from bus_policy_rule_new must be given up here.
  bus_policy_rule_unref(allow);
  if (denied != nullptr) {
    BusPolicyRule *deny = bus_policy_rule_new(BUS_POLICY_RULE_OWN, false);
    // The string becomes part of the rule and is not freed here, so it has to come from
    // kest_malloc and not from new or a string literal.
    deny->d.own.service_name = static_cast<char *>(kest_malloc(strlen(denied) + 1));
    strcpy(deny->d.own.service_name, denied);
    EXPECT_TRUE(bus_client_policy_append_rule(policy, deny));
    bus_policy_rule_unref(deny);
  }
  return policy;
}

const char N[] = "org.example.N";
const char M[] = "org.example.M";

// Three registered connections A, B, C (unique names :1.1 … :1.3, each
// owning its unique name) on a fresh registry.
class RegistryTest : public testing::Test {
 protected:
  // The order of steps matters: the World must be in place before a hook can run, the hooks before
  // the first call that needs them, and each connection's name and policy before it is passed to
  // the registry.
  void SetUp() override {
    g_world = &world;
    // There is no bus context here. The limit hook ignores its context argument and reads the
    // World, so null is enough.
    registry = bus_registry_new(nullptr);
    ASSERT_NE(registry, nullptr);
    bus_registry_set_hooks(registry, &kHooks);
    const char *names[] = {":1.1", ":1.2", ":1.3"};
    for (int i = 0; i < 3; ++i) {
      conns[i].name = names[i];
      conns[i].policy = policy_allowing_all_but("org.example.Forbidden");
      FakeTransaction t;
      ScopedError error;
      // bus_registry_ensure is used because unique names cannot be requested: acquire refuses
      // names that start with ':', as the refusal cases show.
      ASSERT_NE(bus_registry_ensure(registry, names[i], conn(i), 0, as_transaction(&t), &error), nullptr);
      finish(&t, false);
    }
    // Drops the signals of the three registrations, so that a test starts with nothing sent.
    world.sent.clear();
  }

  // Besides cleaning up, this is a leak check for each test of the fixture: once the connections
  // have left all their names, the registry must be empty and its pools must have nothing handed
  // out.
  void TearDown() override {
    for (auto &c : conns) {
      // Leave every name, as a disconnecting connection does.
      while (c.owned != nullptr) {
        // The last entry is taken first, so the unique name, which was added first, normally goes
        // last. The loop ends because removing the owner also takes the service off this list
        // through the remove hook. If others wait for the name, it passes to them and is removed
        // in their turn.
        auto *service = static_cast<BusService *>(_kest_list_get_last(&c.owned));
        FakeTransaction t;
        ScopedError error;
        ASSERT_TRUE(bus_service_remove_owner(service, as_connection(&c), as_transaction(&t), &error));
        finish(&t, false);
      }
      bus_client_policy_unref(c.policy);
    }
    // These counts are read after the last finish, since records kept for undoing are released
    // only by the free_data functions of a transaction.
    EXPECT_EQ(_kest_hash_table_get_n_entries(registry->service_hash), 0);
    // Every service and owner record has been released.
    EXPECT_EQ(registry->service_pool->allocated_elements, 0);
    EXPECT_EQ(registry->owner_pool->allocated_elements, 0);
    bus_registry_unref(registry);
    g_world = nullptr;
  }

  KestConnection *conn(int i) { return as_connection(&conns[i]); }
  // Takes 'A' to 'C' only; the letter is turned into an index without a check.
  KestConnection *by_letter(char c) { return conn(c - 'A'); }
  // Gives '?' for a connection outside the fixture, which then shows up as a mismatch in the queue
  // text and does not stop the test.
  char letter_of(KestConnection *c) {
    for (int i = 0; i < 3; ++i)
      if (conn(i) == c)
        return static_cast<char>('A' + i);
    return '?';
  }

  // The queue of a name as "A1 B0 …": the connection, then its flags
  // (allow replacement 1, do not queue 4, summed).  "" when unregistered.
  std::string queue(const char *name) {
    BusService *service = bus_registry_lookup(registry, name);
    if (service == nullptr)
      return "";
    std::string text;
    for (KestList *link = _kest_list_get_first_link(&service->owners); link != nullptr;
         link = _kest_list_get_next_link(&service->owners, link)) {
      auto *owner = static_cast<BusOwner *>(link->data);
      if (!text.empty())
        text += ' ';
      text += letter_of(owner->conn);
      text += std::to_string((owner->allow_replacement ? 1 : 0) + (owner->do_not_queue ? 4 : 0));
      // Each owner record must point back to the service whose list it is in, so every test that
      // looks at a queue checks this link as well.
      EXPECT_EQ(owner->service, service);
    }
    return text;
  }

  // Everything the registry holds, in a form that compares exactly: every
  // name with its queue, and each connection's owned list in order.
  std::string snapshot() {
    std::vector<std::string> names;
    bus_registry_foreach(
        registry, [](BusService *s, void *data) { static_cast<std::vector<std::string> *>(data)->push_back(s->name); },
        &names);
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto &n : names)
      text += n + ": " + queue(n.c_str()) + "\n";
    // The owned lists are compared as sets: an undone release puts the
    // name back at the end of the connection's list.
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> owned;
      for (KestList *link = _kest_list_get_first_link(&conns[i].owned); link != nullptr;
           link = _kest_list_get_next_link(&conns[i].owned, link))
        owned.push_back(static_cast<BusService *>(link->data)->name);
      std::sort(owned.begin(), owned.end());
      text += std::string(1, static_cast<char>('A' + i)) + " owns:";
      for (const auto &o : owned)
        text += " " + o;
      text += "\n";
    }
    return text;
  }

  // The bookkeeping that must hold after every operation: a connection is
  // in a queue at most once, exactly when the service is in its owned
  // list, and a service is registered exactly while its queue is not
  // empty.
  void check_consistent() {
    std::map<std::pair<FakeConnection *, BusService *>, int> in_queue;
    int n_services = 0;
    bus_registry_foreach(
        registry,
        [](BusService *s, void *data) {
          auto *map = static_cast<std::map<std::pair<FakeConnection *, BusService *>, int> *>(data);
          EXPECT_NE(s->owners, nullptr) << s->name;
          for (KestList *link = _kest_list_get_first_link(&s->owners); link != nullptr;
               link = _kest_list_get_next_link(&s->owners, link))
            (*map)[{as_fake(static_cast<BusOwner *>(link->data)->conn), s}] += 1;
        },
        &in_queue);
    // Only counts the services; the value is not compared with anything.
    bus_registry_foreach(registry, [](BusService *, void *data) { ++*static_cast<int *>(data); }, &n_services);
    std::map<std::pair<FakeConnection *, BusService *>, int> owned;
    for (auto &c : conns)
      for (KestList *link = _kest_list_get_first_link(&c.owned); link != nullptr;
           link = _kest_list_get_next_link(&c.owned, link)) {
        auto *s = static_cast<BusService *>(link->data);
        // Looking the name up again must give the very same service, so an owned list that still
        // points at a replaced or removed service is caught here.
        EXPECT_EQ(bus_registry_lookup(registry, s->name), s) << "owned but unregistered: " << s->name;
        owned[{&c, s}] += 1;
      }
    EXPECT_EQ(in_queue, owned);
    for (const auto &[key, count] : in_queue)
      EXPECT_EQ(count, 1) << key.second->name;
  }

  // "A req N 5", "B rel N": one operation in its own transaction, which is
  // executed on success.  Returns the result code.
  unsigned run(const std::string &op, bool cancel = false, std::vector<std::string> *signals = nullptr) {
    char who = op[0];
    bool request = op.compare(2, 3, "req") == 0;
    size_t name_end = op.find(' ', 6);
    std::string name = op.substr(6, name_end == std::string::npos ? std::string::npos : name_end - 6);
    unsigned flags = name_end == std::string::npos ? 0 : std::stoul(op.substr(name_end + 1));
    FakeTransaction t;
    ScopedError error;
    unsigned result = 0;
    bool ok = request ? bus_registry_acquire_service(registry, by_letter(who), name.c_str(), flags, &result,
                                                     as_transaction(&t), &error)
                      : bus_registry_release_service(registry, by_letter(who), name.c_str(), &result,
                                                     as_transaction(&t), &error);
    // The operation itself must succeed, even when the caller asks for its transaction to be
    // cancelled. Refusals are therefore tested with direct calls.
    EXPECT_TRUE(ok) << op << ": " << error.message();
    // The copy has to be made before finish, which empties the transaction.
    if (signals != nullptr)
      *signals = t.signals;
    finish(&t, cancel);
    return result;
  }

  World world;
  BusRegistry *registry = nullptr;
  FakeConnection conns[3];
};

// Name requests and releases: a few operations that set the scene, then
// the one under test with its result code, the signals it queues in
// order, and the queue afterwards.
struct SequenceCase {
  // Also the source of the test's name through case_name, so it must be different for each case
  // within one list.
  std::string what;
  std::vector<std::string> setup;
  std::string op;
  // For a request: 1 is the primary owner, 2 in the queue, 3 the name exists and the caller is not
  // queued, 4 already the owner. For a release: 1 released, 2 no such name, 3 the caller is not in
  // its queue.
  unsigned result;
  std::vector<std::string> signals;
  // Written as RegistryTest::queue writes it; empty when the name is no longer registered.
  std::string queue_after;  // of N
};

// Found by GoogleTest when it prints a parameter, so a failure shows the description and not the
// bytes of the struct.
void PrintTo(const SequenceCase &c, std::ostream *os) {
  *os << c.what;
}

// The unique names of connections 0 to 2 as SetUp assigns them. The expected signals use these,
// while the queue texts use the letters.
const char *A_ = ":1.1";
const char *B_ = ":1.2";
const char *C_ = ":1.3";

// These three helpers spell the signals exactly as the hooks in kHooks do, always for the name N.
// A change of wording must be made in both places.
std::string noc(const char *old_owner, const char *new_owner) {
  return std::string("NameOwnerChanged ") + N + " '" + old_owner + "' '" + new_owner + "'";
}
std::string lost(const char *to) {
  return std::string("NameLost ") + N + " to " + to;
}
std::string acquired(const char *to) {
  return std::string("NameAcquired ") + N + " to " + to;
}

// When the primary changes, the order of signals is fixed: NameLost to the old owner,
// NameOwnerChanged, NameAcquired to the new one. Either end is left out if there is no such owner.
// Changes further back in the queue are silent. As an example of the queue, with A0 B0 C0 a
// request by C with flag 2 is refused the name but moves C to second place, giving "A0 C0 B0" and
// result 2.
const std::vector<SequenceCase> &sequence_cases() {
  static const std::vector<SequenceCase> cases = {
      {"first request owns the name", {}, "A req org.example.N", 1, {noc("", A_), acquired(A_)}, "A0"},
      {"first request keeps its flags", {}, "A req org.example.N 5", 1, {noc("", A_), acquired(A_)}, "A5"},
      {"first request with replace stores no replace flag", {}, "A req org.example.N 7", 1,
       {noc("", A_), acquired(A_)}, "A5"},
      {"second request waits", {"A req org.example.N"}, "B req org.example.N", 2, {}, "A0 B0"},
      {"third request waits last", {"A req org.example.N", "B req org.example.N"}, "C req org.example.N 1", 2, {},
       "A0 B0 C1"},
      {"release passes the name to the next", {"A req org.example.N", "B req org.example.N"}, "A rel org.example.N",
       1, {lost(A_), noc(A_, B_), acquired(B_)}, "B0"},
      {"release by the only owner unregisters", {"A req org.example.N"}, "A rel org.example.N", 1,
       {lost(A_), noc(A_, "")}, ""},
      {"release while waiting is silent", {"A req org.example.N", "B req org.example.N"}, "B rel org.example.N", 1,
       {}, "A0"},
      {"release of a name owned by another", {"A req org.example.N"}, "B rel org.example.N", 3, {}, "A0"},
      {"release of an unknown name", {}, "B rel org.example.N", 2, {}, ""},
      {"replace a primary that allows it", {"A req org.example.N 1"}, "B req org.example.N 2", 1,
       {lost(A_), noc(A_, B_), acquired(B_)}, "B0 A1"},
      {"the replaced owner gets the name back", {"A req org.example.N 1", "B req org.example.N 2"},
       "B rel org.example.N", 1,
       {std::string("NameLost ") + N + " to " + B_, noc(B_, A_), acquired(A_)}, "A1"},
      {"replace a primary that does not queue", {"A req org.example.N 5"}, "B req org.example.N 2", 1,
       {lost(A_), noc(A_, B_), acquired(B_)}, "B0"},
      {"replace and do not queue, primary allows", {"A req org.example.N 1"}, "B req org.example.N 6", 1,
       {lost(A_), noc(A_, B_), acquired(B_)}, "B4 A1"},
      {"replace a primary that refuses: wait", {"A req org.example.N"}, "B req org.example.N 2", 2, {}, "A0 B0"},
      {"replace a primary that refuses, do not queue", {"A req org.example.N"}, "B req org.example.N 6", 3, {}, "A0"},
      {"do not queue behind a primary that allows replacement", {"A req org.example.N 1"}, "B req org.example.N 4", 3,
       {}, "A1"},
      {"do not queue takes a waiting caller out", {"A req org.example.N", "B req org.example.N 1"},
       "B req org.example.N 4", 3, {}, "A0"},
      {"owner asks again with other flags", {"A req org.example.N"}, "A req org.example.N 5", 4, {}, "A5"},
      {"owner asks again with replace", {"A req org.example.N 1", "B req org.example.N"}, "A req org.example.N 2", 4,
       {}, "A0 B0"},
      {"waiting caller asks again: new flags, same place", {"A req org.example.N", "B req org.example.N"},
       "B req org.example.N 1", 2, {}, "A0 B1"},
      {"replace jumps the queue when refused",
       {"A req org.example.N", "B req org.example.N", "C req org.example.N"}, "C req org.example.N 2", 2, {},
       "A0 C0 B0"},
      {"new replacing caller goes first, old primary second", {"A req org.example.N 1", "B req org.example.N"},
       "C req org.example.N 2", 1, {lost(A_), noc(A_, C_), acquired(C_)}, "C0 A1 B0"},
      {"waiting caller replaces, old primary second",
       {"A req org.example.N 1", "B req org.example.N", "C req org.example.N"}, "C req org.example.N 3", 1,
       {lost(A_), noc(A_, C_), acquired(C_)}, "C1 A1 B0"},
      {"replaced primary that does not queue leaves the queue", {"A req org.example.N 5", "B req org.example.N"},
       "C req org.example.N 2", 1, {lost(A_), noc(A_, C_), acquired(C_)}, "C0 B0"},
      {"primary release with a crowd", {"A req org.example.N 1", "B req org.example.N 1", "C req org.example.N"},
       "A rel org.example.N", 1, {lost(A_), noc(A_, B_), acquired(B_)}, "B1 C0"},
  };
  return cases;
}

class SequenceTest : public RegistryTest, public testing::WithParamInterface<SequenceCase> {};

// Looks at the signals as queued in the transaction, in order, and at the queue after it was
// executed.
TEST_P(SequenceTest, ResultSignalsAndQueue) {
  const SequenceCase &c = GetParam();
  for (const auto &op : c.setup)
    run(op);
  std::vector<std::string> signals;
  EXPECT_EQ(run(c.op, false, &signals), c.result);
  EXPECT_THAT(signals, ElementsAreArray(c.signals));
  EXPECT_EQ(queue(N), c.queue_after);
  check_consistent();
}

// Cancelling the transaction of the operation restores everything:
// queues in order with their flags, membership of the registry, the
// connections' owned lists; no signal is sent.
TEST_P(SequenceTest, CancelRestoresEverything) {
  // The setup operations are executed and only the last one is cancelled, so the snapshot taken
  // between them is exactly the state the undo steps must bring back.
  const SequenceCase &c = GetParam();
  for (const auto &op : c.setup)
    run(op);
  std::string before = snapshot();
  world.sent.clear();
  run(c.op, true);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(world.sent.empty());
  check_consistent();
}

// Repeats the operation while allocations fail at one point after another. A failed try must
// report the out-of-memory error and, once its transaction is cancelled, leave the registry as it
// was.
TEST_P(SequenceTest, EveryAllocationFailureIsUndone) {
  const SequenceCase &c = GetParam();
  for (const auto &op : c.setup)
    run(op);
  // Once without failures, cancelled: memory pools then hold what the
  // operation needs, and a block they keep is not taken for a leak.
  run(c.op, true);
  std::string before = snapshot();
  world.sent.clear();
  const std::string &op = c.op;
  bool request = op.compare(2, 3, "req") == 0;
  size_t name_end = op.find(' ', 6);
  std::string name = op.substr(6, name_end == std::string::npos ? std::string::npos : name_end - 6);
  unsigned flags = name_end == std::string::npos ? 0 : std::stoul(op.substr(name_end + 1));
  // Lives outside the lambdas because a successful try leaves its changes and hooks in it for
  // cleanup to cancel. finish resets it, so the next try starts with an empty transaction.
  FakeTransaction t;
  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    ScopedError error;
    unsigned result = 0;
    bool ok = request ? bus_registry_acquire_service(registry, by_letter(op[0]), name.c_str(), flags, &result,
                                                     as_transaction(&t), &error)
                      : bus_registry_release_service(registry, by_letter(op[0]), name.c_str(), &result,
                                                     as_transaction(&t), &error);
    if (!ok) {
      EXPECT_EQ(error.name(), NO_MEMORY);
      EXPECT_EQ(error.message(), BUS_OOM);
      // A failure halfway may already have registered undo hooks. Cancelling here runs them before
      // check_unchanged compares the snapshots.
      finish(&t, true);
    } else {
      EXPECT_EQ(result, c.result);
    }
    return ok;
  };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(snapshot(), before);
    check_consistent();
  };
  // The successful try is cancelled too, so the state is back to the start and nothing reaches
  // World::sent, as the checks after the sweep require.
  sweep.cleanup = [&] { finish(&t, true); };
  EXPECT_NE(kest_test::run_alloc_sweep(sweep), -1);
  EXPECT_TRUE(world.sent.empty());
  EXPECT_EQ(snapshot(), before);
}

// GoogleTest accepts only letters, digits and underscores in these names, so other characters
// become '_': "primary 0 newcomer 3" turns into "primary_0_newcomer_3".
std::string case_name(const testing::TestParamInfo<SequenceCase> &info) {
  std::string name;
  for (char ch : info.param.what)
    name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

// Every combination of the primary owner's flags (allow replacement, do
// not queue) with every flag set of a newcomer: result and queue after.
std::vector<SequenceCase> flag_matrix_cases() {
  struct Row {
    unsigned primary;
    // The column is the newcomer's flag sum. Row 1, column 6 reads "1 B4 A1": B replaces A, keeps
    // only its do-not-queue flag, and A waits second. In row 5 the same request gives "1 B4",
    // because A does not queue either and drops out.
    const char *outcome[8];  // for newcomer flags 0 … 7: "result queue"
  };
  static const Row rows[] = {
      {0, {"2 A0 B0", "2 A0 B1", "2 A0 B0", "2 A0 B1", "3 A0", "3 A0", "3 A0", "3 A0"}},
      {1, {"2 A1 B0", "2 A1 B1", "1 B0 A1", "1 B1 A1", "3 A1", "3 A1", "1 B4 A1", "1 B5 A1"}},
      {4, {"2 A4 B0", "2 A4 B1", "2 A4 B0", "2 A4 B1", "3 A4", "3 A4", "3 A4", "3 A4"}},
      {5, {"2 A5 B0", "2 A5 B1", "1 B0", "1 B1", "3 A5", "3 A5", "1 B4", "1 B5"}},
  };
  std::vector<SequenceCase> cases;
  for (const Row &row : rows) {
    for (unsigned flags = 0; flags < 8; ++flags) {
      std::string outcome = row.outcome[flags];
      SequenceCase c;
      c.what = "primary " + std::to_string(row.primary) + " newcomer " + std::to_string(flags);
      c.setup = {"A req org.example.N " + std::to_string(row.primary)};
      c.op = "B req org.example.N " + std::to_string(flags);
      // The first character is the result code and the queue starts after the space, so the code
      // must stay a single digit.
      c.result = static_cast<unsigned>(outcome[0] - '0');
      c.queue_after = outcome.substr(2);
      // Signals are expected only when B becomes the primary owner. For the other results the list
      // stays empty, which the test then checks as well.
      if (c.result == BUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        c.signals = {lost(A_), noc(A_, B_), acquired(B_)};
      cases.push_back(c);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FlagMatrix, SequenceTest, testing::ValuesIn(flag_matrix_cases()),
                         case_name);

INSTANTIATE_TEST_SUITE_P(Names, SequenceTest, testing::ValuesIn(sequence_cases()),
                         case_name);

// Refused requests and releases: the error, and nothing changed.
struct RefusalCase {
  bool request;
  const char *name;
  const char *error_name;
  const char *message;
};

class RefusalTest : public RegistryTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, ErrorAndNoChange) {
  const RefusalCase &c = GetParam();
  // Gives the registry one well-known name, so that the unchanged snapshot covers more than the
  // unique names.
  run("A req org.example.N");
  std::string before = snapshot();
  FakeTransaction t;
  ScopedError error;
  // A value that is none of the result codes, so the later comparison shows that a refused call
  // does not write its result.
  unsigned result = 99;
  bool ok = c.request
                ? bus_registry_acquire_service(registry, conn(1), c.name, 0, &result, as_transaction(&t), &error)
                : bus_registry_release_service(registry, conn(1), c.name, &result, as_transaction(&t), &error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error.name(), c.error_name);
  EXPECT_EQ(error.message(), c.message);
  EXPECT_EQ(result, 99u);
  // A refusal has to come before the first change: neither an undo hook nor a signal may have been
  // added. Comparing snapshots after the cancel alone would not show this.
  EXPECT_TRUE(t.hooks.empty());
  EXPECT_TRUE(t.signals.empty());
  finish(&t, true);
  EXPECT_EQ(snapshot(), before);
}

// The calls come from connection 1, which is why the messages name ":1.2". ":1.9" belongs to
// nobody and ":1.1" to A, yet both are refused alike: the leading ':' decides, not whether the
// name is in use.
INSTANTIATE_TEST_SUITE_P(
    Names, RefusalTest,
    testing::Values(
        RefusalCase{true, "nodots", INVALID_ARGS, "Requested bus name \"nodots\" is not valid"},
        RefusalCase{true, "org..example", INVALID_ARGS, "Requested bus name \"org..example\" is not valid"},
        RefusalCase{true, ":1.9", INVALID_ARGS, "Cannot acquire a service starting with ':' such as \":1.9\""},
        RefusalCase{true, ":1.1", INVALID_ARGS, "Cannot acquire a service starting with ':' such as \":1.1\""},
        RefusalCase{true, "org.ostrel.Kest", INVALID_ARGS,
                    "Connection \":1.2\" is not allowed to own the service \"org.ostrel.Kest\"because it is "
                    "reserved for Kest' use only"},
        RefusalCase{true, "org.example.Forbidden", ACCESS_DENIED,
                    "Connection \":1.2\" is not allowed to own the service \"org.example.Forbidden\" due to "
                    "security policies in the configuration file"},
        RefusalCase{false, "nodots", INVALID_ARGS, "Given bus name \"nodots\" is not valid"},
        RefusalCase{false, ":1.2", INVALID_ARGS, "Cannot release a service starting with ':' such as \":1.2\""},
        RefusalCase{false, "org.ostrel.Kest", INVALID_ARGS,
                    "Cannot release the org.ostrel.Kest service because it is owned by the bus"}));

TEST_F(RegistryTest, ServiceLimit) {
  // The unique name counts too. A has :1.1 and N, B has :1.2 and M, so both are at the limit of 2
  // and B's request for N would be its third.
  world.max_services = 2;
  run("A req org.example.N");
  run("B req org.example.M");
  std::string before = snapshot();
  // Waiting for a name counts like owning it.
  FakeTransaction t;
  ScopedError error;
  unsigned result = 0;
  EXPECT_FALSE(bus_registry_acquire_service(registry, conn(1), N, 0, &result, as_transaction(&t), &error));
  EXPECT_EQ(error.name(), LIMITS_EXCEEDED);
  EXPECT_EQ(error.message(),
            "Connection \":1.2\" is not allowed to own more services (increase limits in configuration file if "
            "required)");
  finish(&t, true);
  EXPECT_EQ(snapshot(), before);
  // After releasing one, there is room again.
  EXPECT_EQ(run("B rel org.example.M"), 1u);
  // Result 2: B only waits behind A, and this is allowed now because giving up M left B with its
  // unique name alone.
  EXPECT_EQ(run("B req org.example.N"), 2u);
}

TEST_F(RegistryTest, UniqueNameSignalsAndListing) {
  // The fixture's connections each own their unique name.
  EXPECT_EQ(queue(":1.1"), "A0");
  // Not one of the fixture's connections, so TearDown does not clean up after it. The test must
  // remove its name itself before this object goes out of scope.
  FakeConnection d{":1.4", nullptr, nullptr};
  FakeTransaction t;
  ScopedError error;
  BusService *s = bus_registry_ensure(registry, ":1.4", as_connection(&d), 0, as_transaction(&t), &error);
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(t.signals, ElementsAre("NameOwnerChanged :1.4 '' ':1.4'", "NameAcquired :1.4 to :1.4"));
  // Asking for the name on behalf of another connection still gives the existing service.
  // bus_registry_ensure creates only what is missing.
  EXPECT_EQ(bus_registry_ensure(registry, ":1.4", conn(0), 0, as_transaction(&t), &error), s)
      << "an existing name is returned unchanged";
  finish(&t, false);
  run("A req org.example.N");

  char **names = nullptr;
  int n = 0;
  ASSERT_TRUE(bus_registry_list_services(registry, &names, &n));
  // The names are copied before the array is freed. The array has n entries and a null after them,
  // which the next check confirms.
  std::vector<std::string> listed(names, names + n);
  EXPECT_EQ(names[n], nullptr);
  kest_free_string_array(names);
  // The order of the listing is not promised. After sorting, the unique names come before N
  // because ':' sorts before letters.
  std::sort(listed.begin(), listed.end());
  EXPECT_THAT(listed, ElementsAre(":1.1", ":1.2", ":1.3", ":1.4", N));

  FakeTransaction t2;
  // The only owner leaves, so the service goes away and s must not be used after the transaction
  // is finished.
  ASSERT_TRUE(bus_service_remove_owner(s, as_connection(&d), as_transaction(&t2), &error));
  finish(&t2, false);
  EXPECT_EQ(bus_registry_lookup(registry, ":1.4"), nullptr);
}

// Here the length argument is null, so this also covers a caller that relies on the terminating
// null alone.
TEST_F(RegistryTest, ListServicesAllocationFailures) {
  run("A req org.example.N");
  char **names = nullptr;
  kest_test::run_alloc_sweep(
      [&] { return bus_registry_list_services(registry, &names, nullptr); },
      [&] {
        // A try may leave no array behind. Resetting the pointer afterwards keeps a later cleanup
        // from freeing the same array twice.
        if (names != nullptr)
          kest_free_string_array(names);
        names = nullptr;
      });
}

// A is the primary with replacement allowed and C waits, so the accessors can be told apart:
// has_owner must be true for the waiting C as well, and false for B, which never asked.
TEST_F(RegistryTest, AccessorsAndQueuedOwners) {
  run("A req org.example.N 1");
  run("C req org.example.N");
  BusService *s = bus_registry_lookup(registry, N);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(bus_service_get_name(s), N);
  EXPECT_EQ(bus_service_get_primary_owners_connection(s), conn(0));
  EXPECT_TRUE(bus_service_get_allow_replacement(s));
  EXPECT_TRUE(bus_service_has_owner(s, conn(2)));
  EXPECT_FALSE(bus_service_has_owner(s, conn(1)));

  KestList *list = nullptr;
  ScopedError error;
  ASSERT_TRUE(bus_service_list_queued_owners(s, &list, &error));
  std::vector<std::string> names;
  for (KestList *l = _kest_list_get_first_link(&list); l != nullptr; l = _kest_list_get_next_link(&list, l))
    names.push_back(static_cast<const char *>(l->data));
  // Clears only the list itself. The strings in it are not freed here, so they are not the
  // caller's to release.
  _kest_list_clear(&list);
  EXPECT_THAT(names, ElementsAre(":1.1", ":1.3"));

  kest_test::run_alloc_sweep(
      [&] {
        ScopedError e;
        bool ok = bus_service_list_queued_owners(s, &list, &e);
        if (!ok) {
          EXPECT_EQ(e.name(), NO_MEMORY);
          // A failed call must not leave a partly filled list. Without this a caller that returns
          // on failure would lose the links.
          EXPECT_EQ(list, nullptr);
        }
        return ok;
      },
      [&] { _kest_list_clear(&list); });
}

// A cached lookup answers what a lookup answers, also after the name went
// away (with its service freed) and came back with another owner.
TEST_F(RegistryTest, ACachedLookupFollowsNamesThatGoAndComeBack) {
  const char M[] = "org.example.M";
  // Starts out zeroed, before any lookup, and is then used for the whole test, so each step meets
  // what the earlier lookups left in it.
  BusRegistryLookupCache cache{};
  // Each cached answer is compared with a plain lookup at once. Calls whose result is ignored
  // still make this check, and they also change what the cache holds before the next step.
  auto cached = [&](const char *name) {
    BusService *service = bus_registry_lookup_cached(registry, name, &cache);
    EXPECT_EQ(service, bus_registry_lookup(registry, name)) << name;
    return service;
  };
  EXPECT_EQ(cached(N), nullptr);
  run("A req org.example.N");
  ASSERT_NE(cached(N), nullptr);
  cached(N);
  run("B req org.example.M");
  ASSERT_NE(cached(M), nullptr);
  cached(N);
  // The release takes the service out of the registry and the cancel puts it back, so the name
  // goes away and returns within one call. The cached lookup must still find it.
  run("A rel org.example.N", true);
  EXPECT_NE(cached(N), nullptr) << "a cancelled release keeps the name";
  run("A rel org.example.N");
  EXPECT_EQ(cached(N), nullptr);
  run("C req org.example.N");
  BusService *again = cached(N);
  ASSERT_NE(again, nullptr);
  // A freed service's memory may be used again for the new one, so the pointer alone proves
  // little. The owner shows that this is C's registration and not the one A gave up.
  EXPECT_EQ(bus_service_get_primary_owners_connection(again), conn(2));
  run("C rel org.example.N");
  run("B rel org.example.M");
  EXPECT_EQ(cached(N), nullptr);
  EXPECT_EQ(cached(M), nullptr);
}

// Several changes in one transaction are undone together, in reverse.
TEST_F(RegistryTest, CancelUndoesSeveralChangesInOrder) {
  run("A req org.example.N 1");
  run("B req org.example.N");
  run("C req org.example.M");
  std::string before = snapshot();
  world.sent.clear();
  FakeTransaction t;
  ScopedError error;
  unsigned result = 0;
  // From N "A1 B0" and M "C0": C takes N, giving "C1 A1 B0". A leaves it while waiting, giving "C1
  // B0". C gives up M, which unregisters it, and B registers it again as "B4". A may not replace B
  // and waits, giving "B4 A0". B asks for N again without queueing and is taken out, giving "C1".
  ASSERT_TRUE(bus_registry_acquire_service(registry, conn(2), N, X | R, &result, as_transaction(&t), &error));
  ASSERT_TRUE(bus_registry_release_service(registry, conn(0), N, &result, as_transaction(&t), &error));
  ASSERT_TRUE(bus_registry_release_service(registry, conn(2), M, &result, as_transaction(&t), &error));
  ASSERT_TRUE(bus_registry_acquire_service(registry, conn(1), M, Q, &result, as_transaction(&t), &error));
  ASSERT_TRUE(bus_registry_acquire_service(registry, conn(0), M, X, &result, as_transaction(&t), &error));
  ASSERT_TRUE(bus_registry_acquire_service(registry, conn(1), N, Q, &result, as_transaction(&t), &error));
  // Changes are visible at once, before the transaction ends; only the signals wait for it.
  EXPECT_EQ(queue(N), "C1");
  EXPECT_EQ(queue(M), "B4 A0");
  finish(&t, true);
  // M was removed and created anew within the transaction, so the undo has to remove B's
  // registration before it can bring C's back. This is where the reverse order of the hooks
  // counts.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(world.sent.empty());
  check_consistent();
}

// Random operations in transactions that are executed or cancelled: the
// bookkeeping always holds and every cancellation restores exactly the
// state before the transaction.
TEST_F(RegistryTest, RandomTransactionsKeepBookkeepingAndUndoExactly) {
  // The seed is fixed and each random number is drawn in its own statement, so the sequence is the
  // same in every run and a failing round can be repeated.
  std::mt19937 rng(20261220);
  const char *names[] = {N, M};
  for (int round = 0; round < 400; ++round) {
    std::string before = snapshot();
    FakeTransaction t;
    int n_ops = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n_ops; ++i) {
      KestConnection *c = conn(static_cast<int>(rng() % 3));
      const char *name = names[rng() % 2];
      ScopedError error;
      unsigned result = 0;
      bool release = rng() % 3 == 0;
      bool ok;
      if (release)
        ok = bus_registry_release_service(registry, c, name, &result, as_transaction(&t), &error);
      else
        ok = bus_registry_acquire_service(registry, c, name, static_cast<unsigned>(rng() % 8), &result,
                                          as_transaction(&t), &error);
      // No operation here can be refused: both names are valid and allowed by the policy, and the
      // limit of 1000 is out of reach. A false would be an error in the registry.
      ASSERT_TRUE(ok) << error.message();
      check_consistent();
      // The result code tells where the caller stands now.
      BusService *s = bus_registry_lookup(registry, name);
      // A null service is a normal outcome, for example after the last owner released the name,
      // and counts as neither queued nor primary.
      bool queued = s != nullptr && bus_service_has_owner(s, c);
      bool primary = s != nullptr && bus_service_get_primary_owners_connection(s) == c;
      if (release) {
        // Holds for each release result: the caller has just left the queue, was not in it, or
        // there is no such name.
        EXPECT_FALSE(queued);
      } else if (result == BUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || result == BUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
        EXPECT_TRUE(primary) << result;
      } else if (result == BUS_REQUEST_NAME_REPLY_IN_QUEUE) {
        EXPECT_TRUE(queued && !primary);
      } else {
        EXPECT_EQ(result, BUS_REQUEST_NAME_REPLY_EXISTS);
        EXPECT_FALSE(queued);
      }
    }
    bool cancel = rng() % 2 == 0;
    finish(&t, cancel);
    if (cancel) {
      // Executed rounds are not rolled back, so later rounds start from queues that have grown and
      // shrunk, not from an empty registry.
      ASSERT_EQ(snapshot(), before) << "round " << round;
    }
    check_consistent();
  }
}

// The owner question of the security policy is answered from the queues:
// a rule naming a well-known name applies to every connection queued for
// it.
TEST_F(RegistryTest, PolicyOwnerQuestionUsesQueues) {
  run("A req org.example.N");
  run("B req org.example.N");
  BusClientPolicy *policy = bus_client_policy_new();
  // This allow rule is the only one in the policy, so a message that does not match it is not
  // allowed.
  BusPolicyRule *rule = bus_policy_rule_new(BUS_POLICY_RULE_SEND, true);
  rule->d.send.destination = static_cast<char *>(kest_malloc(sizeof N));
  memcpy(rule->d.send.destination, N, sizeof N);
  ASSERT_TRUE(bus_client_policy_append_rule(policy, rule));
  bus_policy_rule_unref(rule);
  // The message is addressed to ":1.2" in each check, while the receiving connection changes. The
  // different answers therefore come from the receiver's place in the queues and not from the
  // destination in the message.
  KestMessage *message = kest_message_new_method_call(":1.2", "/a", "a.b", "c");
  ASSERT_NE(message, nullptr);
  struct {
    int receiver;
    bool allowed;
  } expect[] = {{0, true}, {1, true}, {2, false}};
  // A is the primary owner of N and B only waits for it, yet both match the rule. C is not in the
  // queue and does not.
  for (const auto &e : expect) {
    int toggles = -1;
    bool log = false;
    EXPECT_EQ(bus_client_policy_check_can_send(policy, registry, false, conn(e.receiver), message, &toggles, &log),
              e.allowed)
        << e.receiver;
  }
  kest_message_unref(message);
  bus_client_policy_unref(policy);
}

// The registry in a bus with real connections, the daemon's transactions
// and connection records.  NameLost and NameAcquired are built here as
// plain signals from the bus, standing in for the bus driver's.
bool send_named_signal(const char *member, KestConnection *connection, const char *service_name,
                       BusTransaction *transaction, KestError *error) {
  KestMessage *message = kest_message_new_signal("/org/ostrel/Kest", "org.ostrel.Kest", member);
  bool ok = message != nullptr && kest_message_append_args(message, KEST_TYPE_STRING, &service_name, KEST_TYPE_INVALID) &&
            bus_transaction_send_from_driver(transaction, connection, message);
  if (message != nullptr)
    kest_message_unref(message);
  if (!ok)
    kest_set_error_const(error, NO_MEMORY, BUS_OOM);
  return ok;
}

class RegistryOnBusTest : public bus_test::BusPeersTest {
 protected:
  // A separate step and not part of SetUp, because a test may need to change limits before the
  // context is made from them.
  void start() {
    make_context();
    BusPolicyRule *own = bus_policy_rule_new(BUS_POLICY_RULE_OWN, true);
    // Lets registered connections own any name, so that refusals in these tests come from the
    // limit, the reserved name or a connection without a policy.
    ASSERT_TRUE(bus_policy_append_default_rule(bus_context_get_policy(context), own));
    bus_policy_rule_unref(own);
    registry = bus_registry_new(context);
    ASSERT_NE(registry, nullptr);
    // The context and the fixture both point to the registry. The fixture drops the reference from
    // bus_registry_new in its TearDown.
    context->registry = registry;
    BusContextHooks context_hooks = bus_test::routing_hooks();
    // The peers fixture names its connections without a registry.
    context_hooks.registry_lookup = [](BusRegistry *r, const char *name) {
      return r != nullptr ? bus_registry_lookup(r, name) : nullptr;
    };
    // With this hook, a disconnecting connection leaves its names by way of the registry, so
    // waiting peers move up.
    context_hooks.service_remove_owner = bus_service_remove_owner;
    bus_context_set_hooks(context, &context_hooks);
    // Starts from the hooks the registry already has and exchanges only the two that send to a
    // single connection; the others keep working on the real connections and context.
    BusRegistryHooks hooks = *bus_registry_get_hooks(registry);
    hooks.send_service_lost = [](KestConnection *c, const char *name, BusTransaction *t, KestError *e) {
      return send_named_signal("NameLost", c, name, t, e);
    };
    hooks.send_service_acquired = [](KestConnection *c, const char *name, BusTransaction *t, KestError *e) {
      return send_named_signal("NameAcquired", c, name, t, e);
    };
    bus_registry_set_hooks(registry, &hooks);
  }

  void TearDown() override {
    // Disconnecting the peers releases their names through the registry.
    BusPeersTest::TearDown();
    // Null if the test never got as far as creating a registry. The base class has already
    // disconnected the peers, so anything still counted here is a leak.
    if (registry != nullptr) {
      EXPECT_EQ(_kest_hash_table_get_n_entries(registry->service_hash), 0);
      EXPECT_EQ(registry->service_pool->allocated_elements, 0);
      EXPECT_EQ(registry->owner_pool->allocated_elements, 0);
      bus_registry_unref(registry);
    }
  }

  // Hello's part: the unique name, owned by the connection alone.
  void register_unique_name(bus_test::Peer *peer) {
    BusTransaction *t = bus_transaction_new(context);
    ScopedError error;
    ASSERT_NE(bus_registry_ensure(registry, peer->name.c_str(), peer->server, 0, t, &error), nullptr)
        << error.message();
    bus_transaction_execute_and_free(t);
    // Reading the signal here also takes it out of the peer's queue, so the next call of
    // next_signal sees only what the test itself caused.
    EXPECT_EQ(next_signal(peer), "NameAcquired " + peer->name);
  }

  // Returns the result code even when the transaction is cancelled, so a cancelled take-over still
  // answers that the caller is the primary owner although the name stays where it was.
  unsigned request(bus_test::Peer *peer, const char *name, unsigned flags, bool cancel) {
    BusTransaction *t = bus_transaction_new(context);
    ScopedError error;
    unsigned result = 0;
    EXPECT_TRUE(bus_registry_acquire_service(registry, peer->server, name, flags, &result, t, &error))
        << error.message();
    if (cancel)
      bus_transaction_cancel_and_free(t);
    else
      bus_transaction_execute_and_free(t);
    return result;
  }

  // "Member argument" of the next message the peer receives; "" if none
  // comes in time.
  std::string next_signal(bus_test::Peer *peer, int timeout_milliseconds = 5000) {
    bus_test::MessageRef message(receive(peer, timeout_milliseconds));
    if (message.get() == nullptr)
      return "";
    const char *arg = nullptr;
    ScopedError error;
    if (!kest_message_get_args(message.get(), &error, KEST_TYPE_STRING, &arg, KEST_TYPE_INVALID))
      return bus_test::member_of(message.get()) + " (no name)";
    EXPECT_STREQ(kest_message_get_sender(message.get()), "org.ostrel.Kest");
    // arg points into the message, so the string is put together while the MessageRef still holds
    // it.
    return bus_test::member_of(message.get()) + " " + arg;
  }

  // Gives the unique names in queue order, the primary first, and an empty vector for a name that
  // is not registered.
  std::vector<std::string> queue_of(const char *name) {
    std::vector<std::string> names;
    BusService *service = bus_registry_lookup(registry, name);
    if (service == nullptr)
      return names;
    KestList *list = nullptr;
    ScopedError error;
    EXPECT_TRUE(bus_service_list_queued_owners(service, &list, &error));
    for (KestList *l = _kest_list_get_first_link(&list); l != nullptr; l = _kest_list_get_next_link(&list, l))
      names.push_back(static_cast<const char *>(l->data));
    _kest_list_clear(&list);
    return names;
  }

  BusRegistry *registry = nullptr;
};

TEST_F(RegistryOnBusTest, CancelSendsNothingAndDisconnectPassesNamesOn) {
  start();
  bus_test::Peer *a = active_peer();
  bus_test::Peer *b = active_peer();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  register_unique_name(a);
  register_unique_name(b);

  EXPECT_EQ(request(a, N, R, false), BUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  EXPECT_EQ(next_signal(a), std::string("NameAcquired ") + N);

  // Taking the name over, cancelled: nothing reaches either peer and the
  // queue is as before.
  EXPECT_EQ(request(b, N, X, true), BUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  EXPECT_EQ(queue_of(N), std::vector<std::string>{a->name});
  // Only the unique name is left: the cancel also took back the place in the connection's own
  // records, not just the one in the queue.
  EXPECT_EQ(bus_connection_get_n_services_owned(b->server), 1);
  EXPECT_EQ(next_signal(a, 200), "");
  EXPECT_EQ(next_signal(b, 200), "");

  // Now for real: B takes N, A waits second.
  EXPECT_EQ(request(b, N, X, false), BUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  EXPECT_EQ(next_signal(a), std::string("NameLost ") + N);
  EXPECT_EQ(next_signal(b), std::string("NameAcquired ") + N);
  EXPECT_EQ(queue_of(N), (std::vector<std::string>{b->name, a->name}));

  // B goes away: N goes back to A; B's names leave the registry.
  std::string b_name = b->name;
  ASSERT_TRUE(disconnect(b));
  EXPECT_EQ(next_signal(a), std::string("NameAcquired ") + N);
  EXPECT_EQ(queue_of(N), std::vector<std::string>{a->name});
  EXPECT_EQ(bus_registry_lookup(registry, b_name.c_str()), nullptr);
  // A's unique name and N. A had been waiting for N, so becoming the primary again must not count
  // it a second time.
  EXPECT_EQ(bus_connection_get_n_services_owned(a->server), 2);
}

TEST_F(RegistryOnBusTest, LimitComesFromTheContext) {
  // Set before start, which makes the context. The unique name and N fill the limit of 2, so the
  // request for M is refused.
  limits.max_services_per_connection = 2;
  start();
  bus_test::Peer *a = active_peer();
  ASSERT_NE(a, nullptr);
  register_unique_name(a);
  EXPECT_EQ(request(a, N, 0, false), BUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  BusTransaction *t = bus_transaction_new(context);
  ScopedError error;
  unsigned result = 0;
  EXPECT_FALSE(bus_registry_acquire_service(registry, a->server, M, 0, &result, t, &error));
  EXPECT_EQ(error.name(), LIMITS_EXCEEDED);
  bus_transaction_cancel_and_free(t);
}

// Allocation failures with the daemon's own transactions and records:
// every failed operation, once its transaction is cancelled, leaves the
// queues and the connections' counts as they were and sends nothing.
TEST_F(RegistryOnBusTest, AllocationFailuresLeaveEverythingAsBefore) {
  start();
  bus_test::Peer *a = active_peer();
  bus_test::Peer *b = active_peer();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  register_unique_name(a);
  register_unique_name(b);
  EXPECT_EQ(request(a, N, R, false), BUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  EXPECT_EQ(request(b, N, 0, false), BUS_REQUEST_NAME_REPLY_IN_QUEUE);
  // Takes the last pending signal, so that the silence checked at the end of the test really
  // covers all that the operations could have sent.
  EXPECT_EQ(next_signal(a), std::string("NameAcquired ") + N);

  // The queues of both well-known names and both unique names, followed by the number of services
  // each connection has. It depends on nothing in the transaction, so it can be compared before
  // and after.
  auto state = [&] {
    std::string text;
    for (const char *name : {N, M, a->name.c_str(), b->name.c_str()}) {
      text += std::string(name) + ":";
      for (const auto &owner : queue_of(name))
        text += " " + owner;
      text += "\n";
    }
    text += std::to_string(bus_connection_get_n_services_owned(a->server)) + " " +
            std::to_string(bus_connection_get_n_services_owned(b->server));
    return text;
  };
  unsigned result = 0;
  struct Op {
    const char *what;
    std::function<bool(BusTransaction *, KestError *)> run;
  };
  // Each operation is cancelled before the next one starts, so all three begin with N held by A
  // and B waiting, and with M unregistered.
  const Op ops[] = {
      {"take over", [&](BusTransaction *t, KestError *e) {
         return bus_registry_acquire_service(registry, b->server, N, X, &result, t, e);
       }},
      {"release by the primary", [&](BusTransaction *t, KestError *e) {
         return bus_registry_release_service(registry, a->server, N, &result, t, e);
       }},
      {"new name", [&](BusTransaction *t, KestError *e) {
         return bus_registry_acquire_service(registry, b->server, M, Q, &result, t, e);
       }},
  };
  for (const Op &op : ops) {
    SCOPED_TRACE(op.what);
    {
      // Once without failures, so that caches and pools are warm.
      BusTransaction *t = bus_transaction_new(context);
      ScopedError error;
      ASSERT_TRUE(op.run(t, &error)) << error.message();
      bus_transaction_cancel_and_free(t);
    }
    std::string before = state();
    BusTransaction *t = nullptr;
    kest_test::AllocSweep sweep;
    sweep.run = [&] {
      t = bus_transaction_new(context);
      // Creating the transaction may fail as well. There is then nothing to cancel and no error to
      // check, and t stays null.
      if (t == nullptr)
        return false;
      ScopedError error;
      bool ok = op.run(t, &error);
      if (!ok) {
        EXPECT_EQ(error.name(), NO_MEMORY);
        bus_transaction_cancel_and_free(t);
        // The transaction is already freed here, so the pointer is cleared to keep cleanup from
        // cancelling it a second time.
        t = nullptr;
      }
      return ok;
    };
    sweep.check_unchanged = [&] { EXPECT_EQ(state(), before); };
    sweep.cleanup = [&] {
      if (t != nullptr)
        bus_transaction_cancel_and_free(t);
      t = nullptr;
    };
    EXPECT_NE(kest_test::run_alloc_sweep(sweep), -1);
    EXPECT_EQ(state(), before);
  }
  // The sweeps built and queued signals many times. None may arrive, because each of those
  // transactions was cancelled.
  EXPECT_EQ(next_signal(a, 200), "");
  EXPECT_EQ(next_signal(b, 200), "");
}

// A connection that has not registered has no unique name and no policy:
// errors name it "(inactive)" and it may own nothing.
TEST_F(RegistryOnBusTest, UnregisteredConnectionOwnsNothing) {
  start();
  // Uses accept_peer where the other tests use active_peer, so the connection exists on the bus
  // without having registered.
  bus_test::Peer *peer = accept_peer();
  ASSERT_NE(peer, nullptr);
  struct {
    const char *name;
    const char *error_name;
    const char *message;
  } cases[] = {
      {"org.ostrel.Kest", INVALID_ARGS,
       "Connection \"(inactive)\" is not allowed to own the service \"org.ostrel.Kest\"because it is reserved for "
       "Kest' use only"},
      {N, ACCESS_DENIED,
       "Connection \"(inactive)\" is not allowed to own the service \"org.example.N\" due to security policies in "
       "the configuration file"},
  };
  for (const auto &c : cases) {
    BusTransaction *t = bus_transaction_new(context);
    ScopedError error;
    unsigned result = 0;
    // The default rule added in start allows owning any name, but it does not help here: without a
    // policy of its own the connection is refused.
    EXPECT_FALSE(bus_registry_acquire_service(registry, peer->server, c.name, 0, &result, t, &error));
    EXPECT_EQ(error.name(), c.error_name);
    EXPECT_EQ(error.message(), c.message);
    bus_transaction_cancel_and_free(t);
  }
  EXPECT_EQ(bus_registry_lookup(registry, N), nullptr);
}

}  // namespace
