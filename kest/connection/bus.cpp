// Client helpers for talking to a bus: the addresses of the session,
// system and starter buses from the environment, one shared connection per
// bus type, registration with "Hello", and blocking wrappers around the
// bus's own methods.
//
// Two global locks: _kest_lock_bus guards the table of shared connections
// and addresses (held across opening and registering a connection), and
// _kest_lock_bus_datas guards every connection's BusData (held across the
// wait for the "Hello" reply).
#include <cstdarg>
#include <cstring>

#include "kest/connection/bus.h"
#include "kest/platform/build-paths.h"
#include "kest/connection/connection.h"
#include "kest/foundation/diagnostics.h"
#include "kest/kest-message-args.h"
#include "kest/kest-pending-call.h"
#include "kest/foundation/memory-internal.h"
#include "kest/platform/process.h"
#include "kest/platform/session-lookup.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-ids.h"
#include "kest/foundation/threads-internal.h"
#include "kest/wire/validate.h"

// Opens, registers and shares connections to the message bus, and calls the bus's own methods over
// them. kest_bus_get and kest_bus_get_private both go through internal_bus_get, which reads the
// addresses on first use, hands out the shared connection if the table has one, and otherwise
// opens and registers a new one. Registration keeps the unique name in a BusData attached to the
// connection, whose free function also takes the connection out of the table. The queries, name
// requests and match rules check their arguments and send one method call through call_bus or
// send_match_call.
#define N_BUS_TYPES 3

