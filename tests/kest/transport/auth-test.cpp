// The authentication state machines of both ends, driven directly: each
// script feeds lines into one end, checks the exact bytes it queues in
// answer and what _kest_auth_do_work says, and checks the final state, the
// identity and the bytes left for the message stream.  The same scripts
// are then run again with every allocation failing in turn, and must come
// out exactly the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "kest/transport/auth.h"
#include "kest/platform/build-paths.h"
#include "kest/platform/credentials.h"
#include "kest/foundation/fault-injection.h"
#include "kest/transport/keyring.h"
#include "kest/kest-memory.h"
#include "kest/transport/sha1.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"
#include "tests/support/hex-text.h"

using namespace std::string_literals;

namespace {

using kest_test::hex_of;

// Handed to the servers built here as their GUID. The digits must stay the same as in kOk, because
// the OK line is compared byte for byte.
const char kGuid[] = "0123456789abcdef0123456789abcdef";
// Used in both directions: as the answer expected from a server, and as input for a client, which
// then tries the mechanisms in the order listed here.
const char kRejected[] = "REJECTED EXTERNAL KEST_COOKIE_SHA1 ANONYMOUS\r\n";
const char kOk[] = "OK 0123456789abcdef0123456789abcdef\r\n";
// A made-up pid. Finding it in an identity shows that the value came from the credentials given to
// the server and not from the running process.
const kest_pid_t kPeerPid = 4242;

// Returns an empty string when n is zero or negative.
std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// The text goes between the quotes as it is, with no escaping. The result is 10 bytes longer than
// the text: 6 for ERROR and the blank, 2 quotes and the CR LF.
std::string error_line(const std::string &text) { return "ERROR \"" + text + "\"\r\n"; }

// A uid other than root's, for the scripts that need a second user. Without an account of that
// name it falls back to 1, which still differs from 0.
kest_uid_t daemon_uid() {
  struct passwd *pw = getpwnam("daemon");
  return pw != nullptr ? pw->pw_uid : 1;
}

// The client names itself by its effective uid in decimal, and that text is then hex-encoded: uid
// 1000 becomes "1000" and goes out as 31303030.
std::string euid_text() { return std::to_string(geteuid()); }
std::string client_auth_external() { return "AUTH EXTERNAL " + hex_of(euid_text()) + "\r\n"; }
std::string client_auth_cookie() { return "AUTH KEST_COOKIE_SHA1 " + hex_of(euid_text()) + "\r\n"; }
// The trace text takes its version from the build macro, so the expected line follows the version
// being built.
std::string client_auth_anonymous() { return "AUTH ANONYMOUS " + hex_of("libkest " KEST_PROJECT_VERSION) + "\r\n"; }

// One exchange: what the peer sends, what this end queues in answer, and
// what _kest_auth_do_work says once that answer has been written.
struct Step {
  // Fed in one piece before the first _kest_auth_do_work of the step. It may be empty, part of a
  // line, or several lines.
  std::string in;
  // The exact bytes queued by that call; an empty string means that nothing may be queued.
  std::string out;
  // Taken from a second _kest_auth_do_work, made after the output has been drained. The first call
  // answers HAVE_BYTES_TO_SEND whenever there is output, so it could not show the state behind it.
  KestAuthState after = KEST_AUTH_STATE_WAITING_FOR_INPUT;
};

// One conversation from a fresh end to its last state. The defaults describe a server with a root
// peer that ends without an identity, so a script sets just what differs from that.
struct Script {
  std::string name;
  // False makes make_auth build a client, for which the peer fields are ignored.
  bool server = true;
  std::vector<Step> steps;
  // Compared as text with _kest_auth_get_state_name. The names Authenticated and NeedDisconnect
  // also make expected_transcript add the line for unused bytes.
  std::string final_state;

  // Set-up.
  kest_uid_t peer_uid = 0;
  // KEST_PID_UNSET here, or KEST_UID_UNSET in the uid, builds credentials without that field.
  kest_pid_t peer_pid = kPeerPid;
  std::vector<const char *> allowed;  // empty: all mechanisms
  bool unix_fd_possible = false;

