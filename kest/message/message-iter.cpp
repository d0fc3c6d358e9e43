// Reader and append iterators over a message's body: thin layers over the
// type reader and writer.  An append iterator keeps the SIGNATURE header
// field in step with what it writes, through a temporary signature string
// that the outermost iterator opens and closes (the message's own scratch
// string when no other iterator holds it).
#include "kest/message/message-iter.h"

#include <cstring>
#include <new>

#include "kest/foundation/diagnostics.h"
#include "kest/platform/fd-io.h"
#include "kest/wire/header.h"
#include "kest/kest-memory.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/string-buffer.h"
#include "kest/wire/validate.h"

namespace {

// Validates an iterator before use; each failure is reported here.
bool _kest_message_iter_check(const KestMessageRealIter *iter) {
  if (iter == nullptr) {
    _kest_warn_check_failed("kest message iterator is NULL\n");
    return false;
  }
  // The kind is looked at before the message so that an iterator that was
  // never initialised is reported instead of followed.
  if ((iter->iter_type != KEST_MESSAGE_ITER_TYPE_READER && iter->iter_type != KEST_MESSAGE_ITER_TYPE_WRITER) ||
      iter->message == nullptr) {
    _kest_warn_check_failed("kest message iterator looks uninitialized or corrupted\n");
    return false;
  }
  int byte_order = _kest_header_get_byte_order(&iter->message->header);
  if (iter->iter_type == KEST_MESSAGE_ITER_TYPE_READER) {
    if ((int)iter->u.reader.byte_order != byte_order) {
      _kest_warn_check_failed("kest message changed byte order since iterator was created\n");
      return false;
    }
  } else if ((int)iter->u.writer.byte_order != byte_order) {
    _kest_warn_check_failed("kest message changed byte order since append iterator was created\n");
    return false;
  }
  if (iter->changed_stamp != iter->message->changed_stamp) {
    _kest_warn_check_failed(
        "kest message iterator invalid because the message has been modified (or perhaps the iterator is just "
        "uninitialized)\n");
    return false;
  }
  return true;
}

bool _kest_message_iter_append_check(const KestMessageRealIter *iter) {
  if (!_kest_message_iter_check(iter))
    return false;
  if (iter->message->locked) {
    _kest_warn_check_failed("kest append iterator can't be used: message is locked (has already been sent)\n");
    return false;
  }
  return true;
}

void init_common(KestMessage *message, KestMessageRealIter *real, int iter_type) {
  _kest_message_byteswap(message);
  real->message = message;
  real->changed_stamp = message->changed_stamp;
  real->iter_type = (uint32_t)iter_type;
  real->sig_refcount = 0;
}

// The string and position of the body's signature text.
void get_signature_and_pos(KestMessage *message, const KestString **type_str, int *type_pos) {
  _kest_message_get_const_signature(message, type_str, type_pos);
}

// Attaches a temporary copy of the SIGNATURE field to the writer, or
// counts one more user of the one attached.
bool open_signature(KestMessageRealIter *real) {
  if (real->u.writer.type_str != nullptr) {
    // The count is 8 bits wide; refusing here keeps a wrapped count from
    // freeing the string under an open container.
    if (real->sig_refcount == 255)
      return false;
    real->sig_refcount += 1;
    return true;
  }

  const KestString *current = nullptr;
  int current_pos = 0;
  int current_len = 0;
  if (_kest_header_get_field_raw(&real->message->header, KEST_HEADER_FIELD_SIGNATURE, &current, &current_pos)) {
    current_len = _kest_string_get_byte(current, current_pos);
    current_pos += 1;
  }

  KestMessage *message = real->message;
  KestString *str;
  if (!message->signature_scratch_in_use) {
    // The message's own string, allocated once.
    str = &message->signature_scratch;
    if (!message->signature_scratch_allocated) {
      if (!_kest_string_init_preallocated(str, current_len + 16))
        return false;
      message->signature_scratch_allocated = 1;
    } else {
      _kest_string_set_length(str, 0);
    }
    if (current != nullptr && !_kest_string_copy_len(current, current_pos, current_len, str, 0))
      return false;
    message->signature_scratch_in_use = 1;
  } else {
    void *block = kest_malloc(sizeof(KestString));
    if (block == nullptr)
      return false;
    str = new (block) KestString;
    if (!_kest_string_init_preallocated(str, current_len + 4)) {
      kest_free(block);
      return false;
    }
    if (current != nullptr && !_kest_string_copy_len(current, current_pos, current_len, str, 0)) {
      _kest_string_free(str);
      kest_free(block);
      return false;
    }
  }
  _kest_type_writer_add_types(&real->u.writer, str, _kest_string_get_length(str));
  real->sig_refcount = 1;
  return true;
}

void release_signature_string(KestMessageRealIter *real) {
  KestString *str = real->u.writer.type_str;
  _kest_type_writer_remove_types(&real->u.writer);
  if (str == &real->message->signature_scratch) {
    real->message->signature_scratch_in_use = 0;
    return;
  }
  _kest_string_free(str);
  kest_free(str);
}

// One user less; the last one stores the signature in the header.
bool close_signature(KestMessageRealIter *real) {
  if (real->u.writer.type_str == nullptr || real->sig_refcount == 0)
    return false;
  real->sig_refcount -= 1;
  if (real->sig_refcount > 0)
    return true;
  const char *text = _kest_string_get_const_data(real->u.writer.type_str);
  bool ok = _kest_header_set_field_basic(&real->message->header, KEST_HEADER_FIELD_SIGNATURE, KEST_TYPE_SIGNATURE,
                                         &text);
  release_signature_string(real);
  return ok;
}

// One user less; the last one drops the string and leaves the header
// alone.  Returns whether the string was dropped.
bool abandon_signature(KestMessageRealIter *real) {
  if (real->u.writer.type_str == nullptr || real->sig_refcount == 0)
    return false;
  real->sig_refcount -= 1;
  if (real->sig_refcount > 0)
    return false;
  release_signature_string(real);
  return true;
}

// Gives up the container that real's writer opened and that was not
// closed.  At the top level the header's signature still ends before the
// container, so its bytes are cut off as well: the parent writer's
// position is still where the container began, and an append iterator
// only ever writes at the end of the body.
void abandon_open_container(KestMessageRealIter *real) {
  if (!abandon_signature(real))
    return;
  KestString *body = &real->message->body;
  int excess = _kest_string_get_length(body) - real->u.writer.value_pos;
  if (excess > 0)
    _kest_string_shorten(body, excess);
}

// Room for n more descriptors; the slot for the first of them.
int *expand_fd_array(KestMessage *message, unsigned n) {
  unsigned needed = (unsigned)message->n_unix_fds + n;
  if (needed > (unsigned)message->n_unix_fds_allocated) {
    unsigned capacity = needed * 2;
    if (capacity < 4)
      capacity = 4;
    void *fds = kest_realloc(message->unix_fds, capacity * sizeof(int));
    if (fds == nullptr)
      return nullptr;
    message->unix_fds = static_cast<int *>(fds);
    message->n_unix_fds_allocated = capacity;
  }
  return message->unix_fds + message->n_unix_fds;
}

// The duplicate is attached and counted in the header before its index
// is written, so that a failure at any step leaves a message whose
// UNIX_FDS field covers every index in the body.  A duplicate whose index
// could not be written stays attached, unreferenced, and is closed with
// the message.
bool append_unix_fd(KestMessageRealIter *real, int fd) {
  KestMessage *message = real->message;
  int *slot = expand_fd_array(message, 1);
  if (slot == nullptr)
    return false;
  int dup = _kest_dup(fd, nullptr);
  if (dup < 0)
    return false;
  uint32_t index = (uint32_t)message->n_unix_fds;
  uint32_t count = index + 1;
  if (!_kest_header_set_field_basic(&message->header, KEST_HEADER_FIELD_UNIX_FDS, KEST_TYPE_UINT32, &count)) {
    _kest_close(dup, nullptr);
    return false;
  }
  *slot = dup;
  message->n_unix_fds += 1;
  return _kest_type_writer_write_basic(&real->u.writer, KEST_TYPE_UNIX_FD, &index);
}

}  // namespace