namespace {

// The configured address, the one the system bus listens on by default.
const char kDefaultSystemBusAddress[] = KEST_SYSTEM_BUS_DEFAULT_ADDRESS;
const char kSessionAutolaunchAddress[] = "autolaunch:";

// Guarded by _kest_lock_bus.  The table holds no references: a connection
// leaves it when it is finalised or found disconnected.
KestConnection *bus_connections[N_BUS_TYPES];
// Owned copies, indexed by bus type. Once initialisation has succeeded all three are set, because
// each type has a fallback.
char *bus_connection_addresses[N_BUS_TYPES];
// The bus that started this process. KEST_BUS_STARTER means it was not told, and the starter
// connection then uses a slot of its own.
KestBusType activation_bus_type = KEST_BUS_STARTER;
// True from a successful init_connections_unlocked until shutdown. While it is false, the next
// request for a bus reads the environment again.
bool initialized = false;

// What the helpers know about one connection, kept in a data slot.
// Guarded by _kest_lock_bus_datas.
struct BusData {
  // Not a reference. bus_data_free is given only the BusData and needs this pointer to find the
  // connection's slots in the table.
  KestConnection *connection;
  // Null until "Hello" is answered or kest_bus_set_unique_name is called; being set is what marks
  // the connection as registered.
  char *unique_name;
  unsigned int is_well_known : 1;  // opened by kest_bus_get or kest_bus_get_private
};

// Negative while no slot is allocated. Each BusData attached to a connection accounts for one
// allocation of the slot, given back in bus_data_free.
int32_t bus_data_slot = -1;

void set_no_memory(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

// The value of env_var, when set and not empty, becomes a new copy in
// *value_p; otherwise *value_p is left as it is.  False when memory runs out.
bool get_from_env(char **value_p, const char *env_var) {
  const char *s = _kest_getenv(env_var);
  // A variable set to the empty string counts as unset, so the caller's fallback applies.
  if (s == nullptr || *s == '\0')
    return true;
  char *copy = _kest_strdup(s);
  if (copy == nullptr)
    return false;
  *value_p = copy;
  return true;
}

// Clearing the pointers matters as much as freeing them: get_from_env leaves its target alone when
// a variable is unset, so a stale pointer would pass for a configured address at the next
// initialisation.
void free_addresses() {
  for (int i = 0; i < N_BUS_TYPES; i++) {
    kest_free(bus_connection_addresses[i]);
    bus_connection_addresses[i] = nullptr;
  }
}

// Forgets the shared connections without releasing them, since the table owns no references;
// whoever still holds one keeps it. The addresses are owned here and are freed.
void addresses_shutdown_func(void *) {
  _kest_rmutex_lock(_kest_lock_bus);
  for (int i = 0; i < N_BUS_TYPES; i++) {
    if (bus_connections[i] != nullptr)
      _kest_warn(
          "kest_shutdown() called but connections were still live. This probably means the application did not "
          "drop all its references to bus connections.\n");
    bus_connections[i] = nullptr;
  }
  free_addresses();
  activation_bus_type = KEST_BUS_STARTER;
  // A later kest_bus_get starts over: it reads the environment and registers this shutdown
  // function again.
  initialized = false;
  _kest_rmutex_unlock(_kest_lock_bus);
}

// The session address when neither the environment nor the platform has
// one: start a session bus on demand.  False when memory runs out.
bool get_session_address(char **address_p) {
  if (!get_from_env(address_p, "KEST_SESSION_BUS_ADDRESS"))
    return false;
  // An address from the environment wins, and the platform is not asked at all.
  if (*address_p != nullptr)
    return true;

  KestString lookup;
  if (!_kest_string_init(&lookup))
    return false;
  KestError error;
  kest_error_init(&error);
  bool supported = false;
  bool found = _kest_lookup_session_address(&supported, &lookup, &error);
  // A lookup that succeeds with an empty address falls through to the autolaunch address without a
  // warning.
  if (supported && found && _kest_string_get_length(&lookup) > 0) {
    // The address moves to the caller instead of being copied; the string still has to be freed
    // afterwards.
    bool ok = _kest_string_steal_data(&lookup, address_p);
    _kest_string_free(&lookup);
    return ok;
  }
  if (supported && !found) {
    // Lack of memory is the one lookup failure passed on to the caller. The others only cause a
    // warning, and the autolaunch address is used.
    if (kest_error_has_name(&error, KEST_ERROR_NO_MEMORY)) {
      kest_error_free(&error);
      _kest_string_free(&lookup);
      return false;
    }
    if (kest_error_is_set(&error))
      _kest_warn("Dynamic session lookup supported but failed: %s\n", error.message);
    else
      _kest_warn("Dynamic session lookup supported but failed silently\n");
  }
  kest_error_free(&error);
  _kest_string_free(&lookup);

  *address_p = _kest_strdup(kSessionAutolaunchAddress);
  return *address_p != nullptr;
}

// REQUIRES: _kest_lock_bus held.  Reads the environment once per library
// generation.  False when memory runs out, with nothing initialised.
bool init_connections_unlocked() {
  if (initialized)
    return true;

  for (int i = 0; i < N_BUS_TYPES; i++)
    bus_connections[i] = nullptr;

  if (!get_from_env(&bus_connection_addresses[KEST_BUS_SYSTEM], "KEST_SYSTEM_BUS_ADDRESS"))
    goto failed;
  if (bus_connection_addresses[KEST_BUS_SYSTEM] == nullptr) {
    bus_connection_addresses[KEST_BUS_SYSTEM] = _kest_strdup(kDefaultSystemBusAddress);
    if (bus_connection_addresses[KEST_BUS_SYSTEM] == nullptr)
      goto failed;
  }

  if (!get_session_address(&bus_connection_addresses[KEST_BUS_SESSION]))
    goto failed;

  activation_bus_type = KEST_BUS_STARTER;
  if (!get_from_env(&bus_connection_addresses[KEST_BUS_STARTER], "KEST_STARTER_ADDRESS"))
    goto failed;
  // The bus type is looked at only when a starter address is given. "system" and "session" are
  // recognised; a missing or different value leaves KEST_BUS_STARTER.
  if (bus_connection_addresses[KEST_BUS_STARTER] != nullptr) {
    const char *s = _kest_getenv("KEST_STARTER_BUS_TYPE");
    if (s != nullptr && strcmp(s, "system") == 0)
      activation_bus_type = KEST_BUS_SYSTEM;
    else if (s != nullptr && strcmp(s, "session") == 0)
      activation_bus_type = KEST_BUS_SESSION;
  } else {
    // This relies on the session address having been set above. It has to be a separate copy,
    // because free_addresses frees every entry on its own.
    bus_connection_addresses[KEST_BUS_STARTER] = _kest_strdup(bus_connection_addresses[KEST_BUS_SESSION]);
    if (bus_connection_addresses[KEST_BUS_STARTER] == nullptr)
      goto failed;
  }

  // Children of this process must not take these for their own.
  _kest_setenv("KEST_ACTIVATION_ADDRESS", nullptr);
  _kest_setenv("KEST_ACTIVATION_BUS_TYPE", nullptr);

  // The last step that can fail, so a failed initialisation leaves no shutdown function behind and
  // a retry does not register a second one.
  if (!_kest_register_shutdown_func(addresses_shutdown_func, nullptr))
    goto failed;

  initialized = true;
  return true;

failed:
  // Frees whatever was already set, so that the next call begins with an empty table and tries
  // everything again.
  free_addresses();
  activation_bus_type = KEST_BUS_STARTER;
  return false;
}

void bus_data_free(void *data) {
  auto *bd = static_cast<BusData *>(data);
  // Only connections that internal_bus_get handed out can be in the table, so the others do not
  // need the global lock. The loop goes through all slots, as nothing keeps one connection from
  // filling two of them.
  if (bd->is_well_known) {
    _kest_rmutex_lock(_kest_lock_bus);
    for (int i = 0; i < N_BUS_TYPES; i++) {
      if (bus_connections[i] == bd->connection)
        bus_connections[i] = nullptr;
    }
    _kest_rmutex_unlock(_kest_lock_bus);
  }
  kest_free(bd->unique_name);
  kest_free(bd);
  kest_connection_free_data_slot(&bus_data_slot);
}

// REQUIRES: _kest_lock_bus_datas held.  The connection's BusData, created
// on first use; null when memory runs out.
BusData *ensure_bus_data(KestConnection *connection) {
  // Taken on every call, even when the slot already exists. Each path below must either leave this
  // allocation to a new BusData or give it back, or the count goes wrong.
  if (!kest_connection_allocate_data_slot(&bus_data_slot))
    return nullptr;

  auto *bd = static_cast<BusData *>(kest_connection_get_data(connection, bus_data_slot));
  if (bd != nullptr) {
    // Only a new BusData keeps the slot reference taken above.
    kest_connection_free_data_slot(&bus_data_slot);
    return bd;
  }

  // Zeroed memory is a valid start: no unique name, so not registered, and not well known.
  bd = static_cast<BusData *>(kest_malloc0(sizeof(BusData)));
  if (bd == nullptr) {
    kest_connection_free_data_slot(&bus_data_slot);
    return nullptr;
  }
  bd->connection = connection;
  // On failure the connection has not taken the BusData over, so both it and the slot allocation
  // are given back by hand.
  if (!kest_connection_set_data(connection, bus_data_slot, bd, bus_data_free)) {
    kest_free(bd);
    kest_connection_free_data_slot(&bus_data_slot);
    return nullptr;
  }
  return bd;
}

// Returns a connection with a reference for the caller, or null with error set. _kest_lock_bus is
// held from the table lookup to the table update, so two threads asking for the same bus do not
// each open a shared connection; the second waits and finds the first one's.
KestConnection *internal_bus_get(KestBusType type, bool private_connection, KestError *error) {
  _kest_rmutex_lock(_kest_lock_bus);

  if (!init_connections_unlocked()) {
    _kest_rmutex_unlock(_kest_lock_bus);
    set_no_memory(error);
    return nullptr;
  }

  // A process started by the session (or system) bus shares its starter
  // connection with its session (or system) connection, while still
  // connecting to the starter address.
  int slot = type;
  // For example, with a starter address set and KEST_STARTER_BUS_TYPE "session", a request for
  // KEST_BUS_STARTER uses the session slot. If the session connection is already open it is
  // returned, whatever the starter address is.
  if (type == KEST_BUS_STARTER && activation_bus_type != KEST_BUS_STARTER &&
      bus_connection_addresses[activation_bus_type] != nullptr)
    slot = activation_bus_type;

  if (!private_connection && bus_connections[slot] != nullptr) {
    // The reference is taken before the lock is dropped, so the slot cannot be cleared between the
    // test and the use.
    KestConnection *connection = kest_connection_ref(bus_connections[slot]);
    _kest_rmutex_unlock(_kest_lock_bus);
    return connection;
  }

  // Indexed by type and not by slot: the slot decides where the connection is shared, the type
  // where it connects to.
  const char *address = bus_connection_addresses[type];
  if (address == nullptr) {
    _kest_rmutex_unlock(_kest_lock_bus);
    kest_set_error(error, KEST_ERROR_FAILED,
                   "Unable to determine the address of the message bus (try 'man kest-launch' and 'man "
                   "kest-daemon' for help)");
    return nullptr;
  }

  KestConnection *connection =
      private_connection ? kest_connection_open_private(address, error) : kest_connection_open(address, error);
  if (connection == nullptr) {
    _kest_rmutex_unlock(_kest_lock_bus);
    return nullptr;
  }

  // Registration comes before the table entry, so other threads cannot pick up a connection that
  // has no unique name yet. On failure the connection is closed before its reference is dropped.
  if (!kest_bus_register(connection, error)) {
    _kest_connection_close_possibly_shared(connection);
    kest_connection_unref(connection);
    _kest_rmutex_unlock(_kest_lock_bus);
    return nullptr;
  }

  if (!private_connection)
    bus_connections[slot] = connection;

  kest_connection_set_exit_on_disconnect(connection, true);

  // Taken while _kest_lock_bus is still held, as kest_bus_register did above: on this path the
  // table lock comes first.
  _kest_rmutex_lock(_kest_lock_bus_datas);
  // Registration created the BusData, so this finds it.
  BusData *bd = ensure_bus_data(connection);
  if (bd != nullptr)
    bd->is_well_known = true;
  _kest_rmutex_unlock(_kest_lock_bus_datas);

  _kest_rmutex_unlock(_kest_lock_bus);
  return connection;
}

// Calls member of the bus with the arguments given as a flat list (as for
// kest_message_append_args) and waits for the reply.  Null with error set
// on failure; an error reply is a failure.
KestMessage *call_bus(KestConnection *connection, const char *member, KestError *error, int first_arg_type, ...) {
  // The arguments are type and address pairs ended by KEST_TYPE_INVALID. A string is therefore
  // passed as the address of its pointer, and a call without arguments passes KEST_TYPE_INVALID as
  // first_arg_type.
  KestMessage *message = kest_message_new_method_call(KEST_SERVICE_KEST, KEST_PATH_KEST, KEST_INTERFACE_KEST, member);
  if (message == nullptr) {
    set_no_memory(error);
    return nullptr;
  }
  va_list args;
  va_start(args, first_arg_type);
  bool appended = kest_message_append_args_valist(message, first_arg_type, args);
  va_end(args);
  if (!appended) {
    kest_message_unref(message);
    set_no_memory(error);
    return nullptr;
  }
  KestMessage *reply = kest_connection_send_with_reply_and_block(connection, message, -1, error);
  kest_message_unref(message);
  return reply;
}

// Reads one uint32 from the reply of member(name[, flags]).
bool call_for_uint32(KestConnection *connection, const char *member, const char *name, const uint32_t *flags,
                     uint32_t *result, KestError *error) {
  // A null flags leaves the second argument out altogether instead of sending 0: "RequestName" is
  // sent with a string and a number, "ReleaseName" with the string alone.
  KestMessage *reply =
      flags != nullptr
          ? call_bus(connection, member, error, KEST_TYPE_STRING, &name, KEST_TYPE_UINT32, flags, KEST_TYPE_INVALID)
          : call_bus(connection, member, error, KEST_TYPE_STRING, &name, KEST_TYPE_INVALID);
  if (reply == nullptr)
    return false;
  bool ok = kest_message_get_args(reply, error, KEST_TYPE_UINT32, result, KEST_TYPE_INVALID);
  kest_message_unref(reply);
  return ok;
}

// Whether error is given decides how the call behaves. With it, the caller blocks until the bus
// has answered; without it, the function returns once the message is handed to the connection,
// possibly before the rule takes effect.
void send_match_call(KestConnection *connection, const char *member, const char *rule, KestError *error) {
  KestMessage *message = kest_message_new_method_call(KEST_SERVICE_KEST, KEST_PATH_KEST, KEST_INTERFACE_KEST, member);
  if (message == nullptr) {
    set_no_memory(error);
    return;
  }
  if (!kest_message_append_args(message, KEST_TYPE_STRING, &rule, KEST_TYPE_INVALID)) {
    kest_message_unref(message);
    set_no_memory(error);
    return;
  }
  if (error == nullptr) {
    // Nobody would hear of a refusal, so none is asked for.
    kest_message_set_no_reply(message, true);
    kest_connection_send(connection, message, nullptr);
  } else {
    KestMessage *reply = kest_connection_send_with_reply_and_block(connection, message, -1, error);
    if (reply != nullptr)
      kest_message_unref(reply);
  }
  kest_message_unref(message);
}

}  // namespace

// Clears every slot that holds the connection, not just the first. No reference is dropped,
// because the table has none.
void _kest_bus_notify_shared_connection_disconnected_unlocked(KestConnection *connection) {
  _kest_rmutex_lock(_kest_lock_bus);
  for (int i = 0; i < N_BUS_TYPES; i++) {
    if (bus_connections[i] == connection)
      bus_connections[i] = nullptr;
  }
  _kest_rmutex_unlock(_kest_lock_bus);
}

KestConnection *kest_bus_get(KestBusType type, KestError *error) {
  // The cast makes a negative type a huge number, so one comparison rejects both ends of the
  // range.
  _kest_return_val_if_fail((unsigned int) type < N_BUS_TYPES, nullptr);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), nullptr);
  return internal_bus_get(type, false, error);
}

