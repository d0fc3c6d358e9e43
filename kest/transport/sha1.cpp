// SHA-1 as published in FIPS 180: 512-bit blocks, 80 rounds on five
// 32-bit words, the message padded with one 1 bit, zeros and its bit
// length as a big-endian 64-bit number.
#include "kest/transport/sha1.h"

#include <cstring>

#include "kest/foundation/string-buffer.h"

namespace {

// Computes a digest by feeding bytes through a 64-byte block. Init loads these five starting
// words, update runs process_block on each block it can fill and keeps the remainder in the
// context, and final adds the padding, runs the last one or two blocks and writes the state out
// big-endian. The state carries each block's result into the next, so data must be fed in order.
// _kest_sha1_compute_hex runs the whole sequence over one string.
constexpr uint32_t initial_state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// `bits` must stay from 1 to 31, since shifting a 32-bit value by 32 is undefined; the callers
// pass 1, 5 and 30.
inline uint32_t rotate_left(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

inline uint32_t load_big_endian(const unsigned char *bytes) {
  // Bytes 01 02 03 04 give 0x01020304 whatever the host's byte order. The casts come first because
  // a byte of 0x80 or more would otherwise be shifted into the sign bit of an int.
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void process_block(uint32_t state[5], const unsigned char *block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t)
    w[t] = load_big_endian(block + 4 * t);
  for (int t = 16; t < 80; ++t)
    w[t] = rotate_left(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t temp = rotate_left(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotate_left(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

void _kest_sha1_init(KestSHA1Context *context) {
  memcpy(context->state, initial_state, sizeof(initial_state));
  context->n_bytes = 0;
  context->block_used = 0;
}

// Between calls block_used stays below 64, because a filled block is processed at once. With 60
// bytes waiting and 10 new ones, 4 complete the block and the other 6 start the next.
void _kest_sha1_update(KestSHA1Context *context, const void *data, size_t n_bytes) {
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  context->n_bytes += n_bytes;

  if (context->block_used > 0) {
    size_t room = static_cast<size_t>(KEST_SHA1_BLOCK_LENGTH - context->block_used);
    size_t take = n_bytes < room ? n_bytes : room;
    memcpy(context->block + context->block_used, bytes, take);
    context->block_used += static_cast<int>(take);
    bytes += take;
    n_bytes -= take;
    if (context->block_used < KEST_SHA1_BLOCK_LENGTH)
      return;
    process_block(context->state, context->block);
    context->block_used = 0;
  }

  while (n_bytes >= KEST_SHA1_BLOCK_LENGTH) {
    process_block(context->state, bytes);
    bytes += KEST_SHA1_BLOCK_LENGTH;
    n_bytes -= KEST_SHA1_BLOCK_LENGTH;
  }

  if (n_bytes > 0) {
    memcpy(context->block, bytes, n_bytes);
    context->block_used = static_cast<int>(n_bytes);
  }
}

void _kest_sha1_update_string(KestSHA1Context *context, const KestString *data, int start, int len) {
  if (len <= 0)
    return;
  _kest_sha1_update(context, _kest_string_get_const_data_len(data, start, len), static_cast<size_t>(len));
}

void _kest_sha1_final(KestSHA1Context *context, unsigned char digest[KEST_SHA1_DIGEST_LENGTH]) {
  // Taken from the data alone, since the padding is not counted; for 3 bytes it is 24.
  uint64_t bit_length = context->n_bytes * 8;

  // The 0x80 marker always fits: block_used is below 64 here.
  context->block[context->block_used++] = 0x80;
  // The length needs the last 8 bytes. With 55 bytes waiting the marker makes 56 and one block is
  // enough; with 56 it makes 57, so this block is zero-filled and processed and the length goes
  // into another.
  if (context->block_used > KEST_SHA1_BLOCK_LENGTH - 8) {
    memset(context->block + context->block_used, 0, static_cast<size_t>(KEST_SHA1_BLOCK_LENGTH - context->block_used));
    process_block(context->state, context->block);
    context->block_used = 0;
  }
  memset(context->block + context->block_used, 0,
         static_cast<size_t>(KEST_SHA1_BLOCK_LENGTH - 8 - context->block_used));
  // The lowest byte goes to block[63], the highest to block[56].
  for (int i = 0; i < 8; ++i)
    context->block[KEST_SHA1_BLOCK_LENGTH - 1 - i] = static_cast<unsigned char>(bit_length >> (8 * i));
  process_block(context->state, context->block);

  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = static_cast<unsigned char>(context->state[i] >> 24);
    digest[4 * i + 1] = static_cast<unsigned char>(context->state[i] >> 16);
    digest[4 * i + 2] = static_cast<unsigned char>(context->state[i] >> 8);
    digest[4 * i + 3] = static_cast<unsigned char>(context->state[i]);
  }

  // The context saw the data (cookies among it): leave nothing behind.
  volatile unsigned char *wipe = reinterpret_cast<volatile unsigned char *>(context);
  for (size_t i = 0; i < sizeof(*context); ++i)
    wipe[i] = 0;
}

bool _kest_sha1_compute_hex(const KestString *data, KestString *hex_digest) {
  KestSHA1Context context;
  _kest_sha1_init(&context);
  _kest_sha1_update_string(&context, data, 0, _kest_string_get_length(data));
  unsigned char digest[KEST_SHA1_DIGEST_LENGTH];
  _kest_sha1_final(&context, digest);

  KestString digest_string;
  _kest_string_init_const_len(&digest_string, reinterpret_cast<const char *>(digest), KEST_SHA1_DIGEST_LENGTH);
  // The current length as position puts the digits after what `hex_digest` already holds.
  return _kest_string_hex_encode(&digest_string, 0, hex_digest, _kest_string_get_length(hex_digest));
}
