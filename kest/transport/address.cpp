// KestAddressEntry: parsing, escaping and unescaping addresses; apart so
// that clients, servers and tools read addresses one way.
#include "kest/transport/address.h"

#include <string.h>

#include "kest/foundation/diagnostics.h"
#include "kest/kest-memory.h"
#include "kest/foundation/list.h"
#include "kest/foundation/string-buffer.h"

namespace {

void set_oom(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

// The bytes that stand for themselves in a value.
bool is_optionally_escaped(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '/' || c == '\\' || c == '*' || c == '.';
}

int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Appends the unescaped form of escaped[start, start + len) to
// `unescaped`.  On failure `unescaped` is cut back and `error` is set.
bool append_unescaped_value(KestString *unescaped, const KestString *escaped, int start, int len,
                            KestError *error) {
  int orig_len = _kest_string_get_length(unescaped);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(escaped)) + start;
  const unsigned char *end = p + len;

  while (p != end) {
    if (is_optionally_escaped(*p)) {
      if (!_kest_string_append_byte(unescaped, *p)) {
        set_oom(error);
        goto fail;
      }
      ++p;
    } else if (*p == '%') {
      if (end - p < 3) {
        kest_set_error(error, KEST_ERROR_BAD_ADDRESS,
                       "In Kest address, percent character was not followed by two hex digits");
        goto fail;
      }
      int high = hex_digit_value(p[1]);
      int low = hex_digit_value(p[2]);
      if (high < 0 || low < 0) {
        kest_set_error(error, KEST_ERROR_BAD_ADDRESS,
                       "In Kest address, percent character was followed by characters other than hex digits");
        goto fail;
      }
      if (!_kest_string_append_byte(unescaped, static_cast<unsigned char>(high << 4 | low))) {
        set_oom(error);
        goto fail;
      }
      p += 3;
    } else {
      kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "In Kest address, character '%c' should have been escaped\n",
                     *p);
      goto fail;
    }
  }
  return true;

fail:
  _kest_string_set_length(unescaped, orig_len);
  return false;
}

KestString *new_string() {
  KestString *str = kest_new(KestString, 1);
  if (str == nullptr)
    return nullptr;
  if (!_kest_string_init(str)) {
    kest_free(str);
    return nullptr;
  }
  return str;
}

void free_string(KestString *str) {
  _kest_string_free(str);
  kest_free(str);
}

void free_string_element(void *element, void *) { free_string(static_cast<KestString *>(element)); }

KestAddressEntry *create_entry() {
  KestAddressEntry *entry = kest_new0(KestAddressEntry, 1);
  if (entry == nullptr)
    return nullptr;
  if (!_kest_string_init(&entry->method)) {
    kest_free(entry);
    return nullptr;
  }
  return entry;
}

void free_entry(KestAddressEntry *entry) {
  _kest_list_foreach(&entry->keys, free_string_element, nullptr);
  _kest_list_foreach(&entry->values, free_string_element, nullptr);
  _kest_list_clear(&entry->keys);
  _kest_list_clear(&entry->values);
  _kest_string_free(&entry->method);
  kest_free(entry);
}

// Parses the pair address[start, end) into a key and a value of `entry`.
bool parse_pair(KestAddressEntry *entry, const KestString *address, int start, int end, KestError *error) {
  int equals;
  if (!_kest_string_find_to(address, start, end, "=", &equals) || equals == start || equals == end - 1) {
    kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "'=' character not found or has no value following it");
    return false;
  }

  KestString *key = new_string();
  if (key == nullptr) {
    set_oom(error);
    return false;
  }
  KestString *value = new_string();
  if (value == nullptr) {
    free_string(key);
    set_oom(error);
    return false;
  }

  if (!_kest_string_copy_len(address, start, equals - start, key, 0)) {
    set_oom(error);
    goto fail;
  }
  if (!append_unescaped_value(value, address, equals + 1, end - equals - 1, error))
    goto fail;
  if (!_kest_list_append(&entry->keys, key)) {
    set_oom(error);
    goto fail;
  }
  if (!_kest_list_append(&entry->values, value)) {
    _kest_list_remove_last(&entry->keys, key);
    set_oom(error);
    goto fail;
  }
  return true;

fail:
  free_string(key);
  free_string(value);
  return false;
}

bool parse_entries(const KestString *address, KestList **entries, KestError *error) {
  int len = _kest_string_get_length(address);
  int pos = 0;
  while (pos < len) {
    KestAddressEntry *entry = create_entry();
    if (entry == nullptr) {
      set_oom(error);
      return false;
    }
    if (!_kest_list_append(entries, entry)) {
      free_entry(entry);
      set_oom(error);
      return false;
    }

    int entry_end;
    _kest_string_find(address, pos, ";", &entry_end);

    int colon;
    if (!_kest_string_find_to(address, pos, entry_end, ":", &colon)) {
      kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "Address does not contain a colon");
      return false;
    }
    if (!_kest_string_copy_len(address, pos, colon - pos, &entry->method, 0)) {
      set_oom(error);
      return false;
    }
    pos = colon + 1;

    while (pos < entry_end) {
      int pair_end;
      _kest_string_find_to(address, pos, entry_end, ",", &pair_end);
      if (!parse_pair(entry, address, pos, pair_end, error))
        return false;
      pos = pair_end + 1;
    }
    pos = entry_end + 1;
  }
  return true;
}

