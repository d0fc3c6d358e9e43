// The message object: creation of the four kinds, references and release
// through the cache, header field access, locking, copying, counters and
// application data.
#include "kest/message/message.h"

#include <cstddef>
#include <cstring>

#include "kest/foundation/diagnostics.h"
#include "kest/foundation/fault-injection.h"
#include "kest/platform/fd-io.h"
#include "kest/kest-message-args.h"
#include "kest/kest-errors.h"
#include "kest/wire/marshal-basic.h"
#include "kest/foundation/memory-internal.h"
#include "kest/wire/validate.h"

namespace {

// The signature of a message without a SIGNATURE field.
_KEST_STRING_DEFINE_STATIC(empty_signature_str, "");

// Carries a message through its life: built from names or copied, filled in while unlocked,
// locked, and at the last unref emptied and offered to the cache or freed. The names live in the
// header object, so the public getters and setters are checks around one string reader and one
// set-or-delete helper, and header setters refuse a locked message. Counters are charged a
// recorded size and descriptor count, which is given back when they are detached. New and cached
// objects run through the same resets, so state that must not outlive a message has to be cleared
// on release or there.
KestDataSlotAllocator slot_allocator = {nullptr, 0, 0, nullptr};

// Strings and object paths are read alike.
const char *get_string_field(KestMessage *message, int field, int type) {
  (void)type;
  return _kest_header_get_string_field(&message->header, field);
}

// A null value removes the field, which is how the public setters clear a name. Otherwise the
// address of the char pointer is passed on, because the basic setter takes a pointer to the value.
bool set_or_delete_string_field(KestMessage *message, int field, int type, const char *value) {
  if (value == nullptr)
    return _kest_header_delete_field(&message->header, field);
  return _kest_header_set_field_basic(&message->header, field, type, &value);
}

// Takes back the recorded amounts, not the present size, which may have changed since the charge
// was made. The notification follows both adjustments so that it sees both new totals, and the
// unref comes last because it gives up the reference that _kest_message_add_counter took.
void discharge(KestMessage *message, KestCounter *counter) {
  _kest_counter_adjust_size(counter, -message->size_counter_delta);
  _kest_counter_adjust_unix_fd(counter, -message->unix_fd_counter_delta);
  _kest_counter_notify(counter);
  _kest_counter_unref(counter);
}

// _kest_message_get_counter_charge relies on this answer: while a counter is attached, the
// recorded amounts must not be computed afresh.
bool has_counters(const KestMessage *message) {
  for (KestCounter *counter : message->counter_slots)
    if (counter != nullptr)
      return true;
  return message->counters != nullptr;
}

// Gives up every charge to a counter.
void release_counters(KestMessage *message) {
  for (KestCounter *&slot : message->counter_slots) {
    if (slot != nullptr) {
      // The slot is emptied before the discharge, so the message no longer points at the counter
      // while that is notified and loses its reference.
      KestCounter *counter = slot;
      slot = nullptr;
      discharge(message, counter);
    }
  }
  KestList *link = _kest_list_get_first_link(&message->counters);
  // The links stay in place during the walk and are dropped together afterwards. By then the
  // references behind them are gone, so their data must not be used again.
  while (link != nullptr) {
    discharge(message, static_cast<KestCounter *>(link->data));
    link = _kest_list_get_next_link(&message->counters, link);
  }
  _kest_list_clear(&message->counters);
}

// Runs once the last reference is gone. Application data goes first, then the counter charges and
// the descriptors, so a message waiting in the cache holds none of these.
void cache_or_finalize(KestMessage *message) {
  _kest_data_slot_list_clear(&message->slot_list);
  release_counters(message);
  // A cached message keeps its header and body buffers, not its
  // descriptor array.
  if (message->unix_fds != nullptr) {
    _kest_close_unix_fds(message->unix_fds, &message->n_unix_fds);
    kest_free(message->unix_fds);
    message->unix_fds = nullptr;
  }
  message->n_unix_fds_allocated = 0;
  // The cache may refuse the message, which is then destroyed. Either way it no longer belongs to
  // this code and must not be touched after this line.
  if (!_kest_message_cache_put(message))
    _kest_message_finalize(message);
}

// A new message whose header is built from the given names, or null.
KestMessage *new_with_header(int message_type, const char *destination, const char *path, const char *interface,
                             const char *member, const char *error_name) {
  KestMessage *message = _kest_message_new_empty_header();
  if (message == nullptr)
    return nullptr;
  if (!_kest_header_create(&message->header, KEST_HOST_BYTE_ORDER, message_type, destination, path, interface,
                           member, error_name)) {
    // The message already has its one reference here, so an ordinary unref is enough to dispose of
    // it, and may even return it to the cache.
    kest_message_unref(message);
    return nullptr;
  }
  return message;
}

// A copy of len bytes of text with a NUL added, or null.
char *copy_text(const char *text, size_t len) {
  char *copy = static_cast<char *>(kest_malloc(len + 1));
  if (copy == nullptr)
    return nullptr;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

// Splits a valid object path into its elements: "/" gives an empty array,
// /a/b gives a and b.
bool decompose_path(const char *data, char ***path) {
  size_t len = strlen(data);
  int n_components = 0;
  // A lone "/" has length 1 and skips the count, leaving no elements. In a longer valid path each
  // slash is followed by an element, so the number of slashes is the number of elements.
  if (len > 1) {
    for (size_t i = 0; i < len; ++i) {
      if (data[i] == '/')
        n_components += 1;
    }
  }
  // The extra entry stays null and ends the array. Because the entries start out zeroed, a partly
  // filled array is also properly ended when it is freed after a failed copy.
  char **components = kest_new0(char *, n_components + 1);
  if (components == nullptr)
    return false;
  int j = 0;
  size_t i = 1;
  while (j < n_components) {
    // For /a/b, of length 4, the first pass has i = 1, stops at end = 2 and copies a. The next
    // starts at i = 3, stops at end = 4 and copies b.
    size_t end = i;
    while (end < len && data[end] != '/')
      end += 1;
    components[j] = copy_text(data + i, end - i);
    if (components[j] == nullptr) {
      kest_free_string_array(components);
      return false;
    }
    j += 1;
    i = end + 1;
  }
  *path = components;
  return true;
}

// The interface is optional in a message: one without it matches whatever interface is asked for.
// A missing member, by contrast, never matches.
bool has_type_interface_member(KestMessage *message, int type, const char *interface, const char *member) {
  if (_kest_header_get_message_type(&message->header) != type)
    return false;
  const char *n = kest_message_get_member(message);
  if (n == nullptr || strcmp(n, member) != 0)
    return false;
  n = kest_message_get_interface(message);
  return n == nullptr || strcmp(n, interface) == 0;
}

}  // namespace

// Allocation and release.

KestMessage *_kest_message_new_empty_header() { return _kest_message_new_empty_header_sized(32, 32); }

// Returns an unlocked message with one reference. The sizes matter for fresh objects, while a
// cached one keeps the buffers it has. A negative body_size says that the body will be handed over
// later and so must not share the object's block.
KestMessage *_kest_message_new_empty_header_sized(int header_size, int body_size) {
  KestMessage *message = _kest_message_cache_take();
  if (message != nullptr) {
    _kest_header_reinit(&message->header);
    _kest_string_set_length(&message->body, 0);
    // A body to be handed over must be in a block of its own.
    if (body_size < 0 && _kest_string_real(&message->body)->borrowed) {
      // A borrowed body lies inside the object's own block and cannot be given away. It is
      // replaced by an empty string with its own storage, and the old part of the block lies idle
      // until the object is freed.
      _kest_string_free(&message->body);
      if (!_kest_string_init_preallocated(&message->body, 0)) {
        _kest_message_finalize(message);
        return nullptr;
      }
    }
  } else if (body_size >= 0 && header_size + body_size <= KEST_MESSAGE_INLINE_BUFFERS_MAX) {
    // One block: the object, then the header's and the body's storage.
    // Each buffer moves to a block of its own only if it outgrows its part.
    constexpr size_t object_size = (sizeof(KestMessage) + 7) & ~size_t(7);
    // Eight bytes are added to the size asked for and the sum is rounded up to a multiple of 8,
    // which keeps the body's storage aligned. For the default of 32, 32 + 8 + 7 = 47 is cut down
    // to 40.
    size_t header_bytes = (size_t(header_size) + 8 + 7) & ~size_t(7);
    size_t body_bytes = (size_t(body_size) + 8 + 7) & ~size_t(7);
    unsigned char *block = static_cast<unsigned char *>(kest_malloc(object_size + header_bytes + body_bytes));
    if (block == nullptr)
      return nullptr;
    // Just the object is zeroed. The storage behind it is left as allocated and is set up by the
    // two borrowed initialisations below.
    memset(block, 0, sizeof(KestMessage));
    message = reinterpret_cast<KestMessage *>(block);
    message->generation = _kest_current_generation;
    _kest_data_slot_list_init(&message->slot_list);
    _kest_header_init_borrowed(&message->header, block + object_size, int(header_bytes));
    _kest_string_init_borrowed(&message->body, block + object_size + header_bytes, int(body_bytes));
  } else {
    message = kest_new0(KestMessage, 1);
    if (message == nullptr)
      return nullptr;
    message->generation = _kest_current_generation;
    _kest_data_slot_list_init(&message->slot_list);
    if (!_kest_header_init_sized(&message->header, header_size)) {
      kest_free(message);
      return nullptr;
    }
    // The header was set up separately just before, so a failure here has to free it as well as
    // the object.
    if (!_kest_string_init_preallocated(&message->body, body_size < 0 ? 0 : body_size)) {
      _kest_header_free(&message->header);
      kest_free(message);
      return nullptr;
    }
  }
  // New and cached objects are treated alike from here on. Nobody else can see the message yet, so
  // the count may be set plainly before it is raised to 1.
  message->refcount.value = 0;
  _kest_atomic_inc(&message->refcount);
  message->locked = 0;
  message->in_cache = 0;
  for (KestCounter *&slot : message->counter_slots)
    slot = nullptr;
  message->counters = nullptr;
  message->size_counter_delta = 0;
  message->changed_stamp = 0;
  // The unix_fds pointer is not reset here: a fresh object is zeroed, and cache_or_finalize sets
  // the pointer to null before it offers a message to the cache. Code that caches messages must
  // keep to that, or the old array is lost.
  message->n_unix_fds = 0;
  message->n_unix_fds_allocated = 0;
  message->unix_fd_counter_delta = 0;
  message->signature_scratch_in_use = 0;
  return message;
}

// A close that fails gives a warning and does not stop the rest. The entries become -1 and the
// count 0, so a second call with the same count has nothing to do. The array itself is left for
// the caller to free.
void _kest_close_unix_fds(int *fds, unsigned *n_fds) {
  for (unsigned i = 0; i < *n_fds; ++i) {
    KestError error = KEST_ERROR_INIT;
    if (!_kest_close(fds[i], &error)) {
      _kest_warn("Failed to close file descriptor: %s\n", error.message);
      kest_error_free(&error);
    }
    fds[i] = -1;
  }
  *n_fds = 0;
}

// Destroys the object together with whatever it still holds. When cache_or_finalize has already
// emptied it, the counter and descriptor steps find nothing left to do.
void _kest_message_finalize(KestMessage *message) {
  _kest_data_slot_list_free(&message->slot_list);
  release_counters(message);
  _kest_header_free(&message->header);
  _kest_string_free(&message->body);
  // Releasing a message towards the cache leaves the scratch string alone, so it is freed here if
  // it was ever set up.
  if (message->signature_scratch_allocated)
    _kest_string_free(&message->signature_scratch);
  _kest_close_unix_fds(message->unix_fds, &message->n_unix_fds);
  kest_free(message->unix_fds);
  // For a message made as one block this also frees the storage lent to the header and body, so
  // both must be released before it.
  kest_free(message);
}

KestMessage *kest_message_ref(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, NULL);
  // A message stamped with a different value of _kest_current_generation is refused, and so is one
  // lying in the cache, where it has no owner who could share it.
  _kest_return_val_if_fail(message->generation == _kest_current_generation, NULL);
  _kest_return_val_if_fail(!message->in_cache, NULL);
  _kest_atomic_inc(&message->refcount);
  return message;
}

