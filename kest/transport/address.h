// Parsed address entries and the helpers that transports and servers use
// to check entries and to compose the addresses they report.
#ifndef KEST_ADDRESS_INTERNAL_H
#define KEST_ADDRESS_INTERNAL_H

#include "kest/kest-address.h"
#include "kest/kest-errors.h"
#include "kest/foundation/list.h"
#include "kest/foundation/string-buffer.h"

// One entry of an address: its method and its key/value pairs in the order
// of the text.  `keys` and `values` are parallel lists of heap-allocated
// KestStrings; the values are unescaped.  Duplicate keys are kept.
struct KestAddressEntry {
  KestString method;
  KestList *keys;
  KestList *values;
};

// Appends the escaped form of `unescaped` to `escaped`; on failure
// `escaped` is cut back to its old length.
bool _kest_address_append_escaped(KestString *escaped, const KestString *unescaped);

// Sets BadAddress: "Server address of type %s was missing argument %s"
// when address_problem_type is given, else "Could not parse server
// address: %s" with address_problem_other.
void _kest_set_bad_address(KestError *error, const char *address_problem_type, const char *address_problem_field,
                           const char *address_problem_other);

#endif
