// Appending and reading flat, type-tagged argument lists: each type code
// is followed by its data, and KEST_TYPE_INVALID ends the list.
#include <cstdarg>
#include <cstdint>

#include "kest/foundation/diagnostics.h"
#include "kest/platform/fd-io.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/wire/marshal-basic.h"
#include "kest/foundation/memory-internal.h"
#include "kest/message/message-iter.h"

namespace {

// Moves values between C variable argument lists and the body of a message. The variadic entry
// points only start the list and pass it on; the valist versions loop over one type code at a
// time, with KEST_TYPE_INVALID as the end mark. Arrays go to append_array and get_array, which
// take the list by pointer so that the loop resumes just after what they consumed. Both directions
// stop at the first failure and do not undo arguments already handled, so results are complete
// only on success.
const char function_name[] = "unknown function";

bool is_stringlike(int type) {
  return type == KEST_TYPE_STRING || type == KEST_TYPE_OBJECT_PATH || type == KEST_TYPE_SIGNATURE;
}

// Appends one array argument whose element type and data follow in args.
bool append_array(KestMessageIter *iter, va_list *args) {
  int element_type = va_arg(*args, int);
  // Descriptors are excluded because the body holds an index into the message's descriptor table,
  // not the number itself.
  bool fixed = kest_type_is_fixed(element_type) && element_type != KEST_TYPE_UNIX_FD;
  const void *fixed_value = nullptr;
  int n_fixed = 0;
  if (fixed) {
    // The address of the caller's element pointer, not the elements. It is taken from the list
    // once, since both the direct route and the container route below use it.
    fixed_value = va_arg(*args, const void *);
    n_fixed = va_arg(*args, int);
    bool handled;
    bool ok = _kest_message_iter_append_fixed_array_at_top(iter, element_type, fixed_value, n_fixed, &handled);
    // When handled is false nothing was written and the general route must do the work. When it is
    // true the result is final, even if it is false.
    if (handled)
      return ok;
  }

  // The element code and a terminator form the one-character signature the container needs.
  char contained[2] = {(char)element_type, '\0'};
  KestMessageIter array;
  if (!kest_message_iter_open_container(iter, KEST_TYPE_ARRAY, contained, &array))
    return false;

  if (fixed) {
    if (!kest_message_iter_append_fixed_array(&array, element_type, fixed_value, n_fixed)) {
      kest_message_iter_abandon_container(iter, &array);
      return false;
    }
  } else if (is_stringlike(element_type)) {
    // One level more than the strings themselves: for an array variable names the caller passes
    // &names, then the count.
    const char *const *const *value_p = va_arg(*args, const char *const *const *);
    int n_elements = va_arg(*args, int);
    const char *const *value = *value_p;
    for (int i = 0; i < n_elements; i++) {
      // Each string is validated by this call, so one invalid string gives up the whole array.
      if (!kest_message_iter_append_basic(&array, element_type, &value[i])) {
        kest_message_iter_abandon_container(iter, &array);
        return false;
      }
    }
  } else {
    // Arrays of descriptors and of containers end up here. Their data stays unread in args, which
    // is harmless because the caller stops on false.
    _kest_warn("arrays of %s can't be appended with %s for now\n", _kest_type_to_string(element_type),
               function_name);
    kest_message_iter_abandon_container(iter, &array);
    return false;
  }

  return kest_message_iter_close_container(iter, &array);
}

void set_no_memory(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

// Reads the array at the reader's position into the addresses that follow
// in args.
bool get_array(KestMessageRealIter *real, KestError *error, int arg_index, va_list *args) {
  int expected_element_type = va_arg(*args, int);
  int element_type = _kest_type_reader_get_element_type(&real->u.reader);
  // Compared before any output address is taken, since the element type decides what those
  // addresses point to.
  if (expected_element_type != element_type) {
    kest_set_error(error, KEST_ERROR_INVALID_ARGS,
                   "Argument %d is specified to be an array of \"%s\", but is actually an array of \"%s\"\n",
                   arg_index, _kest_type_to_string(expected_element_type), _kest_type_to_string(element_type));
    return false;
  }

  KestTypeReader array;
  // Fixed-size elements need no allocation here, unlike the strings below.
  if (kest_type_is_fixed(expected_element_type) && element_type != KEST_TYPE_UNIX_FD) {
    const void **value_p = va_arg(*args, const void **);
    int *n_elements_p = va_arg(*args, int *);
    _kest_type_reader_recurse(&real->u.reader, &array);
    _kest_type_reader_read_fixed_multi(&array, value_p, n_elements_p);
    return true;
  }

  if (!is_stringlike(expected_element_type)) {
    _kest_warn("you can't read arrays of container types (struct, variant, array) with %s for now\n", function_name);
    return false;
  }

  char ***str_array_p = va_arg(*args, char ***);
  int *n_elements_p = va_arg(*args, int *);

  // The first pass only counts, so that the pointer array can be allocated in one piece.
  int n_elements = 0;
  _kest_type_reader_recurse(&real->u.reader, &array);
  while (_kest_type_reader_get_current_type(&array) != KEST_TYPE_INVALID) {
    ++n_elements;
    _kest_type_reader_next(&array);
  }

  // One extra entry ends the array with a null: three strings need four pointers. The zero fill
  // also leaves entries not yet copied null if a later copy fails.
  char **str_array = static_cast<char **>(kest_malloc0(sizeof(char *) * ((size_t)n_elements + 1)));
  if (str_array == nullptr) {
    set_no_memory(error);
    return false;
  }
  // Recursing again puts the reader back on the first element for the copying pass.
  _kest_type_reader_recurse(&real->u.reader, &array);
  for (int j = 0; j < n_elements; j++) {
    const char *s;
    _kest_type_reader_read_basic(&array, &s);
    // The caller gets copies of its own, which do not depend on the message.
    str_array[j] = _kest_strdup(s);
    if (str_array[j] == nullptr) {
      kest_free_string_array(str_array);
      set_no_memory(error);
      return false;
    }
    _kest_type_reader_next(&array);
  }
  *str_array_p = str_array;
  *n_elements_p = n_elements;
  // The two outputs are written only after every copy succeeded, so a failure leaves them
  // untouched.
  return true;
}

}  // namespace

kest_bool_t kest_message_append_args(KestMessage *message, int first_arg_type, ...) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  va_list args;
  va_start(args, first_arg_type);
  kest_bool_t ok = kest_message_append_args_valist(message, first_arg_type, args);
  va_end(args);
  return ok;
}

