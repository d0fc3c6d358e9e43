/* Entry points behind kest-uuidgen.  Not meant for any other program. */
#ifndef KEST_UUIDGEN_H
#define KEST_UUIDGEN_H

#include <kest/kest-errors.h>
#include <kest/kest-macros.h>
#include <kest/kest-types.h>

KEST_BEGIN_DECLS

/* Reads the identifier in filename, or the machine identifier when
 * filename is null; with create_if_not_found a missing or unreadable file
 * is created.  On success *uuid_p is a new 32-digit text to be released
 * with kest_free. */
KEST_EXPORT kest_bool_t kest_internal_do_not_use_get_uuid(const char *filename, char **uuid_p,
                                                          kest_bool_t create_if_not_found,
                                                          KestError *error);

/* *uuid_p becomes a newly generated identifier as a new 32-digit text, to
 * be released with kest_free.  False when memory runs out. */
KEST_EXPORT kest_bool_t kest_internal_do_not_use_create_uuid(char **uuid_p);

KEST_END_DECLS

#endif
