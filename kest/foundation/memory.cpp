// The allocation wrappers.  Every allocation of the library goes through
// here, which is what lets the tests make any one of them fail.
#include <stdlib.h>
#include <string.h>

#include "kest/foundation/fault-injection.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"

// Wraps malloc, calloc, realloc and free behind a fault check that can refuse an allocation, and
// reports new and freed blocks to the fault counters. The duplicating helpers build on these
// wrappers, so their results are released with kest_free or, for arrays, kest_free_string_array. A
// request for zero bytes returns null, just like a failed one.
void *kest_malloc(size_t bytes) {
  if (bytes == 0 || _kest_fault_should_fail())
    return nullptr;
  void *block = malloc(bytes);
  if (block != nullptr)
    _kest_fault_count_allocated();
  return block;
}

void *kest_malloc0(size_t bytes) {
  if (bytes == 0 || _kest_fault_should_fail())
    return nullptr;
  void *block = calloc(bytes, 1);
  if (block != nullptr)
    _kest_fault_count_allocated();
  return block;
}

void *kest_realloc(void *memory, size_t bytes) {
  if (bytes == 0) {
    kest_free(memory);
    return nullptr;
  }
  if (_kest_fault_should_fail())
    return nullptr;
  void *block = realloc(memory, bytes);
  // Only a call that starts from null creates a block; resizing keeps one that was already
  // counted. On failure the old block stays valid and still belongs to the caller.
  if (block != nullptr && memory == nullptr)
    _kest_fault_count_allocated();
  return block;
}

void kest_free(void *memory) {
  if (memory == nullptr)
    return;
  _kest_fault_count_freed();
  free(memory);
}

void kest_free_string_array(char **str_array) {
  if (str_array == nullptr)
    return;
  for (char **p = str_array; *p != nullptr; ++p)
    kest_free(*p);
  kest_free(str_array);
}

char *_kest_strdup(const char *str) {
  if (str == nullptr)
    return nullptr;
  size_t len = strlen(str);
  char *copy = static_cast<char *>(kest_malloc(len + 1));
  if (copy == nullptr)
    return nullptr;
  memcpy(copy, str, len + 1);
  return copy;
}

void *_kest_memdup(const void *mem, size_t n_bytes) {
  void *copy = kest_malloc(n_bytes);
  if (copy == nullptr)
    return nullptr;
  memcpy(copy, mem, n_bytes);
  return copy;
}

char **_kest_dup_string_array(const char **array) {
  if (array == nullptr)
    return nullptr;
  size_t len = 0;
  while (array[len] != nullptr)
    ++len;
  // Zeroed, so the array is null-terminated at every moment: if the second of three copies fails,
  // kest_free_string_array frees the first and stops at the empty slot.
  char **copy = static_cast<char **>(kest_malloc0((len + 1) * sizeof(char *)));
  if (copy == nullptr)
    return nullptr;
  for (size_t i = 0; i < len; ++i) {
    copy[i] = _kest_strdup(array[i]);
    if (copy[i] == nullptr) {
      kest_free_string_array(copy);
      return nullptr;
    }
  }
  return copy;
}

bool _kest_string_array_contains(const char **array, const char *str) {
  for (const char **p = array; *p != nullptr; ++p) {
    if (strcmp(*p, str) == 0)
      return true;
  }
  return false;
}
