// Test-only control of the daemon, compiled into the bus core but reached
// only when a program enables it before the daemon starts (the test daemon
// kest-test-daemon does; kest-daemon never does).
//
// Enabled, the bus answers the interface "org.ostrel.Kest.Testing" on its
// own name, before routing sees the message:
// - FailAllocation (u n): the n-th allocation the daemon makes while it
//   handles the next message from the calling connection fails (0 disarms).
//   The failure is armed around the dispatch of exactly that message and
//   disarmed after it; a message the connection answers itself (a peer call
//   without destination) never gets there, so the next one is meant.
//   Processes the daemon forks start disarmed.
// - FailAllocationsFrom (u n): the same, but every allocation from the
//   n-th on fails.
// - GetState (s name) -> (b injected, x live_blocks, u names, u rules,
//   u pending): whether the failure armed for the last armed message was
//   injected; the daemon's live allocated blocks; the number of names and
//   match rules of the connection that owns `name` ("" for the caller);
//   the number of method-call replies the bus is waiting for.
#ifndef KEST_BUS_TESTING_HOOKS_H
#define KEST_BUS_TESTING_HOOKS_H

#include "kest/kest-connection.h"

struct KestConnection;
struct KestMessage;

inline constexpr const char BUS_TESTING_INTERFACE[] = "org.ostrel.Kest.Testing";

typedef KestHandlerResult (*BusTestingDispatchFunction)(KestConnection *connection, KestMessage *message);

void bus_testing_hooks_enable();
bool bus_testing_hooks_enabled();

// Handles a testing call, or runs `dispatch` on the message, with the
// allocation failure armed when the connection asked for one.
KestHandlerResult bus_testing_dispatch(KestConnection *connection, KestMessage *message,
                                       BusTestingDispatchFunction dispatch);

#endif