void kest_message_unref(KestMessage *message) {
  _kest_return_if_fail(message != NULL);
  _kest_return_if_fail(message->generation == _kest_current_generation);
  _kest_return_if_fail(!message->in_cache);
  // The decrement returns the count from before it, so 1 means that this was the last reference.
  if (_kest_atomic_dec(&message->refcount) == 1)
    cache_or_finalize(message);
}

// Creation.

KestMessage *kest_message_new(int message_type) {
  // The type is the one thing set besides the host byte order. The names that a message of that
  // type needs are left for the caller to add through the setters.
  _kest_return_val_if_fail(message_type != KEST_MESSAGE_TYPE_INVALID, NULL);
  return new_with_header(message_type, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Destination and interface may be null; path and method may not. The names are checked here
// because new_with_header hands them to the header without a check of its own.
KestMessage *kest_message_new_method_call(const char *destination, const char *path, const char *interface,
                                          const char *method) {
  _kest_return_val_if_fail(path != NULL, NULL);
  _kest_return_val_if_fail(method != NULL, NULL);
  _kest_return_val_if_fail(destination == NULL || _kest_check_is_valid_bus_name (destination), NULL);
  _kest_return_val_if_fail(_kest_check_is_valid_path (path), NULL);
  _kest_return_val_if_fail(interface == NULL || _kest_check_is_valid_interface (interface), NULL);
  _kest_return_val_if_fail(_kest_check_is_valid_member (method), NULL);
  return new_with_header(KEST_MESSAGE_TYPE_METHOD_CALL, destination, path, interface, method, nullptr);
}

// The call's sender becomes the destination and the call's serial the reply serial. The call must
// therefore already have a nonzero serial: zero is refused by kest_message_set_reply_serial, and
// the half-built reply is dropped.
KestMessage *kest_message_new_method_return(KestMessage *method_call) {
  _kest_return_val_if_fail(method_call != NULL, NULL);
  // The sender is unset between peers without a bus.
  const char *sender = kest_message_get_sender(method_call);
  KestMessage *message =
      new_with_header(KEST_MESSAGE_TYPE_METHOD_RETURN, sender, nullptr, nullptr, nullptr, nullptr);
  if (message == nullptr)
    return nullptr;
  // A reply is not answered in turn, so it is marked as expecting none, as signals and errors are.
  kest_message_set_no_reply(message, KEST_TRUE);
  if (!kest_message_set_reply_serial(message, kest_message_get_serial(method_call))) {
    kest_message_unref(message);
    return nullptr;
  }
  return message;
}

// Unlike a method call, a signal must name its interface. No destination is set, so a signal meant
// for one receiver needs kest_message_set_destination afterwards.
KestMessage *kest_message_new_signal(const char *path, const char *interface, const char *name) {
  _kest_return_val_if_fail(path != NULL, NULL);
  _kest_return_val_if_fail(interface != NULL, NULL);
  _kest_return_val_if_fail(name != NULL, NULL);
  _kest_return_val_if_fail(_kest_check_is_valid_path (path), NULL);
  _kest_return_val_if_fail(_kest_check_is_valid_interface (interface), NULL);
  _kest_return_val_if_fail(_kest_check_is_valid_member (name), NULL);
  KestMessage *message = new_with_header(KEST_MESSAGE_TYPE_SIGNAL, nullptr, path, interface, name, nullptr);
  if (message != nullptr)
    kest_message_set_no_reply(message, KEST_TRUE);
  return message;
}

// Takes the destination and serial as plain values, so no call message has to be at hand. The
// names are not checked here; kest_message_new_error checks the error name before it comes this
// way. A null error_message gives an error with no arguments.
KestMessage *_kest_message_new_error_reply(const char *destination, uint32_t reply_serial, const char *error_name,
                                           const char *error_message) {
  KestMessage *message = new_with_header(KEST_MESSAGE_TYPE_ERROR, destination, nullptr, nullptr, nullptr, error_name);
  if (message == nullptr)
    return nullptr;
  kest_message_set_no_reply(message, KEST_TRUE);
  if (!kest_message_set_reply_serial(message, reply_serial) ||
      (error_message != nullptr &&
       !kest_message_append_args(message, KEST_TYPE_STRING, &error_message, KEST_TYPE_INVALID))) {
    kest_message_unref(message);
    return nullptr;
  }
  return message;
}

KestMessage *kest_message_new_error(KestMessage *reply_to, const char *error_name, const char *error_message) {
  _kest_return_val_if_fail(reply_to != NULL, NULL);
  _kest_return_val_if_fail(error_name != NULL, NULL);
  _kest_return_val_if_fail(_kest_check_is_valid_error_name (error_name), NULL);
  return _kest_message_new_error_reply(kest_message_get_sender(reply_to), kest_message_get_serial(reply_to),
                                       error_name, error_message);
}

KestMessage *kest_message_new_error_printf(KestMessage *reply_to, const char *error_name, const char *error_format,
                                           ...) {
  _kest_return_val_if_fail(reply_to != NULL, NULL);
  _kest_return_val_if_fail(error_name != NULL, NULL);
  _kest_return_val_if_fail(_kest_check_is_valid_error_name (error_name), NULL);
  KestString str;
  if (!_kest_string_init(&str))
    return nullptr;
  va_list args;
  va_start(args, error_format);
  // The result is kept rather than acted on at once, because va_end has to run and the string has
  // to be freed even when formatting fails.
  bool formatted = _kest_string_append_printf_valist(&str, error_format, args);
  va_end(args);
  KestMessage *message = nullptr;
  if (formatted)
    message = kest_message_new_error(reply_to, error_name, _kest_string_get_const_data(&str));
  // The text has been written into the message body as a string argument by now, so the temporary
  // string can go.
  _kest_string_free(&str);
  return message;
}

// The copy starts unlocked with one reference, and without the original's counters or application
// data. Header and body are copied and the descriptors duplicated, so each message closes its own
// and neither depends on how long the other lives.
KestMessage *kest_message_copy(const KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, NULL);
  KestMessage *retval = kest_new0(KestMessage, 1);
  if (retval == nullptr)
    return nullptr;
  retval->refcount.value = 1;
  retval->generation = message->generation;
  _kest_data_slot_list_init(&retval->slot_list);
  if (!_kest_header_copy(&message->header, &retval->header)) {
    kest_free(retval);
    return nullptr;
  }
  if (!_kest_string_init_preallocated(&retval->body, _kest_string_get_length(&message->body))) {
    _kest_header_free(&retval->header);
    kest_free(retval);
    return nullptr;
  }
  if (!_kest_string_copy(&message->body, 0, &retval->body, 0))
    goto failed;
  if (message->n_unix_fds > 0) {
    retval->unix_fds = kest_new(int, message->n_unix_fds);
    if (retval->unix_fds == nullptr)
      goto failed;
    retval->n_unix_fds_allocated = message->n_unix_fds;
    for (unsigned i = 0; i < message->n_unix_fds; ++i) {
      // The count grows with each duplicate stored. If the third of four fails, n_unix_fds is 2
      // and the cleanup closes just the two made so far.
      int fd = _kest_dup(message->unix_fds[i], nullptr);
      if (fd < 0)
        goto failed;
      retval->unix_fds[i] = fd;
      retval->n_unix_fds += 1;
    }
  }
  return retval;

// Each jump here comes after the header and the body were set up, so both can be freed without a
// test. The descriptor array may still be null, with a count of 0.
failed:
  _kest_header_free(&retval->header);
  _kest_string_free(&retval->body);
  _kest_close_unix_fds(retval->unix_fds, &retval->n_unix_fds);
  kest_free(retval->unix_fds);
  kest_free(retval);
  return nullptr;
}

// Header access.

int kest_message_get_type(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, KEST_MESSAGE_TYPE_INVALID);
  return _kest_header_get_message_type(&message->header);
}

