// Hash tables with chained buckets whose count grows and shrinks by
// factors of four.
#include "kest/foundation/hash-table.h"

#include <string.h>

namespace {

// The bucket count stops growing here.
constexpr int MAX_BUCKETS = INT32_MAX / 4;

// Multiplier of the integer-key hash.
constexpr uintptr_t RANDOM_INDEX_MULTIPLIER = 1103515245;

// Between calls, entry is the current element and next_entry its successor in the same chain,
// fetched ahead so that the current entry can be freed. The bucket field moves on only when a
// chain is exhausted, so it still names the chain of entry when that entry has to be unlinked. A
// null table marks a finished iteration.
struct KestRealHashIter {
  KestHashTable *table;
  KestHashEntry **bucket;  // the chain that holds entry
  KestHashEntry *entry;
  KestHashEntry *next_entry;
  int next_bucket;         // index of the next bucket to scan
  int n_entries_on_init;
};

static_assert(sizeof(KestRealHashIter) <= sizeof(KestHashIter), "the iterator's private view must fit");

// Works directly on the caller's KestHashIter storage, so an iterator needs no allocation and no
// clean-up; the size check above keeps writes through the result inside that storage.
KestRealHashIter *real_iter(KestHashIter *iter) { return reinterpret_cast<KestRealHashIter *>(iter); }

// Multiplies by 31 and adds each byte, wrapping at 32 bits. "ab" gives 97 * 31 + 98 = 3105, which
// mask 3 puts in bucket 1. An empty string hashes to 0, and the test for it keeps the loop from
// stepping past the terminator.
unsigned int string_hash(const char *str) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(str);
  uint32_t h = *p;
  if (h != 0) {
    for (p += 1; *p != '\0'; ++p)
      h = h * 31 + *p;
  }
  return h;
}

int string_bucket(const KestHashTable *table, const void *key) {
  return static_cast<int>(string_hash(static_cast<const char *>(key)) & static_cast<unsigned int>(table->mask));
}

// Takes the bucket from a window of product bits whose top stays at bit 29: each growth lowers
// down_shift by 2 and widens the mask by two bits. Key 3 gives 3310545735; shifted by 28 that is
// 12, so bucket 0 of 4, and shifted by 26 it is 49, so bucket 1 of 16.
int direct_bucket(const KestHashTable *table, const void *key) {
  uintptr_t k = reinterpret_cast<uintptr_t>(key);
  return static_cast<int>(((k * RANDOM_INDEX_MULTIPLIER) >> table->down_shift) & static_cast<uintptr_t>(table->mask));
}

// Must agree with the find functions, which call string_bucket or direct_bucket themselves: were
// the two to differ, entries moved by a rebuild could no longer be found.
int bucket_index(const KestHashTable *table, const void *key) {
  return table->key_type == KEST_HASH_STRING ? string_bucket(table, key) : direct_bucket(table, key);
}

// Leaves the entry itself allocated and its next pointer intact, which the walk in
// _kest_hash_table_unref depends on.
void free_entry_data(KestHashTable *table, KestHashEntry *entry) {
  if (table->free_key_function != nullptr)
    table->free_key_function(entry->key);
  if (table->free_value_function != nullptr)
    table->free_value_function(entry->value);
}

void free_entry(KestHashTable *table, KestHashEntry *entry) { _kest_mem_pool_dealloc(table->entry_pool, entry); }

// Unlinks entry from its chain, releases its key and value and gives it
// back to the pool.
void remove_entry(KestHashTable *table, KestHashEntry **bucket, KestHashEntry *entry) {
  // Walks the links rather than the entries, so the head of the chain needs no special case. The
  // entry must be in this chain, since the loop has no test for its end.
  KestHashEntry **p = bucket;
  while (*p != entry)
    p = &(*p)->next;
  *p = entry->next;
  // The entry is off its chain and no longer counted before the free functions run. No rebuild
  // follows a removal, so the bucket pointers held by an iterator stay valid while it removes
  // entries.
  table->n_entries -= 1;
  free_entry_data(table, entry);
  free_entry(table, entry);
}

