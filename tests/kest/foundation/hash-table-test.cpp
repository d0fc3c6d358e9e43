// Hash tables: the three key types, bucket growth and shrinking, replace
// semantics with free functions, iteration with removal, pre-allocated
// insertion and behaviour when allocations fail.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kest/foundation/fault-injection.h"
#include "kest/foundation/hash-table.h"
#include "kest/foundation/memory-internal.h"
#include "tests/support/alloc-sweep.h"

namespace {

// The tests that claim to cover the key types loop over this array, so a further type needs an
// entry here as well as a case in type_name and in the switches of Keys.
const KestHashType kAllTypes[] = {KEST_HASH_STRING, KEST_HASH_INT, KEST_HASH_UINTPTR};

// Labels the SCOPED_TRACE output of the per-type loops. The "?" is reached only for a value
// outside the three cases.
const char *type_name(KestHashType type) {
  switch (type) {
    case KEST_HASH_STRING:
      return "string keys";
    case KEST_HASH_INT:
      return "int keys";
    case KEST_HASH_UINTPTR:
      return "uintptr keys";
  }
  return "?";
}

// Makes a recognisable fake value: value_for(0) is 16, value_for(1) is 32. For i >= 0 the result
// is not null, so a null from a lookup can only mean that the key is absent. The pointers refer to
// no memory, so tables that hold them are created without a value free function.
void *value_for(int i) { return reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1) * 16); }

// Keys of one type in their raw (pointer) form, with insert/lookup/remove
// dispatched to the matching typed function.  String keys live here, so the
// table does not own them.
class Keys {
 public:
  explicit Keys(KestHashType type) : type_(type) {}

  // The i-th key of a sequence that covers negative ints and high bits.
  void *nth(int i) {
    // Calling this twice with the same i gives equal keys, but for strings they are two separate
    // copies at different addresses. Tests use this to look up a key through a pointer other than
    // the stored one.
    switch (type_) {
      case KEST_HASH_STRING:
        return raw_string("key-" + std::to_string(i));
      case KEST_HASH_INT:
        // Starts negative and crosses zero: nth(0) is -500000, nth(63) is -1103 and nth(64) is
        // 6816. The largest index used here, 19999, gives 157872081, which fits an int.
        return int_raw(i * 7919 - 500000);
      case KEST_HASH_UINTPTR:
        // The product wraps modulo the width of uintptr_t. The multiplier is odd, so different
        // indexes still give different keys, and nth(0) is 0, which in raw form is a null pointer
        // but a valid key.
        return reinterpret_cast<void *>(static_cast<uintptr_t>(i) * static_cast<uintptr_t>(0x9E3779B97F4A7C15ULL));
    }
    return nullptr;
  }

  // The returned pointer stays valid as long as this Keys object, because push_back on a deque
  // does not move existing elements. In a vector, growth would move the strings, and short ones
  // that store their characters inside the object would change address.
  void *raw_string(const std::string &s) {
    strings_.push_back(s);
    return const_cast<char *>(strings_.back().c_str());
  }
  // Goes through intptr_t so that the sign is extended: -1 becomes a pointer with all bits set,
  // and the reverse casts in insert, lookup and remove turn it back into -1.
  static void *int_raw(int k) { return reinterpret_cast<void *>(static_cast<intptr_t>(k)); }

  // Passes on the table's result, where false means that the entry could not be added. A string
  // key is handed over as the pointer itself, so it must outlive its entry unless the table has a
  // key free function.
  bool insert(KestHashTable *t, void *key, void *value) const {
    switch (type_) {
      case KEST_HASH_STRING:
        return _kest_hash_table_insert_string(t, static_cast<char *>(key), value);
      case KEST_HASH_INT:
        return _kest_hash_table_insert_int(t, static_cast<int>(reinterpret_cast<intptr_t>(key)), value);
      case KEST_HASH_UINTPTR:
        return _kest_hash_table_insert_uintptr(t, reinterpret_cast<uintptr_t>(key), value);
    }
    return false;
  }

  void *lookup(KestHashTable *t, void *key) const {
    switch (type_) {
      case KEST_HASH_STRING:
        return _kest_hash_table_lookup_string(t, static_cast<const char *>(key));
      case KEST_HASH_INT:
        return _kest_hash_table_lookup_int(t, static_cast<int>(reinterpret_cast<intptr_t>(key)));
      case KEST_HASH_UINTPTR:
        return _kest_hash_table_lookup_uintptr(t, reinterpret_cast<uintptr_t>(key));
    }
    return nullptr;
  }

  bool remove(KestHashTable *t, void *key) const {
    switch (type_) {
      case KEST_HASH_STRING:
        return _kest_hash_table_remove_string(t, static_cast<const char *>(key));
      case KEST_HASH_INT:
        return _kest_hash_table_remove_int(t, static_cast<int>(reinterpret_cast<intptr_t>(key)));
      case KEST_HASH_UINTPTR:
        return _kest_hash_table_remove_uintptr(t, reinterpret_cast<uintptr_t>(key));
    }
    return false;
  }

  // The key the iterator stands on, in raw form.
  void *iter_key(KestHashIter *iter) const {
    // For strings this is the pointer the table stores, not a copy, so it must be read before the
    // entry or the string goes away.
    switch (type_) {
      case KEST_HASH_STRING:
        return const_cast<char *>(_kest_hash_iter_get_string_key(iter));
      case KEST_HASH_INT:
        return int_raw(_kest_hash_iter_get_int_key(iter));
      case KEST_HASH_UINTPTR:
        return reinterpret_cast<void *>(_kest_hash_iter_get_uintptr_key(iter));
    }
    return nullptr;
  }

  // A comparable form of a raw key (string contents, or the number).
  std::string id(void *key) const {
    // Strings go by content because equal keys can sit at different addresses. Numbers are printed
    // from the raw pointer as unsigned, so a negative int shows up as a large number, which is
    // still unique to that key.
    if (type_ == KEST_HASH_STRING)
      return "s:" + std::string(static_cast<const char *>(key));
    return "n:" + std::to_string(reinterpret_cast<uintptr_t>(key));
  }

 private:
  KestHashType type_;
  std::deque<std::string> strings_;  // stable addresses
};

