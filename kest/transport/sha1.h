// SHA-1 message digests, computed incrementally or over a whole string.
// The cookie authentication mechanism hashes its challenges with it.
#ifndef KEST_SHA1_H
#define KEST_SHA1_H

#include <cstddef>
#include <cstdint>

struct KestString;

inline constexpr int KEST_SHA1_DIGEST_LENGTH = 20;
inline constexpr int KEST_SHA1_BLOCK_LENGTH = 64;

struct KestSHA1Context {
  uint32_t state[5];
  uint64_t n_bytes;  // bytes fed so far
  unsigned char block[KEST_SHA1_BLOCK_LENGTH];
  int block_used;    // bytes of `block` waiting for a full block
};

void _kest_sha1_init(KestSHA1Context *context);
void _kest_sha1_update(KestSHA1Context *context, const void *data, size_t n_bytes);
// Feeds `len` bytes of `data` from `start` on.
void _kest_sha1_update_string(KestSHA1Context *context, const KestString *data, int start, int len);
// Writes the 20-byte digest and wipes the context; feed nothing more
// before _kest_sha1_init.
void _kest_sha1_final(KestSHA1Context *context, unsigned char digest[KEST_SHA1_DIGEST_LENGTH]);

// Appends the digest of the whole of `data` as 40 lower-case hexadecimal
// digits to `hex_digest`; false (and `hex_digest` unchanged) when memory
// runs out.
bool _kest_sha1_compute_hex(const KestString *data, KestString *hex_digest);

#endif