// Moves every entry into a bucket array four times larger or smaller.
// When the new array cannot be allocated the table stays as it was, which
// costs only speed.
void rebuild_table(KestHashTable *table) {
  int new_buckets;
  int hi_rebuild_size, lo_rebuild_size, down_shift, mask;
  // Reaching the upper limit means growth; otherwise the caller found too few entries. A new table
  // has 4 buckets and a limit of 12, so the twelfth entry makes it 16 buckets with limits 48 and
  // 12, shift 26 and mask 15.
  if (table->n_entries >= table->hi_rebuild_size) {
    if (!(table->n_buckets < MAX_BUCKETS && table->down_shift >= 0))
      return;
    new_buckets = table->n_buckets * 4;
    lo_rebuild_size = table->hi_rebuild_size;
    hi_rebuild_size = table->hi_rebuild_size * 4;
    down_shift = table->down_shift - 2;
    mask = table->mask * 4 + 3;
  } else {
    // Shrinking undoes one growth step: 16 buckets become 4, with limits 12 and 3. With 4 buckets
    // the result would be 1, so the table stays as it is, however few entries it has.
    new_buckets = table->n_buckets / 4;
    if (new_buckets < KEST_N_STATIC_BUCKETS)
      return;
    hi_rebuild_size = table->lo_rebuild_size;
    lo_rebuild_size = table->lo_rebuild_size / 4;
    down_shift = table->down_shift + 2;
    mask = table->mask >> 2;
  }

  // Allocated before any field of the table changes, so that a failure leaves buckets, limits,
  // shift and mask consistent with each other.
  KestHashEntry **buckets = kest_new0(KestHashEntry *, static_cast<size_t>(new_buckets));
  if (buckets == nullptr)
    return;

  KestHashEntry **old_buckets = table->buckets;
  int old_n_buckets = table->n_buckets;
  // These fields must be set before the entries move, because bucket_index reads the new shift and
  // mask from the table.
  table->buckets = buckets;
  table->n_buckets = new_buckets;
  table->hi_rebuild_size = hi_rebuild_size;
  table->lo_rebuild_size = lo_rebuild_size;
  table->down_shift = down_shift;
  table->mask = mask;

  for (int i = 0; i < old_n_buckets; ++i) {
    KestHashEntry *entry = old_buckets[i];
    while (entry != nullptr) {
      // Saved first, since pushing the entry onto its new chain overwrites next. No entry is
      // allocated or copied, so pointers to entries survive a rebuild while pointers to buckets do
      // not.
      KestHashEntry *next = entry->next;
      KestHashEntry **bucket = &buckets[bucket_index(table, entry->key)];
      entry->next = *bucket;
      *bucket = entry;
      entry = next;
    }
  }

  // The pointer decides, not the bucket count: a table that has shrunk back to 4 buckets uses an
  // allocated array of 4, which must be freed at the next growth.
  if (old_buckets != table->static_buckets)
    kest_free(old_buckets);
}

// Adds an entry for key to the front of the chain at index, rebuilding the
// table when it has become too full or too empty.  Null when no entry can
// be allocated.
[[gnu::noinline]] KestHashEntry *add_entry(KestHashTable *table, int index, void *key, KestHashEntry ***bucket,
                                           KestHashEntry *preallocated) {
  KestHashEntry *entry = preallocated;
  if (entry == nullptr) {
    entry = static_cast<KestHashEntry *>(_kest_mem_pool_alloc(table->entry_pool));
    if (entry == nullptr)
      return nullptr;
  }
  entry->key = key;
  entry->value = nullptr;
  KestHashEntry **b = &table->buckets[index];
  entry->next = *b;
  *b = entry;
  // The new entry is linked and counted before the size check, so a rebuild moves it along with
  // the others. This is also the one place where a table shrinks: after many removals, the next
  // new key triggers it, one step per insertion.
  table->n_entries += 1;

  if (table->n_entries >= table->hi_rebuild_size || table->n_entries < table->lo_rebuild_size) {
    rebuild_table(table);
    // A rebuild replaces the bucket array, so the chain has to be located again. If the rebuild
    // gave up, this yields the same chain as before.
    b = &table->buckets[bucket_index(table, key)];
  }
  if (bucket != nullptr)
    *bucket = b;
  return entry;
}