bool _kest_message_iter_append_fixed_array_at_top(KestMessageIter *iter, int element_type, const void *value,
                                                  int n_elements, bool *handled) {
  *handled = false;
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  KestMessage *message = real->message;
  int size = _kest_type_fixed_size(element_type);
  if (real->iter_type != KEST_MESSAGE_ITER_TYPE_WRITER || message == nullptr || message->locked ||
      real->changed_stamp != message->changed_stamp || real->sig_refcount != 0 ||
      (int)real->u.writer.byte_order != _kest_header_get_byte_order(&message->header) ||
      real->u.writer.type_str != nullptr || real->u.writer.container_type != 0 || !real->u.writer.enabled ||
      real->u.writer.value_str != &message->body ||
      real->u.writer.value_pos != _kest_string_get_length(&message->body) || size == 0 ||
      element_type == KEST_TYPE_BOOLEAN || element_type == KEST_TYPE_UNIX_FD || value == nullptr ||
      n_elements < 0 || n_elements > KEST_MAXIMUM_ARRAY_LENGTH / size)
    return false;

  // The new signature: the current one, then the array's two codes.
  const KestString *sig_str = nullptr;
  int sig_pos = 0;
  int sig_len = 0;
  if (_kest_header_get_field_raw(&message->header, KEST_HEADER_FIELD_SIGNATURE, &sig_str, &sig_pos))
    sig_len = _kest_string_get_byte(sig_str, sig_pos);
  if (sig_len + 2 > KEST_MAXIMUM_SIGNATURE_LENGTH)
    return false;
  char signature[KEST_MAXIMUM_SIGNATURE_LENGTH + 1];
  if (sig_len > 0)
    memcpy(signature, _kest_string_get_const_data(sig_str) + sig_pos + 1, size_t(sig_len));
  signature[sig_len] = KEST_TYPE_ARRAY;
  signature[sig_len + 1] = (char)element_type;
  signature[sig_len + 2] = '\0';

  *handled = true;
  // The length on 4, the elements on their own alignment (padding even
  // when there are none), as the type writer lays an array out.
  KestString *body = &message->body;
  int old_len = _kest_string_get_length(body);
  int len_pos = _kest_align_value(old_len, 4);
  int start = _kest_align_value(len_pos + 4, size);
  int n_bytes = n_elements * size;
  if (int64_t(start) + n_bytes > _KEST_STRING_MAX_LENGTH || !_kest_string_set_length(body, start + n_bytes))
    return false;
  unsigned char *data = reinterpret_cast<unsigned char *>(_kest_string_get_data(body));
  memset(data + old_len, 0, size_t(len_pos - old_len));
  _kest_pack_uint32(uint32_t(n_bytes), (int)real->u.writer.byte_order, data + len_pos);
  memset(data + len_pos + 4, 0, size_t(start - len_pos - 4));
  if (n_bytes > 0) {
    memcpy(data + start, *static_cast<const char *const *>(value), size_t(n_bytes));
    if (size > 1 && (int)real->u.writer.byte_order != KEST_HOST_BYTE_ORDER)
      _kest_swap_array(data + start, n_elements, size);
  }
  const char *text = signature;
  if (!_kest_header_set_field_basic(&message->header, KEST_HEADER_FIELD_SIGNATURE, KEST_TYPE_SIGNATURE, &text)) {
    _kest_string_set_length(body, old_len);
    return false;
  }
  real->u.writer.value_pos = start + n_bytes;
  return true;
}

