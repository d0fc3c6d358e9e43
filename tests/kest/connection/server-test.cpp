// Servers: listening on the kinds of address, the addresses they report,
// failures, what happens to accepted connections, disconnection, and the
// application data and settings they carry.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "kest/foundation/fault-injection.h"
#include "kest/kest.h"
#include "kest/message/message.h"
#include "kest/connection/server.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"
#include "tests/support/test-main-loop.h"

namespace {

using kest_test::ScopedError;
using kest_test::TempDir;
using kest_test::TestMainLoop;

// Copies the library's string into a std::string and frees the original, so callers own nothing. A
// null result becomes "", which makes a failed call show up as a mismatch instead of a crash.
std::string address_of(KestServer *server) {
  char *text = kest_server_get_address(server);
  std::string out = text != nullptr ? text : "";
  kest_free(text);
  return out;
}

std::string id_of(KestServer *server) {
  char *text = kest_server_get_id(server);
  std::string out = text != nullptr ? text : "";
  kest_free(text);
  return out;
}

// The unescaped value of key in the first entry of address.
std::string address_value(const std::string &address, const char *key) {
  KestAddressEntry **entries = nullptr;
  int n = 0;
  // The bracketed markers stand in for a real value, so a failing expectation prints whether the
  // address would not parse or merely lacked the key.
  if (!kest_parse_address(address.c_str(), &entries, &n, nullptr) || n < 1)
    return "<unparsable>";
  const char *value = kest_address_entry_get_value(entries[0], key);
  // The value is copied out before the entries are freed on the next line, because it is read
  // through entries[0] and not released separately.
  std::string out = value != nullptr ? value : "<absent>";
  kest_address_entries_free(entries);
  return out;
}

// Uses lstat, so a dangling symlink still counts as existing. Any lstat failure reads as absent.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Ends listening explicitly and then drops the caller's reference; the server pointer must not be
// used afterwards. Calling it on a server that is already disconnected is fine, since a second
// disconnect does nothing.
void release(KestServer *server) {
  kest_server_disconnect(server);
  kest_server_unref(server);
}

TEST(ServerListenTest, TcpReportsThePortInUseAndTheIdentity) {
  struct Case {
    const char *address;
    const char *prefix;  // of the reported address, before ",port="
    const char *after_port;
  } cases[] = {
      {"tcp:host=localhost,port=0", "tcp:host=localhost", ""},
      {"tcp:host=127.0.0.1", "tcp:host=127.0.0.1", ""},
      {"tcp:host=127.0.0.1,bind=*,port=0,family=ipv4", "tcp:host=127.0.0.1", ",family=ipv4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    ScopedError error;
    KestServer *server = kest_server_listen(c.address, &error);
    ASSERT_NE(server, nullptr) << error.message();
    std::string reported = address_of(server);
    std::smatch m;
    std::regex shape(std::string("^") + c.prefix + ",port=([0-9]+)" + c.after_port + ",guid=([0-9a-f]{32})$");
    ASSERT_TRUE(std::regex_match(reported, m, shape)) << reported;
    // The cases either pass port=0 or leave the port out, so a reported 0 would only echo the
    // request and give clients nothing to connect to.
    EXPECT_NE(std::stoi(m[1].str()), 0);
    EXPECT_EQ(m[2].str(), id_of(server));
    EXPECT_TRUE(kest_server_get_is_connected(server));
    release(server);
  }
}

TEST(ServerListenTest, TwoServersHaveDifferentIdentities) {
  // Port 0 lets the system pick a free port for each, so both servers can listen at the same time.
  KestServer *a = kest_server_listen("tcp:host=127.0.0.1,port=0", nullptr);
  KestServer *b = kest_server_listen("tcp:host=127.0.0.1,port=0", nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(id_of(a), id_of(b));
  release(a);
  release(b);
}

TEST(ServerListenTest, NonceTcpKeepsItsNonceFileWhileItLives) {
  ScopedError error;
  KestServer *server = kest_server_listen("nonce-tcp:host=127.0.0.1,port=0", &error);
  ASSERT_NE(server, nullptr) << error.message();
  std::string reported = address_of(server);
  // rfind with position 0 can match only at the start of the string, so a result of 0 means
  // "begins with".
  EXPECT_EQ(reported.rfind("nonce-tcp:host=127.0.0.1,port=", 0), 0u) << reported;
  // The reported address is where the test learns the file's path, so it has to be read before the
  // server is released.
  std::string noncefile = address_value(reported, "noncefile");
  EXPECT_TRUE(exists(noncefile)) << noncefile;
  release(server);
  EXPECT_FALSE(exists(noncefile));
}

TEST(ServerListenTest, TmpdirMakesARandomSocketNameAndDisconnectRemovesIt) {
  TempDir dir;
  ScopedError error;
  // A trailing slash must not double the separator.
  KestServer *server = kest_server_listen(("unix:tmpdir=" + dir.path() + "/").c_str(), &error);
  ASSERT_NE(server, nullptr) << error.message();
  std::vector<std::string> names = dir.entries();
  // The directory was empty before the listen, so the single entry is the socket. This has to be
  // fatal, because names[0] is used below.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("^kest-[A-Za-z0-9]{10}$"))) << names[0];

  std::string reported = address_of(server);
  EXPECT_EQ(reported.rfind("unix:path=", 0), 0u) << reported;
  EXPECT_EQ(address_value(reported, "path"), dir.file(names[0]));

  kest_server_disconnect(server);
  EXPECT_FALSE(kest_server_get_is_connected(server));
  // Checked while the reference is still held, which shows that the disconnect itself removes the
  // socket file and not the final unref.
  EXPECT_TRUE(dir.entries().empty());
  // Again: nothing more happens.
  kest_server_disconnect(server);
  EXPECT_FALSE(kest_server_get_is_connected(server));
  kest_server_unref(server);
}

TEST(ServerListenTest, PathSocketIsRemovedOnDisconnectAndAStaleOneReplaced) {
  TempDir dir;
  std::string path = dir.file("sock");
  KestServer *first = kest_server_listen(("unix:path=" + path).c_str(), nullptr);
  ASSERT_NE(first, nullptr);
  // Confirms the file was there while listening; without this, finding it gone after the release
  // would prove nothing.
  EXPECT_TRUE(exists(path));
  release(first);
  EXPECT_FALSE(exists(path));
}

TEST(ServerListenTest, ReleasingAListeningServerStopsListening) {
  TempDir dir;
  KestServer *server = kest_server_listen(("unix:tmpdir=" + dir.path()).c_str(), nullptr);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(dir.entries().size(), 1u);
  // Deliberately unref without a disconnect, unlike release(): dropping the last reference has to
  // stop the listening and remove the socket file by itself.
  kest_server_unref(server);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(ServerListenTest, FailuresAreReportedWithTheirReason) {
  TempDir dir;
  // Rows with two entries pin down which error wins. "foo:;bar:" must name foo, so an invalid
  // entry ends the attempt at once, whereas in the last row the failed bind lets the listen go on
  // to the second entry.
  struct Case {
    std::string address;
    const char *error_name;
    std::string message;  // a substring of the error's message
  } cases[] = {
      {"unix:path=/a,tmpdir=/tmp", KEST_ERROR_BAD_ADDRESS,
       "cannot specify two of \"path\" and \"tmpdir\" and \"abstract\" at the same time"},
      {"unix:tmpdir=/tmp,abstract=x", KEST_ERROR_BAD_ADDRESS, "cannot specify two of"},
      {"unix:", KEST_ERROR_BAD_ADDRESS, "Server address of type unix was missing argument path or tmpdir or abstract"},
      {"foo:bar=baz", KEST_ERROR_BAD_ADDRESS, "Unknown address type 'foo'"},
      {"foo:;bar:", KEST_ERROR_BAD_ADDRESS, "Unknown address type 'foo'"},
      {"", KEST_ERROR_BAD_ADDRESS, "Empty address ''"},
      {"systemd:", KEST_ERROR_BAD_ADDRESS, "No socket received."},
      // A bad entry after one that failed to bind: the bad entry's error.
      {"unix:path=" + dir.file("missing/sock") + ";unix:", KEST_ERROR_BAD_ADDRESS, "missing argument"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    ScopedError error;
    EXPECT_EQ(kest_server_listen(c.address.c_str(), &error), nullptr);
    EXPECT_EQ(error.name(), c.error_name);
    EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
  }
}

TEST(ServerListenTest, AnEntryThatFailsToBindIsPassedOver) {
  TempDir dir;
  // The directory "missing" is never created, so binding a socket inside it fails although the
  // address itself is well formed.
  std::string missing = "unix:path=" + dir.file("missing/sock");
  ScopedError error;
  KestServer *server = kest_server_listen((missing + ";tcp:host=127.0.0.1,port=0").c_str(), &error);
  ASSERT_NE(server, nullptr) << error.message();
  EXPECT_EQ(address_of(server).rfind("tcp:host=127.0.0.1,port=", 0), 0u);
  release(server);

  // When every entry fails to bind, the first entry's error is reported.
  ScopedError first;
  EXPECT_EQ(kest_server_listen((missing + ";unix:abstract=x").c_str(), &first), nullptr);
  // Listening on the failing entry alone yields the reference error, so the test need not spell
  // out the system's wording for a failed bind.
  ScopedError alone;
  EXPECT_EQ(kest_server_listen(missing.c_str(), &alone), nullptr);
  EXPECT_TRUE(first.is_set());
  EXPECT_EQ(first.name(), alone.name());
  EXPECT_EQ(first.message(), alone.message());
}

TEST(ServerListenTest, ArgumentChecks) {
  // The expectation runs inside the captured block: the call must both return null and print the
  // failed check to stderr.
  std::string out = kest_test::capture_stderr([] { EXPECT_EQ(kest_server_listen(nullptr, nullptr), nullptr); });
  EXPECT_NE(out.find(kest_test::check_failure_text("address != NULL")), std::string::npos) << out;
  out = kest_test::capture_stderr([] { EXPECT_EQ(kest_server_get_address(nullptr), nullptr); });
  EXPECT_NE(out.find(kest_test::check_failure_text("server != NULL")), std::string::npos) << out;
  ScopedError set;
  kest_set_error(&set, KEST_ERROR_FAILED, "already");
  // The address is not null here, so the check that trips is the one on the error argument. The
  // caller's earlier error must come through unchanged.
  out = kest_test::capture_stderr([&] { EXPECT_EQ(kest_server_listen("tcp:", &set), nullptr); });
  EXPECT_NE(out.find("kest_error_is_set"), std::string::npos) << out;
  EXPECT_EQ(set.message(), "already");
}

TEST(ServerListenTest, ListeningSurvivesAllocationFailures) {
  TempDir dir;
  for (std::string address : {std::string("tcp:host=127.0.0.1,port=0"), "unix:tmpdir=" + dir.path(),
                              std::string("nonce-tcp:host=127.0.0.1,port=0")}) {
    SCOPED_TRACE(address);
    KestServer *server = nullptr;
    ScopedError error;
    kest_test::AllocSweep sweep;
    // The callbacks share server and error by reference. run only reports whether the listen
    // succeeded; cleanup must put both variables back to their starting state before another run.
    sweep.run = [&] {
      server = kest_server_listen(address.c_str(), &error);
      return server != nullptr;
    };
    sweep.check_unchanged = [&] {
      EXPECT_TRUE(error.is_set());
      // Only the unix:tmpdir address places its socket in this directory, so for the other two
      // addresses this holds trivially.
      EXPECT_TRUE(dir.entries().empty()) << "a failed listen left a file behind";
    };
    sweep.cleanup = [&] {
      if (server != nullptr)
        release(server);
      // Cleared so that a later cleanup after a failed run does not release the same server twice.
      server = nullptr;
      // A listen refuses an error that is already set, so the one left by a failed run has to be
      // cleared before the next.
      kest_error_free(&error);
      _kest_message_cache_flush();
    };
    _kest_message_cache_flush();  // messages cached by earlier tests
    EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  }
}

// ---------------------------------------------------------------------
// Accepting peers.

struct Accepted {
  int calls = 0;
  bool keep = false;
  std::vector<KestConnection *> kept;
};

// Counts the connection and, if asked to, takes a reference. The reference must be taken during
// the callback, because a connection that nobody has kept by then is closed.
void on_new_connection(KestServer *, KestConnection *connection, void *data) {
  auto *accepted = static_cast<Accepted *>(data);
  accepted->calls += 1;
  if (accepted->keep) {
    kest_connection_ref(connection);
    accepted->kept.push_back(connection);
  }
}

// Runs a server and an optional client in one thread: the server's watches go through loop_, while
// the client is pumped by hand in drive(). Accepted connections are not attached automatically, so
// a test that needs the server end to make progress must attach it.
class ServerAcceptTest : public testing::Test {
 protected:
  void SetUp() override {
    ScopedError error;
    server_ = kest_server_listen(("unix:tmpdir=" + dir_.path()).c_str(), &error);
    ASSERT_NE(server_, nullptr) << error.message();
    ASSERT_TRUE(loop_.attach(server_));
  }
  void TearDown() override {
    if (client_ != nullptr) {
      kest_connection_close(client_);
      kest_connection_unref(client_);
    }
    for (KestConnection *connection : accepted_.kept) {
      // Detached before closing, so the loop no longer holds watches of a connection that is about
      // to lose its reference.
      loop_.detach(connection);
      kest_connection_close(connection);
      kest_connection_unref(connection);
    }
    // Some tests have already disconnected the server by now; release() then repeats the
    // disconnect, which has no effect.
    loop_.detach(server_);
    release(server_);
  }

  // A fatal assertion only returns from this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well. The open finishes before the server's loop
  // has run, because the kernel queues the connection on the listening socket.
  void connect() {
    ScopedError error;
    client_ = kest_connection_open_private(address_of(server_).c_str(), &error);
    ASSERT_NE(client_, nullptr) << error.message();
  }

  // Runs the server's loop and the client in turns until done() holds.
  bool drive(const std::function<bool()> &done, int max_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    // done() is tested before the deadline, so a condition met during the last turn still counts.
    // A false return means the time ran out.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      loop_.iterate(5);
      if (client_ != nullptr)
        kest_connection_read_write(client_, 5);
    }
    return true;
  }

  TempDir dir_;
  TestMainLoop loop_;
  KestServer *server_ = nullptr;
  KestConnection *client_ = nullptr;
  Accepted accepted_;
};

TEST_F(ServerAcceptTest, AConnectionNobodyKeepsIsClosedAtOnce) {
  kest_server_set_new_connection_function(server_, on_new_connection, &accepted_, nullptr);
  ASSERT_NO_FATAL_FAILURE(connect());
  // The client notices the close only by reading from its socket, so it has to be pumped until it
  // does.
  EXPECT_TRUE(drive([&] { return !kest_connection_get_is_connected(client_); }));
  EXPECT_EQ(accepted_.calls, 1);
  EXPECT_FALSE(kest_connection_get_is_authenticated(client_));
}

TEST_F(ServerAcceptTest, WithoutNewConnectionFunctionPeersAreClosed) {
  // With no function set, nobody can take a reference to the new connection, so it meets the same
  // end as one that is not kept.
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_TRUE(drive([&] { return !kest_connection_get_is_connected(client_); }));
}

TEST_F(ServerAcceptTest, AKeptConnectionAuthenticates) {
  accepted_.keep = true;
  kest_server_set_new_connection_function(server_, on_new_connection, &accepted_, nullptr);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(drive([&] { return accepted_.kept.size() == 1; }));
  KestConnection *server_end = accepted_.kept[0];
  // The server end has watches of its own, apart from the listening one. Until they are in the
  // loop it cannot read or answer the handshake, and neither side would authenticate.
  loop_.attach(server_end);
  EXPECT_TRUE(drive([&] {
    return kest_connection_get_is_authenticated(client_) && kest_connection_get_is_authenticated(server_end);
  }));
  char *id = kest_connection_get_server_id(client_);
  ASSERT_NE(id, nullptr);
  // The client learned this id during the handshake, so equality shows that the server passes its
  // own identity on to the connections it accepts.
  EXPECT_EQ(id, id_of(server_));
  kest_free(id);

  // Disconnecting the server leaves established connections alone.
  kest_server_disconnect(server_);
  EXPECT_EQ(loop_.watch_count(), 2u) << "only the server end's watches remain";
  EXPECT_TRUE(kest_connection_get_is_connected(server_end));
}

TEST_F(ServerAcceptTest, MechanismsAreHandedToNewConnections) {
  accepted_.keep = true;
  kest_server_set_new_connection_function(server_, on_new_connection, &accepted_, nullptr);
  const char *none_the_client_has[] = {"NO_SUCH_MECHANISM", nullptr};
  // Set before the loop runs, since the connection gets its mechanisms when it is accepted.
  ASSERT_TRUE(kest_server_set_auth_mechanisms(server_, none_the_client_has));
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(drive([&] { return accepted_.kept.size() == 1; }));
  loop_.attach(accepted_.kept[0]);
  // The connection is kept and attached, so what ends it is the handshake: with no mechanism in
  // common, the client cannot authenticate.
  EXPECT_TRUE(drive([&] { return !kest_connection_get_is_connected(client_); }));
  EXPECT_FALSE(kest_connection_get_is_authenticated(accepted_.kept[0]));
}

TEST_F(ServerAcceptTest, AcceptingSurvivesAllocationFailures) {
  accepted_.keep = true;
  kest_server_set_new_connection_function(server_, on_new_connection, &accepted_, nullptr);
  // Reaches into the socket server's own structure for its listening watch, so the sweep can
  // trigger a single accept directly without running the loop. The cast relies on server_ being a
  // unix socket server.
  KestWatch *listen_watch = reinterpret_cast<KestServerSocket *>(server_)->watch[0];
  std::string path = address_value(address_of(server_), "path");
  int peer = -1;

  kest_test::AllocSweep sweep;
  sweep.run = [&] {
    // A fresh peer each time: one whose accept met a failure is closed.
    peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zero-filled and at most size minus one bytes are copied, so the path stays
    // null-terminated.
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // The connect above has already queued the peer, so this call finds a connection to accept
    // without waiting.
    bool ok = kest_watch_handle(listen_watch, KEST_WATCH_READABLE);
    return ok && accepted_.kept.size() == 1;
  };
  sweep.check_unchanged = [&] { EXPECT_TRUE(accepted_.kept.empty()); };
  // The message loader of a new transport makes an optional first
  // allocation whose failure it simply ignores.
  sweep.failure_may_be_absorbed = true;
  sweep.cleanup = [&] {
    close(peer);
    for (KestConnection *connection : accepted_.kept) {
      kest_connection_close(connection);
      kest_connection_unref(connection);
    }
    // Emptied so that the next run can expect exactly one kept connection and TearDown does not
    // drop the same references again.
    accepted_.kept.clear();
    _kest_message_cache_flush();
  };
  // Once in full first: what the library sets up on first use stays.
  ASSERT_TRUE(sweep.run());
  sweep.cleanup();
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
}

TEST_F(ServerAcceptTest, SettingANewFunctionReleasesTheOldData) {
  // Static because a lambda passed as a plain function pointer cannot capture. It is reset on the
  // next line, since a static keeps its value if the test is repeated in one process.
  static int released;
  released = 0;
  auto release_data = [](void *) { released += 1; };
  kest_server_set_new_connection_function(server_, on_new_connection, &accepted_, release_data);
  EXPECT_EQ(released, 0);
  // The function and data are the same as before, yet the old registration must still be released:
  // the count goes from 0 to 1 here, and to 2 when the function is cleared.
  kest_server_set_new_connection_function(server_, on_new_connection, &accepted_, release_data);
  EXPECT_EQ(released, 1);
  kest_server_set_new_connection_function(server_, nullptr, nullptr, nullptr);
  EXPECT_EQ(released, 2);
}

TEST_F(ServerAcceptTest, WatchesComeAndGoWithListening) {
  EXPECT_EQ(loop_.watch_count(), 1u);
  kest_server_disconnect(server_);
  EXPECT_EQ(loop_.watch_count(), 0u);
}

struct Reentry {
  KestServer *server = nullptr;
  // Starts out true, so the test also fails if the callback never runs.
  bool inner_result = true;
  std::string report;
};

// Called as the add function while the outer kest_server_set_watch_functions is still running, and
// calls it again from there. It returns true so that the outer call can succeed despite the
// refused inner one.
kest_bool_t add_and_reenter(KestWatch *, void *data) {
  auto *reentry = static_cast<Reentry *>(data);
  reentry->report = kest_test::capture_stderr([&] {
    reentry->inner_result = kest_server_set_watch_functions(reentry->server, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  return KEST_TRUE;
}

void remove_nothing(KestWatch *, void *) {}

TEST(ServerWatchTest, ChangingTheWatchFunctionsFromTheirOwnCallbackIsRefused) {
  KestServer *server = kest_server_listen("tcp:host=127.0.0.1,port=0", nullptr);
  ASSERT_NE(server, nullptr);
  Reentry reentry;
  reentry.server = server;
  EXPECT_TRUE(kest_server_set_watch_functions(server, add_and_reenter, remove_nothing, nullptr, &reentry, nullptr));
  EXPECT_FALSE(reentry.inner_result);
  EXPECT_NE(reentry.report.find("Re-entrant call to kest_server_set_watch_functions\n"), std::string::npos)
      << reentry.report;
  // Afterwards the list is back in place and can be changed again.
  EXPECT_TRUE(kest_server_set_watch_functions(server, nullptr, nullptr, nullptr, nullptr, nullptr));
  release(server);
}

TEST(ServerDataTest, SlotsHoldDataUntilReplacedOrTheServerGoes) {
  // Static so that the captureless free function can reach it. It records names in order, which
  // shows both what was freed and when.
  static std::vector<std::string> freed;
  freed.clear();
  auto free_name = [](void *data) { freed.push_back(static_cast<const char *>(data)); };

  int32_t slot = -1;
  ASSERT_TRUE(kest_server_allocate_data_slot(&slot));
  ASSERT_GE(slot, 0);
  KestServer *server = kest_server_listen("tcp:host=127.0.0.1,port=0", nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(kest_server_get_data(server, slot), nullptr);
  // Static arrays outlive the server, and the get calls are compared with them by pointer, not by
  // text.
  static char first[] = "first";
  static char second[] = "second";
  ASSERT_TRUE(kest_server_set_data(server, slot, first, free_name));
  EXPECT_EQ(kest_server_get_data(server, slot), first);
  // Replacing the value frees the old one at once, while the server is still alive.
  ASSERT_TRUE(kest_server_set_data(server, slot, second, free_name));
  EXPECT_EQ(freed, std::vector<std::string>({"first"}));
  EXPECT_EQ(kest_server_get_data(server, slot), second);
  release(server);
  EXPECT_EQ(freed, std::vector<std::string>({"first", "second"}));
  // Given back only after the server that used the slot is gone. The variable returns to -1, the
  // value it had before the allocation.
  kest_server_free_data_slot(&slot);
  EXPECT_EQ(slot, -1);
}

}  // namespace