// Searches one bucket; string keys are compared by their text, the others
// (integers, pointers) as they are, each without the other's test in the
// loop.
template <bool kStringKeys>
KestHashEntry *find_in_bucket(KestHashTable *table, void *key, int index, bool create_if_not_found,
                              KestHashEntry ***bucket, KestHashEntry *preallocated) {
  KestHashEntry **b = &table->buckets[index];
  for (KestHashEntry *entry = *b; entry != nullptr; entry = entry->next) {
    bool match;
    if constexpr (kStringKeys)
      match = strcmp(static_cast<const char *>(key), static_cast<const char *>(entry->key)) == 0;
    else
      match = entry->key == key;
    if (match) {
      if (bucket != nullptr)
        *bucket = b;
      // An entry taken in advance for a key that already exists goes back.
      if (preallocated != nullptr)
        free_entry(table, preallocated);
      return entry;
    }
  }
  if (!create_if_not_found)
    return nullptr;
  return add_entry(table, index, key, bucket, preallocated);
}

KestHashEntry *find_string_function(KestHashTable *table, void *key, bool create_if_not_found,
                                    KestHashEntry ***bucket, KestHashEntry *preallocated) {
  return find_in_bucket<true>(table, key, string_bucket(table, key), create_if_not_found, bucket, preallocated);
}

KestHashEntry *find_direct_function(KestHashTable *table, void *key, bool create_if_not_found,
                                    KestHashEntry ***bucket, KestHashEntry *preallocated) {
  return find_in_bucket<false>(table, key, direct_bucket(table, key), create_if_not_found, bucket, preallocated);
}

// Sign-extends the integer to pointer width, so negative keys survive the way back in
// _kest_hash_iter_get_int_key.
void *int_key(int key) { return reinterpret_cast<void *>(static_cast<intptr_t>(key)); }

void *uintptr_key(uintptr_t key) { return reinterpret_cast<void *>(key); }

// An absent key and a key stored with a null value both give null.
void *lookup(KestHashTable *table, void *key) {
  KestHashEntry *entry = table->find_function(table, key, false, nullptr, nullptr);
  return entry == nullptr ? nullptr : entry->value;
}

bool remove_key(KestHashTable *table, void *key) {
  KestHashEntry **bucket = nullptr;
  KestHashEntry *entry = table->find_function(table, key, false, &bucket, nullptr);
  if (entry == nullptr)
    return false;
  remove_entry(table, bucket, entry);
  return true;
}

// Stores key and value in an entry that has just been found or created.
void replace_key_and_value(KestHashTable *table, KestHashEntry *entry, void *key, void *value) {
  // Without a key free function an existing entry keeps its first key pointer, and the new one is
  // not stored; that first string must then outlive the entry. With one, the table takes the new
  // key and releases the old, unless both are the same pointer.
  if (table->free_key_function != nullptr && entry->key != key) {
    table->free_key_function(entry->key);
    entry->key = key;
  }
  // An entry just created holds a null value, so storing a non-null value passes null to the free
  // function here.
  if (table->free_value_function != nullptr && entry->value != value)
    table->free_value_function(entry->value);
  entry->value = value;
}

// On failure neither key nor value has been taken or released, so both still belong to the caller.
bool insert(KestHashTable *table, void *key, void *value) {
  KestHashEntry *entry = table->find_function(table, key, true, nullptr, nullptr);
  if (entry == nullptr)
    return false;
  replace_key_and_value(table, entry, key, value);
  return true;
}

}  // namespace