kest_bool_t kest_message_iter_init(KestMessage *message, KestMessageIter *iter) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail(iter != NULL, KEST_FALSE);
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  init_common(message, real, KEST_MESSAGE_ITER_TYPE_READER);
  const KestString *type_str;
  int type_pos;
  get_signature_and_pos(message, &type_str, &type_pos);
  _kest_type_reader_init(&real->u.reader, _kest_header_get_byte_order(&message->header), type_str, type_pos,
                         &message->body, 0);
  return _kest_type_reader_get_current_type(&real->u.reader) != KEST_TYPE_INVALID;
}

kest_bool_t kest_message_iter_has_next(KestMessageIter *iter) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  _kest_return_val_if_fail(_kest_message_iter_check (real), KEST_FALSE);
  _kest_return_val_if_fail(real->iter_type == KEST_MESSAGE_ITER_TYPE_READER, KEST_FALSE);
  return _kest_type_reader_has_next(&real->u.reader);
}

kest_bool_t kest_message_iter_next(KestMessageIter *iter) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  _kest_return_val_if_fail(_kest_message_iter_check (real), KEST_FALSE);
  _kest_return_val_if_fail(real->iter_type == KEST_MESSAGE_ITER_TYPE_READER, KEST_FALSE);
  return _kest_type_reader_next(&real->u.reader);
}