KestConnection *kest_bus_get_private(KestBusType type, KestError *error) {
  _kest_return_val_if_fail((unsigned int) type < N_BUS_TYPES, nullptr);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), nullptr);
  return internal_bus_get(type, true, error);
}

// Returns true at once for a connection that already has a unique name, so it may be called
// repeatedly; "Hello" is sent only by the first successful call.
kest_bool_t kest_bus_register(KestConnection *connection, KestError *error) {
  _kest_return_val_if_fail(connection != NULL, false);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), false);

  // Held across the wait, so that a connection is registered only once
  // even when several threads try.
  _kest_rmutex_lock(_kest_lock_bus_datas);
  BusData *bd = ensure_bus_data(connection);
  if (bd == nullptr) {
    _kest_rmutex_unlock(_kest_lock_bus_datas);
    set_no_memory(error);
    return false;
  }
  if (bd->unique_name != nullptr) {
    _kest_rmutex_unlock(_kest_lock_bus_datas);
    return true;
  }

  bool ok = false;
  KestMessage *reply = call_bus(connection, "Hello", error, KEST_TYPE_INVALID);
  if (reply != nullptr) {
    const char *name = nullptr;
    if (kest_message_get_args(reply, error, KEST_TYPE_STRING, &name, KEST_TYPE_INVALID)) {
      // The name belongs to the reply, which is released below, so it is copied first. If the copy
      // fails, unique_name stays null and the connection counts as unregistered.
      bd->unique_name = _kest_strdup(name);
      if (bd->unique_name != nullptr)
        ok = true;
      else
        set_no_memory(error);
    }
    kest_message_unref(reply);
  }
  _kest_rmutex_unlock(_kest_lock_bus_datas);
  return ok;
}

