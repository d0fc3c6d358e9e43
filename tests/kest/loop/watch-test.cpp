// Watches, timeouts and the lists through which their owners announce them
// to whoever drives the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kest/kest-watch.h"
#include "kest/foundation/list.h"
#include "kest/loop/timeout.h"
#include "kest/loop/watch.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"

using kest_test::capture_stderr;
using kest_test::check_failure_text;
using testing::HasSubstr;

namespace {

using Events = std::vector<std::string>;

// What the list callbacks saw, in order: "add 2" means the add callback
// was called for object number 2 of the test.
struct Recorder {
  // The index in this vector is the number that appears in the events, so the order here must be
  // the order in which the test numbers its objects.
  std::vector<void *> objects;  // numbering of the objects
  std::vector<std::string> events;
  // Null equals no object, so by default the add callback accepts whatever it is given.
  void *refuse = nullptr;  // the add callback fails for this object
  int frees = 0;

  // Looks the object up by address. One that was not registered comes out as "?", so an unexpected
  // callback shows as a mismatch when the events are compared.
  std::string name(void *object) const {
    for (size_t i = 0; i < objects.size(); ++i)
      if (objects[i] == object)
        return std::to_string(i);
    return "?";
  }
  void record(const char *what, void *object) { events.push_back(std::string(what) + " " + name(object)); }
};

// Each object kind seen through one interface, so that the list behaviour
// that watches and timeouts share is tested once for both.
struct WatchKind {
  using Object = KestWatch;
  using List = KestWatchList;

  static bool handler(KestWatch *, unsigned int, void *) { return true; }
  // The watch starts enabled, and the toggle tests rely on it: their first toggle to false is then
  // a real change. Descriptor 7 is just a number here; no test opens or polls it.
  static Object *create() { return _kest_watch_new(7, KEST_WATCH_READABLE, true, handler, nullptr, nullptr); }
  // Invalidation comes first because the last unref of a watch that is still valid prints a
  // complaint to stderr, as the WatchData test shows. The unref then gives up the reference that
  // create() returned.
  static void release(Object *watch) {
    _kest_watch_invalidate(watch);
    _kest_watch_unref(watch);
  }
  static int refcount(Object *watch) { return watch->refcount; }
  static bool enabled(Object *watch) { return kest_watch_get_enabled(watch); }
  static List *list_new() { return _kest_watch_list_new(); }
  static void list_free(List *list) { _kest_watch_list_free(list); }
  // The KestList functions used here take the address of the head pointer, so this returns where
  // the head is stored and not the head itself.
  static KestList **members(List *list) { return &list->watches; }
  static bool add(List *list, Object *watch) { return _kest_watch_list_add_watch(list, watch); }
  static void remove(List *list, Object *watch) { _kest_watch_list_remove_watch(list, watch); }
  static void toggle(List *list, Object *watch, bool enabled) { _kest_watch_list_toggle_watch(list, watch, enabled); }

