// Turns a received byte stream and its descriptors into a queue of
// validated messages.
#include "kest/message/message-loader.h"

#include <cstring>

#include "kest/wire/header.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"

namespace {

// Spare room the receive buffer may keep after a message is cut off.
constexpr int kMaxBufferWaste = 2048;
// Bodies from this size on are read into a buffer of their own.
constexpr int kDirectBodySize = 65536;

enum class LoadResult { loaded, corrupted, no_memory };

LoadResult mark_corrupted(KestMessageLoader *loader, KestValidity validity) {
  loader->corrupted = 1;
  loader->corruption_reason = validity;
  return LoadResult::corrupted;
}

// Loads the message at `start` in the buffer into `message`, whose header
// is empty.  Every step that can run out of memory comes before the loader
// gives anything away, so a failure leaves the buffer and the held
// descriptors exactly as they were.  The caller drops the message's bytes
// from the buffer.
LoadResult load_message(KestMessageLoader *loader, KestMessage *message, int start, int byte_order,
                        int fields_array_len, int header_len, int body_len) {
  KestValidity validity;
  if (!_kest_header_load(&message->header, KEST_VALIDATION_MODE_DATA_IS_UNTRUSTED, &validity, byte_order,
                         fields_array_len, header_len, body_len, &loader->data, start,
                         _kest_string_get_length(&loader->data) - start)) {
    if (validity == KEST_VALIDITY_UNKNOWN_OOM_ERROR)
      return LoadResult::no_memory;
    return mark_corrupted(loader, validity);
  }

  // The body is checked where it will stay, aligned as the message has it
  // (in the buffer it may start anywhere).  A body read on its own is
  // handed over, not copied, once nothing else can fail.
  bool direct = loader->body_len_wanted >= 0;
  if (!direct && !_kest_string_copy_len(&loader->data, start + header_len, body_len, &message->body, 0))
    return LoadResult::no_memory;
  const KestString *type_str;
  int type_pos;
  _kest_message_get_const_signature(message, &type_str, &type_pos);
  validity = _kest_validate_body_with_reason(type_str, type_pos, byte_order, nullptr,
                                             direct ? &loader->body : &message->body, 0, body_len);
  if (validity == KEST_VALIDITY_UNKNOWN_OOM_ERROR)
    return LoadResult::no_memory;
  if (validity != KEST_VALID)
    return mark_corrupted(loader, validity);

  uint32_t n_unix_fds = _kest_header_get_uint32_field(&message->header, KEST_HEADER_FIELD_UNIX_FDS);
  if (n_unix_fds > loader->n_unix_fds)
    return mark_corrupted(loader, KEST_INVALID_MISSING_UNIX_FDS);

  int *fds = nullptr;
  if (n_unix_fds > 0) {
    fds = static_cast<int *>(_kest_memdup(loader->unix_fds, n_unix_fds * sizeof(int)));
    if (fds == nullptr)
      return LoadResult::no_memory;
  }
  KestList *link = _kest_list_alloc_link(message);
  if (link == nullptr) {
    kest_free(fds);
    return LoadResult::no_memory;
  }

  // Nothing below can fail: message->body is empty, so moving the whole
  // body exchanges the two buffers.
  if (direct)
    _kest_string_move_len(&loader->body, 0, body_len, &message->body, 0);
  kest_free(message->unix_fds);
  message->unix_fds = fds;
  message->n_unix_fds = n_unix_fds;
  message->n_unix_fds_allocated = n_unix_fds;
  if (n_unix_fds > 0) {
    loader->n_unix_fds -= n_unix_fds;
    memmove(loader->unix_fds, loader->unix_fds + n_unix_fds, loader->n_unix_fds * sizeof(int));
  }
  _kest_list_append_link(&loader->messages, link);
  return LoadResult::loaded;
}

// Drops the first `consumed` bytes of the buffer, those of the messages
// loaded, at once rather than message by message.
void drop_loaded_bytes(KestMessageLoader *loader, int consumed) {
  if (consumed == 0)
    return;
  _kest_string_delete(&loader->data, 0, consumed);
  // Shrinking is only an economy; a failure keeps the larger buffer.
  _kest_string_compact(&loader->data, kMaxBufferWaste);
}

// With the header of a large message complete at the front of the buffer,
// reads go on into a buffer of the body's size.  Only an economy: without
// memory for it the body is read into the buffer as before.
void start_direct_body(KestMessageLoader *loader) {
  KestValidity validity;
  int byte_order, fields_array_len, header_len, body_len;
  int len = _kest_string_get_length(&loader->data);
  if (loader->corrupted || len < KEST_HEADER_FIELDS_ARRAY_OFFSET ||
      _kest_header_have_message_untrusted(int(loader->max_message_size), &validity, &byte_order, &fields_array_len,
                                          &header_len, &body_len, &loader->data, 0, len) ||
      validity != KEST_VALID || body_len < kDirectBodySize || len < header_len)
    return;
  if (!_kest_string_set_length(&loader->body, 0) || !_kest_string_alloc_space(&loader->body, body_len) ||
      !_kest_string_copy_len(&loader->data, header_len, len - header_len, &loader->body, 0))
    return;
  _kest_string_set_length(&loader->data, header_len);
  loader->body_len_wanted = body_len;
}

// Ends the direct read of a body once it is complete: what was read beyond
// it goes back behind the header.  False when memory ran out (nothing
// changed); true also while the body is incomplete.
bool finish_direct_body(KestMessageLoader *loader, bool *complete) {
  int have = _kest_string_get_length(&loader->body);
  *complete = have >= loader->body_len_wanted;
  if (!*complete || have == loader->body_len_wanted)
    return true;
  if (!_kest_string_copy_len(&loader->body, loader->body_len_wanted, have - loader->body_len_wanted, &loader->data,
                             _kest_string_get_length(&loader->data)))
    return false;
  _kest_string_set_length(&loader->body, loader->body_len_wanted);
  return true;
}

}  // namespace

