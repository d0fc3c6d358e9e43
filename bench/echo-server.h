// The answering side that the benchmarks' Kest peers share: an object at
// kEchoPath that returns the byte array of every "Echo" call, answers
// every other method call with an empty return and swallows "Sink"
// signals of kEchoInterface.  on_new_connection puts each connection a
// kest_server accepts on ServerState's loop with that object.
#ifndef KEST_BENCH_ECHO_SERVER_H
#define KEST_BENCH_ECHO_SERVER_H

#include <vector>

#include "kest/kest.h"
#include "tests/support/test-main-loop.h"

namespace kest_bench {

inline constexpr char kEchoPath[] = "/bench";
inline constexpr char kEchoInterface[] = "org.kest.Bench";

KestHandlerResult serve(KestConnection *connection, KestMessage *message, void *);

extern const KestObjectPathVTable serve_vtable;

struct ServerState {
  kest_test::TestMainLoop loop;
  std::vector<KestConnection *> connections;  // kept until the process ends
};

// A kest_server new-connection function; `data` is the ServerState.
void on_new_connection(KestServer *, KestConnection *connection, void *data);

}  // namespace kest_bench

#endif
