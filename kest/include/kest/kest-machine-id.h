/* The identifier of the machine this program runs on. */
#ifndef KEST_MACHINE_ID_PUBLIC_H
#define KEST_MACHINE_ID_PUBLIC_H

#include <kest/kest-errors.h>
#include <kest/kest-macros.h>

KEST_BEGIN_DECLS

/* Reads the local machine identifier from the machine identifier files,
 * the one Kest keeps first and then the operating system's, every time it
 * is called.  Returns it as a new text of 32 lowercase hexadecimal digits,
 * to be released with kest_free; null with error set when no file holds a
 * valid identifier or memory runs out.  error may be null. */
KEST_EXPORT char *kest_try_get_local_machine_id(KestError *error);

KEST_END_DECLS

#endif