kest_bool_t kest_message_append_args_valist(KestMessage *message, int first_arg_type, va_list var_args) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  va_list args;
  // A va_list parameter may decay to a pointer on some platforms, so only a local copy has an
  // address of the type append_array expects.
  va_copy(args, var_args);

  KestMessageIter iter;
  kest_message_iter_init_append(message, &iter);
  bool ok = true;
  // KEST_TYPE_INVALID as the first type appends nothing and succeeds.
  for (int type = first_arg_type; type != KEST_TYPE_INVALID; type = va_arg(args, int)) {
    if (kest_type_is_basic(type)) {
      // Basic values are passed by address, strings included.
      const void *value = va_arg(args, const void *);
      ok = kest_message_iter_append_basic(&iter, type, value);
    } else if (type == KEST_TYPE_ARRAY) {
      ok = append_array(&iter, &args);
    } else {
      _kest_warn("type %s isn't supported yet in %s\n", _kest_type_to_string(type), function_name);
      ok = false;
    }
    if (!ok)
      break;
  }
  va_end(args);
  return ok ? KEST_TRUE : KEST_FALSE;
}

kest_bool_t kest_message_get_args(KestMessage *message, KestError *error, int first_arg_type, ...) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), KEST_FALSE);
  va_list args;
  va_start(args, first_arg_type);
  kest_bool_t ok = kest_message_get_args_valist(message, error, first_arg_type, args);
  va_end(args);
  return ok;
}

kest_bool_t kest_message_get_args_valist(KestMessage *message, KestError *error, int first_arg_type,
                                         va_list var_args) {
  _kest_return_val_if_fail(message != NULL, KEST_FALSE);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), KEST_FALSE);
  KestMessageIter iter;
  kest_message_iter_init(message, &iter);
  return _kest_message_iter_get_args_valist(&iter, error, first_arg_type, var_args) ? KEST_TRUE : KEST_FALSE;
}

bool _kest_message_iter_get_args_valist(KestMessageIter *iter, KestError *error, int first_arg_type,
                                        va_list var_args) {
  KestMessageRealIter *real = _kest_message_real_iter(iter);
  va_list args;
  va_copy(args, var_args);

  // Stays false on each jump to out; only running off the end of the expected types sets it.
  bool ok = false;
  int expected_type = first_arg_type;
  int i = 0;
  while (expected_type != KEST_TYPE_INVALID) {
    int msg_type = kest_message_iter_get_arg_type(iter);
    // An empty message fails here too, as its current type is KEST_TYPE_INVALID.
    if (msg_type != expected_type) {
      kest_set_error(error, KEST_ERROR_INVALID_ARGS,
                     "Argument %d is specified to be of type \"%s\", but is actually of type \"%s\"\n", i,
                     _kest_type_to_string(expected_type), _kest_type_to_string(msg_type));
      goto out;
    }

    if (expected_type == KEST_TYPE_UNIX_FD) {
      int *fd_p = va_arg(args, int *);
      uint32_t index;
      _kest_type_reader_read_basic(&real->u.reader, &index);
      // With two descriptors attached only indexes 0 and 1 pass; the index comes from the body and
      // must be checked before the lookup.
      if (index >= (uint32_t)real->message->n_unix_fds) {
        kest_set_error(error, KEST_ERROR_INCONSISTENT_MESSAGE,
                       "Message refers to file descriptor at index %i,but has only %i descriptors attached.\n",
                       (int)index, (int)real->message->n_unix_fds);
        goto out;
      }
      // The caller receives a duplicate that it must close, independent of the one the message
      // keeps.
      int fd = _kest_dup(real->message->unix_fds[index], error);
      if (fd < 0)
        goto out;
      *fd_p = fd;
    } else if (kest_type_is_basic(expected_type)) {
      void *value = va_arg(args, void *);
      _kest_type_reader_read_basic(&real->u.reader, value);
    } else if (expected_type == KEST_TYPE_ARRAY) {
      if (!get_array(real, error, i, &args))
        goto out;
    } else {
      _kest_warn("you can only read arrays and basic types with %s for now\n", function_name);
      goto out;
    }

    // Arguments read so far.
    i++;
    expected_type = va_arg(args, int);
    // Asking for three arguments of a message that has two fails here with i at 2. Asking for
    // fewer than it has succeeds, because the rest is not looked at.
    if (!_kest_type_reader_next(&real->u.reader) && expected_type != KEST_TYPE_INVALID) {
      kest_set_error(error, KEST_ERROR_INVALID_ARGS, "Message has only %d arguments, but more were expected", i);
      goto out;
    }
  }
  ok = true;

out:
  // Each exit after va_copy passes through here, since a copied list must be ended.
  va_end(args);
  return ok;
}