// For a caller that sent "Hello" itself. Storing the name marks the connection as registered, so a
// later kest_bus_register returns true without sending anything.
kest_bool_t kest_bus_set_unique_name(KestConnection *connection, const char *unique_name) {
  _kest_return_val_if_fail(connection != NULL, false);
  _kest_return_val_if_fail(unique_name != NULL, false);

  char *copy = _kest_strdup(unique_name);
  if (copy == nullptr)
    return false;
  _kest_rmutex_lock(_kest_lock_bus_datas);
  BusData *bd = ensure_bus_data(connection);
  if (bd == nullptr) {
    _kest_rmutex_unlock(_kest_lock_bus_datas);
    kest_free(copy);
    return false;
  }
  // This ends the life of any pointer that kest_bus_get_unique_name returned before.
  kest_free(bd->unique_name);
  bd->unique_name = copy;
  _kest_rmutex_unlock(_kest_lock_bus_datas);
  return true;
}

// Returns null when the connection is not registered. The string stays owned by the BusData: the
// caller must not free it, and it is valid only until the name is replaced or the BusData is
// freed.
const char *kest_bus_get_unique_name(KestConnection *connection) {
  _kest_return_val_if_fail(connection != NULL, nullptr);

  const char *name = nullptr;
  _kest_rmutex_lock(_kest_lock_bus_datas);
  // Before the first BusData there is no slot to ask for. This only looks, and does not create a
  // BusData as registration would.
  if (bus_data_slot >= 0) {
    auto *bd = static_cast<BusData *>(kest_connection_get_data(connection, bus_data_slot));
    if (bd != nullptr)
      name = bd->unique_name;
  }
  _kest_rmutex_unlock(_kest_lock_bus_datas);
  return name;
}

