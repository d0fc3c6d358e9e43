// The cache of released messages: up to five small messages keep their
// header and body buffers for the next message created, so that the
// common case of many short messages needs no allocation.
#include "kest/foundation/memory-internal.h"
#include "kest/message/message.h"
#include "kest/foundation/string-buffer.h"
#include "kest/foundation/threads-internal.h"

namespace {

// Holds released messages in a fixed table from which later messages are taken, guarded throughout
// by one lock. A put registers the shutdown hook before it stores anything, so cached messages are
// finalized at shutdown. A taken message leaves the table completely and belongs to the taker.
KestMessage *message_cache[KEST_MESSAGE_CACHE_SIZE];
// Equals the number of non-null slots; the slots in use need not be adjacent.
int message_cache_count = 0;
bool message_cache_shutdown_registered = false;

// Finalizes every cached message; the lock is held.
void finalize_cached_messages() {
  for (int i = 0; i < KEST_MESSAGE_CACHE_SIZE; ++i) {
    if (message_cache[i] != nullptr)
      _kest_message_finalize(message_cache[i]);
    message_cache[i] = nullptr;
  }
  message_cache_count = 0;
}

void message_cache_shutdown(void *) {
  _kest_rmutex_lock(_kest_lock_message_cache);
  finalize_cached_messages();
  // Cleared so that a put after shutdown registers the hook again.
  message_cache_shutdown_registered = false;
  _kest_rmutex_unlock(_kest_lock_message_cache);
}

}  // namespace

KestMessage *_kest_message_cache_take() {
  KestMessage *message = nullptr;
  _kest_rmutex_lock(_kest_lock_message_cache);
  // The count spares an empty cache the scan.
  if (message_cache_count > 0) {
    for (int i = 0; i < KEST_MESSAGE_CACHE_SIZE; ++i) {
      if (message_cache[i] != nullptr) {
        message = message_cache[i];
        message_cache[i] = nullptr;
        message_cache_count -= 1;
        break;
      }
    }
  }
  _kest_rmutex_unlock(_kest_lock_message_cache);
  return message;
}

// False means the message was not stored and is still the caller's to dispose of.
bool _kest_message_cache_put(KestMessage *message) {
  bool cached = false;
  _kest_rmutex_lock(_kest_lock_message_cache);
  if (!message_cache_shutdown_registered) {
    // Without the hook nothing would finalize the cache at shutdown, so the message is refused.
    if (!_kest_register_shutdown_func(message_cache_shutdown, nullptr))
      goto out;
    for (int i = 0; i < KEST_MESSAGE_CACHE_SIZE; ++i)
      message_cache[i] = nullptr;
    message_cache_count = 0;
    message_cache_shutdown_registered = true;
  }
  // Header and body count together, and a sum exactly at the limit is still accepted.
  if (_kest_string_get_length(&message->header.data) + _kest_string_get_length(&message->body) >
      KEST_MESSAGE_CACHE_MAX_MESSAGE_SIZE)
    goto out;
  if (message_cache_count >= KEST_MESSAGE_CACHE_SIZE)
    goto out;
  for (int i = 0; i < KEST_MESSAGE_CACHE_SIZE; ++i) {
    if (message_cache[i] == nullptr) {
      message_cache[i] = message;
      message_cache_count += 1;
      message->in_cache = 1;
      cached = true;
      break;
    }
  }
out:
  // Refusals also come through here, so the lock is released on each path.
  _kest_rmutex_unlock(_kest_lock_message_cache);
  return cached;
}

// Another thread may change the count as soon as the lock is released.
int _kest_message_cache_count() {
  _kest_rmutex_lock(_kest_lock_message_cache);
  int count = message_cache_count;
  _kest_rmutex_unlock(_kest_lock_message_cache);
  return count;
}

void _kest_message_cache_flush() {
  _kest_rmutex_lock(_kest_lock_message_cache);
  // Before the first registration nothing can be cached, so there is nothing to flush.
  if (message_cache_shutdown_registered)
    finalize_cached_messages();
  _kest_rmutex_unlock(_kest_lock_message_cache);
}
