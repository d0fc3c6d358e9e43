// 128-bit identifiers of machines, bus instances and servers, their text
// form (32 lower-case hexadecimal digits) and the files that keep one.
#ifndef KEST_UUID_H
#define KEST_UUID_H

#include <cstdint>

#include "kest/kest-errors.h"

struct KestString;

inline constexpr int KEST_UUID_LENGTH_BYTES = 16;
inline constexpr int KEST_UUID_LENGTH_WORDS = 4;
inline constexpr int KEST_UUID_LENGTH_HEX = 32;

// Bytes 0-11 are random; bytes 12-15 hold the time of generation in
// seconds since the epoch, cut to 32 bits, most significant byte first.
union KestGUID {
  uint32_t as_uint32s[KEST_UUID_LENGTH_WORDS];
  unsigned char as_bytes[KEST_UUID_LENGTH_BYTES];
};

void _kest_generate_uuid(KestGUID *uuid);
// Appends the 32-digit text form; false when memory runs out, with
// encoded unchanged.
bool _kest_uuid_encode(const KestGUID *uuid, KestString *encoded);

// Reads the identifier kept in the file.  With create_if_not_found, a file
// that cannot be read is replaced by a new one; a file whose content is
// not an identifier is reported and never overwritten.
bool _kest_read_uuid_file(const KestString *filename, KestGUID *uuid, bool create_if_not_found,
                          KestError *error);
bool _kest_read_uuid_file_without_creating(const KestString *filename, KestGUID *uuid,
                                           KestError *error);
// Generates a new identifier into uuid (kept even when saving fails) and
// saves it, world-readable, as 32 digits and a line feed.
bool _kest_create_uuid_file_exclusively(const KestString *filename, KestGUID *uuid,
                                        KestError *error);

#endif
