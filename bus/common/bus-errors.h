// What every part of the daemon (and the launch helper) says the same way:
// the bus's own name and the out-of-memory error with the daemon's text.
#ifndef KEST_BUS_ERRORS_H
#define KEST_BUS_ERRORS_H

#include "kest/kest-bus.h"
#include "kest/kest-errors.h"

// The out-of-memory text of the daemon's errors.
inline constexpr const char BUS_NO_MEMORY_MESSAGE[] = "Memory allocation failure in message bus";
// The bus's own name, the sender of everything the bus sends.
inline constexpr const char BUS_SERVICE_NAME[] = KEST_SERVICE_KEST;

// "org.ostrel.Kest.Error.NoMemory" with the daemon's text (nothing when
// `error` is null).
inline void bus_set_oom(KestError *error) {
  kest_set_error_const(error, KEST_ERROR_NO_MEMORY, BUS_NO_MEMORY_MESSAGE);
}

// Whether `error` is an out-of-memory error, whatever its text.
inline bool bus_error_is_oom(const KestError *error) { return kest_error_has_name(error, KEST_ERROR_NO_MEMORY); }

// Hands a failure collected in `local` on to the caller's `error`.  Running
// out of memory anywhere below, including while an error message was being
// formatted, reaches the caller as the daemon's own out-of-memory error.
inline void bus_pass_error(KestError *local, KestError *error) {
  if (bus_error_is_oom(local)) {
    kest_error_free(local);
    bus_set_oom(error);
  } else {
    kest_move_error(local, error);
  }
}

#endif
