// Taking, waiting for and giving back a connection's token (the dispatch
// right, the I/O path); apart so that both rights share one implementation.
#include "kest/connection/connection-token.h"

#include <atomic>

#include "kest/platform/monotonic-time.h"

namespace {

// For 12 s and 345678 us this gives 12345. Monotonic time keeps deadlines in place when the wall
// clock is set.
long monotonic_milliseconds() {
  long tv_sec, tv_usec;
  _kest_get_monotonic_time(&tv_sec, &tv_usec);
  return tv_sec * 1000 + tv_usec / 1000;
}

// With the token's mutex held.
void wake_all_locked(KestConnectionToken *token) {
  // Counted before the wake-up, so a waiter that passed seen finds the count changed and leaves
  // its loop even if the token is still held.
  std::atomic_ref<uint32_t>(token->events).fetch_add(1);
  _kest_condvar_wake_all(token->cond);
}

}  // namespace

bool _kest_connection_token_init(KestConnectionToken *token) {
  _kest_cmutex_new_at_location(&token->mutex);
  if (token->mutex == nullptr)
    return false;
  _kest_condvar_new_at_location(&token->cond);
  if (token->cond == nullptr) {
    _kest_cmutex_free_at_location(&token->mutex);
    return false;
  }
  token->held = false;
  token->events = 0;
  return true;
}

void _kest_connection_token_free(KestConnectionToken *token) {
  _kest_condvar_free_at_location(&token->cond);
  _kest_cmutex_free_at_location(&token->mutex);
}

bool _kest_connection_token_acquire_threaded(KestConnectionToken *token, int timeout_milliseconds, const uint32_t *seen) {
  bool we_acquired = false;
  _kest_cmutex_lock(token->mutex);
  if (_kest_threads_initialized() && timeout_milliseconds != 0) {
    // Fixed once, so repeated wake-ups do not stretch the wait: 500 ms from 10000 gives 10500, and
    // a thread woken in vain at 10200 waits 300 more.
    long deadline = timeout_milliseconds > 0 ? monotonic_milliseconds() + timeout_milliseconds : 0;
    std::atomic_ref<uint32_t> events(token->events);
    while (token->held && (seen == nullptr || events.load() == *seen)) {
      if (timeout_milliseconds < 0) {
        _kest_condvar_wait(token->cond, token->mutex);
        continue;
      }
      long remaining = deadline - monotonic_milliseconds();
      if (remaining <= 0)
        break;
      _kest_condvar_wait_timeout(token->cond, token->mutex, static_cast<int>(remaining));
    }
  }
  // Whatever ended the wait, the token is taken if it is free at this moment, even after a
  // timeout.
  if (!token->held) {
    token->held = true;
    we_acquired = true;
  }
  _kest_cmutex_unlock(token->mutex);
  return we_acquired;
}

void _kest_connection_token_release_to_one_threaded(KestConnectionToken *token) {
  _kest_cmutex_lock(token->mutex);
  // events stays as it is: the thread woken goes by held, and the others sleep on.
  token->held = false;
  _kest_condvar_wake_one(token->cond);
  _kest_cmutex_unlock(token->mutex);
}

void _kest_connection_token_release_to_all_threaded(KestConnectionToken *token) {
  _kest_cmutex_lock(token->mutex);
  token->held = false;
  wake_all_locked(token);
  _kest_cmutex_unlock(token->mutex);
}

void _kest_connection_token_wake_all_threaded(KestConnectionToken *token) {
  _kest_cmutex_lock(token->mutex);
  // held is untouched, so waiters that passed no seen go back to sleep while the token is held.
  wake_all_locked(token);
  _kest_cmutex_unlock(token->mutex);
}
