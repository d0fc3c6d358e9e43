// The bus methods that tell what the daemon knows of another connection's
// peer: its unix user, its process, its audit session data and its
// security context (never known on this system).
#include "bus/common/bus-errors.h"
#include "bus/driver/driver-internal.h"
#include "kest/kest-connection.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"

// Looks up the connection that owns the name given in the call and reports what is known of its
// peer process. The handlers share one path: bus_driver_get_conn_helper finds the peer or sets the
// error, the peer is asked for the value, and the reply goes to the caller, `connection`, not to
// `peer`. A false return comes with the error set, whether the name has no owner or the value is
// unknown. The security context handler ends after the lookup, since it has no value to give.
bool bus_driver_handle_get_connection_unix_user(KestConnection *connection, BusTransaction *transaction,
                                                KestMessage *message, KestError *error) {
  const char *name = nullptr;
  KestConnection *peer = nullptr;
  if (!bus_driver_get_conn_helper(connection, message, "UID", &name, &peer, error))
    return false;
  unsigned long uid = 0;
  if (!kest_connection_get_unix_user(peer, &uid)) {
    kest_set_error(error, KEST_ERROR_FAILED, "Could not determine UID for '%s'", name);
    return false;
  }
  uint32_t value = uint32_t(uid);
  return bus_driver_reply_basic(connection, transaction, message, KEST_TYPE_UINT32, &value, error);
}

// Unlike the user lookup, which reports the general Failed, an unknown process has its own error
// name, so a client can tell it apart.
bool bus_driver_handle_get_connection_unix_process_id(KestConnection *connection, BusTransaction *transaction,
                                                      KestMessage *message, KestError *error) {
  const char *name = nullptr;
  KestConnection *peer = nullptr;
  if (!bus_driver_get_conn_helper(connection, message, "PID", &name, &peer, error))
    return false;
  unsigned long pid = 0;
  if (!kest_connection_get_unix_process_id(peer, &pid)) {
    kest_set_error(error, KEST_ERROR_UNIX_PROCESS_ID_UNKNOWN, "Could not determine PID for '%s'", name);
    return false;
  }
  // The reply helper reads the value through an untyped pointer, so it needs a variable of exactly
  // the 32 bits that the type code promises; unsigned long can be wider.
  uint32_t value = uint32_t(pid);
  return bus_driver_reply_basic(connection, transaction, message, KEST_TYPE_UINT32, &value, error);
}

// Builds its reply here because bus_driver_reply_basic carries one basic value and this is a byte
// array.
bool bus_driver_handle_get_adt_audit_session_data(KestConnection *connection, BusTransaction *transaction,
                                                  KestMessage *message, KestError *error) {
  const char *name = nullptr;
  KestConnection *peer = nullptr;
  if (!bus_driver_get_conn_helper(connection, message, "audit session data", &name, &peer, error))
    return false;
  void *data = nullptr;
  int32_t size = 0;
  if (!kest_connection_get_adt_audit_session_data(peer, &data, &size)) {
    kest_set_error(error, KEST_ERROR_ADT_AUDIT_DATA_UNKNOWN, "Could not determine audit session data for '%s'",
                   name);
    return false;
  }
  KestMessage *reply = kest_message_new_method_return(message);
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  // The array is passed as the address of the pointer to its bytes, followed by the element count.
  if (reply == nullptr || !kest_message_append_args(reply, KEST_TYPE_ARRAY, KEST_TYPE_BYTE, &bytes, int(size),
                                                    KEST_TYPE_INVALID)) {
    // Reached with or without a reply, depending on which step failed; one that was made still
    // belongs to this function.
    if (reply != nullptr)
      kest_message_unref(reply);
    bus_set_oom(error);
    return false;
  }
  // The reply is consumed by this call even if it fails, so it must not be released afterwards.
  return bus_driver_send_reply(connection, transaction, reply, error);
}

// The lookup still matters although the answer is fixed: a name without an owner gets
// NameHasNoOwner, not the security context error.
bool bus_driver_handle_get_connection_selinux_security_context(KestConnection *connection, BusTransaction *,
                                                               KestMessage *message, KestError *error) {
  const char *name = nullptr;
  KestConnection *peer = nullptr;
  if (!bus_driver_get_conn_helper(connection, message, "security context", &name, &peer, error))
    return false;
  // No connection has a security-context identity on this system.
  kest_set_error(error, KEST_ERROR_SELINUX_SECURITY_CONTEXT_UNKNOWN, "Could not determine security context for '%s'",
                 name);
  return false;
}
