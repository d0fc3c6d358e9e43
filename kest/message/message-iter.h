// The library's view of a KestMessageIter, and the shared workhorse of
// kest_message_get_args.
#ifndef KEST_MESSAGE_ITER_H
#define KEST_MESSAGE_ITER_H

#include <cstdarg>
#include <cstdint>

#include "kest/kest-message-args.h"
#include "kest/wire/marshal-recursive.h"
#include "kest/message/message.h"

inline constexpr int KEST_MESSAGE_ITER_TYPE_READER = 3;
inline constexpr int KEST_MESSAGE_ITER_TYPE_WRITER = 7;

struct KestMessageRealIter {
  KestMessage *message;
  // The message's changed_stamp when the iterator was initialised.
  uint32_t changed_stamp : 21;
  // KEST_MESSAGE_ITER_TYPE_READER or KEST_MESSAGE_ITER_TYPE_WRITER.
  uint32_t iter_type : 3;
  // Append iterators: how many times this iterator has opened the
  // message's signature without closing it.
  uint32_t sig_refcount : 8;
  union {
    KestTypeWriter writer;
    KestTypeReader reader;
  } u;
};

static_assert(sizeof(KestMessageRealIter) <= sizeof(KestMessageIter), "KestMessageIter is too small");
static_assert(alignof(KestMessageRealIter) <= alignof(KestMessageIter), "KestMessageIter is misaligned");

inline KestMessageRealIter *_kest_message_real_iter(KestMessageIter *iter) {
  return reinterpret_cast<KestMessageRealIter *>(iter);
}

// Appends an array of n_elements fixed-size values (not booleans or
// descriptors) at the top level of an append iterator in one step: the
// same bytes and SIGNATURE field as opening the array, appending the
// values and closing it.  Sets *handled and returns the result when it
// did the work; leaves *handled false when the general path must run
// (anything unusual, every failed check included).
bool _kest_message_iter_append_fixed_array_at_top(KestMessageIter *iter, int element_type, const void *value,
                                                  int n_elements, bool *handled);

// Reads the arguments described by the type-tagged list from an
// initialised reader (see kest_message_get_args).
bool _kest_message_iter_get_args_valist(KestMessageIter *iter, KestError *error, int first_arg_type, va_list args);

#endif