// This setter and the five after it work alike: a locked message is refused, a name that is not
// null must be valid for its field, and null deletes the field.
kest_bool_t kest_message_set_path(KestMessage *message, const char *object_path) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(!message->locked, KEST_FALSE);
  _kest_return_val_if_fail(object_path == NULL || _kest_check_is_valid_path (object_path), KEST_FALSE);
  return set_or_delete_string_field(message, KEST_HEADER_FIELD_PATH, KEST_TYPE_OBJECT_PATH, object_path);
}

kest_bool_t kest_message_set_interface(KestMessage *message, const char *interface) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(!message->locked, KEST_FALSE);
  _kest_return_val_if_fail(interface == NULL || _kest_check_is_valid_interface (interface), KEST_FALSE);
  return set_or_delete_string_field(message, KEST_HEADER_FIELD_INTERFACE, KEST_TYPE_STRING, interface);
}

kest_bool_t kest_message_set_member(KestMessage *message, const char *member) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(!message->locked, KEST_FALSE);
  _kest_return_val_if_fail(member == NULL || _kest_check_is_valid_member (member), KEST_FALSE);
  return set_or_delete_string_field(message, KEST_HEADER_FIELD_MEMBER, KEST_TYPE_STRING, member);
}

kest_bool_t kest_message_set_error_name(KestMessage *message, const char *error_name) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(!message->locked, KEST_FALSE);
  _kest_return_val_if_fail(error_name == NULL || _kest_check_is_valid_error_name (error_name), KEST_FALSE);
  return set_or_delete_string_field(message, KEST_HEADER_FIELD_ERROR_NAME, KEST_TYPE_STRING, error_name);
}