KestMessageLoader *_kest_message_loader_new() {
  KestMessageLoader *loader = kest_new0(KestMessageLoader, 1);
  if (loader == nullptr)
    return nullptr;
  loader->refcount = 1;
  loader->corrupted = 0;
  loader->corruption_reason = KEST_VALID;
  loader->max_message_size = KEST_MAXIMUM_MESSAGE_LENGTH;
  loader->max_message_unix_fds = KEST_MESSAGE_LOADER_DEFAULT_MAX_UNIX_FDS;
  loader->body_len_wanted = -1;
  if (!_kest_string_init(&loader->data)) {
    kest_free(loader);
    return nullptr;
  }
  if (!_kest_string_init_preallocated(&loader->body, 0)) {
    _kest_string_free(&loader->data);
    kest_free(loader);
    return nullptr;
  }
  // Room for a first read; without it the buffer simply grows later.
  _kest_string_alloc_space(&loader->data, 32);
  return loader;
}

KestMessageLoader *_kest_message_loader_ref(KestMessageLoader *loader) {
  loader->refcount += 1;
  return loader;
}

void _kest_message_loader_unref(KestMessageLoader *loader) {
  loader->refcount -= 1;
  if (loader->refcount > 0)
    return;
  _kest_close_unix_fds(loader->unix_fds, &loader->n_unix_fds);
  kest_free(loader->unix_fds);
  while (loader->messages != nullptr)
    kest_message_unref(static_cast<KestMessage *>(_kest_list_pop_first(&loader->messages)));
  _kest_string_free(&loader->data);
  _kest_string_free(&loader->body);
  kest_free(loader);
}

void _kest_message_loader_get_buffer(KestMessageLoader *loader, KestString **buffer) {
  loader->buffer_outstanding = 1;
  *buffer = loader->body_len_wanted >= 0 ? &loader->body : &loader->data;
}

int _kest_message_loader_get_read_size(KestMessageLoader *loader, int budget, int usual) {
  if (loader->body_len_wanted < 0)
    return usual;
  int lacking = loader->body_len_wanted - _kest_string_get_length(&loader->body);
  return lacking > 0 && lacking < budget ? lacking : budget;
}

void _kest_message_loader_return_buffer(KestMessageLoader *loader, KestString *buffer, int bytes_read) {
  loader->buffer_outstanding = 0;
}