  // Expected at the end.
  kest_uid_t identity_uid = KEST_UID_UNSET;
  // Left unset together with the uid for conversations that stop before authentication; an
  // anonymous one sets the pid alone.
  kest_pid_t identity_pid = KEST_PID_UNSET;
  bool unix_fd_negotiated = false;
  // Bytes fed in but not consumed by the handshake. It counts only for scripts that end in
  // Authenticated or NeedDisconnect.
  std::string unused;
  const char *guid_from_server = nullptr;  // client: the OK line's text
};

// Lets googletest print a parameter by its name instead of dumping the bytes of the struct.
std::ostream &operator<<(std::ostream &os, const Script &s) { return os << s.name; }

// The switch has no default label, so a compiler with switch warnings enabled can point out a
// state added to the enum but not here. The "?" covers a value outside the enum.
const char *state_name(KestAuthState state) {
  switch (state) {
    case KEST_AUTH_STATE_WAITING_FOR_INPUT:
      return "WAITING_FOR_INPUT";
    case KEST_AUTH_STATE_WAITING_FOR_MEMORY:
      return "WAITING_FOR_MEMORY";
    case KEST_AUTH_STATE_HAVE_BYTES_TO_SEND:
      return "HAVE_BYTES_TO_SEND";
    case KEST_AUTH_STATE_NEED_DISCONNECT:
      return "NEED_DISCONNECT";
    case KEST_AUTH_STATE_AUTHENTICATED:
      return "AUTHENTICATED";
  }
  return "?";
}

// Copies by length and not up to a NUL, since bytes left for the message stream may contain NULs.
std::string text(const KestString *s) {
  return std::string(_kest_string_get_const_data(s), static_cast<size_t>(_kest_string_get_length(s)));
}

// Returns null just when the constructor fails; trouble in the later set-up steps is recorded as a
// test failure. The caller owns the returned reference and must unref it.
KestAuth *make_auth(const Script &s) {
  KestAuth *auth;
  if (s.server) {
    KestString guid;
    _kest_string_init_const(&guid, kGuid);
    auth = _kest_auth_server_new(&guid);
    if (auth == nullptr)
      return nullptr;
    // The local reference is dropped right after the hand-over, so from then on the credentials
    // have to live through the auth object.
    KestCredentials *peer = _kest_credentials_new();
    EXPECT_NE(peer, nullptr);
    // An unset uid is left out altogether, which models a socket that cannot tell who the peer is.
    if (s.peer_uid != KEST_UID_UNSET)
      _kest_credentials_add_unix_uid(peer, s.peer_uid);
    if (s.peer_pid != KEST_PID_UNSET)
      _kest_credentials_add_pid(peer, s.peer_pid);
    EXPECT_TRUE(_kest_auth_set_credentials(auth, peer));
    _kest_credentials_unref(peer);
  } else {
    auth = _kest_auth_client_new();
    if (auth == nullptr)
      return nullptr;
  }
  if (!s.allowed.empty()) {
    // The function takes a null-terminated array, so the list is copied to append the terminator
    // without touching the const script. The copy is gone after this block, and the auth must not
    // depend on it.
    std::vector<const char *> list = s.allowed;
    list.push_back(nullptr);
    EXPECT_TRUE(_kest_auth_set_mechanisms(auth, list.data()));
  }
  // Has to be settled before the first step runs, because it decides whether NEGOTIATE_UNIX_FD is
  // agreed to by a server or sent by a client.
  _kest_auth_set_unix_fd_possible(auth, s.unix_fd_possible);
  return auth;
}

// Everything the transport can observe of the conversation, as text.
struct Transcript {
  // One entry per observation, in order. Any surplus entry makes the comparison with the expected
  // transcript fail.
  std::vector<std::string> lines;
  void add(const std::string &line) { lines.push_back(line); }
};

// Takes all queued bytes off `auth`, in two writes when there are several,
// as a transport with short writes would.
std::string take_output(KestAuth *auth) {
  const KestString *out;
  if (!_kest_auth_get_bytes_to_send(auth, &out))
    return "";
  // Copied before the bytes are reported as sent, because `out` points at the auth's own queue,
  // which the next calls consume.
  std::string bytes = text(out);
  // Rounds down: the 7 bytes of a BEGIN line go as 3 and 4, and a single byte would go as 0 and 1.
  // The second call sends the remainder, so the two add up to the whole.
  int half = static_cast<int>(bytes.size() / 2);
  _kest_auth_bytes_sent(auth, half);
  _kest_auth_bytes_sent(auth, static_cast<int>(bytes.size()) - half);
  // Both parts together must leave the queue empty; a leftover here would mean that a partial
  // write was miscounted.
  EXPECT_FALSE(_kest_auth_get_bytes_to_send(auth, &out));
  return bytes;
}

// Borrows the incoming buffer, appends to it and gives it back, as a transport does around a read.
// Nothing is interpreted until the next _kest_auth_do_work. An empty string goes through the same
// cycle.
void feed(KestAuth *auth, const std::string &bytes) {
  KestString *buffer;
  _kest_auth_get_buffer(auth, &buffer);
  // The flag marks the time between borrowing and returning; it must be set here and cleared again
  // after the return.
  EXPECT_TRUE(auth->buffer_outstanding);
  EXPECT_TRUE(_kest_string_append_len(buffer, bytes.data(), static_cast<int>(bytes.size())));
  // The count is the number of bytes just appended, not the length of the whole buffer, which may
  // still hold an unfinished line from an earlier step.
  _kest_auth_return_buffer(auth, buffer, static_cast<int>(bytes.size()));
  EXPECT_FALSE(auth->buffer_outstanding);
}

// Runs the script.  With `fail_n` > 0, the fail_n-th allocation made by
// the first _kest_auth_do_work of step `fail_step` fails; the call must
// then answer WAITING_FOR_MEMORY and is repeated, as a transport would
// after waiting.  *injected tells whether the failure happened.
Transcript run_script(const Script &s, size_t fail_step = 0, long fail_n = 0, bool *injected = nullptr) {
  Transcript t;
  // Cleared first, so a run in which the chosen allocation is not reached reports false. That is
  // how the sweep finds its end.
  if (injected != nullptr)
    *injected = false;
  // Built before anything is armed, so the constructor's allocations are not counted. They have
  // their own sweep in CreatingAndConfiguring.
  KestAuth *auth = make_auth(s);
  if (auth == nullptr) {
    ADD_FAILURE() << "could not create the auth";
    return t;
  }
  for (size_t i = 0; i < s.steps.size(); ++i) {
    const Step &step = s.steps[i];
    // Comes before arming as well: the append may allocate, and a failure there would break the
    // test's own set-up and not the code under test.
    feed(auth, step.in);
    // With the default fail_n of 0 nothing is armed and `injected` may be null. A caller that
    // passes a positive fail_n must also pass a valid `injected`, which is then written without a
    // check.
    bool arm = fail_n > 0 && i == fail_step;
    if (arm)
      _kest_fault_fail_nth_allocation(fail_n, false);
    KestAuthState answer = _kest_auth_do_work(auth);
    if (arm) {
      // The result is read before disarming, and disarming comes before any more work, so the
      // retry below runs with allocation back to normal.
      bool failed = _kest_fault_was_injected();
      _kest_fault_disarm();
      *injected = failed;
      // Problems are added as extra transcript lines. expected_transcript has no counterpart for
      // them, so the comparison fails and shows the reason in place.
      if (failed && answer != KEST_AUTH_STATE_WAITING_FOR_MEMORY)
        t.add(std::string("an allocation failed and the answer was ") + state_name(answer));
      // The retry feeds nothing new. It passes only if the failed call kept its input and its
      // state intact.
      if (answer == KEST_AUTH_STATE_WAITING_FOR_MEMORY && failed)
        answer = _kest_auth_do_work(auth);
    }
    // Reached both when the answer came with no injected failure and when the retry still reports
    // a lack of memory.
    if (answer == KEST_AUTH_STATE_WAITING_FOR_MEMORY)
      t.add("WAITING_FOR_MEMORY without an allocation failing");
    // Drains the queue so that the next call can report the state itself and not the bytes still
    // waiting.
    std::string out = take_output(auth);
    if (!out.empty() && answer != KEST_AUTH_STATE_HAVE_BYTES_TO_SEND)
      t.add(std::string("bytes queued but the answer was ") + state_name(answer));
    t.add("out: " + out);
    // This is the call that Step::after describes. After a client's BEGIN, for example, the first
    // call said HAVE_BYTES_TO_SEND and this one says AUTHENTICATED.
    t.add(std::string("after: ") + state_name(_kest_auth_do_work(auth)));
  }

  t.add(std::string("state: ") + _kest_auth_get_state_name(auth));
  // Read in whatever state the script ended. Before authentication the expected values are the
  // unset markers.
  const KestCredentials *identity = _kest_auth_get_identity(auth);
  t.add("identity: uid=" + std::to_string(identity->unix_uid) + " pid=" + std::to_string(identity->pid));
  t.add(std::string("unix fd: ") + (_kest_auth_get_unix_fd_negotiated(auth) ? "yes" : "no"));
  const char *guid = _kest_auth_get_guid_from_server(auth);
  t.add(std::string("guid from server: ") + (guid != nullptr ? guid : "(none)"));
  // A null handler marks a final state, and unused bytes are asked for only then.
  // expected_transcript makes the same choice by state name, so the two conditions have to agree.
  if (auth->state->handler == nullptr) {
    const KestString *unused;
    _kest_auth_get_unused_bytes(auth, &unused);
    // Copied into the transcript before the deletion below empties the buffer.
    t.add("unused: " + text(unused));
    _kest_auth_delete_unused_bytes(auth);
    _kest_auth_get_unused_bytes(auth, &unused);
    EXPECT_EQ(_kest_string_get_length(unused), 0);
  }
  _kest_auth_unref(auth);
  return t;
}

// Builds the lines that run_script should produce. Wording and order must match that function
// exactly, so a change to one needs the same change in the other.
Transcript expected_transcript(const Script &s) {
  Transcript t;
  for (const Step &step : s.steps) {
    t.add("out: " + step.out);
    t.add(std::string("after: ") + state_name(step.after));
  }
  t.add("state: " + s.final_state);
  t.add("identity: uid=" + std::to_string(s.identity_uid) + " pid=" + std::to_string(s.identity_pid));
  t.add(std::string("unix fd: ") + (s.unix_fd_negotiated ? "yes" : "no"));
  t.add(std::string("guid from server: ") + (s.guid_from_server != nullptr ? s.guid_from_server : "(none)"));
  // These two names stand for the null handler tested in run_script. A new final state would have
  // to be added here.
  if (s.final_state == "Authenticated" || s.final_state == "NeedDisconnect")
    t.add("unused: " + s.unused);
  return t;
}

// Accepted by the server as root from a root peer.
Script server_accepts(std::string name, std::vector<Step> steps) {
  Script s;
  s.name = std::move(name);
  s.steps = std::move(steps);
  s.final_state = "Authenticated";
  // Matches the default peer_uid of 0. A script with another peer must change both fields, as
  // ExternalOtherUserFromItsOwnSocket does.
  s.identity_uid = 0;
  s.identity_pid = kPeerPid;
  return s;
}

// Leaves the identity unset, which suits conversations that do not authenticate. Anonymous scripts
// also start from here and then fill in the pid alone.
Script server_ends(std::string name, std::vector<Step> steps, std::string final_state) {
  Script s;
  s.name = std::move(name);
  s.steps = std::move(steps);
  s.final_state = std::move(final_state);
  return s;
}

const KestAuthState kSend = KEST_AUTH_STATE_WAITING_FOR_INPUT;
// Short names for the third member of a Step, to keep the tables below readable.
const KestAuthState kDone = KEST_AUTH_STATE_AUTHENTICATED;
const KestAuthState kDrop = KEST_AUTH_STATE_NEED_DISCONNECT;

// Each script gets a server of its own, with a root peer unless it says otherwise. Identities are
// hex text: hex_of("0") is 30, so lines written out with 30 claim uid 0.
std::vector<Script> server_scripts() {
  std::vector<Script> v;
  const std::string begin = "BEGIN\r\n";

  v.push_back(
      server_accepts("ExternalWithInitialResponse", {{"AUTH EXTERNAL " + hex_of("0") + "\r\n", kOk}, {begin, ""}}));
  // The BEGIN step above was written without its third member and so expects WAITING_FOR_INPUT;
  // this sets the last step to AUTHENTICATED. The later scripts write kDone in the table.
  v.back().steps.back().after = kDone;

  // The claim may be a user name instead of a number. It is looked up in the user database, so
  // this relies on root having uid 0 there.
  v.push_back(
      server_accepts("ExternalByUserName", {{"AUTH EXTERNAL " + hex_of("root") + "\r\n", kOk}, {begin, "", kDone}}));

  // Without an initial response the server asks for one with an empty DATA line, and the claim
  // then arrives in the client's DATA.
  v.push_back(
      server_accepts("ExternalAsksForTheResponse",
                     {{"AUTH EXTERNAL\r\n", "DATA\r\n"}, {"DATA " + hex_of("0") + "\r\n", kOk}, {begin, "", kDone}}));

  // After asking once, an empty answer means "whoever the socket says".
  v.push_back(server_accepts("ExternalEmptyDataTakesTheSocketUser",
                             {{"AUTH EXTERNAL\r\n", "DATA\r\n"}, {"DATA\r\n", kOk}, {begin, "", kDone}}));

  // The bytes after BEGIN belong to the message stream; several lines can
  // arrive at once, and a line can arrive in pieces.
  v.push_back(server_accepts("LinesInOneChunkAndInPieces",
                             {{"AUTH EXTERNAL 3", ""}, {"0\r", ""}, {"\nBEGIN\r\nl\0\1\2message"s, kOk, kDone}}));
  // The s suffix keeps the NUL inside the string; a plain literal would end after the first
  // letter. The chunks above split the hex pair 30 and the CR LF, and the last one carries BEGIN
  // and message bytes together.
  v.back().unused = "l\0\1\2message"s;

  {
    // The claim is accepted because it equals the uid the socket reports, not because of who that
    // user is. The script below makes the same claim from a root peer and is rejected.
    Script s =
        server_accepts("ExternalOtherUserFromItsOwnSocket",
                       {{"AUTH EXTERNAL " + hex_of(std::to_string(daemon_uid())) + "\r\n", kOk}, {begin, "", kDone}});
    s.peer_uid = daemon_uid();
    // The identity must show the peer's own uid and not the root default from server_accepts.
    s.identity_uid = daemon_uid();
    v.push_back(s);
  }

  // Even a root peer may not claim another user's uid. The server stays in WaitingForAuth, so a
  // further attempt is possible.
  v.push_back(server_ends("ExternalWrongUserRejected",
                          {{"AUTH EXTERNAL " + hex_of(std::to_string(daemon_uid())) + "\r\n", kRejected}},
                          "WaitingForAuth"));

  // The name has no entry in the user database, so no uid results and the claim is rejected
  // instead of falling back to the socket's user.
  v.push_back(server_ends("ExternalUnknownUserRejected",
                          {{"AUTH EXTERNAL " + hex_of("no-such-user-for-kest") + "\r\n", kRejected}}, "WaitingForAuth"));

  // A NUL would cut the name short: "0" followed by anything is not user 0.
  v.push_back(server_ends("ExternalIdentityWithNulRejected", {{"AUTH EXTERNAL " + hex_of("0\0x"s) + "\r\n", kRejected}},
                          "WaitingForAuth"));

  {
    Script s = server_ends("ExternalWithoutSocketUserRejected", {{"AUTH EXTERNAL " + hex_of("0") + "\r\n", kRejected}},
                           "WaitingForAuth");
    // With no uid from the socket there is nothing to compare the claim with, so even the claim of
    // uid 0 that succeeds elsewhere is rejected.
    s.peer_uid = KEST_UID_UNSET;
    v.push_back(s);
  }

  // An identity once given cannot be replaced by a second one.
  v.push_back(server_ends("ExternalSecondIdentityRejected",
                          {{"AUTH EXTERNAL " + hex_of("no-such-user-for-kest") + "\r\n", kRejected},
                           {"AUTH EXTERNAL\r\n", "DATA\r\n"},
                           {"DATA " + hex_of("0") + "\r\n", kOk},
                           {"DATA " + hex_of("0") + "\r\n", error_line("Sent DATA while expecting BEGIN")}},
                          "WaitingForBegin"));

  // Three ways to be invalid: a character that is not a hex digit, an odd number of digits, and a
  // trailing blank. They earn ERROR and not REJECTED, and the server keeps waiting for AUTH.
  v.push_back(server_ends("InvalidHexKeepsWaitingForAuth",
                          {{"AUTH EXTERNAL 3g\r\n", error_line("Invalid hex encoding")},
                           {"AUTH EXTERNAL 303\r\n", error_line("Invalid hex encoding")},
                           {"AUTH EXTERNAL 30 \r\n", error_line("Invalid hex encoding")}},
                          "WaitingForAuth"));

  // The bad DATA line does not end the exchange: the next DATA is taken as the answer to the same
  // request and leads to OK.
  v.push_back(
      server_accepts("InvalidHexInDataKeepsWaitingForData", {{"AUTH EXTERNAL\r\n", "DATA\r\n"},
                                                             {"DATA xyz\r\n", error_line("Invalid hex encoding")},
                                                             {"DATA 30\r\n", kOk},
                                                             {begin, "", kDone}}));

  // Five rejections leave room for another attempt; the sixth ends it.
  {
    // AUTH without a mechanism is the shortest line that earns a rejection.
    std::vector<Step> steps;
    for (int i = 0; i < 5; ++i)
      steps.push_back({"AUTH\r\n", kRejected});
    steps.push_back({"AUTH EXTERNAL " + hex_of("0") + "\r\n", kOk});
    steps.push_back({begin, "", kDone});
    v.push_back(server_accepts("FiveRejectionsThenSuccess", steps));
  }
  {
    std::vector<Step> steps;
    for (int i = 0; i < 5; ++i)
      steps.push_back({"AUTH\r\n", kRejected});
    // Two lines arrive in one chunk. The first earns the sixth rejection and ends the
    // conversation, so the second, though valid, must not be processed.
    steps.push_back({"AUTH\r\nAUTH EXTERNAL 30\r\n", kRejected, kDrop});
    Script s = server_ends("SixthRejectionDisconnects", steps, "NeedDisconnect");
    // The line after the fatal one is left whole among the unused bytes, which shows that reading
    // stopped at once.
    s.unused = "AUTH EXTERNAL 30\r\n";
    v.push_back(s);
  }
  {
    // Every way to earn a rejection counts.
    Script s = server_ends("RejectionsOfEveryKindCount",
                           {{"AUTH\r\n", kRejected},
                            {"AUTH NO_SUCH_MECH\r\n", kRejected},
                            {"ERROR\r\n", kRejected},
                            {"AUTH EXTERNAL\r\n", "DATA\r\n"},
                            {"CANCEL\r\n", kRejected},
                            {"AUTH EXTERNAL 30\r\n", kOk},
                            {"CANCEL\r\n", kRejected},
                            {"AUTH external 30\r\n", kRejected, kDrop}},
                           "NeedDisconnect");
    // Six of the eight steps are rejected; the ones answered with DATA and OK are not counted.
    // Reaching OK does not reset the count either: the CANCEL after it is the fifth rejection, and
    // the lower-case mechanism name is the sixth.
    v.push_back(s);
  }

  {
    // kRejected names all three mechanisms although this server accepts just one. The list in the
    // answer does not follow the restriction.
    Script s = server_ends("RestrictedServerStillListsAllMechanisms",
                           {{"AUTH EXTERNAL " + hex_of("0") + "\r\n", kRejected},
                            {"AUTH ANONYMOUS " + hex_of("trace") + "\r\n", kOk},
                            {begin, "", kDone}},
                           "Authenticated");
    s.allowed = {"ANONYMOUS"};
    // An anonymous peer is recorded with its pid but without a uid, even though the socket
    // reported uid 0.
    s.identity_pid = kPeerPid;
    v.push_back(s);
  }
  {
    // The trace is optional: without an initial response the server accepts at once instead of
    // asking with DATA.
    Script s = server_ends("AnonymousWithoutTrace", {{"AUTH ANONYMOUS\r\n", kOk}, {begin, "", kDone}}, "Authenticated");
    s.identity_pid = kPeerPid;
    v.push_back(s);
  }
  // The hex c3 decodes to the first byte of a two-byte UTF-8 sequence with nothing after it, so
  // the trace is not valid UTF-8.
  v.push_back(server_ends("AnonymousTraceNotUtf8Rejected", {{"AUTH ANONYMOUS c3\r\n", kRejected}}, "WaitingForAuth"));
  {
    // The line succeeds in AnonymousWithoutTrace; the only difference here is that the allowed
    // list leaves ANONYMOUS out.
    Script s = server_ends("NotAllowedMechanismRejected", {{"AUTH ANONYMOUS\r\n", kRejected}}, "WaitingForAuth");
    s.allowed = {"EXTERNAL", "KEST_COOKIE_SHA1"};
    v.push_back(s);
  }

  // BEGIN ahead of a successful AUTH is fatal at once, with no ERROR or REJECTED line in answer.
  v.push_back(server_ends("BeginBeforeAuthDisconnects", {{"BEGIN\r\nrest", "", kDrop}}, "NeedDisconnect"));
  // The bytes behind the BEGIN line are kept as unused even though the conversation failed.
  v.back().unused = "rest";
  // Asking for data is not yet acceptance, so BEGIN is just as fatal in this state.
  v.push_back(server_ends("BeginWhileWaitingForDataDisconnects",
                          {{"AUTH EXTERNAL\r\n", "DATA\r\n"}, {begin, "", kDrop}}, "NeedDisconnect"));

  // One server passes through the three waiting states; just the lines answered with DATA and OK
  // move it on. It gives far more than six ERROR answers and stays connected, so ERROR answers do
  // not count as rejections.
  v.push_back(server_ends("CommandsOutOfPlace",
                          {{"CANCEL\r\n", error_line("Not currently in an auth conversation")},
                           {"DATA 30\r\n", error_line("Not currently in an auth conversation")},
                           {"OK\r\n", error_line("Unknown command")},
                           {"REJECTED EXTERNAL\r\n", error_line("Unknown command")},
                           {"AGREE_UNIX_FD\r\n", error_line("Unknown command")},
                           {"HELLO\r\n", error_line("Unknown command")},
                           {"\r\n", error_line("Unknown command")},
                           {"auth EXTERNAL 30\r\n", error_line("Unknown command")},
                           {"AUTH\xc3\xa9 EXTERNAL\r\n", error_line("Command contained non-ASCII")},
                           {"NEGOTIATE_UNIX_FD\r\n", error_line("Need to authenticate first")},
                           {"AUTH EXTERNAL\r\n", "DATA\r\n"},
                           {"AUTH EXTERNAL 30\r\n", error_line("Sent AUTH while another AUTH in progress")},
                           {"NEGOTIATE_UNIX_FD\r\n", error_line("Need to authenticate first")},
                           {"OK\r\n", error_line("Unknown command")},
                           {"DATA 30\r\n", kOk},
                           {"AUTH EXTERNAL 30\r\n", error_line("Sent AUTH while expecting BEGIN")},
                           {"OK\r\n", error_line("Unknown command")}},
                          "WaitingForBegin"));

  // Tabs are blanks as well, and runs of them separate as one.
  v.push_back(server_accepts("TabsAndRunsOfBlanks", {{"AUTH \t EXTERNAL\t 30\r\n", kOk}, {"BEGIN \r\n", "", kDone}}));

  {
    // The request has its place between OK and BEGIN. CommandsOutOfPlace shows the same line
    // refused before authentication.
    Script s = server_accepts(
        "NegotiateUnixFdOnLocalSocket",
        {{"AUTH EXTERNAL 30\r\n", kOk}, {"NEGOTIATE_UNIX_FD\r\n", "AGREE_UNIX_FD\r\n"}, {begin, "", kDone}});
    // Both flags are needed: the first describes the transport, the second the agreement expected
    // from the exchange.
    s.unix_fd_possible = true;
    s.unix_fd_negotiated = true;
    v.push_back(s);
  }
  // unix_fd_possible keeps its default of false. The refusal is an ERROR that leaves the server
  // waiting for BEGIN, so authentication completes without descriptor passing.
  v.push_back(
      server_accepts("NegotiateUnixFdOnTcp",
                     {{"AUTH EXTERNAL 30\r\n", kOk},
                      {"NEGOTIATE_UNIX_FD\r\n",
                       error_line("Unix FD passing not supported, not authenticated or otherwise not possible")},
                      {begin, "", kDone}}));

  // A peer that never ends its line, or never reads our answers, is cut
  // off once a buffer holds more than 16384 bytes.
  v.push_back(server_ends("LongLineWithinTheLimit", {{std::string(16384, 'A'), ""}}, "WaitingForAuth"));
  // One byte more than the script above, and still without a line end. Nothing is consumed, so the
  // whole input comes back as unused.
  v.push_back(server_ends("LongLineOverTheLimitDisconnects", {{std::string(16385, 'A'), "", kDrop}}, "NeedDisconnect"));
  v.back().unused = std::string(16385, 'A');
  {
    // Each unknown line earns a 25-byte answer; after 656 of them the
    // outgoing buffer is over the limit.
    const std::string answer = error_line("Unknown command");
    // The 1000 lines come to 3000 bytes, far below the limit for input, so it is the outgoing
    // buffer that ends this conversation. Nothing is drained during the single _kest_auth_do_work
    // that handles them.
    Script s = server_ends("UnreadAnswersOverTheLimitDisconnect", {{repeat("X\r\n", 1000), repeat(answer, 656), kDrop}},
                           "NeedDisconnect");
    // The 344 lines that were not reached stay unread: processing stops between two lines and not
    // after the whole chunk.
    s.unused = repeat("X\r\n", 1000 - 656);
    v.push_back(s);
  }
  return v;
}

// The given steps follow an opening step added here, so step 0 of a client script is its first
// AUTH line.
Script client_script(std::string name, std::vector<Step> steps, std::string final_state) {
  Script s;
  s.name = std::move(name);
  s.server = false;
  // The client speaks first: a new client already has AUTH EXTERNAL queued, so the opening step
  // feeds nothing and collects that line.
  s.steps = {{"", client_auth_external()}};
  for (Step &step : steps)
    s.steps.push_back(std::move(step));
  s.final_state = std::move(final_state);
  return s;
}

// Here `in` holds the server's lines and `out` the client's. A conversation that succeeds ends
// with BEGIN, which the server does not answer, so the client is done as soon as that line is
// written.
std::vector<Script> client_scripts() {
  std::vector<Script> v;
  // Same text as kOk, but as a std::string, so that further bytes can be appended with +.
  const std::string ok = std::string("OK ") + kGuid + "\r\n";

  v.push_back(client_script("ClientOk", {{ok + "message bytes", "BEGIN\r\n", kDone}}, "Authenticated"));
  v.back().guid_from_server = kGuid;
  // The bytes arrive in the same chunk as OK. The client must stop reading after that line and
  // leave the rest for the message stream.
  v.back().unused = "message bytes";

  // The GUID is kept as text, in whatever case the server wrote it.
  v.push_back(client_script("ClientOkUpperCaseGuid", {{"OK 0123456789ABCDEF0123456789ABCDEF\r\n", "BEGIN\r\n", kDone}},
                            "Authenticated"));
  v.back().guid_from_server = "0123456789ABCDEF0123456789ABCDEF";

  // The four scripts from here on give OK with an unusable GUID: missing, blank, with a character
  // that is not hex, and with an odd number of digits. The client disconnects without sending
  // ERROR or BEGIN.
  v.push_back(client_script("ClientOkEmptyGuidDisconnects", {{"OK\r\n", "", kDrop}}, "NeedDisconnect"));
  v.push_back(client_script("ClientOkBlankGuidDisconnects", {{"OK  \r\n", "", kDrop}}, "NeedDisconnect"));
  v.push_back(
      client_script("ClientOkNonHexGuidDisconnects", {{"OK 0123456789abcdefg\r\n", "", kDrop}}, "NeedDisconnect"));
  v.push_back(client_script("ClientOkOddGuidDisconnects", {{"OK 012\r\n", "", kDrop}}, "NeedDisconnect"));

  // The order comes from the list in the first REJECTED line, after EXTERNAL, which the client
  // tries unasked. Once the list is used up, the third rejection makes it disconnect.
  v.push_back(
      client_script("ClientTriesEveryMechanismThenGivesUp",
                    {{kRejected, client_auth_cookie()}, {kRejected, client_auth_anonymous()}, {kRejected, "", kDrop}},
                    "NeedDisconnect"));
  {
    Script s = client_script("ClientSkipsWhatItDoesNotAllow",
                             {{kRejected, client_auth_anonymous()}, {ok, "BEGIN\r\n", kDone}}, "Authenticated");
    // The cookie mechanism is next in the server's list but is missing here, so the client goes
    // straight to ANONYMOUS.
    s.allowed = {"EXTERNAL", "ANONYMOUS"};
    s.guid_from_server = kGuid;
    v.push_back(s);
  }
  // Only the first list counts, in the server's order; unknown names and
  // EXTERNAL are left out.
  v.push_back(client_script(
      "ClientKeepsTheFirstList",
      {{"REJECTED FOO ANONYMOUS EXTERNAL\r\n", client_auth_anonymous()}, {"REJECTED KEST_COOKIE_SHA1\r\n", "", kDrop}},
      "NeedDisconnect"));
  // A REJECTED line without names leaves nothing to try next, so the client gives up after its
  // first attempt.
  v.push_back(client_script("ClientEmptyRejectedListDisconnects", {{"REJECTED\r\n", "", kDrop}}, "NeedDisconnect"));

  {
    // When the transport can pass descriptors, the client puts one more exchange between OK and
    // BEGIN, and sends BEGIN once the answer has come.
    Script s =
        client_script("ClientNegotiatesUnixFd",
                      {{ok, "NEGOTIATE_UNIX_FD\r\n"}, {"AGREE_UNIX_FD\r\nrest", "BEGIN\r\n", kDone}}, "Authenticated");
    s.unix_fd_possible = true;
    s.unix_fd_negotiated = true;
    s.guid_from_server = kGuid;
    s.unused = "rest";
    v.push_back(s);
  }
  {
    // While the client waits for the answer to its request, DATA, a second OK and REJECTED are
    // answered with ERROR and change nothing. An ERROR line from the server is a refusal: the
    // client goes on to BEGIN without descriptors.
    Script s = client_script("ClientUnixFdRefusedBeginsWithout",
                             {{ok, "NEGOTIATE_UNIX_FD\r\n"},
                              {"DATA\r\n", error_line("Unknown command")},
                              {"OK " + std::string(kGuid) + "\r\n", error_line("Unknown command")},
                              {"REJECTED\r\n", error_line("Unknown command")},
                              {error_line("Unix FD passing not supported, not authenticated or otherwise not possible"),
                               "BEGIN\r\n", kDone}},
                             "Authenticated");
    s.unix_fd_possible = true;
    s.guid_from_server = kGuid;
    v.push_back(s);
  }

  // After an ERROR the client first cancels the attempt and waits for REJECTED before it tries the
  // next mechanism, so both ends agree that the old attempt is over.
  v.push_back(client_script(
      "ClientErrorCancelsThenTriesNext",
      {{error_line("whatever"), "CANCEL\r\n"}, {kRejected, client_auth_cookie()}, {ok, "BEGIN\r\n", kDone}},
      "Authenticated"));
  v.back().guid_from_server = kGuid;

  // After CANCEL the client accepts nothing but REJECTED. These five lines, even a well-formed OK,
  // make it disconnect.
  for (const char *line : {"OK 00\r\n", "DATA\r\n", "ERROR\r\n", "AGREE_UNIX_FD\r\n", "BEGIN\r\n"}) {
    // Test names have to be unique, and the first letter is enough to tell the five lines apart. A
    // new line starting with one of these letters needs a different scheme.
    std::string name = std::string("ClientWaitingForReject") + (line[0] == 'O'   ? "Ok"
                                                                : line[0] == 'D' ? "Data"
                                                                : line[0] == 'E' ? "Error"
                                                                : line[0] == 'A' ? "Agree"
                                                                                 : "Begin");
    v.push_back(client_script(name, {{"ERROR\r\n", "CANCEL\r\n"}, {line, "", kDrop}}, "NeedDisconnect"));
  }

  // Valid DATA lines are ignored without an answer during EXTERNAL, while malformed or misplaced
  // lines earn an ERROR. The client stays in WaitingForData throughout. Command names are
  // case-sensitive, hence the lower-case ok.
  v.push_back(client_script("ClientStrayCommands",
                            {{"DATA\r\n", ""},
                             {"DATA 30\r\n", ""},
                             {"DATA 3\r\n", error_line("Invalid hex encoding")},
                             {"AGREE_UNIX_FD\r\n", error_line("Unknown command")},
                             {"BEGIN\r\n", error_line("Unknown command")},
                             {"AUTH EXTERNAL\r\n", error_line("Unknown command")},
                             {"ok 00\r\n", error_line("Unknown command")},
                             {"\xff\r\n", error_line("Command contained non-ASCII")}},
                            "WaitingForData"));

  // The client has the same limit on input without a line end as the server: 20000 bytes is more
  // than 16384.
  v.push_back(client_script("ClientFloodDisconnects", {{std::string(20000, 'x'), "", kDrop}}, "NeedDisconnect"));
  v.back().unused = std::string(20000, 'x');
  return v;
}

// The scripts can be moved out because the loop holds the temporary vector until it ends.
std::vector<Script> all_scripts() {
  std::vector<Script> v = server_scripts();
  for (Script &s : client_scripts())
    v.push_back(std::move(s));
  return v;
}

// googletest accepts only letters, digits and underscores in these names and rejects duplicates,
// which limits what Script::name may contain.
std::string script_name(const testing::TestParamInfo<Script> &info) { return info.param.name; }

class Conversation : public testing::TestWithParam<Script> {};

// Plain run without injected failures. Comparing line by line makes a mismatch show the step at
// which the conversation went astray.
TEST_P(Conversation, GoesAsScripted) {
  Transcript got = run_script(GetParam());
  EXPECT_THAT(got.lines, testing::ElementsAreArray(expected_transcript(GetParam()).lines));
}

// With each allocation failing in turn, every failure is reported as
// WAITING_FOR_MEMORY, the conversation resumes when it is retried, ends
// exactly as it does without failures, and leaks nothing.
TEST_P(Conversation, AllocationFailuresDoNotChangeTheOutcome) {
  // Without the hooks no allocation can be made to fail, so the sweep would prove nothing.
  if (!kest_fault_injection_enabled)
    GTEST_SKIP() << "allocation-failure injection is not compiled in";
  const Script &s = GetParam();
  // Once without failures: fills the user database cache, which would
  // otherwise count as blocks left behind.
  Transcript expected = run_script(s);
  // Steps are swept separately because the failure is armed for one _kest_auth_do_work at a time.
  for (size_t step = 0; step < s.steps.size(); ++step) {
    // If a step makes three allocations, n = 1, 2 and 3 each hit one, and the run with n = 4
    // completes without a failure and ends the loop. The upper bound merely stops a sweep that
    // would not end by itself.
    for (long n = 1; n < 100000; ++n) {
      SCOPED_TRACE(testing::Message() << "step " << step << ", allocation " << n << " failing");
      // run_script creates and releases its auth within the call, so the number of live blocks
      // must be the same afterwards.
      long before = _kest_fault_live_blocks();
      bool injected;
      Transcript got = run_script(s, step, n, &injected);
      EXPECT_EQ(_kest_fault_live_blocks(), before) << "blocks leaked";
      EXPECT_THAT(got.lines, testing::ElementsAreArray(expected.lines));
      // A failure also ends the sweep, since the following values of n would probably repeat the
      // same report many times.
      if (!injected || HasFailure())
        break;
    }
    if (HasFailure())
      break;
  }
}

// Test names come out like Scripts/Conversation.GoesAsScripted/ClientOk, which can be used in a
// filter to run a single script.
INSTANTIATE_TEST_SUITE_P(Scripts, Conversation, testing::ValuesIn(all_scripts()), script_name);

// A client end and a server end talking to each other through their
// buffers.
struct Pair {
  KestAuth *client;
  KestAuth *server;
};

// Moves bytes back and forth until neither end has anything to send.
void pump(KestAuth *client, KestAuth *server, int max_rounds = 50) {
  // The bound turns two ends that keep answering each other into a test failure instead of a hang.
  for (int round = 0; round < max_rounds; ++round) {
    bool moved = false;
    // The client goes first because it opens the conversation. What it sends is fed to the server
    // within the same round, so one round can carry a line and its answer.
    for (auto [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
      // The answer is ignored here: what matters is the bytes queued, and the caller checks the
      // final states itself.
      _kest_auth_do_work(from);
      std::string bytes = take_output(from);
      if (!bytes.empty()) {
        feed(to, bytes);
        moved = true;
      }
    }
    // One full round without output means both ends have handled their input and have nothing left
    // to say.
    if (!moved)
      return;
  }
  ADD_FAILURE() << "the conversation did not settle";
}

// The two lists follow the same convention as Script::allowed: an empty one leaves that end
// unrestricted.
struct PairCase {
  const char *name;
  std::vector<const char *> server_allowed;
  std::vector<const char *> client_allowed;
  // False leaves the server with just the peer's pid, so EXTERNAL has no uid to check against and
  // fails.
  bool peer_has_uid;
  KestAuthState client_end;
  KestAuthState server_end;
  const char *mechanism;  // the server's mechanism at the end, or null
};

TEST(AuthPair, BothEndsAgree) {
  // In the last case the server rejects EXTERNAL and then ANONYMOUS. The client runs out of
  // mechanisms and disconnects, while the server, after just two rejections, still waits for
  // another AUTH. The two ends therefore finish in different states.
  const std::vector<PairCase> cases = {
      {"external", {}, {}, true, kDone, kDone, "EXTERNAL"},
      {"anonymous only", {"ANONYMOUS"}, {}, true, kDone, kDone, "ANONYMOUS"},
      {"anonymous after external fails", {}, {"EXTERNAL", "ANONYMOUS"}, false, kDone, kDone, "ANONYMOUS"},
      {"nothing in common",
       {"KEST_COOKIE_SHA1"},
       {"EXTERNAL", "ANONYMOUS"},
       true,
       kDrop,
       KEST_AUTH_STATE_WAITING_FOR_INPUT,
       nullptr},
  };
  for (const PairCase &c : cases) {
    SCOPED_TRACE(c.name);
    KestString guid;
    _kest_string_init_const(&guid, kGuid);
    KestAuth *server = _kest_auth_server_new(&guid);
    KestAuth *client = _kest_auth_client_new();
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    // Both ends run in this process, so the process's own credentials are what a socket between
    // them would report, and they match the uid the client claims.
    KestCredentials *peer = _kest_credentials_new_from_current_process();
    // Clearing drops the pid as well, so it is put back; the identity check below needs it.
    if (!c.peer_has_uid) {
      _kest_credentials_clear(peer);
      _kest_credentials_add_pid(peer, static_cast<kest_pid_t>(getpid()));
    }
    ASSERT_TRUE(_kest_auth_set_credentials(server, peer));
    _kest_credentials_unref(peer);
    // Applied after the client was created, when its AUTH EXTERNAL is already queued. The client's
    // list therefore affects just the mechanisms it tries after a rejection.
    for (auto [auth, allowed] : {std::pair{server, c.server_allowed}, std::pair{client, c.client_allowed}}) {
      if (!allowed.empty()) {
        std::vector<const char *> list = allowed;
        list.push_back(nullptr);
        ASSERT_TRUE(_kest_auth_set_mechanisms(auth, list.data()));
      }
    }
    pump(client, server);
    // The queues are empty after pump, so these calls report the lasting state of each end and not
    // bytes to send.
    EXPECT_EQ(_kest_auth_do_work(client), c.client_end);
    EXPECT_EQ(_kest_auth_do_work(server), c.server_end);
    if (c.mechanism != nullptr) {
      // An assertion and not an expectation, because the next line dereferences the mechanism.
      ASSERT_NE(server->mech, nullptr);
      EXPECT_STREQ(server->mech->mechanism, c.mechanism);
      EXPECT_STREQ(_kest_auth_get_guid_from_server(client), kGuid);
      const KestCredentials *identity = _kest_auth_get_identity(server);
      EXPECT_EQ(identity->pid, static_cast<kest_pid_t>(getpid()));
      // An anonymous identity carries no uid even if the socket supplied one, as in the "anonymous
      // only" case.
      EXPECT_EQ(identity->unix_uid,
                strcmp(c.mechanism, "ANONYMOUS") == 0 ? KEST_UID_UNSET : static_cast<kest_uid_t>(geteuid()));
    }
    _kest_auth_unref(client);
    _kest_auth_unref(server);
  }
}

TEST(AuthObject, IdentityIsEmptyUntilAuthenticated) {
  KestString guid;
  _kest_string_init_const(&guid, kGuid);
  KestAuth *server = _kest_auth_server_new(&guid);
  ASSERT_NE(server, nullptr);
  KestCredentials *peer = _kest_credentials_new_from_current_process();
  ASSERT_TRUE(_kest_auth_set_credentials(server, peer));
  _kest_credentials_unref(peer);
  // Claims the process's own effective uid, which matches the credentials above, so the test works
  // under any account.
  feed(server, "AUTH EXTERNAL " + hex_of(euid_text()) + "\r\n");
  EXPECT_EQ(_kest_auth_do_work(server), KEST_AUTH_STATE_HAVE_BYTES_TO_SEND);
  // Accepted, but BEGIN has not come yet.
  EXPECT_STREQ(_kest_auth_get_state_name(server), "WaitingForBegin");
  // The identity stays empty after OK although the claim has been checked; code that reads it
  // early sees no user and not a provisional one.
  EXPECT_TRUE(_kest_credentials_are_empty(_kest_auth_get_identity(server)));
  // A server has no GUID from the other end, so the getter gives null there.
  EXPECT_EQ(_kest_auth_get_guid_from_server(server), nullptr);
  feed(server, "BEGIN\r\n");
  // The OK line is still queued at this point. Without draining it the next call would answer
  // HAVE_BYTES_TO_SEND even though BEGIN has been read.
  take_output(server);
  EXPECT_EQ(_kest_auth_do_work(server), KEST_AUTH_STATE_AUTHENTICATED);
  EXPECT_EQ(_kest_auth_get_identity(server)->unix_uid, static_cast<kest_uid_t>(geteuid()));
  _kest_auth_unref(server);
}

TEST(AuthObject, DataPassesUnchangedOnlyAfterAuthentication) {
  KestAuth *client = _kest_auth_client_new();
  ASSERT_NE(client, nullptr);
  KestString in, out;
  _kest_string_init_const(&in, "payload");
  ASSERT_TRUE(_kest_string_init(&out));
  // The marker shows two things: the refused calls leave the output untouched, and the later ones
  // append instead of overwriting.
  ASSERT_TRUE(_kest_string_append(&out, ">"));
  // The two questions get the answer no both before and after authentication, so they cannot tell
  // a caller whether data may pass yet; the results of the encode and decode calls do that.
  EXPECT_FALSE(_kest_auth_needs_encoding(client));
  EXPECT_FALSE(_kest_auth_needs_decoding(client));
  EXPECT_FALSE(_kest_auth_encode_data(client, &in, &out));
  EXPECT_FALSE(_kest_auth_decode_data(client, &in, &out));
  EXPECT_EQ(text(&out), ">");

  // Removes the opening AUTH line, so that the later drain takes BEGIN and the client can report
  // AUTHENTICATED.
  take_output(client);
  feed(client, std::string("OK ") + kGuid + "\r\n");
  _kest_auth_do_work(client);
  take_output(client);
  ASSERT_EQ(_kest_auth_do_work(client), KEST_AUTH_STATE_AUTHENTICATED);
  EXPECT_FALSE(_kest_auth_needs_encoding(client));
  EXPECT_FALSE(_kest_auth_needs_decoding(client));
  EXPECT_TRUE(_kest_auth_encode_data(client, &in, &out));
  EXPECT_TRUE(_kest_auth_decode_data(client, &in, &out));
  // Each of the two calls added one unchanged copy behind the marker.
  EXPECT_EQ(text(&out), ">payloadpayload");
  _kest_string_free(&out);
  _kest_auth_unref(client);
}

TEST(AuthObject, ClientStaysAuthenticatedButSendsBeginFirst) {
  KestAuth *client = _kest_auth_client_new();
  ASSERT_NE(client, nullptr);
  // A new client has already sent its claim, in a manner of speaking: the AUTH line is queued and
  // it starts out waiting for the reply.
  EXPECT_STREQ(_kest_auth_get_state_name(client), "WaitingForData");
  take_output(client);
  feed(client, std::string("OK ") + kGuid + "\r\n");
  // BEGIN is queued and the state is final, but the transport must write
  // the line before it treats the stream as messages.
  EXPECT_EQ(_kest_auth_do_work(client), KEST_AUTH_STATE_HAVE_BYTES_TO_SEND);
  EXPECT_STREQ(_kest_auth_get_state_name(client), "Authenticated");
  // Asking again without writing changes nothing: the answer stays the same and BEGIN is not
  // queued twice.
  EXPECT_EQ(_kest_auth_do_work(client), KEST_AUTH_STATE_HAVE_BYTES_TO_SEND);
  const KestString *out;
  ASSERT_TRUE(_kest_auth_get_bytes_to_send(client, &out));
  EXPECT_EQ(text(out), "BEGIN\r\n");
  // The line has 7 bytes. After 3 of them the rest still has to go out, and just the remaining 4
  // let the client report AUTHENTICATED.
  _kest_auth_bytes_sent(client, 3);
  EXPECT_EQ(_kest_auth_do_work(client), KEST_AUTH_STATE_HAVE_BYTES_TO_SEND);
  _kest_auth_bytes_sent(client, 4);
  EXPECT_EQ(_kest_auth_do_work(client), KEST_AUTH_STATE_AUTHENTICATED);
  _kest_auth_unref(client);
}

TEST(AuthObject, ContextAndMechanismListsAreCopies) {
  KestAuth *client = _kest_auth_client_new();
  ASSERT_NE(client, nullptr);
  // The default context, which the cookie tests also use as the name of the keyring file.
  EXPECT_EQ(text(&client->context), "org_ostrel_general");
  std::string context = "my_context";
  KestString c;
  // The constant string refers to the characters of `context`, so the change below would show
  // through if the auth had kept the pointer.
  _kest_string_init_const(&c, context.c_str());
  ASSERT_TRUE(_kest_auth_set_context(client, &c));
  context[0] = 'X';
  EXPECT_EQ(text(&client->context), "my_context");

  // A writable array, so that the name can be altered after the call.
  char name[] = "ANONYMOUS";
  const char *list[] = {name, nullptr};
  ASSERT_TRUE(_kest_auth_set_mechanisms(client, list));
  name[0] = 'X';
  take_output(client);
  // A list that still pointed at `name` would now hold a changed word, and the client would find
  // ANONYMOUS not allowed and give up instead of sending it.
  feed(client, kRejected);
  _kest_auth_do_work(client);
  EXPECT_EQ(take_output(client), client_auth_anonymous());
  // Null removes the restriction and leaves no list behind.
  ASSERT_TRUE(_kest_auth_set_mechanisms(client, nullptr));
  EXPECT_EQ(client->allowed_mechs, nullptr);
  _kest_auth_unref(client);
}

TEST(AuthObject, ReferenceCounting) {
  KestAuth *client = _kest_auth_client_new();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(_kest_auth_ref(client), client);
  // The count starts at 1 for the creator, and _kest_auth_ref returns the same object with one
  // more reference. The last unref in this test frees it.
  EXPECT_EQ(client->refcount, 2);
  _kest_auth_unref(client);
  EXPECT_EQ(client->refcount, 1);
  _kest_auth_unref(client);
}

TEST(AuthAllocationFailure, CreatingAndConfiguring) {
  KestAuth *auth = nullptr;
  // Resets the pointer after releasing, so it may run when nothing was created and will not
  // release the same object twice.
  auto release = [&] {
    if (auth != nullptr)
      _kest_auth_unref(auth);
    auth = nullptr;
  };
  KestString guid;
  _kest_string_init_const(&guid, kGuid);
  // The first function makes one attempt and returns whether it succeeded; the second gives back
  // what that attempt created.
  kest_test::run_alloc_sweep(
      [&] {
        auth = _kest_auth_server_new(&guid);
        return auth != nullptr;
      },
      release);
  kest_test::run_alloc_sweep(
      [&] {
        auth = _kest_auth_client_new();
        return auth != nullptr;
      },
      release);

  // Created outside the sweeps below, which then deal with the allocations of one setter at a
  // time.
  KestAuth *client = _kest_auth_client_new();
  ASSERT_NE(client, nullptr);
  const char *list[] = {"EXTERNAL", "ANONYMOUS", nullptr};
  KestString context;
  _kest_string_init_const(&context, "other_context");
  KestCredentials *peer = _kest_credentials_new_from_current_process();
  kest_test::AllocSweep mechanisms;
  mechanisms.run = [&] { return _kest_auth_set_mechanisms(client, list); };
  // A setter that fails must leave the old value in place; here that is no list at all, not half a
  // copy.
  mechanisms.check_unchanged = [&] { EXPECT_EQ(client->allowed_mechs, nullptr); };
  mechanisms.cleanup = [&] {
    // The check lets the cleanup run whether or not a list was set. When there is one, its second
    // name and its terminator must have been copied too.
    if (client->allowed_mechs != nullptr) {
      EXPECT_STREQ(client->allowed_mechs[1], "ANONYMOUS");
      EXPECT_EQ(client->allowed_mechs[2], nullptr);
    }
    // Puts the client back to having no list, which is the starting point that check_unchanged
    // relies on.
    EXPECT_TRUE(_kest_auth_set_mechanisms(client, nullptr));
  };
  kest_test::run_alloc_sweep(mechanisms);

  kest_test::AllocSweep set_context;
  set_context.run = [&] { return _kest_auth_set_context(client, &context); };
  // The default context must survive a failed attempt whole, neither emptied nor partly replaced.
  set_context.check_unchanged = [&] { EXPECT_EQ(text(&client->context), "org_ostrel_general"); };
  kest_test::run_alloc_sweep(set_context);
  // The sweep has no cleanup, so the context from its successful attempt is still in place here.
  EXPECT_EQ(text(&client->context), "other_context");

  // Keeps the pointer itself: after a failure the client must still hold the very same object and
  // not an equal copy.
  KestCredentials *before = client->credentials;
  kest_test::AllocSweep set_credentials;
  set_credentials.run = [&] { return _kest_auth_set_credentials(client, peer); };
  set_credentials.check_unchanged = [&] { EXPECT_EQ(client->credentials, before); };
  kest_test::run_alloc_sweep(set_credentials);
  // Compared by user after success, so the test does not depend on whether the client shares the
  // object or copies it.
  EXPECT_TRUE(_kest_credentials_same_user(client->credentials, peer));
  _kest_credentials_unref(peer);
  _kest_auth_unref(client);
}

// The cookie mechanism, against a keyring in a temporary home directory.

std::string unhex(const std::string &digits) {
  // Decodes two digits at a time: "3763" gives "7c". A single digit left at the end is dropped.
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// The decoded payload of a "DATA <hex>\r\n" line, or "(not DATA: ...)".
std::string data_payload(const std::string &line) {
  // Seven bytes is the shortest line that fits, 5 for the word and blank plus CR LF, and it
  // decodes to an empty payload. Any other line comes back in the message, so a failed comparison
  // shows what was really sent.
  if (line.rfind("DATA ", 0) != 0 || line.size() < 7 || line.substr(line.size() - 2) != "\r\n")
    return "(not DATA: " + line + ")";
  // Cuts off the 5 bytes in front and the 2 at the end: a line of 11 bytes leaves 4 hex digits.
  return unhex(line.substr(5, line.size() - 7));
}

std::string sha1_hex(const std::string &text) {
  KestString in, out;
  _kest_string_init_const_len(&in, text.data(), static_cast<int>(text.size()));
  EXPECT_TRUE(_kest_string_init(&out));
  EXPECT_TRUE(_kest_sha1_compute_hex(&in, &out));
  // The parameter hides the helper function text, so the function has to be named through the
  // global scope.
  std::string hash = ::text(&out);
  _kest_string_free(&out);
  return hash;
}

// An empty string does not pass, so a missing field is not taken for valid hex.
bool is_lower_hex(const std::string &s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Splits at each single blank and keeps empty fields: "a  b" gives three parts, "a " gives two,
// and an empty string gives one empty part. The tests can therefore count fields to check the
// exact format.
std::vector<std::string> split_blanks(const std::string &s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t blank = s.find(' ', start);
    if (blank == std::string::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, blank - start));
    start = blank + 1;
  }
  return parts;
}

// Has 48 hex digits, the same length as the secrets the server makes itself. One case also uses it
// as a deliberately wrong secret.
const char kSecret[] = "00112233445566778899aabbccddeeff0011223344556677";

// Gives each test a temporary home, so the real keyrings of the user running the tests are neither
// read nor changed.
class CookieTest : public testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set here. The directory is not created, because some tests check whether
    // the server creates it.
    dir = home.file(".kest-keyrings");
    // This is a setting of the whole process, so TearDown has to clear it; otherwise later tests
    // would look in a directory that is already gone.
    _kest_keyring_set_home_for_testing(home.path().c_str());
  }
  void TearDown() override { _kest_keyring_set_home_for_testing(nullptr); }