kest_bool_t kest_message_set_destination(KestMessage *message, const char *destination) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(!message->locked, KEST_FALSE);
  _kest_return_val_if_fail(destination == NULL || _kest_check_is_valid_bus_name (destination), KEST_FALSE);
  return set_or_delete_string_field(message, KEST_HEADER_FIELD_DESTINATION, KEST_TYPE_STRING, destination);
}

kest_bool_t kest_message_set_sender(KestMessage *message, const char *sender) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(!message->locked, KEST_FALSE);
  _kest_return_val_if_fail(sender == NULL || _kest_check_is_valid_bus_name (sender), KEST_FALSE);
  return set_or_delete_string_field(message, KEST_HEADER_FIELD_SENDER, KEST_TYPE_STRING, sender);
}

// Leaves out the bus name check, so the caller must pass a valid name or null. The locked check
// still applies.
bool _kest_message_set_sender_unchecked(KestMessage *message, const char *sender) {
  _kest_return_val_if_fail(!message->locked, false);
  // The daemon's common case: a received message without a sender.
  if (sender != nullptr) {
    bool handled;
    // When handled comes back true, done is the final result, even if it is false, and nothing
    // more is tried. When it is false, the quick append did not apply and the general setter below
    // does the work.
    bool done = _kest_header_append_string_field(&message->header, KEST_HEADER_FIELD_SENDER, sender, &handled);
    if (handled)
      return done;
  }
  return set_or_delete_string_field(message, KEST_HEADER_FIELD_SENDER, KEST_TYPE_STRING, sender);
}