KestHashTable *_kest_hash_table_new(KestHashType type, KestFreeFunction key_free_function,
                                    KestFreeFunction value_free_function) {
  KestHashTable *table = kest_new0(KestHashTable, 1);
  if (table == nullptr)
    return nullptr;
  table->entry_pool = _kest_mem_pool_new(sizeof(KestHashEntry), true);
  // Without its pool the table could never hold an entry, so the half-built table is released and
  // the caller sees a single kind of failure.
  if (table->entry_pool == nullptr) {
    kest_free(table);
    return nullptr;
  }
  table->refcount = 1;
  for (int i = 0; i < KEST_N_STATIC_BUCKETS; ++i)
    table->static_buckets[i] = nullptr;
  table->buckets = table->static_buckets;
  table->n_buckets = KEST_N_STATIC_BUCKETS;
  table->n_entries = 0;
  table->hi_rebuild_size = KEST_N_STATIC_BUCKETS * 3;
  table->lo_rebuild_size = 0;
  table->down_shift = 28;
  table->mask = 3;
  table->key_type = type;
  // Integer and pointer-sized keys share one function, as both are compared by the bits of the
  // stored pointer.
  table->find_function = type == KEST_HASH_STRING ? find_string_function : find_direct_function;
  table->free_key_function = key_free_function;
  table->free_value_function = value_free_function;
  return table;
}

// The count is a plain integer with no lock, so callers on several threads must serialise their
// use of the table.
KestHashTable *_kest_hash_table_ref(KestHashTable *table) {
  table->refcount += 1;
  return table;
}

void _kest_hash_table_unref(KestHashTable *table) {
  table->refcount -= 1;
  if (table->refcount > 0)
    return;
  for (int i = 0; i < table->n_buckets; ++i) {
    // Entries are not unlinked one by one, because freeing the pool below drops them together.
    // Free functions must not use the table here: its chains still hold entries whose keys are
    // already released.
    for (KestHashEntry *entry = table->buckets[i]; entry != nullptr; entry = entry->next)
      free_entry_data(table, entry);
  }
  _kest_mem_pool_free(table->entry_pool);
  if (table->buckets != table->static_buckets)
    kest_free(table->buckets);
  kest_free(table);
}

void *_kest_hash_table_lookup_string(KestHashTable *table, const char *key) {
  return lookup(table, const_cast<char *>(key));
}

void *_kest_hash_table_lookup_int(KestHashTable *table, int key) { return lookup(table, int_key(key)); }

void *_kest_hash_table_lookup_uintptr(KestHashTable *table, uintptr_t key) {
  return lookup(table, uintptr_key(key));
}

bool _kest_hash_table_insert_string(KestHashTable *table, char *key, void *value) {
  return insert(table, key, value);
}

bool _kest_hash_table_insert_int(KestHashTable *table, int key, void *value) {
  return insert(table, int_key(key), value);
}

bool _kest_hash_table_insert_uintptr(KestHashTable *table, uintptr_t key, void *value) {
  return insert(table, uintptr_key(key), value);
}

bool _kest_hash_table_remove_string(KestHashTable *table, const char *key) {
  return remove_key(table, const_cast<char *>(key));
}

bool _kest_hash_table_remove_int(KestHashTable *table, int key) { return remove_key(table, int_key(key)); }

bool _kest_hash_table_remove_uintptr(KestHashTable *table, uintptr_t key) {
  return remove_key(table, uintptr_key(key));
}

// Keeps the bucket array at its size. A table emptied at 64 buckets goes to 16 on the first
// insertion and to 4 on the second.
void _kest_hash_table_remove_all(KestHashTable *table) {
  KestHashIter iter;
  _kest_hash_iter_init(table, &iter);
  while (_kest_hash_iter_next(&iter))
    _kest_hash_iter_remove_entry(&iter);
}

// The result is an ordinary entry of this table's pool under another type, so it must be inserted
// into or given back to this same table.
KestPreallocatedHash *_kest_hash_table_preallocate_entry(KestHashTable *table) {
  return reinterpret_cast<KestPreallocatedHash *>(_kest_mem_pool_alloc(table->entry_pool));
}

void _kest_hash_table_insert_string_preallocated(KestHashTable *table, KestPreallocatedHash *preallocated,
                                                 char *key, void *value) {
  // With a non-null reserved entry the search cannot return null: a new key uses that entry, an
  // existing one sends it back to the pool, and a failed rebuild is tolerated. Either way the
  // caller must not use the reserved entry again.
  KestHashEntry *entry =
      table->find_function(table, key, true, nullptr, reinterpret_cast<KestHashEntry *>(preallocated));
  replace_key_and_value(table, entry, key, value);
}

