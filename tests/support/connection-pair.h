// Two connections talking over a local socket pair in one process, and a
// peer process that answers method calls on the server end.
#ifndef KEST_TESTS_SUPPORT_CONNECTION_PAIR_H
#define KEST_TESTS_SUPPORT_CONNECTION_PAIR_H

#include <sys/types.h>

#include <functional>

#include "kest/kest-connection.h"

namespace kest_test {

// The server identity the server end announces.
inline constexpr const char kPairServerGuid[] = "0123456789abcdef0123456789abcdef";

struct ConnectionPair {
  KestConnection *client = nullptr;  // the connecting end
  KestConnection *server = nullptr;  // the accepting end
};

// Creates both ends (not yet authenticated).  False, with a test failure
// reported, when that fails.
bool make_connection_pair(ConnectionPair *pair);
// Drives both ends (reading and writing, never dispatching) until done()
// holds or timeout_milliseconds pass; returns done().
bool pump_until(const ConnectionPair &pair, const std::function<bool()> &done, int timeout_milliseconds = 5000);
// make_connection_pair, then pump until both ends are authenticated.
bool make_authenticated_pair(ConnectionPair *pair);
// Closes and releases whichever ends are still there.
void close_connection(KestConnection **connection);
void close_pair(ConnectionPair *pair);

// Forks a process that serves `server` until its peer goes away (at most
// 30 s) and closes the parent's copy of it.  Method calls are answered by
// member: "Echo" with a method return carrying the string "echo", "Fail"
// with the error "org.example.Failed" and the text "failed on purpose",
// "Ignore" not at all, "Hangup" by closing the connection.  Returns the
// child's pid, or -1.
pid_t start_answering_peer(ConnectionPair *pair);
// Waits (at most timeout_milliseconds) for the peer to end, killing it by
// its pid when it does not; returns its wait status, or -1.
int stop_peer(pid_t pid, int timeout_milliseconds = 10000);

}  // namespace kest_test

#endif
