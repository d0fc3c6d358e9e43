// The flat wire form of a message: one block of bytes and back.  Apart from
// the message object because reading a block goes through the loader, which
// itself builds on messages.
#include <cstring>

#include "kest/foundation/diagnostics.h"
#include "kest/kest-errors.h"
#include "kest/kest-message.h"
#include "kest/message/message-loader.h"
#include "kest/message/message.h"
#include "kest/wire/header.h"
#include "kest/wire/validate.h"

// Converts between a message object and one contiguous block of bytes, header first and body right
// behind it. Marshalling copies both buffers of the message out while it is locked. Demarshalling
// feeds the bytes to a short-lived loader, so a block is checked the same way as bytes received
// from a peer. The length query builds no message and reads just the header.
kest_bool_t kest_message_marshal(KestMessage *msg, char **marshalled_data_p, int *len_p) {
  _kest_return_val_if_fail(msg != NULL, KEST_FALSE);
  _kest_return_val_if_fail(marshalled_data_p != NULL, KEST_FALSE);
  _kest_return_val_if_fail(len_p != NULL, KEST_FALSE);

  // The earlier state decides whether the lock is undone, since a message that came in locked must
  // stay locked.
  bool was_locked = msg->locked;
  if (!was_locked)
    kest_message_lock(msg);
  int header_len = _kest_string_get_length(&msg->header.data);
  int body_len = _kest_string_get_length(&msg->body);
  char *data = static_cast<char *>(kest_malloc(size_t(header_len) + size_t(body_len)));
  if (data != nullptr) {
    memcpy(data, _kest_string_get_const_data(&msg->header.data), size_t(header_len));
    if (body_len > 0)
      memcpy(data + header_len, _kest_string_get_const_data(&msg->body), size_t(body_len));
  }
  // This comes before the allocation result is looked at, so a failed call also leaves the message
  // as unlocked as it came.
  if (!was_locked)
    msg->locked = 0;
  if (data == nullptr)
    return KEST_FALSE;
  *marshalled_data_p = data;
  *len_p = header_len + body_len;
  return KEST_TRUE;
}

// Returns the first message found in the bytes, owned by the caller; later ones in the same block
// are not handed out.
KestMessage *kest_message_demarshal(const char *str, int len, KestError *error) {
  _kest_return_val_if_fail(str != NULL, NULL);
  KestMessageLoader *loader = _kest_message_loader_new();
  if (loader == nullptr)
    return nullptr;

  KestMessage *message = nullptr;
  KestString *buffer;
  _kest_message_loader_get_buffer(loader, &buffer);
  bool appended = len <= 0 || _kest_string_append_len(buffer, str, len);
  _kest_message_loader_return_buffer(loader, buffer, appended && len > 0 ? len : 0);

  if (!appended || !_kest_message_loader_queue_messages(loader)) {
    kest_set_error(error, KEST_ERROR_NO_MEMORY, "%s", _kest_no_memory_message);
  } else if (_kest_message_loader_get_is_corrupted(loader)) {
    kest_set_error(error, KEST_ERROR_INVALID_ARGS, "Message is corrupted (%s)",
                   _kest_validity_to_error_message(_kest_message_loader_get_corruption_reason(loader)));
  } else {
    message = _kest_message_loader_pop_message(loader);
    if (message == nullptr)
      kest_set_error(error, KEST_ERROR_NO_MEMORY, "%s", _kest_no_memory_message);
  }
  _kest_message_loader_unref(loader);
  return message;
}

// Returns 0 while there are fewer bytes than the fixed part of a header, and -1 once the header
// proves invalid.
int kest_message_demarshal_bytes_needed(const char *buf, int len) {
  if (buf == nullptr || len < KEST_HEADER_FIELDS_ARRAY_OFFSET)
    return 0;
  if (len > KEST_MAXIMUM_MESSAGE_LENGTH)
    len = KEST_MAXIMUM_MESSAGE_LENGTH;
  KestString str;
  _kest_string_init_const_len(&str, buf, len);
  KestValidity validity;
  int byte_order, fields_array_len, header_len, body_len;
  _kest_header_have_message_untrusted(KEST_MAXIMUM_MESSAGE_LENGTH, &validity, &byte_order, &fields_array_len,
                                      &header_len, &body_len, &str, 0, len);
  if (validity != KEST_VALID)
    return -1;
  return header_len + body_len;
}