  // A keyring holding one recent cookie 7 with a known secret.
  void write_keyring(const std::string &context = "org_ostrel_general") {
    // The result is not checked, as the directory may exist already. If it really could not be
    // made, writing the file fails the test.
    mkdir(dir.c_str(), 0700);
    // A line holds the id, the creation time in seconds and the secret, with single blanks between
    // them. The time is ten seconds in the past, which makes the cookie recent.
    ASSERT_TRUE(
        kest_test::write_file(dir + "/" + context, "7 " + std::to_string(time(nullptr) - 10) + " " + kSecret + "\n"));
  }

  // The hex secret of cookie `id` in the keyring file.
  std::string secret_of(const std::string &id, const std::string &context = "org_ostrel_general") {
    std::string contents;
    EXPECT_TRUE(kest_test::read_file(dir + "/" + context, &contents));
    size_t start = 0;
    while (start < contents.size()) {
      size_t end = contents.find('\n', start);
      std::vector<std::string> fields = split_blanks(contents.substr(start, end - start));
      // Lines without exactly three fields are skipped. The id is compared as text, just as it
      // appeared in the challenge.
      if (fields.size() == 3 && fields[0] == id)
        return fields[2];
      start = end + 1;
    }
    // An unknown id gives an empty string, which callers notice by its length.
    return "";
  }

