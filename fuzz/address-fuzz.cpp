// Parses arbitrary text as an address; every value that parses must
// escape and unescape back to itself, and the parsed entries must survive
// being written out again and reparsed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kest/transport/address.h"
#include "kest/kest-address.h"
#include "kest/kest-memory.h"
#include "kest/foundation/list.h"
#include "kest/foundation/string-buffer.h"

namespace {

// Aborts instead of returning a failure, since the fuzzer notices a broken property only as a
// crash; unlike assert, this stays in force when NDEBUG is defined.
void check(bool condition) {
  if (!condition)
    abort();
}

// Writes the entries back as address text, escaping every value.
bool compose(KestAddressEntry **entries, KestString *out) {
  // The array ends with a null pointer, so no count has to be passed in.
  for (KestAddressEntry **e = entries; *e != nullptr; ++e) {
    if (!_kest_string_copy(&(*e)->method, 0, out, _kest_string_get_length(out)) ||
        !_kest_string_append_byte(out, ':'))
      return false;
    // Keys and values are parallel lists: the value at a position belongs to the key at the same
    // position. Only `k` is tested for the end, so there must be at least as many values as keys.
    KestList *v = _kest_list_get_first_link(&(*e)->values);
    for (KestList *k = _kest_list_get_first_link(&(*e)->keys); k != nullptr;
         k = _kest_list_get_next_link(&(*e)->keys, k), v = _kest_list_get_next_link(&(*e)->values, v)) {
      // Every pair gets a comma, the last one too: method m with a=1 and b=2 comes out as
      // "m:a=1,b=2,;". The round trip therefore also relies on the parser accepting a comma before
      // the semicolon and a semicolon at the end.
      if (!_kest_string_copy(static_cast<KestString *>(k->data), 0, out, _kest_string_get_length(out)) ||
          !_kest_string_append_byte(out, '=') ||
          !_kest_address_append_escaped(out, static_cast<KestString *>(v->data)) ||
          !_kest_string_append_byte(out, ','))
        return false;
    }
    if (!_kest_string_append_byte(out, ';'))
      return false;
  }
  return true;
}

// Order counts: entries, and the pairs within them, are compared position by position, so the same
// pairs in another order are a mismatch.
bool same_entries(KestAddressEntry **a, KestAddressEntry **b) {
  for (; *a != nullptr && *b != nullptr; ++a, ++b) {
    if (!_kest_string_equal(&(*a)->method, &(*b)->method))
      return false;
    // The loop below tests only `ka` for the end and steps the other three links along with it;
    // equal key counts keep `kb` from running out first.
    if (_kest_list_get_length(&(*a)->keys) != _kest_list_get_length(&(*b)->keys))
      return false;
    KestList *ka = _kest_list_get_first_link(&(*a)->keys), *kb = _kest_list_get_first_link(&(*b)->keys);
    KestList *va = _kest_list_get_first_link(&(*a)->values), *vb = _kest_list_get_first_link(&(*b)->values);
    for (; ka != nullptr; ka = _kest_list_get_next_link(&(*a)->keys, ka),
                          kb = _kest_list_get_next_link(&(*b)->keys, kb),
                          va = _kest_list_get_next_link(&(*a)->values, va),
                          vb = _kest_list_get_next_link(&(*b)->values, vb)) {
      if (!_kest_string_equal(static_cast<KestString *>(ka->data), static_cast<KestString *>(kb->data)) ||
          !_kest_string_equal(static_cast<KestString *>(va->data), static_cast<KestString *>(vb->data)))
        return false;
    }
  }
  // The loop stops at the end of the shorter array, so both must be at their terminator: one entry
  // against two leaves `*b` set and gives false.
  return *a == nullptr && *b == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The input has no terminator and may not be modified, hence a copy with one byte more. A zero
  // byte inside the input ends the text early: of "a", 0, "b" only "a" is tried.
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';

  KestError error = KEST_ERROR_INIT;
  char *unescaped = kest_address_unescape_value(text, &error);
  if (unescaped != nullptr) {
    char *escaped = kest_address_escape_value(unescaped);
    check(escaped != nullptr);
    KestError again_error = KEST_ERROR_INIT;
    char *again = kest_address_unescape_value(escaped, &again_error);
    // Compares the two decoded values, not `escaped` with `text`, because the input may spell a
    // value differently from the way the escaper writes it.
    check(again != nullptr && strcmp(again, unescaped) == 0);
    kest_free(again);
    kest_free(escaped);
    kest_free(unescaped);
  } else {
    check(kest_error_is_set(&error));
    kest_error_free(&error);
  }

  KestAddressEntry **entries;
  int n;
  if (kest_parse_address(text, &entries, &n, &error)) {
    // `n` leaves out the null terminator, which compose() and same_entries() depend on. Success
    // with no entries aborts, so empty text has to take the failure branch.
    check(n > 0 && entries[n] == nullptr);
    for (int i = 0; i < n; ++i)
      check(kest_address_entry_get_method(entries[i]) != nullptr);
    KestString composed;
    check(_kest_string_init(&composed));
    check(compose(entries, &composed));
    KestAddressEntry **reparsed;
    int n2;
    // Methods cannot hold ":" or ";" and keys cannot hold "=", "," or ";",
    // so writing them verbatim and the values escaped gives text that
    // parses to the same entries.
    check(kest_parse_address(_kest_string_get_const_data(&composed), &reparsed, &n2, nullptr));
    check(n2 == n && same_entries(entries, reparsed));
    kest_address_entries_free(reparsed);
    _kest_string_free(&composed);
    kest_address_entries_free(entries);
  } else {
    check(kest_error_is_set(&error));
    kest_error_free(&error);
  }
  free(text);
  return 0;
}
