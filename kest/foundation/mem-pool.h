// A fixed-size element allocator.  Elements are carved out of ever larger
// blocks; released elements go on a free stack and are handed out again.
// Block memory goes back to the system only when the whole pool is freed.
#ifndef KEST_MEM_POOL_H
#define KEST_MEM_POOL_H

#include <cstddef>
#include <cstdint>

// A released element; its first 8 bytes hold the link to the next one.
struct KestFreedElement {
  KestFreedElement *next;
};

struct KestMemBlock {
  KestMemBlock *next;   // the older block
  size_t used_so_far;   // bytes handed out from this block
  // The element storage follows the header, 8-byte aligned.
  alignas(8) unsigned char elements[];
};

struct KestMemPool {
  int element_size;             // at least 8, a multiple of 8
  int block_size;               // size of the next block's storage in bytes
  unsigned int zero_elements : 1;
  KestFreedElement *free_elements;
  KestMemBlock *blocks;         // newest first
  int allocated_elements;       // elements currently handed out
};

// Blocks grow by doubling while they are at most this big.
inline constexpr int KEST_MEM_POOL_MAX_DOUBLING_BLOCK_SIZE = INT32_MAX / 4;

// Null when out of memory.  With zero_elements every element handed out is
// filled with zeros.
KestMemPool *_kest_mem_pool_new(int element_size, bool zero_elements);
// Frees every block and the pool, whatever is still handed out.
void _kest_mem_pool_free(KestMemPool *pool);
// _kest_mem_pool_alloc when no released element can be handed out as it
// is: carving a new one, or zeroing a released one.
void *_kest_mem_pool_alloc_carved(KestMemPool *pool);
// Null when a new block is needed and cannot be allocated; the pool is
// then left as it was.  (Inline: handing out a released element of a
// pool that does not zero is the common case of every list link.)
inline void *_kest_mem_pool_alloc(KestMemPool *pool) {
  KestFreedElement *element = pool->free_elements;
  if (element == nullptr || pool->zero_elements)
    return _kest_mem_pool_alloc_carved(pool);
  pool->free_elements = element->next;
  pool->allocated_elements += 1;
  return element;
}
// True when this release brought the number of handed-out elements to
// zero, so that the caller may free the pool.
inline bool _kest_mem_pool_dealloc(KestMemPool *pool, void *element) {
  KestFreedElement *freed = static_cast<KestFreedElement *>(element);
  freed->next = pool->free_elements;
  pool->free_elements = freed;
  pool->allocated_elements -= 1;
  return pool->allocated_elements == 0;
}

#endif