bool _kest_message_set_sender_prepared(KestMessage *message, const KestPreparedField *sender) {
  _kest_return_val_if_fail(!message->locked, false);
  bool handled;
  // Follows the same two steps as the unchecked setter, with a field prepared beforehand. If it
  // cannot simply be appended, its text is taken out again and set in the ordinary way.
  bool done = _kest_header_append_prepared_field(&message->header, sender, &handled);
  if (handled)
    return done;
  return set_or_delete_string_field(message, KEST_HEADER_FIELD_SENDER, KEST_TYPE_STRING,
                                    _kest_header_prepared_field_text(sender));
}

const char *kest_message_get_path(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, NULL);
  return get_string_field(message, KEST_HEADER_FIELD_PATH, KEST_TYPE_OBJECT_PATH);
}

const char *kest_message_get_interface(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, NULL);
  return get_string_field(message, KEST_HEADER_FIELD_INTERFACE, KEST_TYPE_STRING);
}

const char *kest_message_get_member(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, NULL);
  return get_string_field(message, KEST_HEADER_FIELD_MEMBER, KEST_TYPE_STRING);
}

const char *kest_message_get_error_name(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, NULL);
  return get_string_field(message, KEST_HEADER_FIELD_ERROR_NAME, KEST_TYPE_STRING);
}

const char *kest_message_get_destination(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, NULL);
  return get_string_field(message, KEST_HEADER_FIELD_DESTINATION, KEST_TYPE_STRING);
}

const char *kest_message_get_sender(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, NULL);
  return get_string_field(message, KEST_HEADER_FIELD_SENDER, KEST_TYPE_STRING);
}

