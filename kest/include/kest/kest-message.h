/* Messages: creation of the four kinds, references, header fields,
 * locking, copying, application data and the flat wire form. */
#ifndef KEST_MESSAGE_H
#define KEST_MESSAGE_H

#include <stdarg.h>

#include <kest/kest-errors.h>
#include <kest/kest-macros.h>
#include <kest/kest-memory.h>
#include <kest/kest-protocol.h>
#include <kest/kest-types.h>

KEST_BEGIN_DECLS

/* A reference-counted message: a header, a body of marshalled arguments
 * and the file descriptors that travel with it.  The fields are private. */
typedef struct KestMessage KestMessage;

/* Creation.  New messages are in the host's byte order, have serial 0 and
 * an empty body; each returns null when memory runs out. */
KEST_EXPORT KestMessage *kest_message_new(int message_type);
/* destination and interface may be null. */
KEST_EXPORT KestMessage *kest_message_new_method_call(const char *destination, const char *path,
                                                      const char *interface, const char *method);
/* Addressed to the call's sender, replying to its serial. */
KEST_EXPORT KestMessage *kest_message_new_method_return(KestMessage *method_call);
KEST_EXPORT KestMessage *kest_message_new_signal(const char *path, const char *interface, const char *name);
/* error_message, when not null, becomes the single string argument. */
KEST_EXPORT KestMessage *kest_message_new_error(KestMessage *reply_to, const char *error_name,
                                                const char *error_message);
KEST_EXPORT KestMessage *kest_message_new_error_printf(KestMessage *reply_to, const char *error_name,
                                                       const char *error_format, ...) KEST_GNUC_PRINTF(3, 4);
/* An unlocked copy with serial 0, its own duplicates of every descriptor
 * and no application data. */
KEST_EXPORT KestMessage *kest_message_copy(const KestMessage *message);

KEST_EXPORT KestMessage *kest_message_ref(KestMessage *message);
KEST_EXPORT void kest_message_unref(KestMessage *message);

KEST_EXPORT int kest_message_get_type(KestMessage *message);

/* Setters: a null value removes the field.  False only when memory runs
 * out, leaving the old value in place. */
KEST_EXPORT kest_bool_t kest_message_set_path(KestMessage *message, const char *object_path);
KEST_EXPORT kest_bool_t kest_message_set_interface(KestMessage *message, const char *interface);
KEST_EXPORT kest_bool_t kest_message_set_member(KestMessage *message, const char *member);
KEST_EXPORT kest_bool_t kest_message_set_error_name(KestMessage *message, const char *error_name);
KEST_EXPORT kest_bool_t kest_message_set_destination(KestMessage *message, const char *destination);
KEST_EXPORT kest_bool_t kest_message_set_sender(KestMessage *message, const char *sender);

/* Getters: the field's text, pointing into the message, or null. */
KEST_EXPORT const char *kest_message_get_path(KestMessage *message);
KEST_EXPORT const char *kest_message_get_interface(KestMessage *message);
KEST_EXPORT const char *kest_message_get_member(KestMessage *message);
KEST_EXPORT const char *kest_message_get_error_name(KestMessage *message);
KEST_EXPORT const char *kest_message_get_destination(KestMessage *message);
KEST_EXPORT const char *kest_message_get_sender(KestMessage *message);
/* The signature of the arguments; "" for a message without any. */
KEST_EXPORT const char *kest_message_get_signature(KestMessage *message);

/* True when both the value and the field are absent, or both are present
 * and equal. */
KEST_EXPORT kest_bool_t kest_message_has_path(KestMessage *message, const char *path);
KEST_EXPORT kest_bool_t kest_message_has_interface(KestMessage *message, const char *interface);
KEST_EXPORT kest_bool_t kest_message_has_member(KestMessage *message, const char *member);
/* The field is present and equal to name. */
KEST_EXPORT kest_bool_t kest_message_has_destination(KestMessage *message, const char *name);
KEST_EXPORT kest_bool_t kest_message_has_sender(KestMessage *message, const char *name);
/* The signature of the arguments equals signature. */
KEST_EXPORT kest_bool_t kest_message_has_signature(KestMessage *message, const char *signature);

/* The type matches, the member is present and equal, and the interface is
 * absent or equal. */
KEST_EXPORT kest_bool_t kest_message_is_method_call(KestMessage *message, const char *interface,
                                                    const char *method);
KEST_EXPORT kest_bool_t kest_message_is_signal(KestMessage *message, const char *interface,
                                               const char *signal_name);
KEST_EXPORT kest_bool_t kest_message_is_error(KestMessage *message, const char *error_name);

/* *path receives a newly allocated null-terminated array of the path's
 * elements (free with kest_free_string_array), or null when the message
 * has no path.  False only when memory runs out. */
KEST_EXPORT kest_bool_t kest_message_get_path_decomposed(KestMessage *message, char ***path);

KEST_EXPORT void kest_message_set_serial(KestMessage *message, uint32_t serial);
KEST_EXPORT uint32_t kest_message_get_serial(KestMessage *message);
KEST_EXPORT kest_bool_t kest_message_set_reply_serial(KestMessage *message, uint32_t reply_serial);
/* 0 when the message replies to nothing. */
KEST_EXPORT uint32_t kest_message_get_reply_serial(KestMessage *message);

KEST_EXPORT void kest_message_set_no_reply(KestMessage *message, kest_bool_t no_reply);
KEST_EXPORT kest_bool_t kest_message_get_no_reply(KestMessage *message);
KEST_EXPORT void kest_message_set_auto_start(KestMessage *message, kest_bool_t auto_start);
KEST_EXPORT kest_bool_t kest_message_get_auto_start(KestMessage *message);

KEST_EXPORT kest_bool_t kest_message_contains_unix_fds(KestMessage *message);

/* For an error message: sets error to its name, with its first string
 * argument (if any) as the text, and returns true.  False for any other
 * message. */
KEST_EXPORT kest_bool_t kest_set_error_from_message(KestError *error, KestMessage *message);

/* "method_call", "method_return", "error", "signal"; 0 / "invalid" for
 * anything else. */
KEST_EXPORT int kest_message_type_from_string(const char *type_str);
KEST_EXPORT const char *kest_message_type_to_string(int type);

/* Application data attached to messages. */
KEST_EXPORT kest_bool_t kest_message_allocate_data_slot(int32_t *slot_p);
KEST_EXPORT void kest_message_free_data_slot(int32_t *slot_p);
/* Replacing a value calls the old value's free function once the new one
 * is stored. */
KEST_EXPORT kest_bool_t kest_message_set_data(KestMessage *message, int32_t slot, void *data,
                                              KestFreeFunction free_data_func);
KEST_EXPORT void *kest_message_get_data(KestMessage *message, int32_t slot);

/* Stores the body length in the header; from then on the message refuses
 * every change. */
KEST_EXPORT void kest_message_lock(KestMessage *message);

/* *marshalled_data_p receives a newly allocated copy of the message as it
 * would be sent (free with kest_free), *len_p its length. */
KEST_EXPORT kest_bool_t kest_message_marshal(KestMessage *msg, char **marshalled_data_p, int *len_p);
/* The first message in the len bytes at str, validated as untrusted data,
 * or null with error set. */
KEST_EXPORT KestMessage *kest_message_demarshal(const char *str, int len, KestError *error);
/* The full length of the message that begins at buf: 0 when fewer than 16
 * bytes are given, -1 when they are invalid. */
KEST_EXPORT int kest_message_demarshal_bytes_needed(const char *buf, int len);

KEST_END_DECLS

#endif