void free_entry_element(void *element, void *) { free_entry(static_cast<KestAddressEntry *>(element)); }

}  // namespace

void _kest_set_bad_address(KestError *error, const char *address_problem_type, const char *address_problem_field,
                           const char *address_problem_other) {
  if (address_problem_type != nullptr)
    kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "Server address of type %s was missing argument %s",
                   address_problem_type, address_problem_field);
  else
    kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "Could not parse server address: %s", address_problem_other);
}

bool _kest_address_append_escaped(KestString *escaped, const KestString *unescaped) {
  static const char hex_digits[] = "0123456789abcdef";
  int orig_len = _kest_string_get_length(escaped);
  int len = _kest_string_get_length(unescaped);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(unescaped));

  for (int i = 0; i < len; ++i) {
    unsigned char c = p[i];
    bool ok;
    if (is_optionally_escaped(c)) {
      ok = _kest_string_append_byte(escaped, c);
    } else {
      char triple[3] = {'%', hex_digits[c >> 4], hex_digits[c & 0xf]};
      ok = _kest_string_append_len(escaped, triple, 3);
    }
    if (!ok) {
      _kest_string_set_length(escaped, orig_len);
      return false;
    }
  }
  return true;
}

kest_bool_t kest_parse_address(const char *address, KestAddressEntry ***entry, int *array_len, KestError *error) {
  _kest_return_val_if_fail(address != NULL, KEST_FALSE);
  _kest_return_val_if_fail(entry != NULL, KEST_FALSE);
  _kest_return_val_if_fail(array_len != NULL, KEST_FALSE);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), KEST_FALSE);

  *entry = nullptr;
  *array_len = 0;

  if (address[0] == '\0') {
    kest_set_error(error, KEST_ERROR_BAD_ADDRESS, "Empty address '%s'", address);
    return KEST_FALSE;
  }

  KestString str;
  _kest_string_init_const(&str, address);

  KestList *entries = nullptr;
  if (!parse_entries(&str, &entries, error)) {
    _kest_list_foreach(&entries, free_entry_element, nullptr);
    _kest_list_clear(&entries);
    return KEST_FALSE;
  }

  int n = _kest_list_get_length(&entries);
  KestAddressEntry **array = kest_new0(KestAddressEntry *, n + 1);
  if (array == nullptr) {
    _kest_list_foreach(&entries, free_entry_element, nullptr);
    _kest_list_clear(&entries);
    set_oom(error);
    return KEST_FALSE;
  }
  int i = 0;
  for (KestList *link = _kest_list_get_first_link(&entries); link != nullptr;
       link = _kest_list_get_next_link(&entries, link))
    array[i++] = static_cast<KestAddressEntry *>(link->data);
  _kest_list_clear(&entries);

  *entry = array;
  *array_len = n;
  return KEST_TRUE;
}

void kest_address_entries_free(KestAddressEntry **entries) {
  if (entries == nullptr)
    return;
  for (KestAddressEntry **e = entries; *e != nullptr; ++e)
    free_entry(*e);
  kest_free(entries);
}

const char *kest_address_entry_get_method(KestAddressEntry *entry) {
  _kest_return_val_if_fail(entry != NULL, NULL);
  return _kest_string_get_const_data(&entry->method);
}

const char *kest_address_entry_get_value(KestAddressEntry *entry, const char *key) {
  _kest_return_val_if_fail(entry != NULL, NULL);
  _kest_return_val_if_fail(key != NULL, NULL);

  KestList *value_link = _kest_list_get_first_link(&entry->values);
  for (KestList *key_link = _kest_list_get_first_link(&entry->keys); key_link != nullptr;
       key_link = _kest_list_get_next_link(&entry->keys, key_link)) {
    if (_kest_string_equal_c_str(static_cast<const KestString *>(key_link->data), key))
      return _kest_string_get_const_data(static_cast<const KestString *>(value_link->data));
    value_link = _kest_list_get_next_link(&entry->values, value_link);
  }
  return nullptr;
}

char *kest_address_escape_value(const char *value) {
  _kest_return_val_if_fail(value != NULL, NULL);

  KestString escaped;
  if (!_kest_string_init(&escaped))
    return nullptr;
  KestString unescaped;
  _kest_string_init_const(&unescaped, value);

  char *result = nullptr;
  if (!_kest_address_append_escaped(&escaped, &unescaped) || !_kest_string_steal_data(&escaped, &result))
    result = nullptr;
  _kest_string_free(&escaped);
  return result;
}

char *kest_address_unescape_value(const char *value, KestError *error) {
  _kest_return_val_if_fail(value != NULL, NULL);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), NULL);

  KestString unescaped;
  if (!_kest_string_init(&unescaped)) {
    set_oom(error);
    return nullptr;
  }
  KestString escaped;
  _kest_string_init_const(&escaped, value);

  char *result = nullptr;
  if (append_unescaped_value(&unescaped, &escaped, 0, _kest_string_get_length(&escaped), error) &&
      !_kest_string_steal_data(&unescaped, &result)) {
    set_oom(error);
    result = nullptr;
  }
  _kest_string_free(&unescaped);
  return result;
}