// A message without a signature gives an empty string here, not null. Otherwise the text lies in
// the header's own buffer, so the pointer should not be kept across a change to the header.
const char *kest_message_get_signature(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, NULL);
  const KestString *type_str;
  int type_pos;
  _kest_message_get_const_signature(message, &type_str, &type_pos);
  return _kest_string_get_const_data_len(type_str, type_pos, 0);
}

kest_bool_t kest_message_has_path(KestMessage *message, const char *path) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  const char *value = kest_message_get_path(message);
  // An absent path and a null argument match each other, so passing null asks whether the field is
  // missing. The interface and member tests do the same.
  if (value == nullptr || path == nullptr)
    return value == nullptr && path == nullptr;
  return strcmp(value, path) == 0;
}

kest_bool_t kest_message_has_interface(KestMessage *message, const char *interface) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  const char *value = kest_message_get_interface(message);
  if (value == nullptr || interface == nullptr)
    return value == nullptr && interface == nullptr;
  return strcmp(value, interface) == 0;
}

kest_bool_t kest_message_has_member(KestMessage *message, const char *member) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  const char *value = kest_message_get_member(message);
  if (value == nullptr || member == nullptr)
    return value == nullptr && member == nullptr;
  return strcmp(value, member) == 0;
}

// Here null is refused as an argument, unlike in the path, interface and member tests, and a
// message without a destination matches no name.
kest_bool_t kest_message_has_destination(KestMessage *message, const char *name) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(name != NULL, KEST_FALSE);
  const char *value = kest_message_get_destination(message);
  return value != nullptr && strcmp(value, name) == 0;
}

kest_bool_t kest_message_has_sender(KestMessage *message, const char *name) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(name != NULL, KEST_FALSE);
  const char *value = kest_message_get_sender(message);
  return value != nullptr && strcmp(value, name) == 0;
}

kest_bool_t kest_message_has_signature(KestMessage *message, const char *signature) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(signature != NULL, KEST_FALSE);
  const char *value = kest_message_get_signature(message);
  return value != nullptr && strcmp(value, signature) == 0;
}

kest_bool_t kest_message_is_method_call(KestMessage *message, const char *interface, const char *method) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(interface != NULL, KEST_FALSE);
  _kest_return_val_if_fail(method != NULL, KEST_FALSE);
  return has_type_interface_member(message, KEST_MESSAGE_TYPE_METHOD_CALL, interface, method);
}

kest_bool_t kest_message_is_signal(KestMessage *message, const char *interface, const char *signal_name) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(interface != NULL, KEST_FALSE);
  _kest_return_val_if_fail(signal_name != NULL, KEST_FALSE);
  return has_type_interface_member(message, KEST_MESSAGE_TYPE_SIGNAL, interface, signal_name);
}

kest_bool_t kest_message_is_error(KestMessage *message, const char *error_name) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(error_name != NULL, KEST_FALSE);
  if (_kest_header_get_message_type(&message->header) != KEST_MESSAGE_TYPE_ERROR)
    return KEST_FALSE;
  const char *value = kest_message_get_error_name(message);
  return value != nullptr && strcmp(value, error_name) == 0;
}

// Success with a null result means that the message has no path, while "/" gives an array with no
// elements. Failure after the argument checks means that memory ran out.
kest_bool_t kest_message_get_path_decomposed(KestMessage *message, char ***path) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(path != NULL, KEST_FALSE);
  *path = nullptr;
  const char *value = kest_message_get_path(message);
  if (value != nullptr && !decompose_path(value, path))
    return KEST_FALSE;
  return KEST_TRUE;
}

void kest_message_set_serial(KestMessage *message, uint32_t serial) {
  _kest_return_if_fail(message != NULL);
  _kest_return_if_fail(!message->locked);
  _kest_header_set_serial(&message->header, serial);
}

uint32_t kest_message_get_serial(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, 0);
  return _kest_header_get_serial(&message->header);
}

kest_bool_t kest_message_set_reply_serial(KestMessage *message, uint32_t reply_serial) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(!message->locked, KEST_FALSE);
  // Zero is refused as a reply serial; kest_message_get_serial also returns zero when it is given
  // no message.
  _kest_return_val_if_fail(reply_serial != 0, KEST_FALSE);
  return _kest_header_set_field_basic(&message->header, KEST_HEADER_FIELD_REPLY_SERIAL, KEST_TYPE_UINT32,
                                      &reply_serial);
}

uint32_t kest_message_get_reply_serial(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, 0);
  return _kest_header_get_uint32_field(&message->header, KEST_HEADER_FIELD_REPLY_SERIAL);
}

void kest_message_set_no_reply(KestMessage *message, kest_bool_t no_reply) {
  _kest_return_if_fail(message != NULL);
  _kest_return_if_fail(!message->locked);
  _kest_header_toggle_flag(&message->header, KEST_HEADER_FLAG_NO_REPLY_EXPECTED, no_reply != 0);
}

kest_bool_t kest_message_get_no_reply(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  return _kest_header_get_flag(&message->header, KEST_HEADER_FLAG_NO_REPLY_EXPECTED);
}

