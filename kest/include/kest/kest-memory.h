/* Allocation functions of the public interface.  Out of memory is reported
 * as a null result; the library never aborts on it. */
#ifndef KEST_MEMORY_H
#define KEST_MEMORY_H

#include <kest/kest-macros.h>
#include <kest/kest-types.h>

KEST_BEGIN_DECLS

/* Size 0 returns null without allocating. */
KEST_EXPORT void *kest_malloc(size_t bytes);
/* Zero-filled; size 0 returns null. */
KEST_EXPORT void *kest_malloc0(size_t bytes);
/* Size 0 frees memory and returns null; a null memory allocates. */
KEST_EXPORT void *kest_realloc(void *memory, size_t bytes);
/* Null is ignored. */
KEST_EXPORT void kest_free(void *memory);
/* Frees each element up to the first null one, then the array itself. */
KEST_EXPORT void kest_free_string_array(char **str_array);

#define kest_new(type, count) ((type *)kest_malloc(sizeof(type) * (count)))
#define kest_new0(type, count) ((type *)kest_malloc0(sizeof(type) * (count)))

typedef void (*KestFreeFunction)(void *memory);
typedef void (*KestShutdownFunction)(void *data);

/* Runs every registered shutdown function, last registered first, and
 * starts a new library generation.  Call it only when no other thread uses
 * the library. */
KEST_EXPORT void kest_shutdown(void);

KEST_END_DECLS

#endif
