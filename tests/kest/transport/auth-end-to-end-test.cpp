// Both ends of the authentication conversation over real sockets: the
// credentials byte, EXTERNAL against the credentials the system reports
// (also for a second user), descriptor passing offered only on local
// sockets, ANONYMOUS only where the server allows it, and the cookie
// mechanism with a real keyring in a temporary home shared by two
// processes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kest/transport/auth.h"
#include "kest/platform/credentials.h"
#include "kest/transport/keyring.h"
#include "kest/kest-errors.h"
#include "kest/platform/sockets.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/child-process.h"
#include "tests/support/hex-text.h"

namespace {

using kest_test::hex_of;

const char kGuid[] = "00112233445566778899aabbccddeeff";
const int kTimeoutMs = 10000;

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// One end of a conversation over a socket, as a transport would run it.
struct End {
  KestAuth *auth = nullptr;
  int fd = -1;
  bool server = false;
  bool credentials_done = false;
  bool eof = false;
  KestAuthState last = KEST_AUTH_STATE_WAITING_FOR_INPUT;

  bool finished() const {
    return eof || last == KEST_AUTH_STATE_AUTHENTICATED || last == KEST_AUTH_STATE_NEED_DISCONNECT;
  }
};

KestAuth *new_server() {
  KestString guid;
  _kest_string_init_const(&guid, kGuid);
  return _kest_auth_server_new(&guid);
}

void set_mechanisms(KestAuth *auth, std::vector<const char *> mechanisms) {
  if (mechanisms.empty())
    return;
  mechanisms.push_back(nullptr);
  EXPECT_TRUE(_kest_auth_set_mechanisms(auth, mechanisms.data()));
}

End make_end(int fd, bool server, std::vector<const char *> mechanisms = {}) {
  End end;
  end.fd = fd;
  end.server = server;
  end.auth = server ? new_server() : _kest_auth_client_new();
  EXPECT_NE(end.auth, nullptr);
  _kest_auth_set_unix_fd_possible(end.auth, _kest_socket_can_pass_unix_fd(fd));
  set_mechanisms(end.auth, mechanisms);
  return end;
}

// Does what can be done without waiting; true when something happened.
bool step(End *end) {
  if (end->finished())
    return false;
  if (!end->credentials_done) {
    if (end->server) {
      struct pollfd p = {end->fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0)
        return false;
      KestCredentials *peer = _kest_credentials_new();
      KestError error = KEST_ERROR_INIT;
      bool ok = _kest_read_credentials_socket(end->fd, peer, &error);
      EXPECT_TRUE(ok) << error.message;
      kest_error_free(&error);
      EXPECT_TRUE(_kest_auth_set_credentials(end->auth, peer));
      _kest_credentials_unref(peer);
      if (!ok) {
        end->eof = true;
        return true;
      }
    } else {
      KestError error = KEST_ERROR_INIT;
      EXPECT_TRUE(_kest_send_credentials_socket(end->fd, &error)) << error.message;
      kest_error_free(&error);
    }
    end->credentials_done = true;
    return true;
  }

  end->last = _kest_auth_do_work(end->auth);
  const KestString *out;
  if (end->last == KEST_AUTH_STATE_HAVE_BYTES_TO_SEND && _kest_auth_get_bytes_to_send(end->auth, &out)) {
    int n = _kest_write_socket(end->fd, out, 0, _kest_string_get_length(out));
    if (n > 0) {
      _kest_auth_bytes_sent(end->auth, n);
      end->last = _kest_auth_do_work(end->auth);
      return true;
    }
    if (n < 0 && errno != EAGAIN)
      end->eof = true;
    return n != 0;
  }
  if (end->last == KEST_AUTH_STATE_WAITING_FOR_INPUT) {
    struct pollfd p = {end->fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
      return false;
    KestString *buffer;
    _kest_auth_get_buffer(end->auth, &buffer);
    int n = _kest_read_socket(end->fd, buffer, 2048);
    _kest_auth_return_buffer(end->auth, buffer, n > 0 ? n : 0);
    if (n <= 0)
      end->eof = true;
    return true;
  }
  return false;
}

// Runs the ends (one or both of them here) until each of `until` (by
// default all of them) is finished or the time is up; waits on the sockets
// in between.
bool run(std::vector<End *> ends, int timeout_ms = kTimeoutMs, std::vector<End *> until = {}) {
  if (until.empty())
    until = ends;
  long deadline = now_ms() + timeout_ms;
  while (now_ms() < deadline) {
    bool progress = false;
    for (End *end : ends) {
      while (step(end))
        progress = true;
    }
    bool all_finished = true;
    for (End *end : until)
      all_finished = all_finished && end->finished();
    if (all_finished)
      return true;
    if (!progress) {
      std::vector<struct pollfd> fds;
      for (End *end : ends) {
        if (!end->finished())
          fds.push_back({end->fd, POLLIN, 0});
      }
      poll(fds.data(), fds.size(), 50);
    }
  }
  return false;
}

void release(End *end) {
  if (end->auth != nullptr)
    _kest_auth_unref(end->auth);
  if (end->fd >= 0)
    close(end->fd);
  end->auth = nullptr;
  end->fd = -1;
}

void local_pair(int sv[2]) {
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
}

// A connected TCP pair on 127.0.0.1.
void tcp_pair(int sv[2]) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<struct sockaddr *>(&addr), &len), 0);
  sv[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sv[1], 0);
  ASSERT_EQ(connect(sv[1], reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
  sv[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(sv[0], 0);
  close(listener);
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
}

const char *mech_name(const End &end) { return end.auth->mech != nullptr ? end.auth->mech->mechanism : "(none)"; }

struct SocketCase {
  const char *name;
  bool tcp;
  std::vector<const char *> server_mechanisms;
  std::vector<const char *> client_mechanisms;
  // Expected outcome.
  KestAuthState client_end;
  const char *mechanism;  // on the server, when accepted
  bool has_uid;
  bool unix_fd;
};

TEST(AuthOverSockets, BothEndsInThisProcess) {
  const std::vector<SocketCase> cases = {
      {"external on a local socket", false, {}, {}, KEST_AUTH_STATE_AUTHENTICATED, "EXTERNAL", true, true},
      {"anonymous allowed on a local socket", false, {"ANONYMOUS"}, {}, KEST_AUTH_STATE_AUTHENTICATED, "ANONYMOUS",
       false, true},
      // TCP carries no credentials, so EXTERNAL cannot succeed there.
      {"anonymous allowed on tcp", true, {"EXTERNAL", "ANONYMOUS"}, {}, KEST_AUTH_STATE_AUTHENTICATED, "ANONYMOUS",
       false, false},
      {"anonymous refused on tcp", true, {"EXTERNAL"}, {}, KEST_AUTH_STATE_NEED_DISCONNECT, nullptr, false, false},
      {"client refuses anonymous on tcp", true, {}, {"EXTERNAL"}, KEST_AUTH_STATE_NEED_DISCONNECT, nullptr, false,
       false},
  };
  for (const SocketCase &c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    if (c.tcp)
      tcp_pair(sv);
    else
      local_pair(sv);
    End server = make_end(sv[0], true, c.server_mechanisms);
    End client = make_end(sv[1], false, c.client_mechanisms);
    EXPECT_EQ(server.auth->unix_fd_possible, !c.tcp);
    ASSERT_TRUE(run({&server, &client}, kTimeoutMs, {&client}));
    EXPECT_EQ(client.last, c.client_end);
    if (c.mechanism != nullptr) {
      // The client is done once BEGIN is written; the server once it has
      // read it.
      ASSERT_TRUE(run({&server}));
      EXPECT_EQ(server.last, KEST_AUTH_STATE_AUTHENTICATED);
      EXPECT_STREQ(mech_name(server), c.mechanism);
      const KestCredentials *identity = _kest_auth_get_identity(server.auth);
      EXPECT_EQ(_kest_credentials_include(identity, KEST_CREDENTIAL_UNIX_USER_ID), c.has_uid);
      if (c.has_uid) {
        EXPECT_EQ(identity->unix_uid, static_cast<kest_uid_t>(geteuid()));
      }
      if (!c.tcp) {
        EXPECT_EQ(identity->pid, static_cast<kest_pid_t>(getpid()));
      }
      EXPECT_STREQ(_kest_auth_get_guid_from_server(client.auth), kGuid);
      EXPECT_EQ(_kest_auth_get_unix_fd_negotiated(client.auth), c.unix_fd);
      EXPECT_EQ(_kest_auth_get_unix_fd_negotiated(server.auth), c.unix_fd);
    } else {
      // The client gave up and closed; the server sees the end of the
      // stream while it still waits for a mechanism.
      release(&client);
      ASSERT_TRUE(run({&server}));
      EXPECT_TRUE(server.eof);
      EXPECT_STREQ(_kest_auth_get_state_name(server.auth), "WaitingForAuth");
      EXPECT_TRUE(_kest_credentials_are_empty(_kest_auth_get_identity(server.auth)));
    }
    release(&client);
    release(&server);
  }
}

// Bytes the client sends right after BEGIN, read together with it, are
// left for the message stream untouched.
TEST(AuthOverSockets, BytesAfterBeginAreLeftForTheMessageStream) {
  int sv[2];
  local_pair(sv);
  End server = make_end(sv[0], true);
  End client = make_end(sv[1], false);
  // Stops as soon as the client has written BEGIN, before the server
  // reads it.
  ASSERT_TRUE(run({&server, &client}, kTimeoutMs, {&client}));
  ASSERT_EQ(client.last, KEST_AUTH_STATE_AUTHENTICATED);
  const std::string message("l\1\0\1message", 11);
  ASSERT_EQ(write(sv[1], message.data(), message.size()), 11);
  ASSERT_TRUE(run({&server}));
  ASSERT_EQ(server.last, KEST_AUTH_STATE_AUTHENTICATED);
  const KestString *unused;
  _kest_auth_get_unused_bytes(server.auth, &unused);
  EXPECT_EQ(std::string(_kest_string_get_const_data(unused), _kest_string_get_length(unused)), message);
  release(&client);
  release(&server);
}

// A second user, in a forked child: the server learns the child's user and
// process from the socket, and believes no claim that differs from them.
TEST(AuthOverSockets, ExternalWithAnotherUsersCredentials) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a child as another user";
  struct passwd *pw = getpwnam("daemon");
  if (pw == nullptr)
    GTEST_SKIP() << "no user daemon";
  const uid_t other_uid = pw->pw_uid;
  const gid_t other_gid = pw->pw_gid;

  struct Case {
    const char *name;
    std::string claim;  // empty: the client's own AUTH line
    const char *reply_start;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"own uid", "", "OK ", true},
      {"claims root", "AUTH EXTERNAL " + hex_of("0") + "\r\n", "REJECTED ", false},
      {"claims root by name", "AUTH EXTERNAL " + hex_of("root") + "\r\n", "REJECTED ", false},
      {"own uid as text", "AUTH EXTERNAL " + hex_of(std::to_string(other_uid)) + "\r\n", "OK ", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The system reports the credentials of whoever connected, so the
    // child connects after it has become the other user.  The address is
    // abstract, so no directory permission stands in its way.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string name = "kest-auth-test-" + std::to_string(getpid()) + "-" + std::to_string(&c - cases.data());
    memcpy(addr.sun_path + 1, name.data(), name.size());
    const socklen_t addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&addr), addr_len), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t child = kest_test::fork_child([&]() -> int {
      close(listener);
      close(report[0]);
      if (setgid(other_gid) != 0 || setuid(other_uid) != 0)
        return 2;
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), addr_len) != 0)
        return 6;
      int sv[2] = {-1, fd};
      fcntl(sv[1], F_SETFL, O_NONBLOCK);
      if (c.claim.empty()) {
        End client = make_end(sv[1], false);
        bool finished = run({&client});
        kest_test::write_text(report[1], finished && client.last == KEST_AUTH_STATE_AUTHENTICATED ? "OK " : "failed");
        return 0;
      }
      KestError error = KEST_ERROR_INIT;
      if (!_kest_send_credentials_socket(sv[1], &error))
        return 3;
      fcntl(sv[1], F_SETFL, 0);
      if (write(sv[1], c.claim.data(), c.claim.size()) != static_cast<ssize_t>(c.claim.size()))
        return 4;
      struct pollfd p = {sv[1], POLLIN, 0};
      if (poll(&p, 1, kTimeoutMs) != 1)
        return 5;
      char reply[256];
      ssize_t n = read(sv[1], reply, sizeof reply);
      kest_test::write_text(report[1], std::string(reply, n > 0 ? static_cast<size_t>(n) : 0));
      return 0;
    });
    close(report[1]);
    struct pollfd pl = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&pl, 1, kTimeoutMs), 1);
    int sv[2] = {accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1};
    close(listener);
    ASSERT_GE(sv[0], 0);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    End server = make_end(sv[0], true);
    // The child closes its end once it has its answer, which finishes
    // the server end too.
    EXPECT_TRUE(run({&server}));
    std::string reported;
    EXPECT_TRUE(kest_test::read_all(report[0], kTimeoutMs, &reported));
    close(report[0]);
    int status;
    ASSERT_TRUE(kest_test::wait_child(child, kTimeoutMs, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(reported.substr(0, strlen(c.reply_start)), c.reply_start) << reported;

    const KestCredentials *peer = server.auth->credentials;
    EXPECT_EQ(peer->unix_uid, static_cast<kest_uid_t>(other_uid));
    EXPECT_EQ(peer->pid, static_cast<kest_pid_t>(child));
    if (c.accepted) {
      // Our own client went on to BEGIN; a bare claim stops at the OK.
      EXPECT_STREQ(_kest_auth_get_state_name(server.auth), c.claim.empty() ? "Authenticated" : "WaitingForBegin");
      const KestCredentials *identity = server.auth->authorized_identity;
      EXPECT_EQ(identity->unix_uid, static_cast<kest_uid_t>(other_uid));
      EXPECT_EQ(identity->pid, static_cast<kest_pid_t>(child));
    } else {
      EXPECT_STREQ(_kest_auth_get_state_name(server.auth), "WaitingForAuth");
      EXPECT_TRUE(_kest_credentials_are_empty(server.auth->authorized_identity));
    }
    release(&server);
  }
}

