// Fixed-size element pools; apart because lists and hash tables both take
// their nodes from pools.
#include "kest/foundation/mem-pool.h"

#include <string.h>

#include "kest/kest-memory.h"

KestMemPool *_kest_mem_pool_new(int element_size, bool zero_elements) {
  if (element_size < 0 || element_size > KEST_MEM_POOL_MAX_DOUBLING_BLOCK_SIZE / 8)
    return nullptr;
  KestMemPool *pool = kest_new0(KestMemPool, 1);
  if (pool == nullptr)
    return nullptr;
  if (element_size < 8)
    element_size = 8;
  element_size = (element_size + 7) & ~7;
  pool->element_size = element_size;
  pool->block_size = element_size * 8;
  pool->zero_elements = zero_elements ? 1 : 0;
  pool->free_elements = nullptr;
  pool->blocks = nullptr;
  pool->allocated_elements = 0;
  return pool;
}

void _kest_mem_pool_free(KestMemPool *pool) {
  if (pool == nullptr)
    return;
  KestMemBlock *block = pool->blocks;
  while (block != nullptr) {
    KestMemBlock *next = block->next;
    kest_free(block);
    block = next;
  }
  kest_free(pool);
}

void *_kest_mem_pool_alloc_carved(KestMemPool *pool) {
  if (pool->free_elements != nullptr) {
    KestFreedElement *element = pool->free_elements;
    pool->free_elements = element->next;
    if (pool->zero_elements)
      memset(element, 0, static_cast<size_t>(pool->element_size));
    pool->allocated_elements += 1;
    return element;
  }

  // The newest block is full when it has no room for one more element
  // (its size is always a multiple of the element size).
  if (pool->blocks == nullptr ||
      pool->blocks->used_so_far + static_cast<size_t>(pool->element_size) > static_cast<size_t>(pool->block_size)) {
    int new_size = pool->block_size;
    if (new_size <= KEST_MEM_POOL_MAX_DOUBLING_BLOCK_SIZE)
      new_size *= 2;
    size_t bytes = offsetof(KestMemBlock, elements) + static_cast<size_t>(new_size);
    KestMemBlock *block = static_cast<KestMemBlock *>(pool->zero_elements ? kest_malloc0(bytes) : kest_malloc(bytes));
    // On failure the block size stays as it was, so a later attempt asks
    // for the same size again.
    if (block == nullptr)
      return nullptr;
    pool->block_size = new_size;
    block->used_so_far = 0;
    block->next = pool->blocks;
    pool->blocks = block;
  }

  KestMemBlock *block = pool->blocks;
  void *element = block->elements + block->used_so_far;
  block->used_so_far += static_cast<size_t>(pool->element_size);
  pool->allocated_elements += 1;
  return element;
}