  KestAuth *cookie_server() {
    KestString guid;
    _kest_string_init_const(&guid, kGuid);
    KestAuth *server = _kest_auth_server_new(&guid);
    EXPECT_NE(server, nullptr);
    KestCredentials *peer = _kest_credentials_new_from_current_process();
    // Cleared in order to swap the real pid for kPeerPid. The uid has to be the real one, because
    // it is the user whose keyring is used.
    _kest_credentials_clear(peer);
    _kest_credentials_add_unix_uid(peer, geteuid());
    _kest_credentials_add_pid(peer, kPeerPid);
    EXPECT_TRUE(_kest_auth_set_credentials(server, peer));
    _kest_credentials_unref(peer);
    // With EXTERNAL disabled, an OK from this server can only come from the cookie exchange.
    const char *only[] = {"KEST_COOKIE_SHA1", nullptr};
    EXPECT_TRUE(_kest_auth_set_mechanisms(server, only));
    return server;
  }

  // A client that has been told to go on with the cookie mechanism.
  KestAuth *cookie_client() {
    KestAuth *client = _kest_auth_client_new();
    EXPECT_NE(client, nullptr);
    // Takes the AUTH EXTERNAL line out of the way, so that the check below sees the cookie line
    // alone.
    take_output(client);
    feed(client, kRejected);
    _kest_auth_do_work(client);
    EXPECT_EQ(take_output(client), client_auth_cookie());
    return client;
  }