// The cookie mechanism across two processes sharing a keyring in a
// temporary home: the server makes the cookie, the client reads it from
// the file.  Everything runs in forked children so that the home set for
// the keyring stays with them.
TEST(AuthOverSockets, CookieWithARealKeyring) {
  kest_test::TempDir home;
  const std::string dir = home.file(".kest-keyrings");
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);

  pid_t server_process = kest_test::fork_child([&]() -> int {
    close(report[0]);
    _kest_keyring_set_home_for_testing(home.path().c_str());
    std::string log;
    for (const char *context : {"org_ostrel_general", "org_ostrel_general", "another_context"}) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
        return 2;
      pid_t client_process = kest_test::fork_child([&]() -> int {
        close(sv[0]);
        End client = make_end(sv[1], false);
        // The client takes the context from the server's challenge.
        bool finished = run({&client});
        return finished && client.last == KEST_AUTH_STATE_AUTHENTICATED &&
                       strcmp(mech_name(client), "KEST_COOKIE_SHA1") == 0
                   ? 0
                   : 1;
      });
      close(sv[1]);
      End server = make_end(sv[0], true, {"KEST_COOKIE_SHA1"});
      KestString ctx;
      _kest_string_init_const(&ctx, context);
      _kest_auth_set_context(server.auth, &ctx);
      bool finished = run({&server});
      int status = -1;
      bool exited = kest_test::wait_child(client_process, kTimeoutMs, &status);
      const KestCredentials *identity = _kest_auth_get_identity(server.auth);
      log += std::string(context) + ": server " + (finished ? _kest_auth_get_state_name(server.auth) : "timed out") +
             " with " + mech_name(server) + ", uid " + std::to_string(identity->unix_uid) + ", client " +
             (exited && WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "killed") + "\n";
      release(&server);
    }
    kest_test::write_text(report[1], log);
    return 0;
  });
  close(report[1]);
  std::string log;
  EXPECT_TRUE(kest_test::read_all(report[0], 3 * kTimeoutMs, &log));
  close(report[0]);
  int status;
  ASSERT_TRUE(kest_test::wait_child(server_process, 3 * kTimeoutMs, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string done = " with KEST_COOKIE_SHA1, uid " + std::to_string(geteuid()) + ", client 0\n";
  EXPECT_EQ(log, "org_ostrel_general: server Authenticated" + done + "org_ostrel_general: server Authenticated" +
                     done + "another_context: server Authenticated" + done);

  // One cookie per context: the second conversation reused the first one's.
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char *context : {"org_ostrel_general", "another_context"}) {
    std::string contents;
    ASSERT_TRUE(kest_test::read_file(dir + "/" + context, &contents)) << context;
    EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 1) << contents;
    ASSERT_EQ(stat((dir + "/" + context).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(home.entries(), std::vector<std::string>{".kest-keyrings"});
}

// A keyring directory that others may read makes the server reject the
// cookie mechanism; the client then goes on to the next mechanism.
TEST(AuthOverSockets, CookieRefusedWithAnUnsafeKeyringDirectory) {
  kest_test::TempDir home;
  const std::string dir = home.file(".kest-keyrings");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t process = kest_test::fork_child([&]() -> int {
    close(report[0]);
    _kest_keyring_set_home_for_testing(home.path().c_str());
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
      return 2;
    End server = make_end(sv[0], true, {"KEST_COOKIE_SHA1", "ANONYMOUS"});
    End client = make_end(sv[1], false);
    bool finished = run({&server, &client});
    kest_test::write_text(report[1], std::string(finished ? "finished" : "timed out") + " with " + mech_name(server));
    release(&client);
    release(&server);
    return 0;
  });
  close(report[1]);
  std::string log;
  EXPECT_TRUE(kest_test::read_all(report[0], kTimeoutMs, &log));
  close(report[0]);
  int status;
  ASSERT_TRUE(kest_test::wait_child(process, kTimeoutMs, &status));
  EXPECT_EQ(log, "finished with ANONYMOUS");
  EXPECT_EQ(home.entries(), std::vector<std::string>{".kest-keyrings"});
  std::string contents;
  EXPECT_FALSE(kest_test::read_file(dir + "/org_ostrel_general", &contents));
}

}  // namespace
