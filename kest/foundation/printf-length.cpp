// Measures formatted lengths with vsnprintf.  A conforming vsnprintf
// returns the full length at once; the doubling loop is for systems whose
// vsnprintf only reports failure (a negative result) or the buffer size
// when the text does not fit.
#include "kest/foundation/printf-length.h"

#include <stdio.h>

#include "kest/kest-memory.h"

namespace {

int format_into(char *buffer, size_t size, const char *format, va_list args) KEST_GNUC_PRINTF(3, 0);

int format_into(char *buffer, size_t size, const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int len = vsnprintf(buffer, size, format, copy);
  va_end(copy);
  return len;
}

int format_into_args(char *buffer, size_t size, const char *format, ...) KEST_GNUC_PRINTF(3, 4);

int format_into_args(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int len = format_into(buffer, size, format, args);
  va_end(args);
  return len;
}

// Whether this vsnprintf reports the buffer size instead of the length
// when it truncates (checked once).
bool truncation_reports_buffer_size() {
  static int answer = -1;
  if (answer < 0) {
    // The text is longer than the buffer on purpose; it goes through
    // vsnprintf so that the compiler does not object to the truncation.
    char c[2];
    answer = format_into_args(c, 1, "%s", "ab") == 1 ? 1 : 0;
  }
  return answer == 1;
}

}  // namespace

int _kest_printf_string_upper_bound(const char *format, va_list args) {
  char buffer[1024];
  int len = format_into(buffer, sizeof buffer, format, args);
  if (len >= 0 && !(len == static_cast<int>(sizeof buffer) && truncation_reports_buffer_size()))
    return len;

  size_t size = sizeof buffer;
  while (true) {
    if (size > (static_cast<size_t>(1) << 30))
      return -1;
    size *= 2;
    char *p = static_cast<char *>(kest_malloc(size));
    if (p == nullptr)
      return -1;
    len = format_into(p, size, format, args);
    kest_free(p);
    if (len >= 0 && static_cast<size_t>(len) < size - 1)
      return len;
  }
}
