// The environment of started services: a copy of the daemon's own
// environment taken when the manager is made, changed afterwards only by
// bus_activation_set_environment_variable (the bus variables set before
// each start, and the bus method that updates the environment).
#include <string.h>

#include "bus/common/bus-errors.h"
#include "bus/activation/activation.h"
#include "bus/core/context.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-memory.h"
#include "kest/foundation/list.h"
#include "kest/foundation/memory-internal.h"
#include "kest/platform/process.h"
#include "kest/foundation/string-buffer.h"

namespace {

// Inserts copies of the two strings; false (nothing changed) when memory
// runs out.
bool set_variable(KestHashTable *environment, const char *key, size_t key_len, const char *value) {
  // The key arrives with a length because it may be followed by '=' rather than a nul. For
  // "PATH=/bin" key_len is 4 and 5 bytes are allocated.
  char *key_copy = static_cast<char *>(kest_malloc(key_len + 1));
  if (key_copy == nullptr)
    return false;
  memcpy(key_copy, key, key_len);
  key_copy[key_len] = '\0';
  char *value_copy = _kest_strdup(value);
  if (value_copy == nullptr) {
    kest_free(key_copy);
    return false;
  }
  // On success the table owns both copies and frees them with kest_free, as set up in
  // bus_activation_new. On failure they are still ours to free.
  if (!_kest_hash_table_insert_string(environment, key_copy, value_copy)) {
    kest_free(key_copy);
    kest_free(value_copy);
    return false;
  }
  return true;
}

}  // namespace

bool bus_activation_environment_init(BusActivation *activation) {
  char **environ_copy = _kest_get_environment();
  if (environ_copy == nullptr)
    return false;
  bool ok = true;
  for (char **e = environ_copy; ok && *e != nullptr; e++) {
    // Splits at the first '=', so "A=b=c" gives the key A and the value "b=c".
    const char *equals = strchr(*e, '=');
    if (equals == nullptr)
      continue;  // not a variable assignment; nothing to pass on
    ok = set_variable(activation->environment, *e, static_cast<size_t>(equals - *e), equals + 1);
  }
  // Reached after a failed insert too. The table may then be partly filled, and bus_activation_new
  // drops the whole manager.
  kest_free_string_array(environ_copy);
  return ok;
}

// Works out how large the environment would be once the given pairs were set, without changing it.
// Returns -1 when memory runs out.
long bus_activation_environment_size_after(BusActivation *activation, KestList **keys, KestList **values) {
  // The 2 stands for '=' and the closing nul: A=bc counts 1 + 2 + 2 = 5 bytes.
  auto entry_size = [](const char *key, const char *value) { return static_cast<long>(strlen(key) + strlen(value) + 2); };
  long given = 0;
  KestList *value_link = _kest_list_get_first_link(values);
  for (KestList *link = _kest_list_get_first_link(keys); link != nullptr && value_link != nullptr;
       link = _kest_list_get_next_link(keys, link), value_link = _kest_list_get_next_link(values, value_link))
    given += entry_size(static_cast<const char *>(link->data), static_cast<const char *>(value_link->data));
  // Past the cap on their own, the pairs need no closer look.
  if (given > BUS_ACTIVATION_ENVIRONMENT_MAX_BYTES)
    return given;

  // Adds everything present and then takes off what is replaced. With A=xx (5) and B=y (4)
  // present, setting A=zzz (6) gives 6 + 9 - 5 = 10.
  long size = given;
  KestHashIter iter;
  _kest_hash_iter_init(activation->environment, &iter);
  while (_kest_hash_iter_next(&iter))
    size += entry_size(_kest_hash_iter_get_string_key(&iter), static_cast<const char *>(_kest_hash_iter_get_value(&iter)));
  // What the given keys replace goes; a key given twice replaces once.
  KestHashTable *seen = _kest_hash_table_new(KEST_HASH_STRING, nullptr, nullptr);
  // This table borrows its keys from the list, so it has no free functions.
  if (seen == nullptr)
    return -1;
  for (KestList *link = _kest_list_get_first_link(keys); link != nullptr; link = _kest_list_get_next_link(keys, link)) {
    auto *key = static_cast<char *>(link->data);
    auto *old_value = static_cast<const char *>(_kest_hash_table_lookup_string(activation->environment, key));
    // A key not yet in the environment replaces nothing, so there is nothing to take off.
    if (old_value == nullptr || _kest_hash_table_lookup_string(seen, key) != nullptr)
      continue;
    if (!_kest_hash_table_insert_string(seen, key, key)) {
      size = -1;
      break;
    }
    size -= entry_size(key, old_value);
  }
  _kest_hash_table_unref(seen);
  return size;
}

bool bus_activation_set_environment_variable(BusActivation *activation, const char *key, const char *value,
                                             KestError *error) {
  if (!set_variable(activation->environment, key, strlen(key), value)) {
    bus_set_oom(error);
    return false;
  }
  return true;
}

char **bus_activation_environment_to_envp(BusActivation *activation) {
  // The extra zeroed slot ends the array, and the zeroed slots also let a half-filled array be
  // freed on failure. Two variables need three slots. The caller frees the result with
  // kest_free_string_array.
  int length = _kest_hash_table_get_n_entries(activation->environment);
  char **envp = kest_new0(char *, length + 1);
  if (envp == nullptr)
    return nullptr;

  KestHashIter iter;
  _kest_hash_iter_init(activation->environment, &iter);
  int i = 0;
  while (_kest_hash_iter_next(&iter)) {
    KestString entry;
    if (!_kest_string_init(&entry)) {
      kest_free_string_array(envp);
      return nullptr;
    }
    const char *key = _kest_hash_iter_get_string_key(&iter);
    const char *value = static_cast<const char *>(_kest_hash_iter_get_value(&iter));
    // On success the buffer moves into envp, so freeing entry afterwards does not touch the stored
    // string.
    if (!_kest_string_append_printf(&entry, "%s=%s", key, value) || !_kest_string_steal_data(&entry, &envp[i])) {
      _kest_string_free(&entry);
      kest_free_string_array(envp);
      return nullptr;
    }
    _kest_string_free(&entry);
    i++;
  }
  return envp;
}
