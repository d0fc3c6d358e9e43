/* Addresses: the text that names where to connect or listen.  An address
 * is a list of entries "method:key=value,key=value" separated by ";";
 * values are escaped with "%" and two hexadecimal digits. */
#ifndef KEST_ADDRESS_H
#define KEST_ADDRESS_H

#include <kest/kest-errors.h>
#include <kest/kest-macros.h>
#include <kest/kest-types.h>

KEST_BEGIN_DECLS

typedef struct KestAddressEntry KestAddressEntry;

/* Parses `address` into *entry, a newly allocated array of *array_len
 * entries followed by a null pointer (free it with
 * kest_address_entries_free).  On failure nothing is returned and `error`
 * is set. */
KEST_EXPORT kest_bool_t kest_parse_address(const char *address, KestAddressEntry ***entry, int *array_len,
                                           KestError *error);
/* Frees every entry of a null-terminated array, then the array. */
KEST_EXPORT void kest_address_entries_free(KestAddressEntry **entries);
/* The method of the entry, owned by the entry. */
KEST_EXPORT const char *kest_address_entry_get_method(KestAddressEntry *entry);
/* The unescaped value of the first pair whose key is `key`, owned by the
 * entry, or null. */
KEST_EXPORT const char *kest_address_entry_get_value(KestAddressEntry *entry, const char *key);
/* A newly allocated escaped copy of `value` (free with kest_free), or null
 * when memory runs out. */
KEST_EXPORT char *kest_address_escape_value(const char *value);
/* A newly allocated unescaped copy of `value` (free with kest_free), or
 * null with `error` set. */
KEST_EXPORT char *kest_address_unescape_value(const char *value, KestError *error);

KEST_END_DECLS

#endif