  // The fixture owns the temporary directory, which stays until after TearDown.
  kest_test::TempDir home;
  std::string dir;
};

// Sends the first response and returns the server's challenge line.
std::string start_cookie(KestAuth *server, const std::string &identity) {
  // The identity is sent as the initial response. What comes back may also be a REJECTED line, so
  // callers decide which answer they expect.
  feed(server, "AUTH KEST_COOKIE_SHA1 " + hex_of(identity) + "\r\n");
  _kest_auth_do_work(server);
  return take_output(server);
}

TEST_F(CookieTest, ServerChallengesAndChecksTheAnswer) {
  // The answer is a function because it depends on a challenge and a secret that are known only
  // after the server has spoken.
  struct Case {
    const char *name;
    // Builds the second response from the server's challenge and the
    // cookie's secret.
    std::function<std::string(const std::string &challenge, const std::string &secret)> answer;
    std::string reply;
    const char *state;
  };
  // A correct answer is the client's own challenge, a blank, and the SHA-1 in hex of server
  // challenge, client challenge and secret joined by colons. With "cc" as client challenge the
  // hashed text is c + ":cc:" + k. The other entries spoil one part each; invalid hex is the one
  // that does not end the attempt.
  const std::vector<Case> cases = {
      {"right", [](auto &c, auto &k) { return "DATA " + hex_of("cc " + sha1_hex(c + ":cc:" + k)) + "\r\n"; }, kOk,
       "WaitingForBegin"},
      {"blanks between", [](auto &c, auto &k) { return "DATA " + hex_of("cc \t " + sha1_hex(c + ":cc:" + k)) + "\r\n"; },
       kOk, "WaitingForBegin"},
      {"wrong secret", [](auto &c, auto &) { return "DATA " + hex_of("cc " + sha1_hex(c + ":cc:" + kSecret)) + "\r\n"; },
       kRejected, "WaitingForAuth"},
      {"other client challenge",
       [](auto &c, auto &k) { return "DATA " + hex_of("cd " + sha1_hex(c + ":cc:" + k)) + "\r\n"; }, kRejected,
       "WaitingForAuth"},
      {"upper-case hash",
       [](auto &c, auto &k) {
         // The same hash value in capitals: the comparison is by text and not by value, so it is
         // rejected.
         std::string h = sha1_hex(c + ":cc:" + k);
         for (char &ch : h)
           ch = static_cast<char>(toupper(ch));
         return "DATA " + hex_of("cc " + h) + "\r\n";
       },
       kRejected, "WaitingForAuth"},
      {"no blank", [](auto &, auto &) { return "DATA " + hex_of("cc") + "\r\n"; }, kRejected, "WaitingForAuth"},
      {"empty client challenge", [](auto &c, auto &k) { return "DATA " + hex_of(" " + sha1_hex(c + "::" + k)) + "\r\n"; },
       kRejected, "WaitingForAuth"},
      {"empty hash", [](auto &, auto &) { return "DATA " + hex_of("cc ") + "\r\n"; }, kRejected, "WaitingForAuth"},
      {"empty data", [](auto &, auto &) { return std::string("DATA\r\n"); }, kRejected, "WaitingForAuth"},
      {"invalid hex", [](auto &, auto &) { return std::string("DATA 6g\r\n"); }, error_line("Invalid hex encoding"),
       "WaitingForData"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps one case's rejection from affecting the next. The keyring
    // directory is shared by the cases, so the secret is looked up by the id in the challenge.
    KestAuth *server = cookie_server();
    std::string payload = data_payload(start_cookie(server, euid_text()));
    std::vector<std::string> fields = split_blanks(payload);
    // The challenge has three fields: the context, the cookie id and the server's random part.
    ASSERT_EQ(fields.size(), 3u) << payload;
    EXPECT_EQ(fields[0], "org_ostrel_general");
    EXPECT_EQ(fields[2].size(), 32u);
    EXPECT_TRUE(is_lower_hex(fields[2])) << fields[2];
    // Reads the secret from the file as a client would, so the answer depends on what the server
    // really stored.
    std::string secret = secret_of(fields[1]);
    ASSERT_EQ(secret.size(), 48u) << "the server made cookie " << fields[1] << " in the keyring";
    EXPECT_STREQ(_kest_auth_get_state_name(server), "WaitingForData");

    feed(server, c.answer(fields[2], secret));
    _kest_auth_do_work(server);
    EXPECT_EQ(take_output(server), c.reply);
    EXPECT_STREQ(_kest_auth_get_state_name(server), c.state);
    // Of the accepted cases, each is carried on to BEGIN, since the identity is empty before that.
    if (c.reply == kOk) {
      feed(server, "BEGIN\r\n");
      EXPECT_EQ(_kest_auth_do_work(server), KEST_AUTH_STATE_AUTHENTICATED);
      const KestCredentials *identity = _kest_auth_get_identity(server);
      EXPECT_EQ(identity->unix_uid, static_cast<kest_uid_t>(geteuid()));
      EXPECT_EQ(identity->pid, kPeerPid);
    } else if (c.reply == kRejected) {
      // A rejection must clear the cookie and the challenge, so that nothing from the failed
      // attempt can be used in the next one.
      EXPECT_EQ(server->cookie_id, -1);
      EXPECT_EQ(_kest_string_get_length(&server->challenge), 0);
    }
    _kest_auth_unref(server);
  }
}

TEST_F(CookieTest, ServerUsesARecentCookieAndItsContext) {
  // Puts cookie 7 into a file named after the other context; the default context has no file at
  // all.
  write_keyring("other_context");
  KestAuth *server = cookie_server();
  KestString context;
  _kest_string_init_const(&context, "other_context");
  // Set before the AUTH line is fed, because the challenge is made, and its context chosen, while
  // that line is handled.
  ASSERT_TRUE(_kest_auth_set_context(server, &context));
  // The prefix compared has 16 characters: 13 for the context, a blank, the 7 and a blank. Seeing
  // id 7 shows that the server took the existing cookie and did not make a new one.
  EXPECT_EQ(data_payload(start_cookie(server, euid_text())).substr(0, 16), "other_context 7 ");
  _kest_auth_unref(server);
}

TEST_F(CookieTest, ServerRejectsWhatItCannotChallenge) {
  struct Case {
    const char *name;
    std::string identity;
    const char *context;
  };
  // Unlike EXTERNAL, this mechanism does not ask for a missing identity but rejects. The last case
  // uses a valid user, so just the context can be the cause.
  const std::vector<Case> cases = {
      {"unknown user", "no-such-user-for-kest", nullptr},
      {"no identity", "", nullptr},
      {"invalid context", euid_text(), "bad.context"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KestAuth *server = cookie_server();
    if (c.context != nullptr) {
      KestString context;
      _kest_string_init_const(&context, c.context);
      // The setter accepts the bad name; it is refused when the server tries to use it for a
      // challenge.
      ASSERT_TRUE(_kest_auth_set_context(server, &context));
    }
    EXPECT_EQ(start_cookie(server, c.identity), kRejected);
    EXPECT_STREQ(_kest_auth_get_state_name(server), "WaitingForAuth");
    _kest_auth_unref(server);
  }
}

// A server that does not run as root cannot use another user's keyring
// and refuses to try: nothing of that keyring is even looked at.  Its own
// user is challenged as usual.
TEST_F(CookieTest, ServerNotRunningAsRootChallengesOnlyItsOwnUser) {
  // Root is needed both to hand over the directory and to become another user.
  if (getuid() != 0)
    GTEST_SKIP() << "running as nobody needs root";
  struct passwd *pw = getpwnam("nobody");
  if (pw == nullptr)
    GTEST_SKIP() << "no account nobody";
  // Copied out at once, because later lookups in the user database may overwrite the record that
  // getpwnam returned.
  uid_t nobody = pw->pw_uid;
  gid_t nobody_group = pw->pw_gid;
  // The child has to be able to create its keyring directory here after it has given up root.
  ASSERT_EQ(chown(home.path().c_str(), nobody, nobody_group), 0);

  // The refused cases must stay ahead of the challenged one. That one creates the keyring
  // directory, and the check after each child expects it to be absent for a refusal.
  struct Case {
    const char *name;
    std::string identity;
    bool challenged;
  } cases[] = {
      {"root by number", "0", false},
      {"root by name", "root", false},
      {"its own user", std::to_string(nobody), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Done in a child because the change of user cannot be undone; the parent stays root for the
    // next case and for cleaning up.
    pid_t pid = kest_test::fork_child([&] {
      // The group has to change first: after setuid the process no longer has the right to change
      // it. Exit code 3 tells a failed set-up from a wrong answer, which gives 1.
      if (setgid(nobody_group) != 0 || setuid(nobody) != 0)
        return 3;
      KestAuth *server = cookie_server();
      std::string reply = start_cookie(server, c.identity);
      _kest_auth_unref(server);
      if (c.challenged)
        return reply.rfind("DATA ", 0) == 0 ? 0 : 1;
      // The reply must be an ordinary REJECTED line, so the peer is not told why it was refused.
      return reply == kRejected ? 0 : 1;
    });
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_TRUE(kest_test::wait_child(pid, 20000, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat sb;
    // The directory may exist only if the server challenged. Its absence after a refusal shows
    // that the server did not get as far as creating it.
    EXPECT_EQ(stat(dir.c_str(), &sb) == 0, c.challenged) << "the keyring directory was touched";
    if (c.challenged) {
      // The owner shows that the directory was made by the child after it had given up root.
      EXPECT_EQ(sb.st_uid, nobody);
    }
  }
}

TEST_F(CookieTest, ClientAnswersTheChallenge) {
  write_keyring();
  KestAuth *client = cookie_client();
  // Cookie 7 is the one write_keyring stored, so the client can find its secret and the test can
  // predict the hash.
  feed(client, "DATA " + hex_of("org_ostrel_general 7 server-challenge") + "\r\n");
  EXPECT_EQ(_kest_auth_do_work(client), KEST_AUTH_STATE_HAVE_BYTES_TO_SEND);
  // Two fields: a challenge chosen by the client and the hash. The first is random, so the test
  // checks its form and then uses it to compute the second.
  std::vector<std::string> fields = split_blanks(data_payload(take_output(client)));
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].size(), 32u);
  EXPECT_TRUE(is_lower_hex(fields[0]));
  EXPECT_EQ(fields[1], sha1_hex("server-challenge:" + fields[0] + ":" + kSecret));
  // The client has answered but not won yet; the same state covers waiting for the server's OK or
  // REJECTED.
  EXPECT_STREQ(_kest_auth_get_state_name(client), "WaitingForData");
  _kest_auth_unref(client);
}

TEST_F(CookieTest, ClientErrors) {
  struct Case {
    const char *payload;
    const char *error;
    const char *home;  // null: the temporary one
  };
  // Small differences matter here: "7" without a third field is a format error, while "7 " has one
  // that is empty. A leading blank means an empty context. An id of -7 parses as a number and is
  // then not found, whereas 99999999999 does not fit in 32 bits and fails to parse.
  const std::vector<Case> cases = {
      {"org_ostrel_general", "Server did not send context/ID/challenge properly", nullptr},
      {"org_ostrel_general 7", "Server did not send context/ID/challenge properly", nullptr},
      {"", "Server did not send context/ID/challenge properly", nullptr},
      {"bad.context 7 challenge", "Server sent invalid cookie context", nullptr},
      {" 7 challenge", "Server sent invalid cookie context", nullptr},
      {"org_ostrel_general x7 challenge", "Could not parse cookie ID as an integer", nullptr},
      {"org_ostrel_general 7x challenge", "Could not parse cookie ID as an integer", nullptr},
      {"org_ostrel_general 99999999999 challenge", "Could not parse cookie ID as an integer", nullptr},
      {"org_ostrel_general 7 ", "Empty server challenge string", nullptr},
      {"org_ostrel_general 8 challenge", "Don't have the requested cookie ID", nullptr},
      {"org_ostrel_general -7 challenge", "Don't have the requested cookie ID", nullptr},
      {"org_ostrel_general 7 challenge", "Could not load cookie file", ""},
  };
  write_keyring();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.payload);
    // Changed before the client gets the challenge, since the cookie file is looked up while that
    // line is handled.
    if (c.home != nullptr)
      _kest_keyring_set_home_for_testing(c.home);
    KestAuth *client = cookie_client();
    feed(client, "DATA " + hex_of(c.payload) + "\r\n");
    _kest_auth_do_work(client);
    EXPECT_EQ(take_output(client), error_line(c.error));
    // An error does not end the attempt: the client reports it and waits for the server's next
    // line.
    EXPECT_STREQ(_kest_auth_get_state_name(client), "WaitingForData");
    _kest_auth_unref(client);
    // Restores the temporary home, so that one case with another home does not spoil those after
    // it.
    _kest_keyring_set_home_for_testing(home.path().c_str());
  }
}

// The whole cookie conversation between the two ends, as the kinds of
// lines each sends (the challenges are random), with one allocation
// failing at `fail_n` in step `fail_step` of the server (`on_server`) or
// the client.
std::vector<std::string> run_cookie_pair(bool on_server, int fail_step, long fail_n, bool *injected) {
  std::vector<std::string> log;
  *injected = false;
  KestString guid;
  _kest_string_init_const(&guid, kGuid);
  KestAuth *server = _kest_auth_server_new(&guid);
  KestAuth *client = _kest_auth_client_new();
  // The real credentials are used here, so the identity at the end must show this process's own
  // uid and pid.
  KestCredentials *peer = _kest_credentials_new_from_current_process();
  EXPECT_TRUE(_kest_auth_set_credentials(server, peer));
  _kest_credentials_unref(peer);
  const char *only[] = {"KEST_COOKIE_SHA1", nullptr};
  EXPECT_TRUE(_kest_auth_set_mechanisms(server, only));

  // Counts the turns of each side, client first. A retry after a failure is not counted, so a step
  // number means the same turn with and without failures.
  int steps[2] = {0, 0};
  for (int round = 0; round < 20; ++round) {
    bool moved = false;
    for (int side = 0; side < 2; ++side) {
      KestAuth *from = side == 0 ? client : server;
      KestAuth *to = side == 0 ? server : client;
      // The first comparison picks the side: with on_server true it holds for side 1, otherwise
      // for side 0. The count is read before it is raised, so fail_step 0 is that side's first
      // turn.
      bool arm = (side == 1) == on_server && steps[side] == fail_step && fail_n > 0;
      steps[side] += 1;
      if (arm)
        _kest_fault_fail_nth_allocation(fail_n, false);
      KestAuthState answer = _kest_auth_do_work(from);
      if (arm) {
        *injected = _kest_fault_was_injected();
        _kest_fault_disarm();
        if (*injected) {
          if (answer != KEST_AUTH_STATE_WAITING_FOR_MEMORY)
            log.push_back(std::string("allocation failed, answer ") + state_name(answer));
          // The retry is made whatever the first answer was; a wrong answer has already been
          // logged and will fail the comparison.
          answer = _kest_auth_do_work(from);
        }
      }
      if (answer == KEST_AUTH_STATE_WAITING_FOR_MEMORY)
        log.push_back("WAITING_FOR_MEMORY without a failure");
      std::string bytes = take_output(from);
      if (bytes.empty())
        continue;
      moved = true;
      // Keeps the command word alone, because the rest can hold random challenges. Stopping at the
      // CR as well turns a line without arguments, such as BEGIN, into its bare word.
      size_t blank = bytes.find_first_of(" \r");
      log.push_back(std::string(side == 0 ? "client: " : "server: ") + bytes.substr(0, blank));
      feed(to, bytes);
    }
    // Both sides were silent for a whole round, so the conversation is over.
    if (!moved)
      break;
  }
  log.push_back(std::string("client ") + _kest_auth_get_state_name(client) + ", server " +
                _kest_auth_get_state_name(server));
  const KestCredentials *identity = _kest_auth_get_identity(server);
  log.push_back("uid=" + std::to_string(identity->unix_uid) + " pid=" + std::to_string(identity->pid));
  _kest_auth_unref(client);
  _kest_auth_unref(server);
  return log;
}

TEST_F(CookieTest, BothEndsAgreeAndAllocationFailuresDoNotChangeTheOutcome) {
  // Stored beforehand, so that the runs start with a usable cookie and do not differ by one of
  // them having to create it.
  write_keyring();
  bool injected;
  // A fail_n of 0 arms nothing, so this run is the reference for the others.
  std::vector<std::string> expected = run_cookie_pair(true, 0, 0, &injected);
  // The first AUTH is the client's EXTERNAL attempt, which this server does not allow. The second
  // starts the cookie exchange, with one DATA line from each side.
  EXPECT_THAT(expected,
              testing::ElementsAre("client: AUTH", "server: REJECTED", "client: AUTH", "server: DATA", "client: DATA",
                                   "server: OK", "client: BEGIN", "client Authenticated, server Authenticated",
                                   "uid=" + std::to_string(geteuid()) + " pid=" + std::to_string(getpid())));
  if (!kest_fault_injection_enabled)
    GTEST_SKIP() << "allocation-failure injection is not compiled in";
  for (bool on_server : {true, false}) {
    // The undisturbed conversation takes five turns on each side, the last one silent. Step 5 is
    // not reached, so nothing is injected there and its loop ends after one run.
    for (int step = 0; step < 6; ++step) {
      for (long n = 1; n < 100000; ++n) {
        SCOPED_TRACE(testing::Message() << (on_server ? "server" : "client") << " step " << step << ", allocation " << n
                                        << " failing");
        long before = _kest_fault_live_blocks();
        EXPECT_THAT(run_cookie_pair(on_server, step, n, &injected), testing::ElementsAreArray(expected));
        EXPECT_EQ(_kest_fault_live_blocks(), before) << "blocks leaked";
        // A run in which the n-th allocation did not take place means that this step has been
        // covered.
        if (!injected || HasFailure())
          break;
      }
      if (HasFailure())
        return;
    }
  }
}

}  // namespace