int kest_message_iter_get_arg_type(KestMessageIter *iter) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  _kest_return_val_if_fail(_kest_message_iter_check (real), KEST_TYPE_INVALID);
  _kest_return_val_if_fail(real->iter_type == KEST_MESSAGE_ITER_TYPE_READER, KEST_TYPE_INVALID);
  return _kest_type_reader_get_current_type(&real->u.reader);
}

int kest_message_iter_get_element_type(KestMessageIter *iter) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  _kest_return_val_if_fail(_kest_message_iter_check (real), KEST_TYPE_INVALID);
  _kest_return_val_if_fail(real->iter_type == KEST_MESSAGE_ITER_TYPE_READER, KEST_TYPE_INVALID);
  _kest_return_val_if_fail(kest_message_iter_get_arg_type (iter) == KEST_TYPE_ARRAY, KEST_TYPE_INVALID);
  return _kest_type_reader_get_element_type(&real->u.reader);
}

void kest_message_iter_recurse(KestMessageIter *iter, KestMessageIter *sub) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  KestMessageRealIter *real_sub = _kest_message_real_iter(sub);
  _kest_return_if_fail(_kest_message_iter_check (real));
  _kest_return_if_fail(sub != NULL);
  *real_sub = *real;
  _kest_type_reader_recurse(&real->u.reader, &real_sub->u.reader);
}

char *kest_message_iter_get_signature(KestMessageIter *iter) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  _kest_return_val_if_fail(_kest_message_iter_check (real), NULL);
  const KestString *sig;
  int start, len;
  _kest_type_reader_get_signature(&real->u.reader, &sig, &start, &len);
  KestString copy;
  if (!_kest_string_init(&copy))
    return nullptr;
  char *result = nullptr;
  if (!_kest_string_copy_len(sig, start, len, &copy, 0) || !_kest_string_steal_data(&copy, &result))
    result = nullptr;
  _kest_string_free(&copy);
  return result;
}

void kest_message_iter_get_basic(KestMessageIter *iter, void *value) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  _kest_return_if_fail(_kest_message_iter_check (real));
  _kest_return_if_fail(value != NULL);
  if (_kest_type_reader_get_current_type(&real->u.reader) == KEST_TYPE_UNIX_FD) {
    uint32_t index;
    _kest_type_reader_read_basic(&real->u.reader, &index);
    int fd = -1;
    if (index < (uint32_t)real->message->n_unix_fds)
      fd = _kest_dup(real->message->unix_fds[index], nullptr);
    *static_cast<int *>(value) = fd;
    return;
  }
  _kest_type_reader_read_basic(&real->u.reader, value);
}

int kest_message_iter_get_array_len(KestMessageIter *iter) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  _kest_return_val_if_fail(_kest_message_iter_check (real), 0);
  return _kest_type_reader_get_array_length(&real->u.reader);
}

void kest_message_iter_get_fixed_array(KestMessageIter *iter, void *value, int *n_elements) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  _kest_return_if_fail(_kest_message_iter_check (real));
  _kest_return_if_fail(value != NULL);
  int subtype = _kest_type_reader_get_current_type(&real->u.reader);
  _kest_return_if_fail((subtype == KEST_TYPE_INVALID) ||
                       (kest_type_is_fixed (subtype) && subtype != KEST_TYPE_UNIX_FD));
  _kest_type_reader_read_fixed_multi(&real->u.reader, static_cast<const void **>(value), n_elements);
}

