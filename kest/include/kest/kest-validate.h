/* Checking object paths, interface, member, error and bus names and UTF-8
 * text before they are handed to functions that require them valid. */
#ifndef KEST_VALIDATE_PUBLIC_H
#define KEST_VALIDATE_PUBLIC_H

#include <kest/kest-errors.h>
#include <kest/kest-macros.h>
#include <kest/kest-types.h>

KEST_BEGIN_DECLS

/* Each returns whether its argument follows the rules for its kind of
 * name; otherwise error (may be null) is set to KEST_ERROR_INVALID_ARGS
 * with a message that quotes the argument, or to KEST_ERROR_NO_MEMORY when
 * that message cannot be built. */
KEST_EXPORT kest_bool_t kest_validate_path(const char *path, KestError *error);
KEST_EXPORT kest_bool_t kest_validate_interface(const char *name, KestError *error);
KEST_EXPORT kest_bool_t kest_validate_member(const char *name, KestError *error);
KEST_EXPORT kest_bool_t kest_validate_error_name(const char *name, KestError *error);
KEST_EXPORT kest_bool_t kest_validate_bus_name(const char *name, KestError *error);
/* Whether text is valid UTF-8 (the text itself is not quoted in the
 * message). */
KEST_EXPORT kest_bool_t kest_validate_utf8(const char *text, KestError *error);

KEST_END_DECLS

#endif
