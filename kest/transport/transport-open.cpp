// Opening a client transport for an address entry: each kind of transport
// in turn, "autolaunch:" through the address it finds.  Apart from the
// transport base, which the concrete kinds build on.
#include <string.h>

#include "kest/foundation/diagnostics.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/string-buffer.h"
#include "kest/kest-address.h"
#include "kest/transport/autolaunch.h"
#include "kest/transport/socket-transport.h"
#include "kest/transport/transport.h"

namespace {

void set_oom(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

KestTransportOpenResult open_autolaunch(KestAddressEntry *entry, KestTransport **transport_p, KestError *error) {
  if (strcmp(kest_address_entry_get_method(entry), "autolaunch") != 0)
    return KEST_TRANSPORT_OPEN_NOT_HANDLED;

  KestString address;
  if (!_kest_string_init(&address)) {
    set_oom(error);
    return KEST_TRANSPORT_OPEN_DID_NOT_CONNECT;
  }
  if (!_kest_get_autolaunch_address(kest_address_entry_get_value(entry, "scope"), &address, error)) {
    _kest_string_free(&address);
    return KEST_TRANSPORT_OPEN_DID_NOT_CONNECT;
  }
  KestAddressEntry **entries;
  int n_entries;
  bool parsed = kest_parse_address(_kest_string_get_const_data(&address), &entries, &n_entries, error);
  _kest_string_free(&address);
  if (!parsed)
    return KEST_TRANSPORT_OPEN_BAD_ADDRESS;

  KestError first_error = KEST_ERROR_INIT;
  KestTransport *transport = nullptr;
  for (int i = 0; i < n_entries && transport == nullptr; ++i) {
    KestError entry_error = KEST_ERROR_INIT;
    transport = _kest_transport_open(entries[i], &entry_error);
    if (transport == nullptr && !kest_error_is_set(&first_error))
      kest_move_error(&entry_error, &first_error);
    else
      kest_error_free(&entry_error);
  }
  kest_address_entries_free(entries);
  if (transport == nullptr) {
    kest_move_error(&first_error, error);
    return KEST_TRANSPORT_OPEN_DID_NOT_CONNECT;
  }
  kest_error_free(&first_error);
  *transport_p = transport;
  return KEST_TRANSPORT_OPEN_OK;
}

typedef KestTransportOpenResult (*Opener)(KestAddressEntry *entry, KestTransport **transport_p, KestError *error);

const Opener openers[] = {
    _kest_transport_open_socket,
    _kest_transport_open_unix_socket,
    open_autolaunch,
};

}  // namespace

KestTransport *_kest_transport_open(KestAddressEntry *entry, KestError *error) {
  const char *guid = kest_address_entry_get_value(entry, "guid");
  char *expected_guid = nullptr;
  if (guid != nullptr) {
    expected_guid = _kest_strdup(guid);
    if (expected_guid == nullptr) {
      set_oom(error);
      return nullptr;
    }
  }

  KestError tmp_error = KEST_ERROR_INIT;
  KestTransport *transport = nullptr;
  for (Opener opener : openers) {
    KestTransportOpenResult result = opener(entry, &transport, &tmp_error);
    if (result != KEST_TRANSPORT_OPEN_NOT_HANDLED)
      break;
  }

  if (transport == nullptr) {
    if (!kest_error_is_set(&tmp_error))
      kest_set_error_const(&tmp_error, KEST_ERROR_BAD_ADDRESS,
                           "Unknown address type (examples of valid types are \"tcp\" and on UNIX \"unix\")");
    kest_move_error(&tmp_error, error);
    kest_free(expected_guid);
    return nullptr;
  }
  kest_error_free(&tmp_error);
  // A transport found through an autolaunch address may already demand
  // the identity of its own entry; the outer entry's demand comes first.
  if (expected_guid != nullptr) {
    kest_free(transport->expected_guid);
    transport->expected_guid = expected_guid;
  }
  return transport;
}