unsigned long kest_bus_get_unix_user(KestConnection *connection, const char *name, KestError *error) {
  _kest_return_val_if_fail(connection != NULL, KEST_UID_UNSET);
  _kest_return_val_if_fail(name != NULL, KEST_UID_UNSET);
  _kest_return_val_if_fail(_kest_check_is_valid_bus_name (name), KEST_UID_UNSET);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), KEST_UID_UNSET);

  uint32_t uid = 0;
  // KEST_UID_UNSET is the failure value because 0 is a valid user id.
  if (!call_for_uint32(connection, "GetConnectionUnixUser", name, nullptr, &uid, error))
    return KEST_UID_UNSET;
  return uid;
}

char *kest_bus_get_id(KestConnection *connection, KestError *error) {
  _kest_return_val_if_fail(connection != NULL, nullptr);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), nullptr);

  KestMessage *reply = call_bus(connection, "GetId", error, KEST_TYPE_INVALID);
  if (reply == nullptr)
    return nullptr;
  char *id = nullptr;
  const char *text = nullptr;
  if (kest_message_get_args(reply, error, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID)) {
    // The text lives in the reply, so the caller gets a copy of its own, or null with error set.
    id = _kest_strdup(text);
    if (id == nullptr)
      set_no_memory(error);
  }
  kest_message_unref(reply);
  return id;
}

