// UUIDs: generating, encoding as hex and reading them from files; apart
// from the machine identifier, which is one use of them.
#include "kest/platform/uuid.h"

#include <string.h>

#include "kest/foundation/diagnostics.h"
#include "kest/platform/file-io.h"
#include "kest/platform/process.h"
#include "kest/platform/random.h"
#include "kest/foundation/string-buffer.h"

void _kest_generate_uuid(KestGUID *uuid) {
  long now = 0;
  long microseconds = 0;
  _kest_get_real_time(&now, &microseconds);
  uint32_t seconds = static_cast<uint32_t>(now);
  // Most significant byte first, whatever the host's byte order.
  uuid->as_bytes[12] = static_cast<unsigned char>(seconds >> 24);
  uuid->as_bytes[13] = static_cast<unsigned char>(seconds >> 16);
  uuid->as_bytes[14] = static_cast<unsigned char>(seconds >> 8);
  uuid->as_bytes[15] = static_cast<unsigned char>(seconds);
  _kest_generate_random_bytes_buffer(reinterpret_cast<char *>(uuid->as_bytes),
                                     KEST_UUID_LENGTH_BYTES - 4);
}

bool _kest_uuid_encode(const KestGUID *uuid, KestString *encoded) {
  KestString binary;
  _kest_string_init_const_len(&binary, reinterpret_cast<const char *>(uuid->as_bytes),
                              KEST_UUID_LENGTH_BYTES);
  return _kest_string_hex_encode(&binary, 0, encoded, _kest_string_get_length(encoded));
}

bool _kest_read_uuid_file_without_creating(const KestString *filename, KestGUID *uuid,
                                           KestError *error) {
  KestString contents;
  KestString decoded;
  if (!_kest_string_init(&contents)) {
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    return false;
  }
  if (!_kest_string_init(&decoded)) {
    _kest_string_free(&contents);
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    return false;
  }

  const char *name = _kest_string_get_const_data(filename);
  bool ok = false;
  int end = 0;

  if (!_kest_file_get_contents(&contents, filename, error))
    goto out;

  _kest_string_chop_white(&contents);

  if (_kest_string_get_length(&contents) != KEST_UUID_LENGTH_HEX) {
    kest_set_error(error, KEST_ERROR_INVALID_FILE_CONTENT,
                   "UUID file '%s' should contain a hex string of length %d, not length %d, with "
                   "no other text",
                   name, KEST_UUID_LENGTH_HEX, static_cast<int>(_kest_string_get_length(&contents)));
    goto out;
  }

  if (!_kest_string_hex_decode(&contents, 0, &end, &decoded, 0)) {
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    goto out;
  }

  if (end == 0) {
    kest_set_error(error, KEST_ERROR_INVALID_FILE_CONTENT, "UUID file '%s' contains invalid hex data",
                   name);
    goto out;
  }

  if (_kest_string_get_length(&decoded) != KEST_UUID_LENGTH_BYTES) {
    kest_set_error(error, KEST_ERROR_INVALID_FILE_CONTENT,
                   "UUID file '%s' contains %d bytes of hex-encoded data instead of %d", name,
                   static_cast<int>(_kest_string_get_length(&decoded)), KEST_UUID_LENGTH_BYTES);
    goto out;
  }

  _kest_string_copy_to_buffer(&decoded, reinterpret_cast<char *>(uuid->as_bytes),
                              KEST_UUID_LENGTH_BYTES);
  ok = true;

out:
  _kest_string_free(&contents);
  _kest_string_free(&decoded);
  return ok;
}

bool _kest_create_uuid_file_exclusively(const KestString *filename, KestGUID *uuid,
                                        KestError *error) {
  KestString encoded;
  if (!_kest_string_init(&encoded)) {
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    return false;
  }

  _kest_generate_uuid(uuid);
  bool ok = false;
  if (!_kest_uuid_encode(uuid, &encoded) || !_kest_string_append_byte(&encoded, '\n')) {
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
  } else {
    ok = _kest_string_save_to_file(&encoded, filename, true, error);
  }
  _kest_string_free(&encoded);
  return ok;
}

bool _kest_read_uuid_file(const KestString *filename, KestGUID *uuid, bool create_if_not_found,
                          KestError *error) {
  KestError read_error = KEST_ERROR_INIT;
  if (_kest_read_uuid_file_without_creating(filename, uuid, &read_error))
    return true;

  // A file with the wrong content may be someone's mistake worth seeing;
  // it is reported, never replaced.  Nor is a file that could not be read
  // for lack of memory: it may hold a perfectly good identifier.
  if (!create_if_not_found || kest_error_has_name(&read_error, KEST_ERROR_INVALID_FILE_CONTENT) ||
      kest_error_has_name(&read_error, KEST_ERROR_NO_MEMORY)) {
    kest_move_error(&read_error, error);
    return false;
  }

  kest_error_free(&read_error);
  return _kest_create_uuid_file_exclusively(filename, uuid, error);
}