void kest_message_iter_init_append(KestMessage *message, KestMessageIter *iter) {
  _kest_return_if_fail(message != NULL);
  _kest_return_if_fail(iter != NULL);
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  init_common(message, real, KEST_MESSAGE_ITER_TYPE_WRITER);
  // The signature is attached only while a value is being written, so that
  // the SIGNATURE field is always a complete signature in between.
  _kest_type_writer_init_types_delayed(&real->u.writer, _kest_header_get_byte_order(&message->header),
                                       &message->body, _kest_string_get_length(&message->body));
}

kest_bool_t kest_message_iter_append_basic(KestMessageIter *iter, int type, const void *value) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  _kest_return_val_if_fail(_kest_message_iter_append_check (real), KEST_FALSE);
  _kest_return_val_if_fail(real->iter_type == KEST_MESSAGE_ITER_TYPE_WRITER, KEST_FALSE);
  _kest_return_val_if_fail(kest_type_is_basic (type), KEST_FALSE);
  _kest_return_val_if_fail(value != NULL, KEST_FALSE);

  const char *const *string_p = static_cast<const char *const *>(value);
  const kest_bool_t *bool_p = static_cast<const kest_bool_t *>(value);
  switch (type) {
    case KEST_TYPE_STRING:
      _kest_return_val_if_fail(_kest_check_is_valid_utf8 (*string_p), KEST_FALSE);
      break;
    case KEST_TYPE_OBJECT_PATH:
      _kest_return_val_if_fail(_kest_check_is_valid_path (*string_p), KEST_FALSE);
      break;
    case KEST_TYPE_SIGNATURE:
      _kest_return_val_if_fail(_kest_check_is_valid_signature (*string_p), KEST_FALSE);
      break;
    case KEST_TYPE_BOOLEAN:
      _kest_return_val_if_fail(*bool_p == 0 || *bool_p == 1, KEST_FALSE);
      break;
    default:
      break;
  }

  // At the top level this call owns the signature for its duration, and a
  // failure after the value went in is undone so that the header still
  // describes exactly the body (a descriptor may stay attached).
  bool outermost = real->u.writer.type_str == nullptr;
  int old_body_len = _kest_string_get_length(&real->message->body);
  int old_value_pos = real->u.writer.value_pos;

  if (!open_signature(real))
    return KEST_FALSE;

  bool ok;
  if (type == KEST_TYPE_UNIX_FD)
    ok = append_unix_fd(real, *static_cast<const int *>(value));
  else
    ok = _kest_type_writer_write_basic(&real->u.writer, type, value);

  if (!close_signature(real))
    ok = false;

  if (!ok && outermost) {
    KestString *body = &real->message->body;
    int added = _kest_string_get_length(body) - old_body_len;
    if (added > 0)
      _kest_string_shorten(body, added);
    real->u.writer.value_pos = old_value_pos;
  }
  return ok ? KEST_TRUE : KEST_FALSE;
}

kest_bool_t kest_message_iter_append_fixed_array(KestMessageIter *iter, int element_type, const void *value,
                                                 int n_elements) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  _kest_return_val_if_fail(_kest_message_iter_append_check (real), KEST_FALSE);
  _kest_return_val_if_fail(real->iter_type == KEST_MESSAGE_ITER_TYPE_WRITER, KEST_FALSE);
  _kest_return_val_if_fail(kest_type_is_fixed (element_type) && element_type != KEST_TYPE_UNIX_FD, KEST_FALSE);
  _kest_return_val_if_fail(real->u.writer.container_type == KEST_TYPE_ARRAY, KEST_FALSE);
  _kest_return_val_if_fail(value != NULL, KEST_FALSE);
  _kest_return_val_if_fail(n_elements >= 0, KEST_FALSE);
  _kest_return_val_if_fail(n_elements <= KEST_MAXIMUM_ARRAY_LENGTH / _kest_type_get_alignment (element_type),
                           KEST_FALSE);
  if (element_type == KEST_TYPE_BOOLEAN) {
    const kest_bool_t *const *bools = static_cast<const kest_bool_t *const *>(value);
    for (int i = 0; i < n_elements; i++)
      _kest_return_val_if_fail((*bools)[i] == 0 || (*bools)[i] == 1, KEST_FALSE);
  }

  if (!open_signature(real))
    return KEST_FALSE;
  bool ok = _kest_type_writer_write_fixed_multi(&real->u.writer, element_type, value, n_elements);
  if (!close_signature(real))
    ok = false;
  return ok ? KEST_TRUE : KEST_FALSE;
}