// Returns the bus's answer code, -1 when the call failed with error set, and 0 when an argument
// was rejected before anything was sent.
int kest_bus_request_name(KestConnection *connection, const char *name, unsigned int flags, KestError *error) {
  _kest_return_val_if_fail(connection != NULL, 0);
  _kest_return_val_if_fail(name != NULL, 0);
  _kest_return_val_if_fail(_kest_check_is_valid_bus_name (name), 0);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), 0);

  uint32_t flags32 = flags;
  uint32_t result = 0;
  if (!call_for_uint32(connection, "RequestName", name, &flags32, &result, error))
    return -1;
  return (int) result;
}

// Uses the same return values as kest_bus_request_name.
int kest_bus_release_name(KestConnection *connection, const char *name, KestError *error) {
  _kest_return_val_if_fail(connection != NULL, 0);
  _kest_return_val_if_fail(name != NULL, 0);
  _kest_return_val_if_fail(_kest_check_is_valid_bus_name (name), 0);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), 0);

  uint32_t result = 0;
  if (!call_for_uint32(connection, "ReleaseName", name, nullptr, &result, error))
    return -1;
  return (int) result;
}

// False means either that the name has no owner or that the call failed; only error tells the two
// apart.
kest_bool_t kest_bus_name_has_owner(KestConnection *connection, const char *name, KestError *error) {
  _kest_return_val_if_fail(connection != NULL, false);
  _kest_return_val_if_fail(name != NULL, false);
  _kest_return_val_if_fail(_kest_check_is_valid_bus_name (name), false);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), false);

  KestMessage *reply = call_bus(connection, "NameHasOwner", error, KEST_TYPE_STRING, &name, KEST_TYPE_INVALID);
  if (reply == nullptr)
    return false;
  kest_bool_t has_owner = false;
  if (!kest_message_get_args(reply, error, KEST_TYPE_BOOLEAN, &has_owner, KEST_TYPE_INVALID))
    has_owner = false;
  kest_message_unref(reply);
  return has_owner;
}

kest_bool_t kest_bus_start_service_by_name(KestConnection *connection, const char *name, uint32_t flags,
                                           uint32_t *result, KestError *error) {
  _kest_return_val_if_fail(connection != NULL, false);
  _kest_return_val_if_fail(name != NULL, false);
  _kest_return_val_if_fail(_kest_check_is_valid_bus_name (name), false);
  _kest_return_val_if_fail((error) == NULL || !kest_error_is_set ((error)), false);

  uint32_t answer = 0;
  if (!call_for_uint32(connection, "StartServiceByName", name, &flags, &answer, error))
    return false;
  // Written only on success, and a caller that does not need the answer may pass null.
  if (result != nullptr)
    *result = answer;
  return true;
}

void kest_bus_add_match(KestConnection *connection, const char *rule, KestError *error) {
  _kest_return_if_fail(connection != NULL);
  _kest_return_if_fail(rule != NULL);
  _kest_return_if_fail((error) == NULL || !kest_error_is_set ((error)));
  send_match_call(connection, "AddMatch", rule, error);
}

void kest_bus_remove_match(KestConnection *connection, const char *rule, KestError *error) {
  _kest_return_if_fail(connection != NULL);
  _kest_return_if_fail(rule != NULL);
  _kest_return_if_fail((error) == NULL || !kest_error_is_set ((error)));
  send_match_call(connection, "RemoveMatch", rule, error);
}
