// KestConnectionToken: a right that one thread of a connection holds at a
// time, with the threads that want it waiting on a condition: the dispatch
// right and the I/O path are both one.  Apart from the connection so that
// both rights are taken, waited for and given back by the same code.
#ifndef KEST_CONNECTION_TOKEN_H
#define KEST_CONNECTION_TOKEN_H

#include <atomic>
#include <cstdint>

#include "kest/foundation/threads-internal.h"

struct KestConnectionToken {
  KestCMutex *mutex;
  KestCondVar *cond;
  bool held;  // guarded by mutex
  // Changed under mutex at every wake-up of all waiters; read atomically
  // (see _kest_connection_token_events) before a thread checks what it
  // waits for.
  uint32_t events;
};

// False (nothing left allocated) when memory runs out.
bool _kest_connection_token_init(KestConnectionToken *token);
void _kest_connection_token_free(KestConnectionToken *token);

// Takes the token if it is free, or once its holder gives it up within
// timeout_milliseconds (-1: however long that takes, 0: no wait).  With
// `seen`, the wait also ends early, without the token, at the first
// wake-up of all waiters after *seen was read with
// _kest_connection_token_events.  Without thread support nobody else can
// hold it: a holder is then this very thread, further up the stack, and
// the call does not wait.
bool _kest_connection_token_acquire_threaded(KestConnectionToken *token, int timeout_milliseconds,
                                             const uint32_t *seen);
inline bool _kest_connection_token_acquire(KestConnectionToken *token, int timeout_milliseconds,
                                           const uint32_t *seen) {
  if (_kest_threads_initialized())
    return _kest_connection_token_acquire_threaded(token, timeout_milliseconds, seen);
  if (token->held)
    return false;
  token->held = true;
  return true;
}
// Gives the token back and wakes one waiter.
void _kest_connection_token_release_to_one_threaded(KestConnectionToken *token);
inline void _kest_connection_token_release_to_one(KestConnectionToken *token) {
  if (_kest_threads_initialized())
    _kest_connection_token_release_to_one_threaded(token);
  else
    token->held = false;
}
// Gives the token back and wakes every waiter (each may wait for
// something of its own that the holder did for it).
void _kest_connection_token_release_to_all_threaded(KestConnectionToken *token);
inline void _kest_connection_token_release_to_all(KestConnectionToken *token) {
  if (_kest_threads_initialized()) {
    _kest_connection_token_release_to_all_threaded(token);
  } else {
    token->held = false;
    token->events += 1;
  }
}
// Wakes every waiter without giving anything back.
void _kest_connection_token_wake_all_threaded(KestConnectionToken *token);
inline void _kest_connection_token_wake_all(KestConnectionToken *token) {
  if (_kest_threads_initialized())
    _kest_connection_token_wake_all_threaded(token);
  else
    token->events += 1;
}
// (Each is inline: without threads there is nobody to wait for or to
// wake, and the token's mutex and condition are not used.)
inline uint32_t _kest_connection_token_events(const KestConnectionToken *token) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(token->events)).load();
}

#endif