kest_bool_t kest_message_iter_open_container(KestMessageIter *iter, int type, const char *contained_signature,
                                             KestMessageIter *sub) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  KestMessageRealIter *real_sub = _kest_message_real_iter(sub);
  _kest_return_val_if_fail(_kest_message_iter_append_check (real), KEST_FALSE);
  _kest_return_val_if_fail(real->iter_type == KEST_MESSAGE_ITER_TYPE_WRITER, KEST_FALSE);
  _kest_return_val_if_fail(kest_type_is_container (type), KEST_FALSE);
  _kest_return_val_if_fail(sub != NULL, KEST_FALSE);
  _kest_return_val_if_fail((type == KEST_TYPE_STRUCT && contained_signature == NULL) ||
                               (type == KEST_TYPE_DICT_ENTRY && contained_signature == NULL) ||
                               (type == KEST_TYPE_VARIANT && contained_signature != NULL) ||
                               (type == KEST_TYPE_ARRAY && contained_signature != NULL),
                           KEST_FALSE);
  // An array's element type may be a dictionary entry, which is not a
  // valid signature on its own.
  _kest_return_val_if_fail((type == KEST_TYPE_ARRAY && contained_signature && *contained_signature == KEST_DICT_ENTRY_BEGIN_CHAR) ||
                               (contained_signature == NULL || _kest_check_is_valid_signature (contained_signature)),
                           KEST_FALSE);

  KestString contained_str;
  if (contained_signature != nullptr)
    _kest_string_init_const(&contained_str, contained_signature);

  if (!open_signature(real))
    return KEST_FALSE;
  *real_sub = *real;
  bool ok = _kest_type_writer_recurse(&real->u.writer, type, contained_signature ? &contained_str : nullptr, 0,
                                      &real_sub->u.writer);
  if (!ok)
    abandon_signature(real);
  return ok ? KEST_TRUE : KEST_FALSE;
}

kest_bool_t kest_message_iter_close_container(KestMessageIter *iter, KestMessageIter *sub) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  KestMessageRealIter *real_sub = _kest_message_real_iter(sub);
  _kest_return_val_if_fail(_kest_message_iter_append_check (real), KEST_FALSE);
  _kest_return_val_if_fail(real->iter_type == KEST_MESSAGE_ITER_TYPE_WRITER, KEST_FALSE);
  _kest_return_val_if_fail(_kest_message_iter_append_check (real_sub), KEST_FALSE);
  _kest_return_val_if_fail(real_sub->iter_type == KEST_MESSAGE_ITER_TYPE_WRITER, KEST_FALSE);

  int container_start = real->u.writer.value_pos;
  if (!_kest_type_writer_unrecurse(&real->u.writer, &real_sub->u.writer)) {
    // The container's closing bracket is missing from the signature: the
    // header keeps its previous, complete signature instead.
    abandon_open_container(real);
    return KEST_FALSE;
  }
  bool outermost = real->sig_refcount == 1;
  if (close_signature(real))
    return KEST_TRUE;
  if (outermost) {
    // The header still describes the body up to the container: take the
    // container out again.
    KestString *body = &real->message->body;
    int excess = _kest_string_get_length(body) - container_start;
    if (excess > 0)
      _kest_string_shorten(body, excess);
    real->u.writer.value_pos = container_start;
  }
  return KEST_FALSE;
}

void kest_message_iter_abandon_container(KestMessageIter *iter, KestMessageIter *sub) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  KestMessageRealIter *real_sub = _kest_message_real_iter(sub);
  _kest_return_if_fail(_kest_message_iter_append_check (real));
  _kest_return_if_fail(real->iter_type == KEST_MESSAGE_ITER_TYPE_WRITER);
  _kest_return_if_fail(_kest_message_iter_append_check (real_sub));
  _kest_return_if_fail(real_sub->iter_type == KEST_MESSAGE_ITER_TYPE_WRITER);
  abandon_open_container(real);
}
