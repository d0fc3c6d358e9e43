// A small stand-in for a bus daemon, run in a child process: it listens on
// a local socket, answers the bus methods the client helpers use, and
// passes every other message on the way a bus would, so that clients and
// tools can be tested end to end before (or without) the real daemon.
//
// What it does:
// - "Hello" answers the unique names :1.0, :1.1, ... in connection order;
//   a second "Hello" on a connection is refused.
// - "AddMatch" and "RemoveMatch" are recorded; a rule containing the text
//   "refuse" is refused with "org.ostrel.Kest.Error.MatchRuleInvalid".
//   A connection with at least one rule receives a copy of every message
//   other connections send (it never evaluates the rules).
// - "RequestName" answers 3 for "org.example.Taken" and 1 otherwise,
//   "ReleaseName" 1, "NameHasOwner" true for "org.example.Owned" and
//   for unique names it gave out, "StartServiceByName" 2,
//   "GetConnectionUnixUser" this process's uid for a unique name it gave
//   out (else "org.ostrel.Kest.Error.NameHasNoOwner"), "GetId" kFakeBusId.
// - Method calls to "org.example.Echo" are answered by the bus itself:
//   "Echo" returns the call's arguments, "Fail" the error
//   "org.example.Failed" "failed on purpose", "Ignore" nothing.  Calls to
//   a unique name go to that connection.  Forwarded messages keep their
//   serial and carry the sender's unique name.
// Every call to the bus and every other message received is written as one
// line to a log the test can read.
#ifndef KEST_TESTS_SUPPORT_FAKE_BUS_H
#define KEST_TESTS_SUPPORT_FAKE_BUS_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace kest_test {

inline constexpr const char kFakeBusId[] = "feedfacefeedfacefeedfacefeedface";

class FakeBus {
 public:
  FakeBus() = default;
  FakeBus(const FakeBus &) = delete;
  FakeBus &operator=(const FakeBus &) = delete;
  ~FakeBus() { stop(); }

  // Starts the bus on a socket in `dir` (which must outlive it).  False,
  // with a test failure reported, when it does not come up within 10 s.
  bool start(const std::string &dir);
  // Ends the bus process by its pid; its clients see the connection go.
  void stop();
  bool running() const { return pid_ > 0; }

  // The address to connect to (it names the bus's identity).
  const std::string &address() const { return address_; }

  // The log so far: lines such as "Hello", "AddMatch eavesdrop=true,...",
  // "RequestName org.example.Name 4", "signal /path a.b Member ias",
  // "method_call /path a.b Member ias".
  std::string log() const;
  // How many lines of the log are exactly `line`.
  int count(const std::string &line) const;
  // Waits at most timeout_ms until done(log()) holds; returns whether it did.
  bool wait_for(const std::function<bool(const std::string &)> &done, int timeout_ms = 10000) const;

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string log_path_;
};

}  // namespace kest_test

#endif
