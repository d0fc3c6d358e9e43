// The public signature iterator and signature checks; apart because it is
// public interface over the internal grammar.
#include "kest/kest-signature.h"

#include <string.h>

#include "kest/foundation/diagnostics.h"
#include "kest/kest-memory.h"
#include "kest/kest-protocol.h"
#include "kest/wire/validate.h"

namespace {

// The library's view of KestSignatureIter.
struct KestSignatureRealIter {
  const char *pos;
  unsigned int finished : 1;
  unsigned int in_array : 1;
};
static_assert(sizeof(KestSignatureRealIter) <= sizeof(KestSignatureIter),
              "KestSignatureRealIter must fit in KestSignatureIter");
static_assert(alignof(KestSignatureRealIter) <= alignof(KestSignatureIter),
              "KestSignatureRealIter must fit in KestSignatureIter");

KestSignatureRealIter *real(KestSignatureIter *iter) { return reinterpret_cast<KestSignatureRealIter *>(iter); }
const KestSignatureRealIter *real(const KestSignatureIter *iter) {
  return reinterpret_cast<const KestSignatureRealIter *>(iter);
}

// Past one complete type of a valid signature: any run of "a", then a
// bracketed struct or dict entry up to its matching bracket, or one code.
const char *skip_complete_type(const char *p) {
  while (*p == KEST_TYPE_ARRAY)
    ++p;
  if (*p != KEST_STRUCT_BEGIN_CHAR && *p != KEST_DICT_ENTRY_BEGIN_CHAR)
    return *p == '\0' ? p : p + 1;
  int open = 0;
  do {
    if (*p == KEST_STRUCT_BEGIN_CHAR || *p == KEST_DICT_ENTRY_BEGIN_CHAR)
      ++open;
    else if (*p == KEST_STRUCT_END_CHAR || *p == KEST_DICT_ENTRY_END_CHAR)
      --open;
    ++p;
  } while (open > 0 && *p != '\0');
  return p;
}

int type_at(const char *p) {
  switch (*p) {
    case KEST_STRUCT_BEGIN_CHAR:
      return KEST_TYPE_STRUCT;
    case KEST_DICT_ENTRY_BEGIN_CHAR:
      return KEST_TYPE_DICT_ENTRY;
    case KEST_STRUCT_END_CHAR:
    case KEST_DICT_ENTRY_END_CHAR:
      return KEST_TYPE_INVALID;
    default:
      return static_cast<unsigned char>(*p);
  }
}

}  // namespace

void kest_signature_iter_init(KestSignatureIter *iter, const char *signature) {
  _kest_return_if_fail(iter != NULL);
  _kest_return_if_fail(signature != NULL);
  KestSignatureRealIter *r = real(iter);
  r->pos = signature;
  r->finished = 0;
  r->in_array = 0;
}

int kest_signature_iter_get_current_type(const KestSignatureIter *iter) {
  _kest_return_val_if_fail(iter != NULL, KEST_TYPE_INVALID);
  return type_at(real(iter)->pos);
}

char *kest_signature_iter_get_signature(const KestSignatureIter *iter) {
  _kest_return_val_if_fail(iter != NULL, NULL);
  const char *start = real(iter)->pos;
  size_t len = static_cast<size_t>(skip_complete_type(start) - start);
  char *copy = static_cast<char *>(kest_malloc(len + 1));
  if (copy == NULL)
    return NULL;
  memcpy(copy, start, len);
  copy[len] = '\0';
  return copy;
}

int kest_signature_iter_get_element_type(const KestSignatureIter *iter) {
  _kest_return_val_if_fail(iter != NULL, KEST_TYPE_INVALID);
  _kest_return_val_if_fail(kest_signature_iter_get_current_type (iter) == KEST_TYPE_ARRAY, KEST_TYPE_INVALID);
  return type_at(real(iter)->pos + 1);
}

kest_bool_t kest_signature_iter_next(KestSignatureIter *iter) {
  _kest_return_val_if_fail(iter != NULL, KEST_FALSE);
  KestSignatureRealIter *r = real(iter);
  if (r->finished)
    return KEST_FALSE;
  // An array's element type is the array iterator's only element.
  if (r->in_array) {
    r->finished = 1;
    return KEST_FALSE;
  }
  r->pos = skip_complete_type(r->pos);
  if (*r->pos == KEST_STRUCT_END_CHAR || *r->pos == KEST_DICT_ENTRY_END_CHAR) {
    r->finished = 1;
    return KEST_FALSE;
  }
  return *r->pos != '\0';
}

void kest_signature_iter_recurse(const KestSignatureIter *iter, KestSignatureIter *subiter) {
  _kest_return_if_fail(iter != NULL);
  _kest_return_if_fail(subiter != NULL);
  _kest_return_if_fail(kest_type_is_container (kest_signature_iter_get_current_type (iter)));
  const KestSignatureRealIter *r = real(iter);
  KestSignatureRealIter *sub = real(subiter);
  *sub = *r;
  sub->pos = r->pos + 1;
  sub->finished = 0;
  sub->in_array = kest_signature_iter_get_current_type(iter) == KEST_TYPE_ARRAY;
}

kest_bool_t kest_signature_validate(const char *signature, KestError *error) {
  _kest_return_val_if_fail(signature != NULL, KEST_FALSE);
  // One byte over the limit is enough to report the signature too long.
  KestValidity validity = _kest_validate_signature_data(signature, static_cast<int>(strnlen(signature, 256)));
  if (validity == KEST_VALID)
    return KEST_TRUE;
  if (validity == KEST_VALIDITY_UNKNOWN_OOM_ERROR)
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
  else
    kest_set_error_const(error, KEST_ERROR_INVALID_SIGNATURE, _kest_validity_to_error_message(validity));
  return KEST_FALSE;
}

kest_bool_t kest_signature_validate_single(const char *signature, KestError *error) {
  _kest_return_val_if_fail(signature != NULL, KEST_FALSE);
  if (!kest_signature_validate(signature, error))
    return KEST_FALSE;
  if (*signature != '\0' && *skip_complete_type(signature) == '\0')
    return KEST_TRUE;
  kest_set_error_const(error, KEST_ERROR_INVALID_SIGNATURE, "Exactly one complete type required in signature");
  return KEST_FALSE;
}