void kest_message_set_auto_start(KestMessage *message, kest_bool_t auto_start) {
  _kest_return_if_fail(message != NULL);
  _kest_return_if_fail(!message->locked);
  // The header flag has the opposite sense, so asking for auto start clears it and refusing auto
  // start sets it. The getter inverts it again.
  _kest_header_toggle_flag(&message->header, KEST_HEADER_FLAG_NO_AUTO_START, auto_start == 0);
}

kest_bool_t kest_message_get_auto_start(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  return !_kest_header_get_flag(&message->header, KEST_HEADER_FLAG_NO_AUTO_START);
}

// Other public functions.

kest_bool_t kest_message_contains_unix_fds(KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  return message->n_unix_fds != 0;
}

kest_bool_t kest_set_error_from_message(KestError *error, KestMessage *message) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), KEST_FALSE);
  // A message of another type leaves the caller's error untouched, and the false result tells the
  // caller so.
  if (_kest_header_get_message_type(&message->header) != KEST_MESSAGE_TYPE_ERROR)
    return KEST_FALSE;

  // The text is the first argument when that is a string.
  const char *text = nullptr;
  // The result is ignored and no error object is passed, since an error without a leading string
  // is acceptable. The text then stays null, and the caller's error gets the name with no message
  // given.
  kest_message_get_args(message, nullptr, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
  const char *name = kest_message_get_error_name(message);
  if (text != nullptr)
    kest_set_error(error, name, "%s", text);
  else
    kest_set_error(error, name, nullptr);
  return KEST_TRUE;
}

// The match is exact, including case. Null and unknown words give the invalid type, so even the
// word "invalid" from kest_message_type_to_string converts back correctly.
int kest_message_type_from_string(const char *type_str) {
  if (type_str == nullptr)
    return KEST_MESSAGE_TYPE_INVALID;
  if (strcmp(type_str, "method_call") == 0)
    return KEST_MESSAGE_TYPE_METHOD_CALL;
  if (strcmp(type_str, "method_return") == 0)
    return KEST_MESSAGE_TYPE_METHOD_RETURN;
  if (strcmp(type_str, "signal") == 0)
    return KEST_MESSAGE_TYPE_SIGNAL;
  if (strcmp(type_str, "error") == 0)
    return KEST_MESSAGE_TYPE_ERROR;
  return KEST_MESSAGE_TYPE_INVALID;
}

const char *kest_message_type_to_string(int type) {
  switch (type) {
    case KEST_MESSAGE_TYPE_METHOD_CALL:
      return "method_call";
    case KEST_MESSAGE_TYPE_METHOD_RETURN:
      return "method_return";
    case KEST_MESSAGE_TYPE_ERROR:
      return "error";
    case KEST_MESSAGE_TYPE_SIGNAL:
      return "signal";
    default:
      return "invalid";
  }
}

// Application data.

kest_bool_t kest_message_allocate_data_slot(int32_t *slot_p) {
  // One allocator serves the messages together, so a slot number obtained once can be used with
  // each of them, while the data stored under it belongs to the single message.
  return _kest_data_slot_allocator_alloc(&slot_allocator, &_kest_lock_message_slots, slot_p);
}

void kest_message_free_data_slot(int32_t *slot_p) {
  _kest_return_if_fail(*slot_p >= 0);
  _kest_data_slot_allocator_free(&slot_allocator, slot_p);
}

// There is no locked check: application data is not part of the wire form and can still be changed
// after locking. If storing fails, the old data stays in place and is not freed.
kest_bool_t kest_message_set_data(KestMessage *message, int32_t slot, void *data, KestFreeFunction free_data_func) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(slot >= 0, KEST_FALSE);
  KestFreeFunction old_free_func = nullptr;
  void *old_data = nullptr;
  if (!_kest_data_slot_list_set(&slot_allocator, &message->slot_list, slot, data, free_data_func, &old_free_func,
                                &old_data))
    return KEST_FALSE;
  // The old data is freed after the new is stored, so a free function that looks at the slot again
  // does not find the pointer being freed.
  if (old_free_func != nullptr)
    old_free_func(old_data);
  return KEST_TRUE;
}

void *kest_message_get_data(KestMessage *message, int32_t slot) {
  _kest_return_val_if_fail(message != NULL, NULL);
  return _kest_data_slot_list_get(&slot_allocator, &message->slot_list, slot);
}

// Locking and the flat wire form.

void kest_message_lock(KestMessage *message) {
  _kest_return_if_fail(message != NULL);
  _kest_message_lock(message);
}

void _kest_message_lock_slow(KestMessage *message) {
  // The lengths are brought up to date before the flag is set. Since the header setters refuse a
  // locked message, what was recorded then stays in step with the contents.
  _kest_header_update_lengths(&message->header, _kest_string_get_length(&message->body));
  message->locked = 1;
}

// Internal interface.

