// The machine identifier: read from its files, created when asked, cached
// once per process; apart from UUIDs in general.
#include "kest/platform/machine-id.h"

#include "kest/platform/build-paths.h"
#include "kest/foundation/diagnostics.h"
#include "kest/kest-machine-id.h"
#include "kest/kest-memory.h"
#include "kest/kest-uuidgen.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/string-buffer.h"
#include "kest/foundation/threads-internal.h"

namespace {

const char *own_machine_uuid_file = KEST_MACHINE_UUID_FILE;
const char *system_machine_uuid_file = KEST_SYSTEM_MACHINE_UUID_FILE;

// Guarded by _kest_lock_machine_uuid.
KestGUID machine_uuid;
int32_t machine_uuid_initialized_generation = 0;

}  // namespace

void _kest_set_machine_uuid_files_for_testing(const char *own_file, const char *system_file) {
  own_machine_uuid_file = own_file != nullptr ? own_file : KEST_MACHINE_UUID_FILE;
  system_machine_uuid_file = system_file != nullptr ? system_file : KEST_SYSTEM_MACHINE_UUID_FILE;
}

bool _kest_read_local_machine_uuid(KestGUID *machine_id, bool create_if_not_found,
                                   KestError *error) {
  KestString filename;
  _kest_string_init_const(&filename, own_machine_uuid_file);
  KestError own_error = KEST_ERROR_INIT;
  if (_kest_read_uuid_file(&filename, machine_id, create_if_not_found, &own_error))
    return true;
  // Running out of memory says nothing about the file; falling back to
  // the other one could hand out a different identifier.
  if (kest_error_has_name(&own_error, KEST_ERROR_NO_MEMORY)) {
    kest_move_error(&own_error, error);
    return false;
  }
  kest_error_free(&own_error);

  // The operating system's identifier is only ever read.
  _kest_string_init_const(&filename, system_machine_uuid_file);
  return _kest_read_uuid_file_without_creating(&filename, machine_id, error);
}

bool _kest_get_local_machine_uuid_encoded(KestString *uuid_str) {
  _kest_rmutex_lock(_kest_lock_machine_uuid);

  if (machine_uuid_initialized_generation != _kest_current_generation) {
    KestError error = KEST_ERROR_INIT;
    KestGUID read_uuid;
    if (_kest_read_local_machine_uuid(&read_uuid, false, &error)) {
      machine_uuid = read_uuid;
    } else if (kest_error_has_name(&error, KEST_ERROR_NO_MEMORY)) {
      // Not the file's fault: report the shortage and read again next
      // time, rather than stand a random identifier in for the generation.
      kest_error_free(&error);
      _kest_rmutex_unlock(_kest_lock_machine_uuid);
      return false;
    } else {
      _kest_warn_check_failed(
          "Kest library appears to be incorrectly set up; failed to read machine uuid: %s\n"
          "See the manual page for kest-uuidgen to correct this issue.\n",
          error.message);
      kest_error_free(&error);
      _kest_generate_uuid(&machine_uuid);
    }
    machine_uuid_initialized_generation = _kest_current_generation;
  }

  bool ok = _kest_uuid_encode(&machine_uuid, uuid_str);

  _kest_rmutex_unlock(_kest_lock_machine_uuid);
  return ok;
}

namespace {

// Hands the text form of uuid over as a new block; null when memory runs out.
char *encode_to_new_text(const KestGUID *uuid) {
  KestString encoded;
  if (!_kest_string_init(&encoded))
    return nullptr;
  char *text = nullptr;
  if (!_kest_uuid_encode(uuid, &encoded) || !_kest_string_steal_data(&encoded, &text))
    text = nullptr;
  _kest_string_free(&encoded);
  return text;
}

}  // namespace

kest_bool_t kest_internal_do_not_use_get_uuid(const char *filename, char **uuid_p,
                                              kest_bool_t create_if_not_found, KestError *error) {
  KestGUID uuid;
  if (filename == nullptr) {
    if (!_kest_read_local_machine_uuid(&uuid, create_if_not_found != 0, error))
      return KEST_FALSE;
  } else {
    KestString filename_str;
    _kest_string_init_const(&filename_str, filename);
    if (!_kest_read_uuid_file(&filename_str, &uuid, create_if_not_found != 0, error))
      return KEST_FALSE;
  }

  char *text = encode_to_new_text(&uuid);
  if (text == nullptr) {
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
    return KEST_FALSE;
  }
  *uuid_p = text;
  return KEST_TRUE;
}

kest_bool_t kest_internal_do_not_use_create_uuid(char **uuid_p) {
  KestGUID uuid;
  _kest_generate_uuid(&uuid);
  char *text = encode_to_new_text(&uuid);
  if (text == nullptr)
    return KEST_FALSE;
  *uuid_p = text;
  return KEST_TRUE;
}

char *kest_try_get_local_machine_id(KestError *error) {
  _kest_return_val_if_fail(error == nullptr || !kest_error_is_set(error), nullptr);
  KestGUID uuid;
  if (!_kest_read_local_machine_uuid(&uuid, false, error))
    return nullptr;
  char *text = encode_to_new_text(&uuid);
  if (text == nullptr)
    kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
  return text;
}
