// The bus context record: its accessors, the log, and the questions the
// context puts to the security policy.  Making and releasing contexts is
// bus-context.cpp's.
#include "bus/core/context.h"

#include <stdarg.h>
#include <stdio.h>

#include "bus/policy/policy.h"
#include "kest/kest-memory.h"
#include "kest/foundation/list.h"
#include "kest/connection/server.h"
#include "kest/foundation/string-buffer.h"

// Gives the daemon's other parts access to one shared BusContext, which has to be filled in before
// these functions are called, since none of them tests the context for null. The accessors read or
// replace fields of the record directly, so a change is seen by the next call. User checks and
// client policies are passed to the policy object the record holds at that moment. Logging picks
// its destination from the record's syslog bit and prefix, and resuming walks its server list.
void bus_context_set_hooks(BusContext *context, const BusContextHooks *hooks) {
  context->hooks = hooks != nullptr ? *hooks : BusContextHooks{};
}

// The result points into the record, so a later bus_context_set_hooks changes what a holder of
// this pointer sees.
const BusContextHooks *bus_context_get_hooks(const BusContext *context) { return &context->hooks; }

// The pointer accessors from here on lend the record's own pointers: nothing is copied and no
// reference is added.
const char *bus_context_get_type(BusContext *context) { return context->type; }
const char *bus_context_get_address(BusContext *context) { return context->address; }
const char *bus_context_get_servicehelper(BusContext *context) { return context->servicehelper; }
bool bus_context_get_systemd_activation(BusContext *context) { return context->systemd_activation; }
BusRegistry *bus_context_get_registry(BusContext *context) { return context->registry; }
BusConnections *bus_context_get_connections(BusContext *context) { return context->connections; }
BusActivation *bus_context_get_activation(BusContext *context) { return context->activation; }
BusMatchmaker *bus_context_get_matchmaker(BusContext *context) { return context->matchmaker; }
KestLoop *bus_context_get_loop(BusContext *context) { return context->loop; }
BusPolicy *bus_context_get_policy(BusContext *context) { return context->policy; }

int bus_context_get_activation_timeout(BusContext *context) { return context->limits.activation_timeout; }
int bus_context_get_auth_timeout(BusContext *context) { return context->limits.auth_timeout; }
int bus_context_get_max_completed_connections(BusContext *context) {
  return context->limits.max_completed_connections;
}
int bus_context_get_max_incomplete_connections(BusContext *context) {
  return context->limits.max_incomplete_connections;
}
int bus_context_get_max_connections_per_user(BusContext *context) {
  return context->limits.max_connections_per_user;
}
int bus_context_get_max_pending_activations(BusContext *context) {
  return context->limits.max_pending_activations;
}
int bus_context_get_max_services_per_connection(BusContext *context) {
  return context->limits.max_services_per_connection;
}
int bus_context_get_max_match_rules_per_connection(BusContext *context) {
  return context->limits.max_match_rules_per_connection;
}
// bus_connections_expect_reply refuses a call once the count reaches this value: with 2, a caller
// already owed two replies has its third call refused, and 0 refuses every call that wants a
// reply.
int bus_context_get_max_replies_per_connection(BusContext *context) {
  return context->limits.max_replies_per_connection;
}
int bus_context_get_reply_timeout(BusContext *context) { return context->limits.reply_timeout; }

// The previous function is not kept, so a test that wants it back must save context->reload_config
// first.
void bus_context_set_reload_for_testing(BusContext *context, bool (*reload_config)(BusContext *, KestError *)) {
  context->reload_config = reload_config;
}

bool bus_context_get_id(BusContext *context, KestString *string) {
  return _kest_uuid_encode(&context->uuid, string);
}

void bus_context_log(BusContext *context, KestSystemLogSeverity severity, const char *format, ...) {
  va_list args;
  va_start(args, format);

  // Severity plays no part on this path.
  if (!context->syslog) {
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    return;
  }

  // With no prefix to add, the message needs no string built here.
  if (context->log_prefix == nullptr || context->log_prefix[0] == '\0') {
    _kest_system_logv(severity, format, args);
    va_end(args);
    return;
  }

  KestString full;
  bool have_string = _kest_string_init(&full);
  bool built = false;
  if (have_string) {
    // Formatting uses up a va_list, so the attempt works on a copy and leaves args fresh for the
    // fallback below.
    va_list copy;
    va_copy(copy, args);
    // The prefix is appended as plain text, so a percent sign in it is not read as a format. No
    // separator is added: prefix "bus: " and format "%d left" with 3 give "bus: 3 left".
    built = _kest_string_append(&full, context->log_prefix) && _kest_string_append_printf_valist(&full, format, copy);
    va_end(copy);
  }
  if (built) {
    // The finished text may contain percent signs from its arguments, so it is passed as data and
    // not as the format.
    _kest_system_log(severity, "%s", _kest_string_get_const_data(&full));
  } else {
    // Out of memory: the line still goes out, only without its prefix.
    _kest_system_logv(severity, format, args);
  }
  // This depends on have_string, not built: a string that was initialised but failed to grow must
  // still be freed.
  if (have_string)
    _kest_string_free(&full);
  va_end(args);
}

bool bus_context_allow_unix_user(BusContext *context, unsigned long uid) {
  return bus_policy_allow_unix_user(context->policy, static_cast<kest_uid_t>(uid));
}

bool bus_context_allow_windows_user(BusContext *context, const char *windows_sid) {
  return bus_policy_allow_windows_user(context->policy, windows_sid);
}

BusClientPolicy *bus_context_create_client_policy(BusContext *context, KestConnection *connection,
                                                  KestError *error) {
  return bus_policy_create_client_policy(context->policy, connection, error);
}

// Every server is resumed, whether or not it had stopped. The next link is read after the call, so
// the current link must still be on the list then.
void bus_context_resume_accepting(BusContext *context) {
  for (KestList *link = _kest_list_get_first_link(&context->servers); link != nullptr;
       link = _kest_list_get_next_link(&context->servers, link))
    _kest_server_resume_accepting(static_cast<KestServer *>(link->data));
}
