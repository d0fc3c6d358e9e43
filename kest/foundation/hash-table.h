// Hash tables keyed by strings, integers or pointer-sized integers.
// Entries come from a pool private to each table; small tables (up to 11
// entries) use four buckets stored in the table itself.  The table owns
// its keys and values only when it is given free functions for them.
#ifndef KEST_HASH_TABLE_H
#define KEST_HASH_TABLE_H

#include <cstdint>

#include "kest/kest-memory.h"
#include "kest/foundation/mem-pool.h"

enum KestHashType {
  KEST_HASH_STRING = 0,
  KEST_HASH_INT = 1,
  KEST_HASH_UINTPTR = 2,
};

struct KestHashEntry {
  KestHashEntry *next;  // next entry in the bucket chain
  void *key;            // integer keys are stored in the pointer
  void *value;
};

struct KestHashTable;

// Looks key up; with create_if_not_found, adds an entry with a null value
// when it is absent (taking `preallocated` if it is not null), which may
// rebuild the table.  *bucket receives the chain that holds the entry.
typedef KestHashEntry *(*KestFindEntryFunction)(KestHashTable *table, void *key, bool create_if_not_found,
                                                KestHashEntry ***bucket, KestHashEntry *preallocated);

inline constexpr int KEST_N_STATIC_BUCKETS = 4;

struct KestHashTable {
  int refcount;
  KestHashEntry **buckets;  // points at static_buckets while the table is small
  KestHashEntry *static_buckets[KEST_N_STATIC_BUCKETS];
  int n_buckets;            // a power of 4, at least 4
  int n_entries;
  int hi_rebuild_size;      // grow when n_entries reaches this
  int lo_rebuild_size;      // shrink when n_entries falls below this
  int down_shift;           // used by the integer-key hash
  int mask;                 // bucket index mask
  KestHashType key_type;
  KestFindEntryFunction find_function;
  KestFreeFunction free_key_function;
  KestFreeFunction free_value_function;
  KestMemPool *entry_pool;
};

// An entry taken from the table's pool in advance.
struct KestPreallocatedHash;

// Public-sized iterator; its contents are private.
struct KestHashIter {
  void *dummy1;
  void *dummy2;
  void *dummy3;
  void *dummy4;
  int32_t dummy5;
  int32_t dummy6;
};

// Null when out of memory.  The free functions (either may be null) are
// called on every key and value the table drops; value free functions
// must accept null.
KestHashTable *_kest_hash_table_new(KestHashType type, KestFreeFunction key_free_function,
                                    KestFreeFunction value_free_function);
KestHashTable *_kest_hash_table_ref(KestHashTable *table);
// At zero, releases every key and value through the free functions and
// frees the table.
void _kest_hash_table_unref(KestHashTable *table);

void *_kest_hash_table_lookup_string(KestHashTable *table, const char *key);
void *_kest_hash_table_lookup_int(KestHashTable *table, int key);
void *_kest_hash_table_lookup_uintptr(KestHashTable *table, uintptr_t key);

// False only when no entry could be allocated; the table is then
// unchanged.  An existing key keeps its entry: a stored key at another
// address than the new one is released (with a key free function), and a
// stored value that differs from the new one is released.
bool _kest_hash_table_insert_string(KestHashTable *table, char *key, void *value);
bool _kest_hash_table_insert_int(KestHashTable *table, int key, void *value);
bool _kest_hash_table_insert_uintptr(KestHashTable *table, uintptr_t key, void *value);

// True when the key was found and removed; its key and value are released.
bool _kest_hash_table_remove_string(KestHashTable *table, const char *key);
bool _kest_hash_table_remove_int(KestHashTable *table, int key);
bool _kest_hash_table_remove_uintptr(KestHashTable *table, uintptr_t key);

void _kest_hash_table_remove_all(KestHashTable *table);

// Insertion in two steps: take an entry early (null when out of memory),
// insert with it later, which cannot fail.
KestPreallocatedHash *_kest_hash_table_preallocate_entry(KestHashTable *table);
void _kest_hash_table_insert_string_preallocated(KestHashTable *table, KestPreallocatedHash *preallocated,
                                                 char *key, void *value);
void _kest_hash_table_free_preallocated_entry(KestHashTable *table, KestPreallocatedHash *preallocated);

inline int _kest_hash_table_get_n_entries(KestHashTable *table) { return table->n_entries; }

// Iteration visits every entry once.  The current entry may be removed
// through the iterator; any other change to the table (in particular an
// insertion) invalidates the iterator.
void _kest_hash_iter_init(KestHashTable *table, KestHashIter *iter);
// False at the end, after which the iterator holds no table.
bool _kest_hash_iter_next(KestHashIter *iter);
// Removes the current entry, releasing its key and value; iteration may go
// on with _kest_hash_iter_next.
void _kest_hash_iter_remove_entry(KestHashIter *iter);
void *_kest_hash_iter_get_value(KestHashIter *iter);
// Releases the old value through the value free function when it differs
// from the new one.
void _kest_hash_iter_set_value(KestHashIter *iter, void *value);
int _kest_hash_iter_get_int_key(KestHashIter *iter);
uintptr_t _kest_hash_iter_get_uintptr_key(KestHashIter *iter);
const char *_kest_hash_iter_get_string_key(KestHashIter *iter);
// Positions the iterator on the entry for key (a string, or an integer
// cast to a pointer), creating one with a null value when asked to.  False
// when the key is absent and not to be created, or when creating it
// fails.  Iteration then continues from that entry.
bool _kest_hash_iter_lookup(KestHashTable *table, void *key, bool create_if_not_found, KestHashIter *iter);

#endif
