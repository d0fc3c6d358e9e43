// Duplication helpers, shutdown callbacks and the library generation.
#ifndef KEST_MEMORY_INTERNAL_H
#define KEST_MEMORY_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "kest/kest-memory.h"

// Incremented at the end of every kest_shutdown(); starts at 1.  Global
// state initialised lazily records it and initialises again when it changed.
extern int32_t _kest_current_generation;

char *_kest_strdup(const char *str);
void *_kest_memdup(const void *mem, size_t n_bytes);
char **_kest_dup_string_array(const char **array);
bool _kest_string_array_contains(const char **array, const char *str);

bool _kest_register_shutdown_func(KestShutdownFunction func, void *data);
// Takes back the most recent registration of func with data, for undoing
// a registration when a later step fails; false if there is none.
bool _kest_unregister_shutdown_func(KestShutdownFunction func, void *data);

#endif
