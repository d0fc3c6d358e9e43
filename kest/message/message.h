// The message object's internals: its fields, the network view used by
// transports, resource counters, byte-order conversion and the small
// cache of released messages.
#ifndef KEST_MESSAGE_INTERNAL_H
#define KEST_MESSAGE_INTERNAL_H

#include <cstdint>

#include "kest/foundation/counter.h"
#include "kest/foundation/data-slot.h"
#include "kest/wire/header.h"
#include "kest/kest-message.h"
#include "kest/foundation/list.h"
#include "kest/foundation/string-buffer.h"
#include "kest/foundation/threads-internal.h"

// Counters a message holds without a list link (a received message in the
// daemon has two: its connection's received totals and its user's).
inline constexpr int KEST_MESSAGE_COUNTER_SLOTS = 2;

struct KestMessage {
  KestAtomic refcount;
  KestHeader header;
  // The marshalled arguments, starting 8-aligned.
  KestString body;
  // Prepared for sending: every change is refused.
  unsigned int locked : 1;
  // Sits in the message cache; no references exist.
  unsigned int in_cache : 1;
  // The KestCounters this message is charged to (one reference each): the
  // first ones in the slots (null: free), further ones in the list.
  KestCounter *counter_slots[KEST_MESSAGE_COUNTER_SLOTS];
  KestList *counters;
  // Header length + body length, fixed when the first counter is added.
  long size_counter_delta;
  // Always 0; iterators record it and compare it on each use.
  uint32_t changed_stamp : 21;
  KestDataSlotList slot_list;
  // _kest_current_generation when the object was allocated.
  int32_t generation;
  // Descriptors owned by the message; a "h" argument indexes this array.
  int *unix_fds;
  unsigned n_unix_fds;
  unsigned n_unix_fds_allocated;
  long unix_fd_counter_delta;
  // Where an append iterator keeps the body's signature while it writes a
  // value (see message-iter.cpp).  Allocated on first use and kept for the
  // message's life, in the cache too, so that appending to a reused
  // message allocates nothing for it.
  KestString signature_scratch;
  unsigned int signature_scratch_allocated : 1;
  // An iterator holds it; another one takes a string of its own.
  unsigned int signature_scratch_in_use : 1;
};

// Messages whose header and body together are larger than this are freed
// instead of cached.
inline constexpr int KEST_MESSAGE_CACHE_MAX_MESSAGE_SIZE = 10240;
// New messages whose header and body storage together are at most this
// many bytes get it in the same block as the object.
inline constexpr int KEST_MESSAGE_INLINE_BUFFERS_MAX = KEST_MESSAGE_CACHE_MAX_MESSAGE_SIZE;
// Released messages kept for reuse.
inline constexpr int KEST_MESSAGE_CACHE_SIZE = 5;

// A message with one reference, no header data, an empty body and no
// descriptors: a cached one if there is one, else a new object.  Null when
// memory runs out.
KestMessage *_kest_message_new_empty_header();
// The same, where a new object gets buffers of header_size and body_size
// bytes (a cached one keeps its own).  Up to
// KEST_MESSAGE_INLINE_BUFFERS_MAX bytes together, both live in the
// object's own block.  A negative body_size means the body will be handed
// over whole (_kest_string_move_len into the empty body), so the body gets
// a block of its own.
KestMessage *_kest_message_new_empty_header_sized(int header_size, int body_size);

// An error message to `destination` (none when null) replying to
// `reply_serial`, with the no-reply flag and `error_message` (when not
// null) as its one argument; what kest_message_new_error builds.  The
// name is not checked.  Null when memory runs out.
KestMessage *_kest_message_new_error_reply(const char *destination, uint32_t reply_serial, const char *error_name,
                                           const char *error_message);

// kest_message_set_sender for a sender the caller knows to be a valid bus
// name (the daemon's names for its connections): the same without checking
// the name.  False when the message is locked or memory runs out.
bool _kest_message_set_sender_unchecked(KestMessage *message, const char *sender);
// The same with the name prepared once as a sender field
// (_kest_header_prepare_string_field with KEST_HEADER_FIELD_SENDER).
bool _kest_message_set_sender_prepared(KestMessage *message, const KestPreparedField *sender);

// kest_message_lock for a message known not to be null.  (Inline: every
// sent message is locked when queued and again when written.)
void _kest_message_lock_slow(KestMessage *message);
inline void _kest_message_lock(KestMessage *message) {
  if (!message->locked)
    _kest_message_lock_slow(message);
}

// The two pieces to write to the wire.
void _kest_message_get_network_data(KestMessage *message, const KestString **header, const KestString **body);
void _kest_message_get_unix_fds(KestMessage *message, const int **fds, unsigned *n_fds);

// Charges the message to a counter, which gets one more reference.  False
// when no list link can be allocated (taking a free slot counts as an
// allocation for the tests' failure injection).
bool _kest_message_add_counter(KestMessage *message, KestCounter *counter);
// What a counter is charged for the message: header and body length and
// descriptors, fixed by the first charge (this call or the one above).
// For totals kept outside the message's list of counters.
void _kest_message_get_counter_charge(KestMessage *message, long *size, long *unix_fds);
// Takes back the last charge to the counter and drops its reference.
void _kest_message_remove_counter(KestMessage *message, KestCounter *counter);

// Where the signature text of the body lies: inside the SIGNATURE field
// of the header, or in a constant empty signature.  It ends at a NUL.
void _kest_message_get_const_signature(KestMessage *message, const KestString **type_str, int *type_pos);

// Converts a message in the other byte order to the host's.
void _kest_message_byteswap(KestMessage *message);

// Closes the descriptors of an array and sets *n_fds to 0; a failure is
// reported as a warning.
void _kest_close_unix_fds(int *fds, unsigned *n_fds);

// Frees everything the message holds and the object itself.
void _kest_message_finalize(KestMessage *message);

// The cache.  Take returns the cached message of the lowest slot, or null.
// Put stores a released message when it is small enough and a slot is
// free, and returns whether it did; otherwise the caller finalizes it.
KestMessage *_kest_message_cache_take();
bool _kest_message_cache_put(KestMessage *message);
// Messages in the cache now.
int _kest_message_cache_count();
// Finalizes every cached message now, as the shutdown of the library
// does; for tests that count live allocations.
void _kest_message_cache_flush();

#endif
