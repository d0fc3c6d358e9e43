/* Reading and appending the arguments of a message: iterators over the
 * body, and flat type-tagged argument lists. */
#ifndef KEST_MESSAGE_ARGS_H
#define KEST_MESSAGE_ARGS_H

#include <stdarg.h>

#include <kest/kest-errors.h>
#include <kest/kest-macros.h>
#include <kest/kest-message.h>
#include <kest/kest-types.h>

KEST_BEGIN_DECLS

typedef struct KestMessageIter KestMessageIter;

/* A reader or append iterator over a message's arguments.  Allocated by
 * the caller (usually on the stack) and initialised with
 * kest_message_iter_init() or kest_message_iter_init_append().  The fields
 * are private. */
struct KestMessageIter {
  void *dummy1;
  void *dummy2;
  uint32_t dummy3;
  int dummy4;
  int dummy5;
  int dummy6;
  int dummy7;
  int dummy8;
  int dummy9;
  int dummy10;
  int dummy11;
  int pad1;
  int pad2;
  void *pad3;
};

/* Reading.  Strings, object paths and signatures come back as pointers
 * into the message, valid while the message is unchanged. */

/* Positions a reader at the first argument; true if there is one. */
KEST_EXPORT kest_bool_t kest_message_iter_init(KestMessage *message, KestMessageIter *iter);
/* Whether an argument follows the current one. */
KEST_EXPORT kest_bool_t kest_message_iter_has_next(KestMessageIter *iter);
/* Moves to the next argument; true if there is one. */
KEST_EXPORT kest_bool_t kest_message_iter_next(KestMessageIter *iter);
/* The type code of the current argument, KEST_TYPE_INVALID after the last. */
KEST_EXPORT int kest_message_iter_get_arg_type(KestMessageIter *iter);
/* The element type of the array at the position. */
KEST_EXPORT int kest_message_iter_get_element_type(KestMessageIter *iter);
/* sub becomes a reader inside the container at the position; iter does
 * not move. */
KEST_EXPORT void kest_message_iter_recurse(KestMessageIter *iter, KestMessageIter *sub);
/* A newly allocated copy of the current argument's signature (free it with
 * kest_free()); null when out of memory. */
KEST_EXPORT char *kest_message_iter_get_signature(KestMessageIter *iter);
/* Stores the current basic value at value.  For a unix descriptor the
 * caller receives a new duplicate, which it owns, or -1 when the message
 * has no descriptor at that index. */
KEST_EXPORT void kest_message_iter_get_basic(KestMessageIter *iter, void *value);
/* On a reader inside an array: the array's length in bytes. */
KEST_EXPORT int kest_message_iter_get_array_len(KestMessageIter *iter);
/* On a reader inside an array of fixed-size elements (not descriptors):
 * *value receives a pointer to the remaining elements inside the message
 * (null if none) and *n_elements their number. */
KEST_EXPORT void kest_message_iter_get_fixed_array(KestMessageIter *iter, void *value, int *n_elements);

/* Appending.  A message whose append failed part-way should be released,
 * not sent. */

/* Positions an append iterator at the end of the body. */
KEST_EXPORT void kest_message_iter_init_append(KestMessage *message, KestMessageIter *iter);
/* value is the address of the value (for strings, object paths and
 * signatures, the address of the text pointer).  The message keeps its own
 * duplicate of an appended descriptor. */
KEST_EXPORT kest_bool_t kest_message_iter_append_basic(KestMessageIter *iter, int type, const void *value);
/* On an array's sub-iterator: appends n_elements fixed-size elements;
 * value is the address of the pointer to them. */
KEST_EXPORT kest_bool_t kest_message_iter_append_fixed_array(KestMessageIter *iter, int element_type,
                                                             const void *value, int n_elements);
/* Opens a container: contained_signature is the element type of an array
 * or the content type of a variant, and null for structs and dictionary
 * entries. */
KEST_EXPORT kest_bool_t kest_message_iter_open_container(KestMessageIter *iter, int type,
                                                         const char *contained_signature, KestMessageIter *sub);
KEST_EXPORT kest_bool_t kest_message_iter_close_container(KestMessageIter *iter, KestMessageIter *sub);
/* Gives up a container after a failure; the message may then only be
 * released. */
KEST_EXPORT void kest_message_iter_abandon_container(KestMessageIter *iter, KestMessageIter *sub);

/* Flat lists: a type code, then its data, for each argument, ending with
 * KEST_TYPE_INVALID.  Basic types take the address of the value; arrays
 * take the element type, the address of the pointer to the elements and
 * the element count.  Reading stores through the given addresses:
 * strings as pointers into the message, descriptors as new duplicates,
 * arrays of fixed-size elements as a pointer into the message and a count,
 * arrays of strings, object paths or signatures as a newly allocated
 * null-terminated array of copies (free it with kest_free_string_array())
 * and a count. */
KEST_EXPORT kest_bool_t kest_message_append_args(KestMessage *message, int first_arg_type, ...);
KEST_EXPORT kest_bool_t kest_message_append_args_valist(KestMessage *message, int first_arg_type, va_list var_args);
KEST_EXPORT kest_bool_t kest_message_get_args(KestMessage *message, KestError *error, int first_arg_type, ...);
KEST_EXPORT kest_bool_t kest_message_get_args_valist(KestMessage *message, KestError *error, int first_arg_type,
                                                     va_list var_args);

KEST_END_DECLS

#endif
