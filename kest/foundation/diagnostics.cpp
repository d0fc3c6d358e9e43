// Warnings, failed argument checks and whether they end the process;
// apart so that every layer reports misuse the same way.
#include "kest/foundation/diagnostics.h"

#include <stdarg.h>
#include <stdio.h>

#include "kest/foundation/abort.h"
#include "kest/foundation/environment.h"

const char _kest_no_memory_message[] = "Not enough memory";
const char _kest_return_if_fail_warning_format[] =
    "arguments to %s() were incorrect, assertion \"%s\" failed in file %s line %d.\n"
    "This is normally a bug in some application using the Kest library.\n";

namespace {

bool warn_initted = false;
bool fatal_warnings = false;
bool fatal_warnings_on_check_failed = true;

// Reads KEST_FATAL_WARNINGS once and keeps the answer in the two flags. Only the first character
// counts, so "10" acts as 1. Unset or empty keeps the defaults, where failed checks are fatal and
// plain warnings are not.
void init_warnings() {
  if (warn_initted)
    return;
  const char *s = _kest_getenv("KEST_FATAL_WARNINGS");
  if (s != nullptr && *s != '\0') {
    if (*s == '0') {
      fatal_warnings = false;
      fatal_warnings_on_check_failed = false;
    } else if (*s == '1') {
      fatal_warnings = true;
      fatal_warnings_on_check_failed = true;
    } else {
      // Written directly, since _kest_warn would call back in here before warn_initted is set and
      // recurse without end. The flags keep their defaults.
      fprintf(stderr, "KEST_FATAL_WARNINGS should be set to 0 or 1 if set, not '%s'", s);
    }
  }
  warn_initted = true;
}

}  // namespace

void _kest_warn(const char *format, ...) {
  init_warnings();
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  if (fatal_warnings) {
    // abort() need not flush stdio, so the text is pushed out first.
    fflush(stderr);
    _kest_abort();
  }
}

void _kest_warn_check_failed(const char *format, ...) {
  init_warnings();
  fprintf(stderr, "process %lu: ", _kest_getpid());
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  if (fatal_warnings_on_check_failed) {
    fflush(stderr);
    _kest_abort();
  }
}

void _kest_warn_reset_for_testing() {
  // The flags go back to their defaults too, because init_warnings leaves them alone when the
  // variable is unset or empty.
  warn_initted = false;
  fatal_warnings = false;
  fatal_warnings_on_check_failed = true;
}
