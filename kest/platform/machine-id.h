// The local machine identifier: read from the machine identifier files and
// cached for the rest of the library generation.
#ifndef KEST_MACHINE_ID_H
#define KEST_MACHINE_ID_H

#include "kest/kest-errors.h"
#include "kest/platform/uuid.h"

struct KestString;

// Tries this system's own machine identifier file (created when missing
// and create_if_not_found is set), then the operating system's (read only).
bool _kest_read_local_machine_uuid(KestGUID *machine_id, bool create_if_not_found,
                                   KestError *error);

// Appends the cached machine identifier's text form; false only when
// memory runs out.  When no identifier can be read, a warning is given
// and a random identifier stands in until the next generation.
bool _kest_get_local_machine_uuid_encoded(KestString *uuid_str);

// Makes the machine identifier files other paths; a null argument puts
// that file's configured path back.  Only for tests.
void _kest_set_machine_uuid_files_for_testing(const char *own_file, const char *system_file);

#endif