void _kest_hash_table_free_preallocated_entry(KestHashTable *table, KestPreallocatedHash *preallocated) {
  free_entry(table, reinterpret_cast<KestHashEntry *>(preallocated));
}

void _kest_hash_iter_init(KestHashTable *table, KestHashIter *iter) {
  KestRealHashIter *real = real_iter(iter);
  real->table = table;
  real->bucket = nullptr;
  real->entry = nullptr;
  real->next_entry = nullptr;
  real->next_bucket = 0;
  real->n_entries_on_init = table->n_entries;
}

bool _kest_hash_iter_next(KestHashIter *iter) {
  KestRealHashIter *real = real_iter(iter);
  KestHashTable *table = real->table;
  if (table == nullptr)
    return false;
  // Runs only when the current chain is used up, and skips empty buckets. Clearing table at the
  // end makes further calls return false.
  while (real->next_entry == nullptr) {
    if (real->next_bucket >= table->n_buckets) {
      real->table = nullptr;
      real->bucket = nullptr;
      real->entry = nullptr;
      return false;
    }
    real->bucket = &table->buckets[real->next_bucket];
    real->next_entry = *real->bucket;
    real->next_bucket += 1;
  }
  real->entry = real->next_entry;
  real->next_entry = real->entry->next;
  return true;
}

void _kest_hash_iter_remove_entry(KestHashIter *iter) {
  KestRealHashIter *real = real_iter(iter);
  if (real->table == nullptr || real->entry == nullptr)
    return;
  remove_entry(real->table, real->bucket, real->entry);
  // With no current entry, a second removal does nothing and the getters return null or 0 until
  // the next step.
  real->entry = nullptr;
}

void *_kest_hash_iter_get_value(KestHashIter *iter) {
  KestRealHashIter *real = real_iter(iter);
  return real->entry == nullptr ? nullptr : real->entry->value;
}

void _kest_hash_iter_set_value(KestHashIter *iter, void *value) {
  KestRealHashIter *real = real_iter(iter);
  KestHashEntry *entry = real->entry;
  if (entry == nullptr)
    return;
  if (real->table->free_value_function != nullptr && entry->value != value)
    real->table->free_value_function(entry->value);
  entry->value = value;
}

// Returns 0 when there is no current entry, which looks the same as a stored key of 0.
int _kest_hash_iter_get_int_key(KestHashIter *iter) {
  KestRealHashIter *real = real_iter(iter);
  return real->entry == nullptr ? 0 : static_cast<int>(reinterpret_cast<intptr_t>(real->entry->key));
}

uintptr_t _kest_hash_iter_get_uintptr_key(KestHashIter *iter) {
  KestRealHashIter *real = real_iter(iter);
  return real->entry == nullptr ? 0 : reinterpret_cast<uintptr_t>(real->entry->key);
}

const char *_kest_hash_iter_get_string_key(KestHashIter *iter) {
  KestRealHashIter *real = real_iter(iter);
  return real->entry == nullptr ? nullptr : static_cast<const char *>(real->entry->key);
}

// A created entry keeps the key pointer passed in, while a found one keeps its own and the passed
// key is not released. When false is returned the iterator has not been written to.
bool _kest_hash_iter_lookup(KestHashTable *table, void *key, bool create_if_not_found, KestHashIter *iter) {
  KestRealHashIter *real = real_iter(iter);
  KestHashEntry **bucket = nullptr;
  KestHashEntry *entry = table->find_function(table, key, create_if_not_found, &bucket, nullptr);
  if (entry == nullptr)
    return false;
  real->table = table;
  real->bucket = bucket;
  real->entry = entry;
  real->next_entry = entry->next;
  // Scanning resumes after this chain: for an entry in bucket 2 it goes on with bucket 3. Entries
  // in earlier buckets, or earlier in the same chain, are not visited.
  real->next_bucket = static_cast<int>(bucket - table->buckets) + 1;
  real->n_entries_on_init = table->n_entries;
  return true;
}
