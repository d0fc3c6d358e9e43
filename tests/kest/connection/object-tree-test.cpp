// The object tree: which handler a path reaches (plain registrations and
// fallbacks), the default introspection text, registering, unregistering,
// listing, the release of every registration with the connection, and
// registration under allocation failures.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kest/connection/connection.h"
#include "kest/kest.h"
#include "kest/connection/object-tree.h"
#include "tests/kest/connection/dispatch-fixture.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::ScopedError;

std::vector<std::string> components(const char *path) {
  char **parts = nullptr;
  int n = -1;
  EXPECT_TRUE(_kest_decompose_path(path, static_cast<int>(strlen(path)), &parts, &n));
  std::vector<std::string> out;
  for (int i = 0; parts != nullptr && parts[i] != nullptr; ++i)
    out.push_back(parts[i]);
  EXPECT_EQ(n, static_cast<int>(out.size()));
  kest_free_string_array(parts);
  return out;
}

TEST(DecomposePathTest, SplitsAtEverySlash) {
  struct Case {
    const char *path;
    std::vector<std::string> parts;
  } cases[] = {
      {"/", {}},
      {"/a", {"a"}},
      {"/org/example/Object_1", {"org", "example", "Object_1"}},
      {"/a/bb/c", {"a", "bb", "c"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(components(c.path), c.parts) << c.path;
}

// A registration that logs every message offered to it and, unless it
// declines, answers with its own path.
struct Registration {
  std::string path;
  bool fallback = false;
  bool declines = false;
  std::vector<std::string> *log = nullptr;
  std::vector<std::string> *unregistered = nullptr;
  // Unregistered by this handler while it runs.
  std::string unregister_meanwhile;
};

KestHandlerResult offer(KestConnection *connection, KestMessage *message, void *data) {
  auto *r = static_cast<Registration *>(data);
  if (r->log != nullptr)
    r->log->push_back(r->path);
  if (!r->unregister_meanwhile.empty())
    kest_connection_unregister_object_path(connection, r->unregister_meanwhile.c_str());
  if (r->declines)
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  KestMessage *reply = kest_message_new_method_return(message);
  const char *text = r->path.c_str();
  kest_message_append_args(reply, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
  kest_connection_send(connection, reply, nullptr);
  kest_message_unref(reply);
  return KEST_HANDLER_RESULT_HANDLED;
}

void note_unregistered(KestConnection *, void *data) {
  auto *r = static_cast<Registration *>(data);
  if (r->unregistered != nullptr)
    r->unregistered->push_back(r->path);
}

const KestObjectPathVTable vtable = {note_unregistered, offer, nullptr, nullptr, nullptr, nullptr};

class ObjectTreeTest : public kest_test::DispatchFixture {
 protected:
  // Registers a copy that lives as long as the connection may call it.
  Registration *add(const Registration &registration) {
    regs_.push_back(registration);
    Registration *r = &regs_.back();
    ScopedError error;
    bool ok = r->fallback ? kest_connection_try_register_fallback(server_, r->path.c_str(), &vtable, r, &error)
                          : kest_connection_try_register_object_path(server_, r->path.c_str(), &vtable, r, &error);
    EXPECT_TRUE(ok) << r->path << ": " << error.message();
    return r;
  }

  void TearDown() override {
    // The registrations are released with the connection; the logs they
    // point to are gone by now.
    for (Registration &r : regs_) {
      r.log = nullptr;
      r.unregistered = nullptr;
    }
    DispatchFixture::TearDown();
  }

  std::deque<Registration> regs_;

  // Sends a call to path; returns who answered ("" for none) and sets
  // *error to the error reply's name, if any.
  std::string call(const char *path, std::string *error, const char *interface = "org.example.I",
                   const char *member = "M") {
    deliver(method_call(path, interface, member));
    dispatch_server();
    KestMessage *reply = next_received();
    EXPECT_NE(reply, nullptr);
    if (reply == nullptr)
      return "<no reply>";
    std::string who;
    *error = "";
    if (kest_message_get_type(reply) == KEST_MESSAGE_TYPE_ERROR)
      *error = kest_message_get_error_name(reply);
    else
      who = string_arg(reply);
    kest_message_unref(reply);
    return who;
  }

  std::vector<std::string> children(const char *path) {
    char **entries = nullptr;
    EXPECT_TRUE(kest_connection_list_registered(server_, path, &entries));
    std::vector<std::string> out;
    for (int i = 0; entries != nullptr && entries[i] != nullptr; ++i)
      out.push_back(entries[i]);
    kest_free_string_array(entries);
    return out;
  }
};

TEST_F(ObjectTreeTest, APathReachesItsHandlerOrTheNearestFallback) {
  struct Reg {
    const char *path;
    bool fallback;
    bool declines;
  };
  struct Case {
    const char *name;
    std::vector<Reg> registrations;
    const char *called;
    std::vector<std::string> offered;  // in order
    const char *answered_by;           // "" when nobody answered
    const char *error;                 // the error reply, "" for none
  } cases[] = {
      {"fallback above", {{"/a", true, false}}, "/a/b", {"/a"}, "/a", ""},
      {"fallback above a deeper plain object",
       {{"/a", true, false}, {"/a/b/c", false, false}},
       "/a/b",
       {"/a"},
       "/a",
       ""},
      {"plain object below a fallback", {{"/a", true, false}, {"/a/b/c", false, false}}, "/a/b/c", {"/a/b/c"},
       "/a/b/c", ""},
      {"plain object answers only its own path", {{"/a", false, false}}, "/a/b", {}, "",
       KEST_ERROR_UNKNOWN_METHOD},
      {"root is a fallback by default", {{"/x", false, false}}, "/y", {}, "", KEST_ERROR_UNKNOWN_METHOD},
      {"root registered plainly", {{"/", false, false}, {"/x", false, false}}, "/y", {}, "",
       KEST_ERROR_UNKNOWN_OBJECT},
      {"root registered plainly, deeper", {{"/", false, false}, {"/x", false, false}}, "/x/y", {}, "",
       KEST_ERROR_UNKNOWN_OBJECT},
      {"root registered as fallback", {{"/", true, false}}, "/any/thing", {"/"}, "/", ""},
      {"declining handlers pass it up",
       {{"/a", true, true}, {"/a/b", true, true}},
       "/a/b/c",
       {"/a/b", "/a"},
       "",
       KEST_ERROR_UNKNOWN_METHOD},
      {"a plain object that declines passes it to the fallback",
       {{"/a", true, false}, {"/a/b", false, true}},
       "/a/b",
       {"/a/b", "/a"},
       "/a",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    std::vector<Registration *> regs;
    for (const Reg &reg : c.registrations)
      regs.push_back(add({reg.path, reg.fallback, reg.declines, &log, nullptr, ""}));
    std::string error;
    EXPECT_EQ(call(c.called, &error), c.answered_by);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(log, c.offered);
    for (Registration *r : regs) {
      EXPECT_TRUE(kest_connection_unregister_object_path(server_, r->path.c_str()));
      r->log = nullptr;
    }
  }
}

TEST_F(ObjectTreeTest, AHandlerMayUnregisterAFallbackStillToBeOffered) {
  std::vector<std::string> log, unregistered;
  add({"/a", true, false, &log, &unregistered, ""});
  Registration *inner = add({"/a/b", false, true, &log, &unregistered, "/a"});
  std::string error;
  EXPECT_EQ(call("/a/b", &error), "");
  EXPECT_EQ(error, KEST_ERROR_UNKNOWN_METHOD);
  EXPECT_EQ(log, std::vector<std::string>({"/a/b"}));
  EXPECT_EQ(unregistered, std::vector<std::string>({"/a"}));
  inner->unregister_meanwhile.clear();
  EXPECT_TRUE(kest_connection_unregister_object_path(server_, "/a/b"));
}

const char kDoctype[] =
    "<!DOCTYPE node PUBLIC \"-//ostrel//DTD KEST Object Introspection 1.0//EN\"\n"
    "\"http://www.ostrel.org/standards/kest/1.0/introspect.dtd\">\n";

TEST_F(ObjectTreeTest, IntrospectionListsTheChildrenUnlessAHandlerAnswers) {
  std::vector<std::string> log;
  add({"/b/x", false, false, &log, nullptr, ""});
  add({"/a", false, true, &log, nullptr, ""});
  struct Case {
    const char *path;
    std::string answer;
  } cases[] = {
      {"/", std::string(kDoctype) + "<node>\n  <node name=\"a\"/>\n  <node name=\"b\"/>\n</node>\n"},
      {"/b", std::string(kDoctype) + "<node>\n  <node name=\"x\"/>\n</node>\n"},
      // A declining handler leaves it to the default.
      {"/a", std::string(kDoctype) + "<node>\n</node>\n"},
      // No node there: no children.
      {"/nothing/here", std::string(kDoctype) + "<node>\n</node>\n"},
      // The handler answers itself.
      {"/b/x", "/b/x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(call(c.path, &error, "org.ostrel.Kest.Introspectable", "Introspect"), c.answer);
    EXPECT_EQ(error, "");
  }
  // Another member of that interface gets no default answer.
  std::string error;
  call("/", &error, "org.ostrel.Kest.Introspectable", "Describe");
  EXPECT_EQ(error, KEST_ERROR_UNKNOWN_METHOD);
}

TEST_F(ObjectTreeTest, APathTakesOneRegistration) {
  Registration *first = add({"/a/b", false, false, nullptr, nullptr, ""});
  Registration second{"/a/b", true, false, nullptr, nullptr, ""};
  add({"/", true, false, nullptr, nullptr, ""});

  struct Case {
    const char *path;
    bool fallback;
  } cases[] = {{"/a/b", false}, {"/a/b", true}, {"/", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    ScopedError error;
    bool ok = c.fallback ? kest_connection_try_register_fallback(server_, c.path, &vtable, &second, &error)
                         : kest_connection_try_register_object_path(server_, c.path, &vtable, &second, &error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.name(), KEST_ERROR_OBJECT_PATH_IN_USE);
    EXPECT_EQ(error.message(), std::string("A handler is already registered for ") + c.path);

    std::string out = kest_test::capture_stderr([&] {
      EXPECT_FALSE(c.fallback ? kest_connection_register_fallback(server_, c.path, &vtable, &second)
                              : kest_connection_register_object_path(server_, c.path, &vtable, &second));
    });
    EXPECT_EQ(out, std::string("A handler is already registered for ") + c.path + "\n");
  }
  // The first registration is untouched.
  void *data = nullptr;
  ASSERT_TRUE(kest_connection_get_object_path_data(server_, "/a/b", &data));
  EXPECT_EQ(data, first);
  std::string error;
  EXPECT_EQ(call("/a/b", &error), "/a/b");
}

TEST_F(ObjectTreeTest, UnregisteringCallsTheUnregisterFunctionAndPrunesTheLeaf) {
  std::vector<std::string> unregistered;
  add({"/a/b", false, false, nullptr, &unregistered, ""});
  add({"/a/c/d", false, false, nullptr, &unregistered, ""});
  EXPECT_EQ(children("/a"), std::vector<std::string>({"b", "c"}));

  EXPECT_TRUE(kest_connection_unregister_object_path(server_, "/a/b"));
  EXPECT_EQ(unregistered, std::vector<std::string>({"/a/b"}));
  EXPECT_EQ(children("/a"), std::vector<std::string>({"c"}));
  EXPECT_TRUE(kest_connection_unregister_object_path(server_, "/a/c/d"));
  // The emptied ancestors stay.
  EXPECT_EQ(children("/a"), std::vector<std::string>({"c"}));
  EXPECT_EQ(children("/a/c"), std::vector<std::string>());
  EXPECT_EQ(unregistered, std::vector<std::string>({"/a/b", "/a/c/d"}));

  // A registered node with children keeps them.
  add({"/a", false, false, nullptr, &unregistered, ""});
  EXPECT_TRUE(kest_connection_unregister_object_path(server_, "/a"));
  EXPECT_EQ(children("/"), std::vector<std::string>({"a"}));
  EXPECT_EQ(children("/a"), std::vector<std::string>({"c"}));
}

TEST_F(ObjectTreeTest, UnregisteringWhatIsNotRegisteredWarns) {
  add({"/a/b/c", false, false, nullptr, nullptr, ""});
  struct Case {
    const char *path;
    const char *shown;
  } cases[] = {
      {"/", "path[0] = null path[1] = null"},
      {"/a", "path[0] = a path[1] = null"},
      {"/a/b", "path[0] = a path[1] = b"},  // a node, but not registered
      {"/x/y/z", "path[0] = x path[1] = y"},
  };
  for (const Case &c : cases) {
    std::string out;
    out = kest_test::capture_stderr([&] { EXPECT_TRUE(kest_connection_unregister_object_path(server_, c.path)); });
    EXPECT_EQ(out, std::string("Attempted to unregister path (") + c.shown + ") which isn't registered\n");
  }
  std::string error;
  EXPECT_EQ(call("/a/b/c", &error), "/a/b/c");
}

TEST_F(ObjectTreeTest, UserDataIsFoundOnlyAtTheExactPath) {
  Registration *fb = add({"/a", true, false, nullptr, nullptr, ""});
  struct Case {
    const char *path;
    void *data;
  } cases[] = {{"/a", fb}, {"/a/b", nullptr}, {"/", nullptr}, {"/zz", nullptr}};
  for (const Case &c : cases) {
    void *data = reinterpret_cast<void *>(1);
    ASSERT_TRUE(kest_connection_get_object_path_data(server_, c.path, &data));
    EXPECT_EQ(data, c.data) << c.path;
  }
}

TEST_F(ObjectTreeTest, ListingShowsEveryChildInByteOrder) {
  for (const char *path : {"/p/b", "/p/B/deep", "/p/a", "/p/a_", "/p/_"})
    add({path, false, false, nullptr, nullptr, ""});
  EXPECT_EQ(children("/p"), std::vector<std::string>({"B", "_", "a", "a_", "b"}));
  EXPECT_EQ(children("/"), std::vector<std::string>({"p"}));
  EXPECT_EQ(children("/p/a"), std::vector<std::string>());
  EXPECT_EQ(children("/missing"), std::vector<std::string>());
}

TEST_F(ObjectTreeTest, ClosingTheConnectionUnregistersEverythingDepthFirst) {
  std::vector<std::string> unregistered;
  for (const char *path : {"/a", "/a/b", "/a/c", "/d", "/"})
    add({path, false, false, nullptr, &unregistered, ""});
  kest_test::close_connection(&pair_.server);
  server_ = nullptr;
  EXPECT_EQ(unregistered, std::vector<std::string>({"/d", "/a/c", "/a/b", "/a", "/"}));
}

TEST_F(ObjectTreeTest, ArgumentChecks) {
  char **entries = nullptr;
  void *data = nullptr;
  struct Case {
    const char *condition;
    std::function<void()> call;
  } cases[] = {
      {"path != NULL", [&] { kest_connection_register_object_path(server_, nullptr, &vtable, nullptr); }},
      {"path[0] == '/'", [&] { kest_connection_try_register_fallback(server_, "a/b", &vtable, nullptr, nullptr); }},
      {"vtable != NULL", [&] { kest_connection_register_fallback(server_, "/a", nullptr, nullptr); }},
      {"data_p != NULL", [&] { kest_connection_get_object_path_data(server_, "/a", nullptr); }},
      {"parent_path != NULL", [&] { kest_connection_list_registered(server_, nullptr, &entries); }},
      {"parent_path[0] == '/'", [&] { kest_connection_list_registered(server_, "x", &entries); }},
      {"child_entries != NULL", [&] { kest_connection_list_registered(server_, "/", nullptr); }},
      {"path != NULL", [&] { kest_connection_unregister_object_path(server_, nullptr); }},
      {"connection != NULL", [&] { kest_connection_get_object_path_data(nullptr, "/", &data); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.condition);
    std::string out = kest_test::capture_stderr(c.call);
    EXPECT_NE(out.find(kest_test::check_failure_text(c.condition)), std::string::npos) << out;
  }
  EXPECT_EQ(children("/"), std::vector<std::string>());
}

TEST_F(ObjectTreeTest, ARegistrationThatRunsOutOfMemoryLeavesNoTrace) {
  // On a tree of its own, so that the success can be undone completely.
  KestObjectTree *tree = _kest_object_tree_new(server_);
  ASSERT_NE(tree, nullptr);
  const char *path[] = {"p", "q", "r", nullptr};
  Registration reg{"/p/q/r", false, false, nullptr, nullptr, ""};
  ScopedError error;
  bool registered = false;

  auto listing = [&](const char **parent) {
    char **entries = nullptr;
    _kest_connection_lock(server_);
    EXPECT_TRUE(_kest_object_tree_list_registered_and_unlock(tree, parent, &entries));
    int n = 0;
    while (entries != nullptr && entries[n] != nullptr)
      ++n;
    kest_free_string_array(entries);
    return n;
  };

  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    registered = _kest_object_tree_register(tree, false, path, &vtable, &reg, &error);
    return registered;
  };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(error.name(), KEST_ERROR_NO_MEMORY);
    const char *root[] = {nullptr};
    EXPECT_EQ(listing(root), 0) << "a failed registration left nodes behind";
  };
  sweep.cleanup = [&] {
    kest_error_free(&error);
    if (registered) {
      // A fresh tree in place of the used one keeps the count of blocks.
      _kest_object_tree_unref(tree);
      tree = _kest_object_tree_new(server_);
      ASSERT_NE(tree, nullptr);
    }
  };
  EXPECT_GE(kest_test::run_alloc_sweep(sweep), 3) << "a node per component";
  _kest_object_tree_unref(tree);
}

TEST_F(ObjectTreeTest, PublicRegistrationUnderAllocationFailures) {
  add({"/base/one", false, false, nullptr, nullptr, ""});
  add({"/base/two", false, false, nullptr, nullptr, ""});
  Registration three{"/base/three", true, false, nullptr, nullptr, ""};
  ScopedError error;
  kest_test::AllocSweep sweep;
  sweep.run = [&] { return kest_connection_try_register_fallback(server_, "/base/three", &vtable, &three, &error); };
  sweep.check_unchanged = [&] {
    EXPECT_EQ(error.name(), KEST_ERROR_NO_MEMORY);
    EXPECT_EQ(children("/base"), std::vector<std::string>({"one", "two"}));
  };
  sweep.cleanup = [&] {
    kest_error_free(&error);
    void *data = nullptr;
    if (kest_connection_get_object_path_data(server_, "/base/three", &data) && data != nullptr)
      kest_connection_unregister_object_path(server_, "/base/three");
  };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);

  add(three);
  std::string reply_error;
  EXPECT_EQ(call("/base/three/below", &reply_error), "/base/three");
}

}  // namespace