bool _kest_message_loader_grow_unix_fds(KestMessageLoader *loader) {
  int *grown =
      static_cast<int *>(kest_realloc(loader->unix_fds, size_t(loader->max_message_unix_fds) * sizeof(int)));
  if (grown == nullptr)
    return false;
  loader->unix_fds = grown;
  loader->n_unix_fds_allocated = unsigned(loader->max_message_unix_fds);
  return true;
}

namespace {

// The work of _kest_message_loader_queue_messages once there is something
// to do.
[[gnu::noinline]] bool queue_messages(KestMessageLoader *loader) {
  int start = 0;
  bool ok = true;
  bool direct = loader->body_len_wanted >= 0 && !loader->corrupted;
  if (direct) {
    bool complete;
    if (!finish_direct_body(loader, &complete))
      return false;
    if (!complete)
      return true;
  }
  while (!loader->corrupted && _kest_string_get_length(&loader->data) - start >= KEST_HEADER_FIELDS_ARRAY_OFFSET) {
    KestValidity validity;
    int byte_order, fields_array_len, header_len, body_len;
    // A body read on its own is complete, though not in the buffer.
    if (!_kest_header_have_message_untrusted(int(loader->max_message_size), &validity, &byte_order,
                                             &fields_array_len, &header_len, &body_len, &loader->data, start,
                                             _kest_string_get_length(&loader->data) - start) &&
        !(direct && validity == KEST_VALID)) {
      if (validity != KEST_VALID)
        mark_corrupted(loader, validity);
      break;
    }

    // A new message gets buffers of the sizes it needs; a body read on its
    // own is handed over instead.
    KestMessage *message =
        _kest_message_new_empty_header_sized(header_len + KEST_HEADER_LOADED_ROOM, direct ? -1 : body_len);
    if (message == nullptr) {
      ok = false;
      break;
    }
    LoadResult result = load_message(loader, message, start, byte_order, fields_array_len, header_len, body_len);
    if (result != LoadResult::loaded) {
      kest_message_unref(message);
      ok = result == LoadResult::corrupted;
      break;
    }
    if (direct) {
      start += header_len;
      direct = false;
      loader->body_len_wanted = -1;
      _kest_string_compact(&loader->body, kMaxBufferWaste);
    } else {
      start += header_len + body_len;
    }
  }
  drop_loaded_bytes(loader, start);
  if (ok && loader->body_len_wanted < 0)
    start_direct_body(loader);
  return ok;
}

}  // namespace

bool _kest_message_loader_queue_messages_slow(KestMessageLoader *loader) { return queue_messages(loader); }

KestMessage *_kest_message_loader_pop_message(KestMessageLoader *loader) {
  return static_cast<KestMessage *>(_kest_list_pop_first(&loader->messages));
}

KestList *_kest_message_loader_pop_message_link(KestMessageLoader *loader) {
  return _kest_list_pop_first_link(&loader->messages);
}

void _kest_message_loader_putback_message_link(KestMessageLoader *loader, KestList *link) {
  _kest_list_prepend_link(&loader->messages, link);
}

KestValidity _kest_message_loader_get_corruption_reason(KestMessageLoader *loader) {
  return loader->corruption_reason;
}

void _kest_message_loader_set_max_message_size(KestMessageLoader *loader, long size) {
  if (size > KEST_MAXIMUM_MESSAGE_LENGTH)
    size = KEST_MAXIMUM_MESSAGE_LENGTH;
  loader->max_message_size = size < 0 ? 0 : size;
}

long _kest_message_loader_get_max_message_size(KestMessageLoader *loader) { return loader->max_message_size; }

void _kest_message_loader_set_max_message_unix_fds(KestMessageLoader *loader, long n) {
  if (n > KEST_MESSAGE_LOADER_MAX_UNIX_FDS)
    n = KEST_MESSAGE_LOADER_MAX_UNIX_FDS;
  loader->max_message_unix_fds = n < 0 ? 0 : n;
}

long _kest_message_loader_get_max_message_unix_fds(KestMessageLoader *loader) {
  return loader->max_message_unix_fds;
}
