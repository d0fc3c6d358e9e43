/* Basic integer types of the public interface. */
#ifndef KEST_TYPES_H
#define KEST_TYPES_H

#include <stddef.h>
#include <stdint.h>

/* Booleans of the public interface are 32 bits wide, like the wire
 * format's BOOLEAN; any non-zero value is true. */
typedef uint32_t kest_bool_t;

#define KEST_TRUE 1
#define KEST_FALSE 0

#endif