void _kest_message_get_const_signature(KestMessage *message, const KestString **type_str, int *type_pos) {
  // A position of zero or more points at the field's value in the header buffer. Of the negative
  // values, KEST_HEADER_FIELD_VALUE_UNKNOWN means that the field has yet to be looked for, and the
  // others that it is absent.
  int pos = message->header.fields[KEST_HEADER_FIELD_SIGNATURE].value_pos;
  if (pos >= 0) {
    *type_str = &message->header.data;
    *type_pos = pos + 1;  // past the length byte
    return;
  }
  if (pos != KEST_HEADER_FIELD_VALUE_UNKNOWN) {
    *type_str = &empty_signature_str;
    *type_pos = 0;
    return;
  }
  // The position is not known yet, so the header is asked for the field. The position it gives is
  // also that of the length byte and has to be moved on by one.
  if (_kest_header_get_field_raw(&message->header, KEST_HEADER_FIELD_SIGNATURE, type_str, type_pos)) {
    *type_pos += 1;  // past the length byte
  } else {
    *type_str = &empty_signature_str;
    *type_pos = 0;
  }
}

void _kest_message_get_network_data(KestMessage *message, const KestString **header, const KestString **body) {
  *header = &message->header.data;
  *body = &message->body;
}

void _kest_message_get_unix_fds(KestMessage *message, const int **fds, unsigned *n_fds) {
  *fds = message->unix_fds;
  *n_fds = message->n_unix_fds;
}

void _kest_message_get_counter_charge(KestMessage *message, long *size, long *unix_fds) {
  // The amounts are measured while no counter is attached and then frozen. A message of 100 bytes
  // that grows to 150 after its first counter still charges a second one 100, so each discharge
  // takes back exactly what was added.
  if (!has_counters(message)) {
    message->size_counter_delta =
        long(_kest_string_get_length(&message->header.data)) + long(_kest_string_get_length(&message->body));
    message->unix_fd_counter_delta = long(message->n_unix_fds);
  }
  *size = message->size_counter_delta;
  *unix_fds = message->unix_fd_counter_delta;
}

bool _kest_message_add_counter(KestMessage *message, KestCounter *counter) {
  // The fixed slots are used first because they need no allocation; the list takes counters when
  // no slot is free.
  KestCounter **free_slot = nullptr;
  for (KestCounter *&slot : message->counter_slots) {
    if (slot == nullptr) {
      free_slot = &slot;
      break;
    }
  }
  long size, unix_fds;
  if (free_slot != nullptr) {
    // This path allocates nothing and could not fail by itself. The injected failure lets tests
    // exercise the callers' handling of false here too.
    if (_kest_fault_should_fail())
      return false;
    // The charge has to be fetched before the counter is stored. With the slot already filled,
    // has_counters would say true and a first counter would be charged the old recorded amounts
    // instead of the present size.
    _kest_message_get_counter_charge(message, &size, &unix_fds);
    *free_slot = counter;
  } else {
    // The link is allocated before anything else changes, so running out of memory leaves message
    // and counter as they were. It joins the list after the charge is fetched, for the same reason
    // as with a slot.
    KestList *link = _kest_list_alloc_link(counter);
    if (link == nullptr)
      return false;
    _kest_message_get_counter_charge(message, &size, &unix_fds);
    _kest_list_append_link(&message->counters, link);
  }
  // This reference keeps the counter alive until discharge gives it up, so a counter can be
  // attached more than once and each attachment is undone separately.
  _kest_counter_ref(counter);
  _kest_counter_adjust_size(counter, size);
  _kest_counter_adjust_unix_fd(counter, unix_fds);
  return true;
}

// Undoes one attachment of the counter, looking in the list before the fixed slots. If the counter
// is not attached, nothing changes.
void _kest_message_remove_counter(KestMessage *message, KestCounter *counter) {
  // Every charge of a message is the same amount: any one of them can go.
  KestList *link = _kest_list_find_last(&message->counters, counter);
  if (link != nullptr) {
    _kest_list_remove_link(&message->counters, link);
  } else {
    // The search runs through every slot without stopping, so the last match is taken when a
    // counter sits in several.
    KestCounter **found = nullptr;
    for (KestCounter *&slot : message->counter_slots)
      if (slot == counter)
        found = &slot;
    if (found == nullptr)
      return;
    *found = nullptr;
  }
  // The entry is gone by now, but the recorded amounts are still the ones charged, because they
  // are measured again at the earliest when a later charge is asked for.
  discharge(message, counter);
}

// Brings a message in the other byte order into that of the host, and does nothing if it is there
// already.
void _kest_message_byteswap(KestMessage *message) {
  int byte_order = _kest_header_get_byte_order(&message->header);
  if (byte_order == KEST_HOST_BYTE_ORDER)
    return;
  const KestString *type_str;
  int type_pos;
  _kest_message_get_const_signature(message, &type_str, &type_pos);
  // The body cannot be read without its signature, which tells where each value starts and how
  // wide it is. It is swapped while the header still has its old order and the signature position
  // found above holds.
  _kest_marshal_byteswap(type_str, type_pos, byte_order, KEST_HOST_BYTE_ORDER, &message->body, 0);
  // The header comes last. Once it is in host order, a repeated call finds the orders equal and
  // returns early, so the body is not swapped back.
  _kest_header_byteswap(&message->header, KEST_HOST_BYTE_ORDER);
}
