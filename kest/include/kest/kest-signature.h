/* Walking and checking type signatures. */
#ifndef KEST_SIGNATURE_H
#define KEST_SIGNATURE_H

#include <kest/kest-errors.h>
#include <kest/kest-macros.h>
#include <kest/kest-types.h>

KEST_BEGIN_DECLS

/* A cursor over the complete types of a signature.  Allocated by the
 * caller; the signature text must stay alive while the iterator is used.
 * The fields are private. */
typedef struct {
  void *dummy1;
  void *dummy2;
  uint32_t dummy8;
  int dummy12;
  int dummy17;
} KestSignatureIter;

/* Positions the iterator at the first complete type of signature. */
KEST_EXPORT void kest_signature_iter_init(KestSignatureIter *iter, const char *signature);
/* The type code at the position ("(" reported as 'r', "{" as 'e'), 0 at
 * the end. */
KEST_EXPORT int kest_signature_iter_get_current_type(const KestSignatureIter *iter);
/* A newly allocated copy of the current complete type's signature, to be
 * freed with kest_free(); null when out of memory. */
KEST_EXPORT char *kest_signature_iter_get_signature(const KestSignatureIter *iter);
/* The element type of the array at the position. */
KEST_EXPORT int kest_signature_iter_get_element_type(const KestSignatureIter *iter);
/* Moves to the next complete type; false when there is none. */
KEST_EXPORT kest_bool_t kest_signature_iter_next(KestSignatureIter *iter);
/* Initialises subiter inside the container at the position. */
KEST_EXPORT void kest_signature_iter_recurse(const KestSignatureIter *iter, KestSignatureIter *subiter);

/* Whether signature is valid; otherwise error is set to
 * KEST_ERROR_INVALID_SIGNATURE with the reason as its message. */
KEST_EXPORT kest_bool_t kest_signature_validate(const char *signature, KestError *error);
/* The same, also requiring exactly one complete type. */
KEST_EXPORT kest_bool_t kest_signature_validate_single(const char *signature, KestError *error);

KEST_END_DECLS

#endif
