// The daemon's test-only interface; see testing-hooks.h.  Apart so that
// kest-daemon reaches it never, kest-test-daemon only.
#include "bus/daemon/testing-hooks.h"

#include <pthread.h>

#include <cstring>

#include "bus/common/bus-errors.h"
#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/core/expire-list.h"
#include "bus/names/registry.h"
#include "kest/foundation/fault-injection.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/foundation/list.h"

namespace {

// Answers calls to the testing interface on the bus's own name and runs other messages through the
// `dispatch` it is given, one of them with an allocation failure armed. A FailAllocation or
// FailAllocationsFrom call just stores its request in the variables below; the next message from
// the same connection that is not a testing call uses it up, and the outcome stays in
// last_injected for GetState. There is a single slot, so a later request replaces an earlier one,
// even from another connection. bus_testing_dispatch does not consult `enabled` itself.
bool enabled;
// The connection whose next message is handled with a failure armed (not
// referenced: only compared), and the allocation to fail.
KestConnection *armed_connection;
// Has meaning only while armed_connection is set: a request for 0 is stored here too, but clears
// the connection.
long armed_allocation;
bool armed_persistent;
// Overwritten after each armed dispatch and not reset by reading it, so repeated GetState calls
// give the same answer until then.
bool last_injected;

// A method call without an interface does not count, even when its member is GetState; it takes
// the ordinary path.
bool is_testing_call(KestMessage *message) {
  const char *destination = kest_message_get_destination(message);
  const char *interface = kest_message_get_interface(message);
  return kest_message_get_type(message) == KEST_MESSAGE_TYPE_METHOD_CALL && destination != nullptr &&
         strcmp(destination, BUS_SERVICE_NAME) == 0 && interface != nullptr &&
         strcmp(interface, BUS_TESTING_INTERFACE) == 0;
}

// Takes over the caller's reference. Null means the reply could not be built, and then nothing is
// sent, so send_error can pass on its result unchecked.
void send_reply(KestConnection *connection, KestMessage *reply) {
  if (reply == nullptr)
    return;
  kest_connection_send(connection, reply, nullptr);
  kest_message_unref(reply);
}

void send_error(KestConnection *connection, KestMessage *message, const char *name, const char *text) {
  send_reply(connection, kest_message_new_error(message, name, text));
}

// Null when there is no registry or no service has the name.
KestConnection *resolve(KestConnection *caller, const char *name) {
  if (name[0] == '\0')
    return caller;
  BusRegistry *registry = bus_connection_get_registry(caller);
  BusService *service = registry != nullptr ? bus_registry_lookup(registry, name) : nullptr;
  return service != nullptr ? bus_service_get_primary_owners_connection(service) : nullptr;
}

void handle_fail_allocation(KestConnection *connection, KestMessage *message, bool persistent) {
  uint32_t n = 0;
  if (!kest_message_get_args(message, nullptr, KEST_TYPE_UINT32, &n, KEST_TYPE_INVALID)) {
    send_error(connection, message, KEST_ERROR_INVALID_ARGS, "FailAllocation takes one uint32");
    return;
  }
  // Nothing fails yet, so the reply below is built normally. With n = 3 the third allocation of
  // the next dispatched message fails; with n = 0 a request by another connection is dropped as
  // well.
  armed_connection = n > 0 ? connection : nullptr;
  armed_allocation = n;
  armed_persistent = persistent;
  send_reply(connection, kest_message_new_method_return(message));
}

void handle_get_state(KestConnection *connection, KestMessage *message) {
  // Counted before the reply is built.
  int64_t live_blocks = _kest_fault_live_blocks();
  const char *name = nullptr;
  if (!kest_message_get_args(message, nullptr, KEST_TYPE_STRING, &name, KEST_TYPE_INVALID)) {
    send_error(connection, message, KEST_ERROR_INVALID_ARGS, "GetState takes one string");
    return;
  }
  KestConnection *target = resolve(connection, name);
  if (target == nullptr) {
    send_error(connection, message, KEST_ERROR_NAME_HAS_NO_OWNER, name);
    return;
  }
  kest_bool_t injected = last_injected;
  uint32_t names = static_cast<uint32_t>(bus_connection_get_n_services_owned(target));
  uint32_t rules = static_cast<uint32_t>(bus_connection_get_n_match_rules(target));
  // Reached through the caller, not the target: the count is for the whole bus, whatever name was
  // asked about.
  BusExpireList *pending = bus_connection_get_connections(connection)->pending_replies;
  uint32_t n_pending = pending != nullptr ? static_cast<uint32_t>(_kest_list_get_length(&pending->items)) : 0;
  KestMessage *reply = kest_message_new_method_return(message);
  if (reply != nullptr &&
      !kest_message_append_args(reply, KEST_TYPE_BOOLEAN, &injected, KEST_TYPE_INT64, &live_blocks, KEST_TYPE_UINT32,
                                &names, KEST_TYPE_UINT32, &rules, KEST_TYPE_UINT32, &n_pending, KEST_TYPE_INVALID)) {
    // A reply that could not be filled is dropped, and send_reply then sends nothing.
    kest_message_unref(reply);
    reply = nullptr;
  }
  send_reply(connection, reply);
}

}  // namespace

void bus_testing_hooks_enable() {
  enabled = true;
  // A failure armed for the daemon stays in the daemon: the processes it
  // forks to start services begin with none.
  pthread_atfork(nullptr, nullptr, _kest_fault_disarm);
}

bool bus_testing_hooks_enabled() { return enabled; }

KestHandlerResult bus_testing_dispatch(KestConnection *connection, KestMessage *message,
                                       BusTestingDispatchFunction dispatch) {
  // Tested before the armed connection, so testing calls do not use up the failure: after
  // FailAllocation 2 and GetState, the failure still waits for the next ordinary message.
  if (is_testing_call(message)) {
    const char *member = kest_message_get_member(message);
    if (member != nullptr && strcmp(member, "FailAllocation") == 0)
      handle_fail_allocation(connection, message, false);
    else if (member != nullptr && strcmp(member, "FailAllocationsFrom") == 0)
      handle_fail_allocation(connection, message, true);
    else if (member != nullptr && strcmp(member, "GetState") == 0)
      handle_get_state(connection, message);
    else
      send_error(connection, message, KEST_ERROR_UNKNOWN_METHOD, "Unknown testing method");
    return KEST_HANDLER_RESULT_HANDLED;
  }
  if (connection != armed_connection)
    return dispatch(connection, message);

  // Cleared first, so one request covers one dispatch. If that dispatch ends in NEED_MEMORY and
  // the message is handled again, it runs unarmed.
  armed_connection = nullptr;
  // The out-of-memory reply is made before the failure is armed, as it is
  // always there when a message is handled.
  if (!bus_connection_preallocate_oom_error(connection)) {
    // The message was not dispatched, so the request is put back for the next attempt.
    armed_connection = connection;
    return KEST_HANDLER_RESULT_NEED_MEMORY;
  }
  _kest_fault_fail_nth_allocation(armed_allocation, armed_persistent);
  KestHandlerResult result = dispatch(connection, message);
  last_injected = _kest_fault_was_injected();
  _kest_fault_disarm();
  return result;
}
