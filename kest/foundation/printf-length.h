// The length of a printf-style formatted text, measured before formatting.
#ifndef KEST_PRINTF_LENGTH_H
#define KEST_PRINTF_LENGTH_H

#include <stdarg.h>

#include "kest/kest-macros.h"

// The number of bytes (without the NUL) that formatting `format` with
// `args` produces; -1 when memory runs out while measuring or the format
// cannot be rendered.  `args` is not consumed (it is copied).
int _kest_printf_string_upper_bound(const char *format, va_list args) KEST_GNUC_PRINTF(1, 0);

#endif
