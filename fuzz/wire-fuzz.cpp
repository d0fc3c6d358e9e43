// Fuzzes the checks of received wire data.  The first input byte picks
// what the rest is fed to:
//   0: a signature (grammar check, then a walk with the public iterator);
//   1: a signature length byte, the signature, then a body in the byte
//      order named by bit 0 of the selector's neighbour (value check, and
//      for a valid body a byte-order round trip);
//   2: a received message header (inspection and untrusted loading, and for
//      a valid header field reads, an edit and a byte-order round trip).
// Every check works on an exactly-sized heap copy, so reading past the
// given range is caught by AddressSanitizer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kest/wire/header.h"
#include "kest/kest-memory.h"
#include "kest/kest-signature.h"
#include "kest/wire/marshal-basic.h"
#include "kest/foundation/string-buffer.h"
#include "kest/wire/validate.h"

namespace {

// Owns a heap block of exactly the given size, and str is a view of that block. It must not be
// copied, since both objects would free the same memory. An empty input still gets a one-byte
// block, so mem does not depend on what malloc(0) returns, but len stays 0.
struct Copy {
  Copy(const uint8_t *data, size_t size) : len(int(size)), mem(static_cast<uint8_t *>(malloc(size ? size : 1))) {
    if (size)
      memcpy(mem, data, size);
    _kest_string_init_const_len(&str, reinterpret_cast<const char *>(mem), len);
  }
  ~Copy() { free(mem); }
  int len;
  uint8_t *mem;
  KestString str;
};

void require(bool condition) {
  if (!condition)
    __builtin_trap();
}

// Visits each type at this level and recurses into containers. For "a(ii)" it meets the array at
// depth 0, the struct at depth 1 and the two integers at depth 2. Each level uses up at least one
// character of a signature of at most 255, which bounds the depth.
void walk(KestSignatureIter *iter, int depth) {
  require(depth <= 255);
  do {
    int type = kest_signature_iter_get_current_type(iter);
    // An empty signature has no current type, so the loop must check before it asks for a
    // signature or moves on.
    if (type == 0)
      break;
    char *sig = kest_signature_iter_get_signature(iter);
    kest_free(sig);
    if (type == 'a' || type == 'r' || type == 'e') {
      KestSignatureIter sub;
      kest_signature_iter_recurse(iter, &sub);
      walk(&sub, depth + 1);
    }
  } while (kest_signature_iter_next(iter));
}

void fuzz_signature(const uint8_t *data, size_t size) {
  if (size > 1024)
    return;
  Copy copy(data, size);
  KestValidity v = _kest_validate_signature_with_reason(&copy.str, 0, copy.len);
  require(v >= KEST_VALIDITY_UNKNOWN_OOM_ERROR && v < KEST_VALIDITY_LAST);
  if (v != KEST_VALID)
    return;
  // Room for 255 characters and the terminator. The copy relies on the check above having refused
  // anything longer, since the size limit at the top of the function lets through up to 1024
  // bytes.
  char text[256];
  memcpy(text, data, size);
  text[size] = '\0';
  require(kest_signature_validate(text, nullptr));
  KestSignatureIter iter;
  kest_signature_iter_init(&iter, text);
  walk(&iter, 0);
}

void fuzz_body(const uint8_t *data, size_t size) {
  if (size < 2)
    return;
  int order = (data[0] & 1) ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN;
  size_t sig_len = data[1];
  // The two leading bytes and the signature must be present, but the body may be empty: with
  // sig_len 3, a size of 5 is enough.
  if (size < 2 + sig_len)
    return;
  Copy sig(data + 2, sig_len);
  if (_kest_validate_signature_with_reason(&sig.str, 0, sig.len) != KEST_VALID)
    return;
  Copy body(data + 2 + sig_len, size - 2 - sig_len);
  // Starts at an impossible value, so the range check below also notices a validator that reports
  // success without storing a count.
  int remaining = -1;
  KestValidity v = _kest_validate_body_with_reason(&sig.str, 0, order, &remaining, &body.str, 0, body.len);
  require(v >= KEST_VALIDITY_UNKNOWN_OOM_ERROR && v < KEST_VALIDITY_LAST);
  if (v != KEST_VALID)
    return;
  require(remaining >= 0 && remaining <= body.len);
  // Bytes left over after the last value are allowed in the first check. With a 20-byte body and 8
  // remaining, used is 12, and those 12 bytes must pass on their own with no remainder to report.
  int used = body.len - remaining;
  require(_kest_validate_body_with_reason(&sig.str, 0, order, nullptr, &body.str, 0, used) == KEST_VALID);

  int other = order == KEST_LITTLE_ENDIAN ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN;
  // Only the validated prefix is copied, because byte swapping walks the values by their signature
  // and must not meet unchecked bytes.
  Copy swapped(body.mem, size_t(used));
  _kest_marshal_byteswap(&sig.str, 0, order, other, &swapped.str, 0);
  require(_kest_validate_body_with_reason(&sig.str, 0, other, nullptr, &swapped.str, 0, used) == KEST_VALID);
  // The orders trade places because the data is now in the other one. Swapping back must restore
  // each byte, padding included.
  _kest_marshal_byteswap(&sig.str, 0, other, order, &swapped.str, 0);
  require(memcmp(swapped.mem, body.mem, size_t(used)) == 0);
}

// Loads in two steps: the first finds the lengths and the byte order, and only a complete message
// goes on to the second. Data that is valid so far but too short is returned as
// KEST_VALID_BUT_INCOMPLETE, so that callers do not take an unloaded header for a valid one.
KestValidity load(KestHeader *header, const KestString *str, int len) {
  KestValidity validity = KEST_VALIDITY_UNKNOWN;
  int order = 0, fields_len = 0, header_len = 0, body_len = 0;
  bool complete = _kest_header_have_message_untrusted(KEST_MAXIMUM_MESSAGE_LENGTH, &validity, &order, &fields_len,
                                                      &header_len, &body_len, str, 0, len);
  if (validity != KEST_VALID || !complete)
    return validity == KEST_VALID ? KEST_VALID_BUT_INCOMPLETE : validity;
  _kest_header_load(header, KEST_VALIDATION_MODE_DATA_IS_UNTRUSTED, &validity, order, fields_len, header_len,
                    body_len, str, 0, len);
  return validity;
}

void fuzz_header(const uint8_t *data, size_t size) {
  Copy copy(data, size);
  KestHeader header;
  if (!_kest_header_init(&header))
    return;
  KestValidity v = load(&header, &copy.str, copy.len);
  require(v >= KEST_VALIDITY_UNKNOWN_OOM_ERROR && v < KEST_VALIDITY_LAST);
  if (v != KEST_VALID) {
    // A load that fails, or never starts, must leave no partial data in the header.
    require(_kest_string_get_length(&header.data) == 0);
    _kest_header_free(&header);
    return;
  }

  for (int field = 1; field <= KEST_HEADER_FIELD_LAST; ++field) {
    KestBasicValue value;
    // The union holds a string pointer for every field type read here except UINT32, so only those
    // are checked for null. An absent field makes the getter return false and is skipped.
    if (_kest_header_get_field_basic(&header, field, _kest_header_field_types[field].type, &value) &&
        _kest_header_field_types[field].type != KEST_TYPE_UINT32)
      require(value.str != nullptr);
  }

  // A valid header stays valid through a byte-order round trip and an
  // edit.
  int order = _kest_header_get_byte_order(&header);
  int other = order == KEST_LITTLE_ENDIAN ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN;
  int len = _kest_string_get_length(&header.data);
  // The swaps change the header in place, so the original bytes are saved first.
  Copy before(reinterpret_cast<const uint8_t *>(_kest_string_get_const_data(&header.data)), size_t(len));
  _kest_header_byteswap(&header, other);
  _kest_header_byteswap(&header, order);
  require(memcmp(before.mem, _kest_string_get_const_data(&header.data), size_t(len)) == 0);

  const char *destination = "org.example.Fuzz";
  // Setting the field may fail for lack of memory. The checks of the edit are then skipped, and
  // the deletion further down still runs.
  if (_kest_header_set_field_basic(&header, KEST_HEADER_FIELD_DESTINATION, KEST_TYPE_STRING, &destination)) {
    // The header is padded to a multiple of 8 so that the body after it starts aligned.
    require(_kest_string_get_length(&header.data) % 8 == 0);
    const char *got = nullptr;
    require(_kest_header_get_field_basic(&header, KEST_HEADER_FIELD_DESTINATION, KEST_TYPE_STRING, &got));
    require(strcmp(got, destination) == 0);
    // The body length in the header is kept, so give the reload the body.
    uint32_t body_len = 0;
    // The body length sits in bytes 4 to 7 in the message's own byte order, so it is swapped when
    // that differs from the host's. On a little-endian host, the big-endian bytes 00 00 00 10 read
    // as 0x10000000 and become 16.
    memcpy(&body_len, _kest_string_get_const_data(&header.data) + 4, 4);
    if (order != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? KEST_LITTLE_ENDIAN : KEST_BIG_ENDIAN))
      body_len = __builtin_bswap32(body_len);
    // Keeps the allocation small, as the header may declare a very large body.
    if (body_len <= 4096) {
      size_t total = size_t(_kest_string_get_length(&header.data)) + body_len;
      // A zeroed body is enough, because load() checks the header and only needs the declared
      // number of bytes to be there.
      uint8_t *bytes = static_cast<uint8_t *>(calloc(total, 1));
      memcpy(bytes, _kest_string_get_const_data(&header.data), size_t(_kest_string_get_length(&header.data)));
      Copy edited(bytes, total);
      free(bytes);
      KestHeader reloaded;
      if (_kest_header_init(&reloaded)) {
        KestValidity rv = load(&reloaded, &edited.str, edited.len);
        // An incomplete result is not accepted, which is why the body bytes had to be supplied.
        // Running out of memory says nothing about the edit and is let through.
        require(rv == KEST_VALID || rv == KEST_VALIDITY_UNKNOWN_OOM_ERROR);
        _kest_header_free(&reloaded);
      }
    }
  }
  // Must succeed whether or not the field is present, since the set above may have failed.
  require(_kest_header_delete_field(&header, KEST_HEADER_FIELD_DESTINATION));
  require(_kest_string_get_length(&header.data) % 8 == 0);
  _kest_header_free(&header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  // The remainder spreads all selector values over the three targets: 0, 3 and 6 pick the
  // signature, while 1, 4 and 7 pick the body. The selector itself is not passed on.
  switch (data[0] % 3) {
    case 0:
      fuzz_signature(data + 1, size - 1);
      break;
    case 1:
      fuzz_body(data + 1, size - 1);
      break;
    default:
      fuzz_header(data + 1, size - 1);
      break;
  }
  return 0;
}
