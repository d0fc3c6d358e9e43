// Warnings and argument checks.  Every public function guards its
// arguments with _kest_return_if_fail or _kest_return_val_if_fail; a failed
// check is reported on standard error and, unless KEST_FATAL_WARNINGS is
// set to 0, ends the process.
#ifndef KEST_DIAGNOSTICS_H
#define KEST_DIAGNOSTICS_H

#include "kest/kest-macros.h"

extern const char _kest_no_memory_message[];
extern const char _kest_return_if_fail_warning_format[];

// Formats to standard error as given; aborts when warnings are fatal.
void _kest_warn(const char *format, ...) KEST_GNUC_PRINTF(1, 2);
// Writes "process <pid>: " and the text; aborts when check failures are fatal.
void _kest_warn_check_failed(const char *format, ...) KEST_GNUC_PRINTF(1, 2);

// Forgets the KEST_FATAL_WARNINGS reading so the next warning reads it
// again.  Only for tests that change the variable.
void _kest_warn_reset_for_testing();

#define _kest_return_if_fail(condition)                                                     \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      _kest_warn_check_failed(_kest_return_if_fail_warning_format, "unknown function",     \
                              #condition, __FILE__, __LINE__);                             \
      return;                                                                              \
    }                                                                                      \
  } while (0)

#define _kest_return_val_if_fail(condition, val)                                           \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      _kest_warn_check_failed(_kest_return_if_fail_warning_format, "unknown function",     \
                              #condition, __FILE__, __LINE__);                             \
      return (val);                                                                        \
    }                                                                                      \
  } while (0)

#endif