  // Records before it decides, so a refused watch leaves an "add" event too. Returning false tells
  // the list that the watch was not taken, and the list must then undo the add.
  static kest_bool_t on_add(Object *watch, void *data) {
    auto *recorder = static_cast<Recorder *>(data);
    recorder->record("add", watch);
    return watch != recorder->refuse;
  }
  static void on_remove(Object *watch, void *data) { static_cast<Recorder *>(data)->record("remove", watch); }
  static void on_toggle(Object *watch, void *data) { static_cast<Recorder *>(data)->record("toggle", watch); }
  // The recorder belongs to the test, so the free function deletes nothing and counts instead. A
  // count of 1 after a replacement or after the list is freed proves that the data was let go
  // exactly once.
  static void on_free(void *data) { static_cast<Recorder *>(data)->frees += 1; }
  // The recorder is the data of all three callbacks. Setting them calls "add" for members already
  // in the list, so a test interested in later events clears the recorder first.
  static bool set_functions(List *list, Recorder *recorder) {
    return _kest_watch_list_set_functions(list, on_add, on_remove, on_toggle, recorder, on_free);
  }
  static bool clear_functions(List *list) {
    return _kest_watch_list_set_functions(list, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

struct TimeoutKind {
  using Object = KestTimeout;
  using List = KestTimeoutList;

  static bool handler(void *) { return true; }
  static Object *create() { return _kest_timeout_new(1000, handler, nullptr, nullptr); }
  // A timeout has no invalidation step, so dropping the reference is enough.
  static void release(Object *timeout) { _kest_timeout_unref(timeout); }
  static int refcount(Object *timeout) { return timeout->refcount; }
  static bool enabled(Object *timeout) { return kest_timeout_get_enabled(timeout); }
  static List *list_new() { return _kest_timeout_list_new(); }
  static void list_free(List *list) { _kest_timeout_list_free(list); }
  static KestList **members(List *list) { return &list->timeouts; }
  static bool add(List *list, Object *timeout) { return _kest_timeout_list_add_timeout(list, timeout); }
  static void remove(List *list, Object *timeout) { _kest_timeout_list_remove_timeout(list, timeout); }
  static void toggle(List *list, Object *timeout, bool enabled) {
    _kest_timeout_list_toggle_timeout(list, timeout, enabled);
  }

  // Follows the same contract as its counterpart in WatchKind. The shared tests compare one set of
  // event texts for both kinds, so the words recorded here must stay equal to those used there.
  static kest_bool_t on_add(Object *timeout, void *data) {
    auto *recorder = static_cast<Recorder *>(data);
    recorder->record("add", timeout);
    return timeout != recorder->refuse;
  }
  static void on_remove(Object *timeout, void *data) { static_cast<Recorder *>(data)->record("remove", timeout); }
  static void on_toggle(Object *timeout, void *data) { static_cast<Recorder *>(data)->record("toggle", timeout); }
  static void on_free(void *data) { static_cast<Recorder *>(data)->frees += 1; }
  static bool set_functions(List *list, Recorder *recorder) {
    return _kest_timeout_list_set_functions(list, on_add, on_remove, on_toggle, recorder, on_free);
  }
  static bool clear_functions(List *list) {
    return _kest_timeout_list_set_functions(list, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

// A list with `n` members, each also referenced by the test.
template <typename Kind>
class MemberListTest : public testing::Test {
 protected:
  using Object = typename Kind::Object;

  // Leaves each object with two references, the one from creation held by objects_ and the one the
  // list took. No callbacks are installed yet, so nothing is recorded while the list fills.
  void fill(int n) {
    list_ = Kind::list_new();
    ASSERT_NE(list_, nullptr);
    for (int i = 0; i < n; ++i) {
      Object *object = Kind::create();
      ASSERT_NE(object, nullptr);
      // Stored before the add, so that TearDown still releases the object when the add fails.
      objects_.push_back(object);
      ASSERT_TRUE(Kind::add(list_, object));
    }
    // Both recorders number the members alike, so "add 2" means objects_[2] whichever set of
    // callbacks saw it.
    for (Recorder *recorder : {&old_, &new_})
      recorder->objects.assign(objects_.begin(), objects_.end());
  }

  // The list goes first: it withdraws its members through the installed callbacks while the
  // watches are still valid and the recorders still exist. The test's own references follow. A
  // null list_ means that the test has freed the list already.
  void TearDown() override {
    if (list_ != nullptr)
      Kind::list_free(list_);
    for (Object *object : objects_)
      Kind::release(object);
  }

  int length() { return _kest_list_get_length(Kind::members(list_)); }

  typename Kind::List *list_ = nullptr;
  std::vector<Object *> objects_;
  // Two recorders, so that a test replacing the callbacks can tell which set was called.
  Recorder old_, new_;
};

using Kinds = testing::Types<WatchKind, TimeoutKind>;
TYPED_TEST_SUITE(MemberListTest, Kinds);

TYPED_TEST(MemberListTest, FailingAddCallbackIsUndoneAndOldCallbacksStay) {
  using Kind = TypeParam;
  // The fixture is a base class that depends on the type parameter, so its members are found only
  // through this->.
  this->fill(5);
  ASSERT_TRUE(Kind::set_functions(this->list_, &this->old_));
  this->old_.events.clear();

  // Members are offered in list order: 0 and 1 are accepted, 2 is refused, 3 and 4 are not
  // offered. Object 2 gets an "add" event but no "remove", because it was not taken.
  this->new_.refuse = this->objects_[2];
  EXPECT_FALSE(Kind::set_functions(this->list_, &this->new_));
  // The new callbacks withdraw exactly what they accepted, with their own data.
  EXPECT_EQ(this->new_.events, (Events{"add 0", "add 1", "add 2", "remove 0", "remove 1"}));
  // Data passed to a failed call is not released by the list; it stays with the caller.
  EXPECT_EQ(this->new_.frees, 0);
  // The old callbacks saw nothing and are still the ones in force.
  EXPECT_TRUE(this->old_.events.empty());
  EXPECT_EQ(this->old_.frees, 0);
  // Object 4 was created enabled, so this toggle is a change that somebody must be told about. It
  // reaches the old recorder, while the new one stays at its five events.
  Kind::toggle(this->list_, this->objects_[4], false);
  EXPECT_EQ(this->old_.events, (Events{"toggle 4"}));
  EXPECT_EQ(this->new_.events.size(), 5u);
}

TYPED_TEST(MemberListTest, ReplacingCallbacksMovesEveryMember) {
  using Kind = TypeParam;
  this->fill(3);
  ASSERT_TRUE(Kind::set_functions(this->list_, &this->old_));
  EXPECT_EQ(this->old_.events, (Events{"add 0", "add 1", "add 2"}));
  this->old_.events.clear();

  ASSERT_TRUE(Kind::set_functions(this->list_, &this->new_));
  EXPECT_EQ(this->new_.events, (Events{"add 0", "add 1", "add 2"}));
  EXPECT_EQ(this->old_.events, (Events{"remove 0", "remove 1", "remove 2"}));
  // The old data is released once it has been replaced, and the new data stays alive as long as
  // its callbacks are installed.
  EXPECT_EQ(this->old_.frees, 1);
  EXPECT_EQ(this->new_.frees, 0);

  // Null callbacks withdraw every member from the current ones.
  this->new_.events.clear();
  ASSERT_TRUE(Kind::clear_functions(this->list_));
  EXPECT_EQ(this->new_.events, (Events{"remove 0", "remove 1", "remove 2"}));
  EXPECT_EQ(this->new_.frees, 1);
  // Still 1: the second change must not release the first recorder's data again.
  EXPECT_EQ(this->old_.frees, 1);
}

TYPED_TEST(MemberListTest, FreeingTheListRemovesMembersAndDropsItsReferences) {
  using Kind = TypeParam;
  this->fill(2);
  ASSERT_TRUE(Kind::set_functions(this->list_, &this->old_));
  this->old_.events.clear();
  // One reference from creation and one held by the list. Freeing the list must take away exactly
  // the second.
  for (auto *object : this->objects_)
    EXPECT_EQ(Kind::refcount(object), 2);

  Kind::list_free(this->list_);
  // Without this TearDown would free the list a second time.
  this->list_ = nullptr;
  EXPECT_EQ(this->old_.events, (Events{"remove 0", "remove 1"}));
  EXPECT_EQ(this->old_.frees, 1);
  for (auto *object : this->objects_)
    EXPECT_EQ(Kind::refcount(object), 1);
}

TYPED_TEST(MemberListTest, AddRemoveAndToggle) {
  using Kind = TypeParam;
  this->fill(1);
  ASSERT_TRUE(Kind::set_functions(this->list_, &this->old_));
  this->old_.events.clear();

  auto *refused = Kind::create();
  ASSERT_NE(refused, nullptr);
  auto *accepted = Kind::create();
  ASSERT_NE(accepted, nullptr);
  // fill(1) has registered object 0, so the two new objects get the next numbers, in the order
  // they are pushed.
  this->old_.objects.push_back(refused);   // 1
  this->old_.objects.push_back(accepted);  // 2
  this->old_.refuse = refused;

  // The callback is asked and says no. The list must then take the object out again and give back
  // its reference, which is why the length stays 1 and the count returns to 1.
  EXPECT_FALSE(Kind::add(this->list_, refused));
  EXPECT_EQ(this->length(), 1);
  EXPECT_EQ(Kind::refcount(refused), 1);
  EXPECT_TRUE(Kind::add(this->list_, accepted));
  EXPECT_EQ(this->length(), 2);
  EXPECT_EQ(Kind::refcount(accepted), 2);
  EXPECT_EQ(_kest_list_get_last(Kind::members(this->list_)), accepted);

  // Toggling to the state the object already has tells nobody.
  Kind::toggle(this->list_, accepted, true);
  // The object is enabled at this point, so this call is the first real change and the repeated
  // one below is silent. Together with the later switch back to true that makes two "toggle 2"
  // events.
  Kind::toggle(this->list_, accepted, false);
  Kind::toggle(this->list_, accepted, false);
  EXPECT_FALSE(Kind::enabled(accepted));
  Kind::toggle(this->list_, accepted, true);
  EXPECT_TRUE(Kind::enabled(accepted));

  // Removing something that is not a member changes nothing.
  Kind::remove(this->list_, refused);
  EXPECT_EQ(Kind::refcount(refused), 1);
  Kind::remove(this->list_, accepted);
  EXPECT_EQ(Kind::refcount(accepted), 1);
  EXPECT_EQ(this->length(), 1);

  // The whole history: the refused add, the accepted add, two real toggles and one removal. There
  // is no "remove 1", since object 1 was not a member when its removal was asked for.
  EXPECT_EQ(this->old_.events, (Events{"add 1", "add 2", "toggle 2", "toggle 2", "remove 2"}));
  // These two are not in objects_, so TearDown does not know them and the test gives up its
  // references itself.
  Kind::release(refused);
  Kind::release(accepted);
}

TYPED_TEST(MemberListTest, AddingUnderAllocationFailureLeavesTheListAsItWas) {
  using Kind = TypeParam;
  for (bool with_callbacks : {false, true}) {
    SCOPED_TRACE(with_callbacks ? "with callbacks" : "without callbacks");
    this->fill(2);
    if (with_callbacks) {
      ASSERT_TRUE(Kind::set_functions(this->list_, &this->old_));
    }
    auto *object = Kind::create();
    ASSERT_NE(object, nullptr);
    bool added = false;
    size_t events_before = 0;
    kest_test::run_alloc_sweep({
        .run =
            [&] {
              // Taken anew at the start of each run, because the add and the cleanup of an earlier
              // run may have recorded events. Comparing sizes also rules out an "add" that is
              // followed by a "remove".
              events_before = this->old_.events.size();
              added = Kind::add(this->list_, object);
              return added;
            },
        .check_unchanged =
            [&] {
              EXPECT_EQ(this->length(), 2);
              EXPECT_EQ(Kind::refcount(object), 1);
              // The driver never heard of a member that was not added.
              EXPECT_EQ(this->old_.events.size(), events_before);
            },
        .cleanup =
            [&] {
              // A run that succeeded left the object in the list. Removing it brings the length
              // back to 2 and the count to 1, the state from which the next run starts.
              if (added)
                Kind::remove(this->list_, object);
              added = false;
            },
    });
    Kind::release(object);
    // The fixture is emptied by hand because the loop calls fill() again, which overwrites list_
    // and appends to objects_.
    Kind::list_free(this->list_);
    this->list_ = nullptr;
    for (auto *member : this->objects_)
      Kind::release(member);
    this->objects_.clear();
  }
}

// The four constructors report an allocation failure by returning null. Each cleanup therefore
// accepts null and otherwise releases what a successful run created, so that no block outlives its
// run.
TEST(WatchObjects, CreatingUnderAllocationFailure) {
  KestWatch *watch = nullptr;
  kest_test::run_alloc_sweep(
      [&] {
        watch = _kest_watch_new(3, KEST_WATCH_WRITABLE, false, WatchKind::handler, nullptr, nullptr);
        return watch != nullptr;
      },
      [&] {
        if (watch != nullptr)
          WatchKind::release(watch);
        watch = nullptr;
      });
  KestTimeout *timeout = nullptr;
  kest_test::run_alloc_sweep(
      [&] {
        timeout = _kest_timeout_new(10, TimeoutKind::handler, nullptr, nullptr);
        return timeout != nullptr;
      },
      [&] {
        if (timeout != nullptr)
          _kest_timeout_unref(timeout);
        timeout = nullptr;
      });
  KestWatchList *watch_list = nullptr;
  kest_test::run_alloc_sweep(
      [&] {
        watch_list = _kest_watch_list_new();
        return watch_list != nullptr;
      },
      [&] {
        if (watch_list != nullptr)
          _kest_watch_list_free(watch_list);
        watch_list = nullptr;
      });
  KestTimeoutList *timeout_list = nullptr;
  kest_test::run_alloc_sweep(
      [&] {
        timeout_list = _kest_timeout_list_new();
        return timeout_list != nullptr;
      },
      [&] {
        if (timeout_list != nullptr)
          _kest_timeout_list_free(timeout_list);
        timeout_list = nullptr;
      });
}

// What a watch handler saw.
struct HandlerProbe {
  int calls = 0;
  // Stays 0 when the handler is not called, which is what the table expects in its "passed" column
  // for those cases.
  unsigned int flags = 0;
  bool result = true;
};

// The data must be a HandlerProbe whenever the watch is handled. WatchData installs this handler
// with strings as data, which works because no watch is handled there.
bool probe_handler(KestWatch *, unsigned int flags, void *data) {
  auto *probe = static_cast<HandlerProbe *>(data);
  probe->calls += 1;
  probe->flags = flags;
  return probe->result;
}

TEST(WatchHandle, PassesOnlyWantedConditionsPlusErrorAndHangup) {
  struct Case {
    const char *name;
    unsigned int wanted;
    unsigned int seen;
    bool called;
    unsigned int passed;
  };
  const unsigned int R = KEST_WATCH_READABLE, W = KEST_WATCH_WRITABLE, E = KEST_WATCH_ERROR,
                     H = KEST_WATCH_HANGUP;
  // The handler gets the seen conditions masked with wanted, error and hangup. For "error for a
  // writer" E | R is seen and W is wanted: R is dropped, E passes. When nothing is left after
  // masking, the handler is not called.
  const Case cases[] = {
      {"readable for a reader", R, R, true, R},
      {"writable for a reader", R, W, false, 0},
      {"both for a reader", R, R | W, true, R},
      {"hangup for a reader", R, H, true, H},
      {"error for a writer", W, E | R, true, E},
      {"both for both", R | W, R | W | H, true, R | W | H},
      {"nothing", R | W, 0, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HandlerProbe probe;
    KestWatch *watch = _kest_watch_new(5, c.wanted, true, probe_handler, &probe, nullptr);
    ASSERT_NE(watch, nullptr);
    // True also when the handler is skipped: a false result is reserved for a handler that
    // reported failure.
    EXPECT_TRUE(kest_watch_handle(watch, c.seen));
    EXPECT_EQ(probe.calls, c.called ? 1 : 0);
    EXPECT_EQ(probe.flags, c.passed);
    WatchKind::release(watch);
  }
}

TEST(WatchHandle, ReportsTheHandlersOutOfMemoryAndRefusesInvalidWatches) {
  HandlerProbe probe;
  probe.result = false;
  KestWatch *watch = _kest_watch_new(5, KEST_WATCH_READABLE, true, probe_handler, &probe, nullptr);
  ASSERT_NE(watch, nullptr);
  EXPECT_FALSE(kest_watch_handle(watch, KEST_WATCH_READABLE));
  EXPECT_EQ(probe.calls, 1);

  _kest_watch_invalidate(watch);
  EXPECT_EQ(kest_watch_get_unix_fd(watch), -1);
  EXPECT_EQ(kest_watch_get_flags(watch), 0u);
  // Handling an invalidated watch prints a warning and still returns true, since no handler ran
  // out of memory. The call count checked below stays at 1.
  std::string err = capture_stderr([&] { EXPECT_TRUE(kest_watch_handle(watch, KEST_WATCH_READABLE)); });
  EXPECT_THAT(err, HasSubstr("Watch is invalid, it should have been removed\n"));
  EXPECT_EQ(probe.calls, 1);
  _kest_watch_unref(watch);
}

// Counts releases of the pointers it is given.
struct ReleaseLog {
  // A free function receives nothing but the data pointer, so the log has to be reachable through
  // a static. It points to a local of the test, which must set it before the first release and
  // reset it at the end.
  static std::vector<std::string> *log;
  static void release(void *data) { log->push_back(static_cast<const char *>(data)); }
};
std::vector<std::string> *ReleaseLog::log = nullptr;

TEST(WatchData, EveryReplacedOrDroppedValueIsReleasedOnce) {
  std::vector<std::string> log;
  ReleaseLog::log = &log;
  char handler1[] = "handler1", handler2[] = "handler2", data1[] = "data1", data2[] = "data2";

  KestWatch *watch = _kest_watch_new(9, KEST_WATCH_READABLE, true, probe_handler, handler1, ReleaseLog::release);
  ASSERT_NE(watch, nullptr);
  kest_watch_set_data(watch, data1, ReleaseLog::release);
  EXPECT_EQ(kest_watch_get_data(watch), data1);
  kest_watch_set_data(watch, data2, ReleaseLog::release);
  EXPECT_EQ(kest_watch_get_data(watch), data2);
  _kest_watch_set_handler(watch, probe_handler, handler2, ReleaseLog::release);
  // Setting data1 released nothing because there was no earlier value. Setting data2 released
  // data1, and the new handler released the data of the old one.
  EXPECT_EQ(log, (Events{"data1", "handler1"}));

  // Never invalidated: the last unref complains and still releases everything.
  std::string err = capture_stderr([&] { _kest_watch_unref(watch); });
  EXPECT_THAT(err, HasSubstr("this watch should have been invalidated"));
  EXPECT_EQ(log, (Events{"data1", "handler1", "data2", "handler2"}));

  log.clear();
  char timeout_handler[] = "timeout handler", timeout_data[] = "timeout data";
  KestTimeout *timeout = _kest_timeout_new(5, TimeoutKind::handler, timeout_handler, ReleaseLog::release);
  ASSERT_NE(timeout, nullptr);
  kest_timeout_set_data(timeout, timeout_data, ReleaseLog::release);
  EXPECT_EQ(kest_timeout_get_data(timeout), timeout_data);
  // The count goes from 1 to 2 and back to 1, so nothing may be released yet. The next unref drops
  // the last reference, which releases the user data first and the handler's data after it.
  _kest_timeout_ref(timeout);
  _kest_timeout_unref(timeout);
  EXPECT_TRUE(log.empty());
  _kest_timeout_unref(timeout);
  EXPECT_EQ(log, (Events{"timeout data", "timeout handler"}));
  ReleaseLog::log = nullptr;
}

TEST(WatchChecks, NullWatchIsReportedAndGivesTheFailureValue) {
  struct Case {
    const char *name;
    std::function<long()> call;
    long expected;
  };
  const Case cases[] = {
      {"get_unix_fd", [] { return long{kest_watch_get_unix_fd(nullptr)}; }, -1},
      {"get_fd", [] { return long{kest_watch_get_fd(nullptr)}; }, -1},
      {"get_socket", [] { return long{kest_watch_get_socket(nullptr)}; }, -1},
      {"get_flags", [] { return static_cast<long>(kest_watch_get_flags(nullptr)); }, 0},
      {"get_enabled", [] { return static_cast<long>(kest_watch_get_enabled(nullptr)); }, 0},
      {"handle", [] { return static_cast<long>(kest_watch_handle(nullptr, KEST_WATCH_READABLE)); }, 0},
      {"get_data", [] { return kest_watch_get_data(nullptr) == nullptr ? 0L : 1L; }, 0},
      {"set_data",
       [] {
         kest_watch_set_data(nullptr, nullptr, nullptr);
         return 0L;
       },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A value that no case expects, so a result the call failed to store cannot pass for the right
    // one.
    long result = 1234;
    std::string err = capture_stderr([&] { result = c.call(); });
    EXPECT_EQ(result, c.expected);
    EXPECT_THAT(err, HasSubstr(check_failure_text("watch != NULL")));
  }
}

TEST(TimeoutObjects, HandleReturnsTheHandlersResultAndIntervalChangesAreSilent) {
  struct Probe {
    int calls = 0;
    bool result = true;
  } probe;
  // The lambda captures nothing and so converts to a plain function pointer; the probe reaches it
  // through the data argument.
  auto handler = [](void *data) {
    auto *p = static_cast<Probe *>(data);
    p->calls += 1;
    return p->result;
  };
  KestTimeout *timeout = _kest_timeout_new(250, handler, &probe, nullptr);
  ASSERT_NE(timeout, nullptr);
  EXPECT_TRUE(kest_timeout_get_enabled(timeout));
  EXPECT_EQ(kest_timeout_get_interval(timeout), 250);
  EXPECT_TRUE(kest_timeout_handle(timeout));
  probe.result = false;
  EXPECT_FALSE(kest_timeout_handle(timeout));
  EXPECT_EQ(probe.calls, 2);

  KestTimeoutList *list = _kest_timeout_list_new();
  ASSERT_NE(list, nullptr);
  Recorder recorder;
  recorder.objects.push_back(timeout);
  ASSERT_TRUE(TimeoutKind::set_functions(list, &recorder));
  ASSERT_TRUE(_kest_timeout_list_add_timeout(list, timeout));
  // These two setters work on the timeout itself and not through the list, so the callbacks hear
  // nothing. Toggling through the list is what produces a "toggle" event.
  _kest_timeout_set_interval(timeout, 40);
  _kest_timeout_set_enabled(timeout, false);
  EXPECT_EQ(kest_timeout_get_interval(timeout), 40);
  EXPECT_FALSE(kest_timeout_get_enabled(timeout));
  EXPECT_EQ(recorder.events, (Events{"add 0"}));
  _kest_timeout_list_free(list);
  EXPECT_EQ(recorder.events, (Events{"add 0", "remove 0"}));
  EXPECT_EQ(timeout->refcount, 1);
  _kest_timeout_unref(timeout);
}

}  // namespace