// Key id -> value, as seen by iterating the whole table.
std::map<std::string, void *> contents(KestHashTable *t, const Keys &keys) {
  // A sorted map makes the result independent of bucket order, so tables with different bucket
  // counts or insertion histories can be compared with ==.
  std::map<std::string, void *> out;
  KestHashIter iter;
  _kest_hash_iter_init(t, &iter);
  while (_kest_hash_iter_next(&iter)) {
    // emplace leaves the map alone and reports false when the id is already there, which is how a
    // key returned twice by the iterator is noticed.
    bool fresh = out.emplace(keys.id(keys.iter_key(&iter)), _kest_hash_iter_get_value(&iter)).second;
    EXPECT_TRUE(fresh) << "key visited twice";
  }
  return out;
}

// Walks the bucket array directly to measure how well the hash spreads its keys. An empty table
// gives 0.
int longest_chain(KestHashTable *t) {
  int longest = 0;
  for (int b = 0; b < t->n_buckets; ++b) {
    int n = 0;
    for (KestHashEntry *e = t->buckets[b]; e != nullptr; e = e->next)
      ++n;
    longest = std::max(longest, n);
  }
  return longest;
}

// Seven keys per type go into a table that still has 4 buckets, so at least two of them share a
// chain and the removals have to unlink entries from chains with neighbours.
TEST(HashTable, EachKeyTypeStoresFindsAndRemovesItsEdgeKeys) {
  for (KestHashType type : kAllTypes) {
    SCOPED_TRACE(type_name(type));
    Keys keys(type);
    std::vector<void *> edge;
    switch (type) {
      case KEST_HASH_STRING:
        // Covers the empty string, a prefix pair, the same letters in another order, and a byte
        // with the high bit set, which is negative where char is signed.
        for (const char *s : {"", "a", "ab", "ba", "key\xff", "\x01"})
          edge.push_back(keys.raw_string(s));
        edge.push_back(keys.raw_string(std::string(1000, 'x')));
        break;
      case KEST_HASH_INT:
        // Besides the limits of int, the last two keys differ from 0 only in high bits, which a
        // hash that looks at the low bits alone would put in the same bucket.
        for (int k : {INT_MIN, -1, 0, 1, INT_MAX, 1 << 28, 3 << 28})
          edge.push_back(Keys::int_raw(k));
        break;
      case KEST_HASH_UINTPTR:
        // Zero and UINTPTR_MAX check that no key is reserved as a marker for an empty slot. The
        // shift by 63 needs a 64-bit uintptr_t.
        for (uintptr_t k : {uintptr_t{0}, uintptr_t{1}, UINTPTR_MAX, uintptr_t{1} << 63, uintptr_t{0x1000},
                            uintptr_t{1} << 28, uintptr_t{3} << 28})
          edge.push_back(reinterpret_cast<void *>(k));
        break;
    }

    KestHashTable *t = _kest_hash_table_new(type, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    for (size_t i = 0; i < edge.size(); ++i)
      ASSERT_TRUE(keys.insert(t, edge[i], value_for(static_cast<int>(i))));
    EXPECT_EQ(_kest_hash_table_get_n_entries(t), static_cast<int>(edge.size()));
    for (size_t i = 0; i < edge.size(); ++i)
      EXPECT_EQ(keys.lookup(t, edge[i]), value_for(static_cast<int>(i))) << "key " << i;

    // The number 2 is in neither numeric list and "b" is not in the string list. The raw form of a
    // small positive int is the same as that of the equal uintptr_t, so int_raw serves both
    // numeric types.
    void *absent = type == KEST_HASH_STRING ? keys.raw_string("b") : Keys::int_raw(2);
    EXPECT_EQ(keys.lookup(t, absent), nullptr);
    EXPECT_FALSE(keys.remove(t, absent));

    // After each removal the key must be gone, a second removal must report false, and the keys
    // not yet removed must still be found. Unlinking the wrong entry, or cutting off the rest of a
    // chain, would show up in the inner loop.
    for (size_t i = 0; i < edge.size(); ++i) {
      EXPECT_TRUE(keys.remove(t, edge[i])) << "key " << i;
      EXPECT_EQ(keys.lookup(t, edge[i]), nullptr) << "key " << i;
      EXPECT_FALSE(keys.remove(t, edge[i])) << "key " << i;
      for (size_t j = i + 1; j < edge.size(); ++j)
        EXPECT_EQ(keys.lookup(t, edge[j]), value_for(static_cast<int>(j))) << "key " << j << " after removing " << i;
    }
    EXPECT_EQ(_kest_hash_table_get_n_entries(t), 0);
    _kest_hash_table_unref(t);
  }
}

// The lookups and the removal use buffers other than the stored one, so comparing pointers would
// fail here. The two misses are one character shorter and one character longer than the key, which
// catches a comparison that stops at a common prefix.
TEST(HashTable, StringKeysCompareByContent) {
  KestHashTable *t = _kest_hash_table_new(KEST_HASH_STRING, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  char stored[] = "org.ostrel.Kest";
  ASSERT_TRUE(_kest_hash_table_insert_string(t, stored, value_for(1)));
  std::string other = "org.ostrel.Kest";
  EXPECT_EQ(_kest_hash_table_lookup_string(t, other.c_str()), value_for(1));
  EXPECT_EQ(_kest_hash_table_lookup_string(t, "org.ostrel.Kes"), nullptr);
  EXPECT_EQ(_kest_hash_table_lookup_string(t, "org.ostrel.Kest."), nullptr);
  EXPECT_TRUE(_kest_hash_table_remove_string(t, other.c_str()));
  EXPECT_EQ(_kest_hash_table_get_n_entries(t), 0);
  _kest_hash_table_unref(t);
}

// Bucket counts are part of the table's performance contract: 4 inline
// buckets up to 11 entries, then 16 from 12 entries and 64 from 48.
TEST(HashTable, GrowsAtTwelveAndFortyEightEntriesAndShrinksOnlyOnInsertion) {
  // The thresholds do not depend on the key type, so the same counts are expected for the three
  // types.
  for (KestHashType type : kAllTypes) {
    SCOPED_TRACE(type_name(type));
    Keys keys(type);
    std::vector<void *> k;
    for (int i = 0; i < 200; ++i)
      k.push_back(keys.nth(i));

    KestHashTable *t = _kest_hash_table_new(type, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->n_buckets, 4);
    EXPECT_EQ(t->buckets, t->static_buckets);
    for (int i = 0; i < 48; ++i) {
      ASSERT_TRUE(keys.insert(t, k[i], value_for(i)));
      int n = i + 1;
      // The count includes the entry just inserted: 11 gives 4 buckets, 12 gives 16, 47 still
      // gives 16 and 48 gives 64. Each limit is three times the current bucket count.
      int expected = n < 12 ? 4 : n < 48 ? 16 : 64;
      ASSERT_EQ(t->n_buckets, expected) << "after " << n << " entries";
      if (n < 12) {
        EXPECT_EQ(t->buckets, t->static_buckets) << "a small table allocates no bucket array";
      }
    }
    for (int i = 0; i < 48; ++i)
      ASSERT_EQ(keys.lookup(t, k[i]), value_for(i)) << "key " << i;

    // Removals never rebuild.
    for (int i = 5; i < 48; ++i)
      ASSERT_TRUE(keys.remove(t, k[i]));
    // Five entries are left in 64 buckets. Keeping the array on removal is what lets an iterator
    // remove entries while it walks the chains.
    EXPECT_EQ(t->n_buckets, 64);

    // The next insertion finds 6 < 48 entries and shrinks to 16 buckets,
    // the one after it (7 < 12) to the 4 inline buckets.
    ASSERT_TRUE(keys.insert(t, k[100], value_for(100)));
    // Six entries would also fit the inline buckets, but one insertion moves the table by a single
    // step, from 64 to 16.
    EXPECT_EQ(t->n_buckets, 16);
    ASSERT_TRUE(keys.insert(t, k[101], value_for(101)));
    EXPECT_EQ(t->n_buckets, 4);
    // With 8 entries the table stays at 4 buckets, as the inline array is the smallest size.
    ASSERT_TRUE(keys.insert(t, k[102], value_for(102)));
    EXPECT_EQ(t->n_buckets, 4);

    std::map<std::string, void *> expected;
    for (int i : {0, 1, 2, 3, 4, 100, 101, 102})
      expected[keys.id(k[i])] = value_for(i);
    // Compares the complete contents, so an entry lost, doubled or brought back by the two
    // shrinking rebuilds would be seen.
    EXPECT_EQ(contents(t, keys), expected);
    for (int i = 5; i < 48; ++i)
      EXPECT_EQ(keys.lookup(t, k[i]), nullptr);

    // After shrinking, growth happens again at 12 entries.
    for (int i = 103; i < 106; ++i)
      ASSERT_TRUE(keys.insert(t, k[i], value_for(i)));
    // The 8 entries checked above plus keys 103 to 105 make 11, one short of the growth threshold.
    EXPECT_EQ(_kest_hash_table_get_n_entries(t), 11);
    EXPECT_EQ(t->n_buckets, 4);
    ASSERT_TRUE(keys.insert(t, k[106], value_for(106)));
    EXPECT_EQ(t->n_buckets, 16);
    for (int i : {0, 1, 2, 3, 4, 100, 101, 102, 103, 104, 105, 106})
      EXPECT_EQ(keys.lookup(t, k[i]), value_for(i)) << "key " << i;
    _kest_hash_table_unref(t);
  }
}

// Checks that lookups still work after many rebuilds and that the hash makes use of the larger
// bucket range.
TEST(HashTable, LargeTablesSpreadTheirKeys) {
  constexpr int kEntries = 20000;
  for (KestHashType type : kAllTypes) {
    SCOPED_TRACE(type_name(type));
    Keys keys(type);
    KestHashTable *t = _kest_hash_table_new(type, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    std::vector<void *> k;
    for (int i = 0; i < kEntries; ++i) {
      k.push_back(keys.nth(i));
      ASSERT_TRUE(keys.insert(t, k[i], value_for(i)));
    }
    // Growth multiplies the buckets by 4 once the entries reach three times their number. At 4096
    // buckets that happens at 12288 entries, and the next step at 16384 buckets would need 49152.
    EXPECT_EQ(t->n_buckets, 16384);  // 12288 <= 20000 < 49152
    for (int i = 0; i < kEntries; ++i)
      ASSERT_EQ(keys.lookup(t, k[i]), value_for(i)) << "key " << i;
    // A hash that ignores part of its bucket range piles keys up.
    EXPECT_LE(longest_chain(t), 12);
    _kest_hash_table_unref(t);
  }
}

// Records what a free function was called with.
struct FreeLog {
  // Maps a block to the number of times it was released. An address reused by a later allocation
  // would be counted twice, so the tests allocate the blocks of a case before the table releases
  // the first of them.
  std::map<void *, int> freed;
  int null_calls = 0;
};
// A free function receives nothing but the pointer, so the logs have to be reached through
// globals. They are null outside a HashTableFreeFunctions test, so a table using these functions
// must be gone before TearDown.
FreeLog *g_key_log = nullptr;
FreeLog *g_value_log = nullptr;

// Nulls are counted apart from the map, so that freed.size() is the number of distinct real blocks
// released. The block is really freed as well, so a test must not touch it after the table has
// dropped it.
void log_and_free(FreeLog *log, void *p) {
  if (p == nullptr)
    log->null_calls += 1;
  else
    log->freed[p] += 1;
  kest_free(p);
}
void free_key(void *p) { log_and_free(g_key_log, p); }
void free_value(void *p) { log_and_free(g_value_log, p); }

// Connects the global logs to members of the fixture, so each test starts with empty ones. Tests
// with several cases assign a fresh FreeLog between them, which keeps the address and therefore
// the globals valid.
class HashTableFreeFunctions : public testing::Test {
 protected:
  void SetUp() override {
    g_key_log = &keys_;
    g_value_log = &values_;
  }
  void TearDown() override {
    g_key_log = nullptr;
    g_value_log = nullptr;
  }
  // Keys and values come from the kest allocator because log_and_free passes them to kest_free.
  static char *dup(const char *s) { return _kest_strdup(s); }
  static void *block() { return kest_malloc(8); }
  // Every block handed to the table is released exactly once.
  void expect_each_freed_once(const std::vector<void *> &blocks, const FreeLog &log) {
    // The count test comes first because at() throws for a missing block, while a block that was
    // not released should be reported as 0. Comparing the sizes afterwards catches the release of
    // a pointer that was not in the list, which must hold no duplicates.
    for (void *b : blocks)
      EXPECT_EQ(log.freed.count(b) ? log.freed.at(b) : 0, 1) << "block " << b;
    EXPECT_EQ(log.freed.size(), blocks.size());
  }
  FreeLog keys_;
  FreeLog values_;
};

TEST_F(HashTableFreeFunctions, ReplacingAnExistingKeyReleasesWhatItDrops) {
  // Each row says whether the second insertion passes a new pointer for the key and for the value.
  // In the third row, "name" is duplicated again and the value is kept, so the first key is
  // released and no value is.
  struct Case {
    const char *name;
    bool new_key_pointer;
    bool new_value;
    int key_frees;    // when the replacing insertion returns
    int value_frees;
  } cases[] = {
      {"same key, same value", false, false, 0, 0},
      {"same key, new value", false, true, 0, 1},
      {"equal key elsewhere, same value", true, false, 1, 0},
      {"equal key elsewhere, new value", true, true, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    keys_ = FreeLog();
    values_ = FreeLog();
    KestHashTable *t = _kest_hash_table_new(KEST_HASH_STRING, free_key, free_value);
    ASSERT_NE(t, nullptr);
    char *key1 = dup("name");
    void *value1 = block();
    ASSERT_TRUE(_kest_hash_table_insert_string(t, key1, value1));
    // The entry is created with a null value and then given the real one, and that change hands
    // the old null to the free function. A value free function therefore has to accept null.
    EXPECT_EQ(values_.null_calls, 1) << "a new entry's null value goes through the value free function";
    EXPECT_TRUE(keys_.freed.empty());
    EXPECT_TRUE(values_.freed.empty());

    // When the same pointer is passed again the table must not release it, since the entry still
    // refers to it after the insertion.
    char *key2 = c.new_key_pointer ? dup("name") : key1;
    void *value2 = c.new_value ? block() : value1;
    ASSERT_TRUE(_kest_hash_table_insert_string(t, key2, value2));
    EXPECT_EQ(_kest_hash_table_get_n_entries(t), 1);
    // Looks at the logs before the table is released, to tell what the replacement itself dropped
    // from what the final unref will drop.
    EXPECT_EQ(static_cast<int>(keys_.freed.size()), c.key_frees);
    EXPECT_EQ(static_cast<int>(values_.freed.size()), c.value_frees);
    if (c.key_frees) {
      EXPECT_EQ(keys_.freed.count(key1), 1u);
    }
    if (c.value_frees) {
      EXPECT_EQ(values_.freed.count(value1), 1u);
    }
    EXPECT_EQ(_kest_hash_table_lookup_string(t, "name"), value2);
    KestHashIter iter;
    // The lookup does not create an entry, so the literal behind the const_cast is compared but
    // not stored, and the key free function will not see it.
    ASSERT_TRUE(_kest_hash_iter_lookup(t, const_cast<char *>("name"), false, &iter));
    EXPECT_EQ(_kest_hash_iter_get_string_key(&iter), key2) << "the table keeps the pointer it was last given";

    // The last unref releases the pointers still held, key2 and value2. Together with what the
    // replacement dropped, that must account for each distinct block once, so a pointer that was
    // passed twice is listed once.
    _kest_hash_table_unref(t);
    std::vector<void *> all_keys{key1};
    if (key2 != key1)
      all_keys.push_back(key2);
    std::vector<void *> all_values{value1};
    if (value2 != value1)
      all_values.push_back(value2);
    expect_each_freed_once(all_keys, keys_);
    expect_each_freed_once(all_values, values_);
  }
}

TEST_F(HashTableFreeFunctions, EveryWayOfDroppingEntriesReleasesEachOnce) {
  struct Case {
    const char *name;
    // The cases are lambdas without captures, as needed for a plain function pointer. They reach
    // the log through g_value_log instead of the fixture.
    void (*drop)(KestHashTable *t);  // must leave the table empty or gone
  } cases[] = {
      {"remove one by one",
       [](KestHashTable *t) {
         // Uses the same keys as the fill loop below: multiples of 3 from 0 to 87.
         for (int i = 0; i < 30; ++i)
           EXPECT_TRUE(_kest_hash_table_remove_int(t, i * 3));
         _kest_hash_table_unref(t);
       }},
      {"remove_all", [](KestHashTable *t) {
         _kest_hash_table_remove_all(t);
         EXPECT_EQ(_kest_hash_table_get_n_entries(t), 0);
         _kest_hash_table_unref(t);
       }},
      {"iterator removal",
       [](KestHashTable *t) {
         KestHashIter iter;
         _kest_hash_iter_init(t, &iter);
         // Removing the current entry is allowed during a walk, and the following next call
         // carries on with the entry after it.
         while (_kest_hash_iter_next(&iter))
           _kest_hash_iter_remove_entry(&iter);
         _kest_hash_table_unref(t);
       }},
      {"last unref", [](KestHashTable *t) { _kest_hash_table_unref(t); }},
      {"unref after an extra ref",
       [](KestHashTable *t) {
         // The extra reference means two unrefs are needed. The first one must leave the entries
         // alone and the second one releases them.
         EXPECT_EQ(_kest_hash_table_ref(t), t);
         _kest_hash_table_unref(t);
         EXPECT_TRUE(g_value_log->freed.empty()) << "a table still referenced keeps its values";
         _kest_hash_table_unref(t);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    values_ = FreeLog();
    KestHashTable *t = _kest_hash_table_new(KEST_HASH_INT, nullptr, free_value);
    ASSERT_NE(t, nullptr);
    std::vector<void *> values;
    for (int i = 0; i < 30; ++i) {
      values.push_back(block());
      ASSERT_TRUE(_kest_hash_table_insert_int(t, i * 3, values.back()));
    }
    // Filling the table sent one null per new entry through free_value, as the replacement test
    // shows. Resetting the count makes the check after the drop cover the drop alone, which should
    // pass real values and no null.
    values_.null_calls = 0;
    c.drop(t);
    expect_each_freed_once(values, values_);
    EXPECT_EQ(values_.null_calls, 0);
  }
}

TEST_F(HashTableFreeFunctions, IteratorSetValueReleasesTheOldValueOnlyWhenItChanges) {
  KestHashTable *t = _kest_hash_table_new(KEST_HASH_UINTPTR, nullptr, free_value);
  ASSERT_NE(t, nullptr);
  void *first = block();
  ASSERT_TRUE(_kest_hash_table_insert_uintptr(t, 77, first));
  KestHashIter iter;
  ASSERT_TRUE(_kest_hash_iter_lookup(t, reinterpret_cast<void *>(uintptr_t{77}), false, &iter));
  // Setting the value already stored must not release it, or the entry would be left pointing at
  // freed memory.
  _kest_hash_iter_set_value(&iter, first);
  EXPECT_TRUE(values_.freed.empty());
  // Allocated while the first block is still alive, so the two addresses differ and the log can
  // tell them apart.
  void *second = block();
  _kest_hash_iter_set_value(&iter, second);
  EXPECT_EQ(values_.freed.count(first), 1u);
  EXPECT_EQ(_kest_hash_iter_get_value(&iter), second);
  EXPECT_EQ(_kest_hash_table_lookup_uintptr(t, 77), second);
  _kest_hash_table_unref(t);
  expect_each_freed_once({first, second}, values_);
}

TEST(HashIter, RemovingEveryEntryVisitsEachExactlyOnce) {
  for (KestHashType type : kAllTypes) {
    // Takes the empty table, both sides of the growth steps at 12 and 48, and a size that has gone
    // through further rebuilds.
    for (int size : {0, 1, 11, 12, 47, 48, 500}) {
      SCOPED_TRACE(testing::Message() << type_name(type) << ", " << size << " entries");
      Keys keys(type);
      KestHashTable *t = _kest_hash_table_new(type, nullptr, nullptr);
      ASSERT_NE(t, nullptr);
      std::set<std::string> expected;
      for (int i = 0; i < size; ++i) {
        void *k = keys.nth(i);
        ASSERT_TRUE(keys.insert(t, k, value_for(i)));
        expected.insert(keys.id(k));
      }
      // Kept to show that removal through the iterator, like removal by key, does not rebuild the
      // table.
      int buckets = t->n_buckets;
      std::set<std::string> seen;
      KestHashIter iter;
      _kest_hash_iter_init(t, &iter);
      while (_kest_hash_iter_next(&iter)) {
        // The key is read and copied into its id before the removal, because the iterator's entry
        // is gone afterwards.
        EXPECT_TRUE(seen.insert(keys.id(keys.iter_key(&iter))).second) << "visited twice";
        _kest_hash_iter_remove_entry(&iter);
      }
      EXPECT_FALSE(_kest_hash_iter_next(&iter)) << "a finished iterator stays finished";
      EXPECT_EQ(seen, expected);
      EXPECT_EQ(_kest_hash_table_get_n_entries(t), 0);
      EXPECT_EQ(t->n_buckets, buckets);
      // Checks the chain heads themselves, as a count of 0 alone would not show an entry that was
      // left linked.
      for (int b = 0; b < t->n_buckets; ++b)
        EXPECT_EQ(t->buckets[b], nullptr) << "bucket " << b;
      // The emptied table is still usable.
      void *k = keys.nth(size + 1);
      ASSERT_TRUE(keys.insert(t, k, value_for(1)));
      EXPECT_EQ(keys.lookup(t, k), value_for(1));
      _kest_hash_table_unref(t);
    }
  }
}

// 100 entries in 64 buckets must share some chains, so entries that stay and entries that go are
// neighbours. Removing one must neither skip the next nor lose the one before it.
TEST(HashIter, RemovingSomeEntriesKeepsTheOthers) {
  Keys keys(KEST_HASH_STRING);
  KestHashTable *t = _kest_hash_table_new(KEST_HASH_STRING, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(keys.insert(t, keys.nth(i), value_for(i)));
  // Remove the entries with an even value, whatever chain they sit in.
  int visited = 0;
  KestHashIter iter;
  _kest_hash_iter_init(t, &iter);
  while (_kest_hash_iter_next(&iter)) {
    ++visited;
    // Undoes value_for: dividing by 16 gives i + 1. Key 1 has value 32, which gives 2, so it is
    // removed. Key 0 has value 16, which gives 1, so it stays.
    if ((reinterpret_cast<uintptr_t>(_kest_hash_iter_get_value(&iter)) / 16) % 2 == 0)
      _kest_hash_iter_remove_entry(&iter);
  }
  EXPECT_EQ(visited, 100);
  EXPECT_EQ(_kest_hash_table_get_n_entries(t), 50);
  for (int i = 0; i < 100; ++i) {
    void *expected = (i + 1) % 2 == 0 ? nullptr : value_for(i);
    EXPECT_EQ(keys.lookup(t, keys.nth(i)), expected) << "key " << i;
  }
  _kest_hash_table_unref(t);
}

// A successful lookup must leave the iterator where a full walk would be after returning that key.
TEST(HashIter, LookupPositionsTheIteratorWithinTheIterationOrder) {
  for (KestHashType type : kAllTypes) {
    SCOPED_TRACE(type_name(type));
    Keys keys(type);
    KestHashTable *t = _kest_hash_table_new(type, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    std::vector<void *> k;
    for (int i = 0; i < 30; ++i) {
      k.push_back(keys.nth(i));
      ASSERT_TRUE(keys.insert(t, k[i], value_for(i)));
    }
    // Records one complete walk as the reference. The table is not changed afterwards, so the
    // order stays the same for the comparisons below.
    std::vector<std::string> order;
    KestHashIter iter;
    _kest_hash_iter_init(t, &iter);
    while (_kest_hash_iter_next(&iter))
      order.push_back(keys.id(keys.iter_key(&iter)));
    ASSERT_EQ(order.size(), 30u);

    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(_kest_hash_iter_lookup(t, k[i], false, &iter)) << "key " << i;
      EXPECT_EQ(_kest_hash_iter_get_value(&iter), value_for(i));
      size_t pos = std::find(order.begin(), order.end(), keys.id(k[i])) - order.begin();
      std::vector<std::string> rest;
      while (_kest_hash_iter_next(&iter))
        rest.push_back(keys.id(keys.iter_key(&iter)));
      // What follows must be exactly the tail of the recorded order. For the key at position 29
      // that tail is empty, and for the one at position 0 it has 29 entries.
      EXPECT_EQ(rest, std::vector<std::string>(order.begin() + static_cast<long>(pos) + 1, order.end()))
          << "key " << i;
    }
    _kest_hash_table_unref(t);
  }
}

TEST(HashIter, LookupCreatesAnEntryOnlyWhenAsked) {
  for (KestHashType type : kAllTypes) {
    SCOPED_TRACE(type_name(type));
    Keys keys(type);
    KestHashTable *t = _kest_hash_table_new(type, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    // Stops at 11 entries, one short of the first rebuild, so that the creation below triggers it.
    for (int i = 0; i < 11; ++i)
      ASSERT_TRUE(keys.insert(t, keys.nth(i), value_for(i)));
    void *fresh = keys.nth(50);
    KestHashIter iter;
    EXPECT_FALSE(_kest_hash_iter_lookup(t, fresh, false, &iter));
    EXPECT_EQ(_kest_hash_table_get_n_entries(t), 11);

    // This creation makes 12 entries and rebuilds the table underneath.
    ASSERT_TRUE(_kest_hash_iter_lookup(t, fresh, true, &iter));
    EXPECT_EQ(t->n_buckets, 16);
    EXPECT_EQ(_kest_hash_table_get_n_entries(t), 12);
    // A created entry starts with a null value, so the caller is expected to set one through the
    // iterator. Until then a plain lookup cannot tell the entry from a missing key.
    EXPECT_EQ(_kest_hash_iter_get_value(&iter), nullptr);
    EXPECT_EQ(keys.id(keys.iter_key(&iter)), keys.id(fresh));
    _kest_hash_iter_set_value(&iter, value_for(50));
    EXPECT_EQ(keys.lookup(t, fresh), value_for(50));

    // The iterator stands in the rebuilt table: it continues with what
    // follows the new entry, and removal through it unlinks that entry.
    std::vector<std::string> order;
    KestHashIter all;
    _kest_hash_iter_init(t, &all);
    while (_kest_hash_iter_next(&all))
      order.push_back(keys.id(keys.iter_key(&all)));
    auto pos = std::find(order.begin(), order.end(), keys.id(fresh));
    ASSERT_NE(pos, order.end());
    // Walks on with a copy, so that iter itself still stands on the new entry for the removal
    // below.
    KestHashIter rest_iter = iter;
    std::vector<std::string> rest;
    while (_kest_hash_iter_next(&rest_iter))
      rest.push_back(keys.id(keys.iter_key(&rest_iter)));
    EXPECT_EQ(rest, std::vector<std::string>(pos + 1, order.end()));
    _kest_hash_iter_remove_entry(&iter);
    EXPECT_EQ(keys.lookup(t, fresh), nullptr);
    EXPECT_EQ(_kest_hash_table_get_n_entries(t), 11);
    // The other entries were moved to new chains by the rebuild, so they are checked again after
    // the unlinking.
    for (int i = 0; i < 11; ++i)
      EXPECT_EQ(keys.lookup(t, keys.nth(i)), value_for(i)) << "key " << i;
    // Brings the count back to 12, so the checks below can tell a found key from a newly created
    // one.
    ASSERT_TRUE(keys.insert(t, fresh, value_for(50)));

    // An existing key is found, not duplicated.
    ASSERT_TRUE(_kest_hash_iter_lookup(t, keys.nth(3), true, &iter));
    EXPECT_EQ(_kest_hash_iter_get_value(&iter), value_for(3));
    EXPECT_EQ(_kest_hash_table_get_n_entries(t), 12);
    // Removal through a looked-up iterator.
    _kest_hash_iter_remove_entry(&iter);
    EXPECT_EQ(keys.lookup(t, keys.nth(3)), nullptr);
    EXPECT_EQ(_kest_hash_table_get_n_entries(t), 11);
    _kest_hash_table_unref(t);
  }
}

// Pre-allocated insertion must succeed when no allocation can, including
// the insertion whose rebuild cannot get a bucket array.
TEST(HashTablePreallocated, InsertionCannotFail) {
  KestHashTable *t = _kest_hash_table_new(KEST_HASH_STRING, kest_free, nullptr);
  ASSERT_NE(t, nullptr);
  Keys keys(KEST_HASH_STRING);
  std::vector<KestPreallocatedHash *> pre;
  std::vector<char *> owned;
  // Everything the insertions need, entries and key copies alike, is allocated before the faults
  // are switched on. The keys are duplicates because this table releases them with kest_free.
  for (int i = 0; i < 20; ++i) {
    pre.push_back(_kest_hash_table_preallocate_entry(t));
    ASSERT_NE(pre.back(), nullptr);
    owned.push_back(_kest_strdup(("key-" + std::to_string(i)).c_str()));
    ASSERT_NE(owned.back(), nullptr);
  }
  EXPECT_EQ(_kest_hash_table_get_n_entries(t), 0) << "pre-allocation adds no entry";

  // Allocations fail from here until the disarm. No assertion stands in between, as an early
  // return would leave the fault active for later tests.
  _kest_fault_fail_nth_allocation(1, true);
  for (int i = 0; i < 20; ++i)
    _kest_hash_table_insert_string_preallocated(t, pre[i], owned[i], value_for(i));
  _kest_fault_disarm();

  EXPECT_EQ(_kest_hash_table_get_n_entries(t), 20);
  // The thresholds ask for 16 buckets from the 12th entry on. The table instead keeps working with
  // longer chains, here 20 entries in 4 buckets.
  EXPECT_EQ(t->n_buckets, 4) << "the failed rebuild keeps the old buckets";
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(keys.lookup(t, keys.nth(i)), value_for(i)) << "key " << i;
  // The next insertion that can allocate rebuilds.
  char *extra = _kest_strdup("extra");
  // With 21 entries and a working allocator the postponed rebuild takes place, and no entry may be
  // lost in it.
  ASSERT_TRUE(_kest_hash_table_insert_string(t, extra, value_for(99)));
  EXPECT_EQ(t->n_buckets, 16);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(keys.lookup(t, keys.nth(i)), value_for(i)) << "key " << i;
  _kest_hash_table_unref(t);
}

TEST(HashTablePreallocated, UnusedEntriesGoBackToThePool) {
  KestHashTable *t = _kest_hash_table_new(KEST_HASH_STRING, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  char key[] = "dup";
  ASSERT_TRUE(_kest_hash_table_insert_string(t, key, value_for(1)));
  // The baseline counts the one entry in use. A pre-allocated entry raises the pool's count but
  // not the table's number of entries, so a leaked one is visible only here.
  int handed_out = t->entry_pool->allocated_elements;

  // Inserting an existing key with a pre-allocated entry gives it back.
  KestPreallocatedHash *pre = _kest_hash_table_preallocate_entry(t);
  ASSERT_NE(pre, nullptr);
  EXPECT_EQ(t->entry_pool->allocated_elements, handed_out + 1);
  // The key already has an entry, so that one gets the new value and the pre-allocated one is
  // returned to the pool.
  _kest_hash_table_insert_string_preallocated(t, pre, key, value_for(2));
  EXPECT_EQ(t->entry_pool->allocated_elements, handed_out);
  EXPECT_EQ(_kest_hash_table_get_n_entries(t), 1);
  EXPECT_EQ(_kest_hash_table_lookup_string(t, "dup"), value_for(2));

  pre = _kest_hash_table_preallocate_entry(t);
  ASSERT_NE(pre, nullptr);
  // The other way out for a pre-allocated entry: the caller gives it back without having inserted
  // it.
  _kest_hash_table_free_preallocated_entry(t, pre);
  EXPECT_EQ(t->entry_pool->allocated_elements, handed_out);
  EXPECT_EQ(_kest_hash_table_get_n_entries(t), 1);
  _kest_hash_table_unref(t);
}

// The 50 removed entries return to the pool and supply the 50 new ones. The count goes from 50
// back to 100, between the limits of 48 and 192 for 64 buckets, so no insertion rebuilds the table
// either.
TEST(HashTable, SteadyStateReuseNeedsNoAllocation) {
  KestHashTable *t = _kest_hash_table_new(KEST_HASH_INT, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(_kest_hash_table_insert_int(t, i, value_for(i)));
  for (int i = 0; i < 100; i += 2)
    ASSERT_TRUE(_kest_hash_table_remove_int(t, i));
  _kest_fault_fail_nth_allocation(1, true);
  bool ok = true;
  // The call stands before "&& ok" so that it runs even after an earlier failure. Results are
  // collected and checked after the disarm, since a failing ASSERT here would return with the
  // fault still active. The new keys start at 1000 and cannot collide with the odd ones left.
  for (int i = 0; i < 100; i += 2)
    ok = _kest_hash_table_insert_int(t, i + 1000, value_for(i)) && ok;
  // An insertion can succeed although an allocation failed, because a failed rebuild is absorbed.
  // This flag is therefore needed as well as ok to show that the allocator was not reached.
  bool injected = _kest_fault_was_injected();
  _kest_fault_disarm();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(injected) << "re-inserting after removals reached the allocator";
  EXPECT_EQ(_kest_hash_table_get_n_entries(t), 100);
  _kest_hash_table_unref(t);
}

TEST(HashTableAllocFailure, NewTableLeavesNothingBehind) {
  KestHashTable *t = nullptr;
  int allocations = kest_test::run_alloc_sweep(
      [&] {
        t = _kest_hash_table_new(KEST_HASH_STRING, nullptr, nullptr);
        return t != nullptr;
      },
      [&] {
        if (t != nullptr)
          _kest_hash_table_unref(t);
        // A run that fails leaves t null, so the cleanup has to cope with both outcomes and resets
        // t to keep a released table from being used again.
        t = nullptr;
      });
  EXPECT_EQ(allocations, 2);  // the table and its entry pool
}

// Inserting one more key into a table of `prefill` entries.  Depending on
// the size the insertion needs a new pool block (a failure is reported and
// undone) or rebuilds the buckets (a failure is absorbed: the table keeps
// its buckets and works).  String keys are duplicated inside the run and
// owned by the table.
TEST(HashTableAllocFailure, InsertionFailsCleanlyOrAbsorbsAFailedRebuild) {
  // The pool's blocks begin at entries 1, 17 and 49, while rebuilds come at 12 and 48. The two do
  // not coincide, so each row exercises a single kind of allocation. For example, the 12th entry
  // still fits the first block of 16 and needs only the new bucket array.
  struct Case {
    int prefill;
    bool absorbed;  // the only allocation is the bucket array of a rebuild
    int buckets_after;
  } cases[] = {
      {0, false, 4},    // first entry: the pool's first block
      {11, true, 16},   // 12th entry: rebuild to 16 buckets
      {16, false, 16},  // 17th entry: a second pool block
      {47, true, 64},   // 48th entry: rebuild to 64 buckets
      {48, false, 64},  // 49th entry: a third pool block
  };
  for (KestHashType type : kAllTypes) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << type_name(type) << ", " << c.prefill << " entries before");
      Keys keys(type);
      std::vector<void *> k;
      // Runs to c.prefill inclusive: the last key is not part of the prefill but the one that the
      // sweep inserts.
      for (int i = 0; i <= c.prefill; ++i)
        k.push_back(keys.nth(i));
      KestFreeFunction key_free = type == KEST_HASH_STRING ? kest_free : nullptr;

      KestHashTable *t = nullptr;
      // Used for the first table and again after each run. An ASSERT inside a lambda leaves only
      // the lambda, so the test checks for a fatal failure itself after the first call.
      auto make_table = [&] {
        t = _kest_hash_table_new(type, key_free, nullptr);
        ASSERT_NE(t, nullptr);
        for (int i = 0; i < c.prefill; ++i) {
          // The table frees its string keys, so it gets copies. The strings in k belong to keys
          // and are needed again for lookups and for the next table.
          void *key = type == KEST_HASH_STRING ? _kest_strdup(static_cast<char *>(k[i])) : k[i];
          ASSERT_TRUE(keys.insert(t, key, value_for(i)));
        }
      };
      make_table();
      if (testing::Test::HasFatalFailure())
        return;
      std::map<std::string, void *> before = contents(t, keys);
      int buckets_before = t->n_buckets;

      kest_test::AllocSweep sweep;
      sweep.failure_may_be_absorbed = c.absorbed;
      sweep.run = [&] {
        void *key = k[c.prefill];
        if (type == KEST_HASH_STRING) {
          // This copy is an allocation of its own and may be the one that fails. In that case the
          // table has not been touched yet.
          key = _kest_strdup(static_cast<char *>(key));
          if (key == nullptr)
            return false;
        }
        // When an insertion fails the table has not taken the key, so the caller still owns the
        // copy and must release it.
        if (!keys.insert(t, key, value_for(c.prefill))) {
          if (type == KEST_HASH_STRING)
            kest_free(key);
          return false;
        }
        return true;
      };
      // Describes a reported failure: contents, count and bucket array must be as they were before
      // the attempt.
      sweep.check_unchanged = [&] {
        EXPECT_EQ(contents(t, keys), before);
        EXPECT_EQ(_kest_hash_table_get_n_entries(t), c.prefill);
        EXPECT_EQ(t->n_buckets, buckets_before);
      };
      sweep.cleanup = [&] {
        // Whatever happened, the table answers correctly; then start over
        // from a fresh table of the same size.
        bool inserted = keys.lookup(t, k[c.prefill]) != nullptr;
        EXPECT_EQ(_kest_hash_table_get_n_entries(t), c.prefill + (inserted ? 1 : 0));
        for (int i = 0; i < c.prefill; ++i)
          EXPECT_EQ(keys.lookup(t, k[i]), value_for(i)) << "key " << i;
        // An absorbed failure leaves the old bucket count even though the key went in. With 11
        // entries before, both 4 and 16 are therefore acceptable.
        EXPECT_TRUE(t->n_buckets == buckets_before || t->n_buckets == c.buckets_after);
        if (inserted) {
          EXPECT_EQ(keys.lookup(t, k[c.prefill]), value_for(c.prefill));
        }
        _kest_hash_table_unref(t);
        // Leaves a table behind after the last run too, which is the one released at the end of
        // the loop body.
        make_table();
      };
      int allocations = kest_test::run_alloc_sweep(sweep);
      // The one allocation from the case table, plus the key copy for strings.
      EXPECT_EQ(allocations, type == KEST_HASH_STRING ? 2 : 1);
      _kest_hash_table_unref(t);
    }
  }
}

// Covers the two remaining ways to obtain an entry. Both must report a failed pool block to the
// caller and leave the table as it was.
TEST(HashTableAllocFailure, LookupWithCreationAndPreallocation) {
  struct Case {
    const char *name;
    KestHashType type;
    bool (*op)(KestHashTable *t);
  } cases[] = {
      {"iter lookup creating an entry", KEST_HASH_UINTPTR,
       [](KestHashTable *t) {
         KestHashIter iter;
         // Key 16 is not among the prefilled keys 0 to 15, so the lookup has to create an entry.
         if (!_kest_hash_iter_lookup(t, reinterpret_cast<void *>(uintptr_t{16}), true, &iter))
           return false;
         _kest_hash_iter_set_value(&iter, value_for(16));
         return true;
       }},
      {"preallocate then insert", KEST_HASH_STRING,
       [](KestHashTable *t) {
         KestPreallocatedHash *pre = _kest_hash_table_preallocate_entry(t);
         if (pre == nullptr)
           return false;
         // Static because the table keeps the pointer after the lambda has returned and has no key
         // free function.
         static char key[] = "16";
         _kest_hash_table_insert_string_preallocated(t, pre, key, value_for(16));
         return true;
       }},
  };
  // The table stores these pointers without copying or owning the strings, so they must outlive
  // it. The longest, "15", takes 3 of the 4 bytes.
  static char names[16][4];
  for (int i = 0; i < 16; ++i)
    snprintf(names[i], sizeof names[i], "%d", i);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool strings = c.type == KEST_HASH_STRING;
    // 16 entries fill the pool's first block, so the next one needs a new
    // block.
    KestHashTable *t = nullptr;
    auto make_table = [&] {
      t = _kest_hash_table_new(c.type, nullptr, nullptr);
      ASSERT_NE(t, nullptr);
      for (int i = 0; i < 16; ++i) {
        bool ok = strings ? _kest_hash_table_insert_string(t, names[i], value_for(i))
                          : _kest_hash_table_insert_uintptr(t, static_cast<uintptr_t>(i), value_for(i));
        ASSERT_TRUE(ok);
      }
    };
    make_table();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    bool succeeded = false;
    kest_test::AllocSweep sweep;
    // Stores the outcome as well as returning it, because the cleanup needs to know whether a 17th
    // entry should be there.
    sweep.run = [&] { return succeeded = c.op(t); };
    // A failed attempt must not leave an entry handed out by the pool or a second block in its
    // list, so both are checked besides the table's own count.
    sweep.check_unchanged = [&] {
      EXPECT_EQ(_kest_hash_table_get_n_entries(t), 16);
      EXPECT_EQ(t->entry_pool->allocated_elements, 16);
      EXPECT_EQ(t->entry_pool->blocks->next, nullptr);
    };
    sweep.cleanup = [&] {
      if (succeeded) {
        EXPECT_EQ(_kest_hash_table_get_n_entries(t), 17);
        void *found = strings ? _kest_hash_table_lookup_string(t, "16") : _kest_hash_table_lookup_uintptr(t, 16);
        EXPECT_EQ(found, value_for(16));
      }
      _kest_hash_table_unref(t);
      // Each run needs a table whose first block is exactly full. After a success the second block
      // would have room, and the operation would no longer allocate.
      make_table();
    };
    // The only allocation is the new pool block: 17 entries stay below the limit of 48 for 16
    // buckets, so no rebuild adds another.
    EXPECT_EQ(kest_test::run_alloc_sweep(sweep), 1);
    _kest_hash_table_unref(t);
  }
}

}  // namespace
