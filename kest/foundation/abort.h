// Ending the process on a fatal fault.
#ifndef KEST_FOUNDATION_ABORT_H
#define KEST_FOUNDATION_ABORT_H

void _kest_print_backtrace();
// Prints the backtrace note, waits for a debugger when KEST_BLOCK_ON_ABORT
// is set, and aborts.
[[noreturn]] void _kest_abort();

#endif
