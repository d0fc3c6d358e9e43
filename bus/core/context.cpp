// The bus context record: accessors, the log, and the policy questions.
#include "bus/core/context.h"

#include <stdarg.h>
#include <stdio.h>

#include "bus/activation/activation.h"
#include "bus/core/bus-context.h"
#include "bus/core/connections.h"
#include "bus/names/registry.h"
#include "bus/match/matchmaker.h"
#include "bus/policy/policy.h"
#include "kest/platform/file-io.h"
#include "kest/kest-memory.h"
#include "kest/foundation/list.h"
#include "kest/loop/main-loop.h"
#include "kest/connection/server.h"
#include "kest/foundation/string-buffer.h"

namespace {

BusContextHooks context_hooks;

// What the match-rule store asks of the connection set.
bool matchmaker_add_match_rule(KestConnection *connection, BusMatchRule *rule, void *) {
  return bus_connection_add_match_rule(connection, rule);
}
void matchmaker_remove_match_rule(KestConnection *connection, BusMatchRule *rule, void *) {
  bus_connection_remove_match_rule(connection, rule);
}
const char *matchmaker_get_name(KestConnection *connection, void *) { return bus_connection_get_name(connection); }
void matchmaker_increment_stamp(BusConnections *connections, void *) { bus_connections_increment_stamp(connections); }
bool matchmaker_mark_stamp(KestConnection *connection, void *) { return bus_connection_mark_stamp(connection); }

// Said once for each shortage: the loop goes on serving everything else
// and retries the connections that were set aside.
void log_dispatch_out_of_memory(void *data) {
  bus_context_log(static_cast<BusContext *>(data), KEST_SYSTEM_LOG_INFO,
                  "Dispatching ran out of memory; the messages waiting are retried until memory is available");
}

}  // namespace

void bus_context_set_hooks(const BusContextHooks *hooks) {
  context_hooks = hooks != nullptr ? *hooks : BusContextHooks{};
}

const BusContextHooks *bus_context_get_hooks() { return &context_hooks; }

BusContext *bus_context_new_with_limits(const BusLimits *limits) {
  BusContext *context = kest_new0(BusContext, 1);
  if (context == nullptr)
    return nullptr;
  context->refcount = 1;
  _kest_generate_uuid(&context->uuid);
  context->limits = *limits;
  context->loop = _kest_loop_new();
  if (context->loop != nullptr) {
    _kest_loop_set_out_of_memory_function(context->loop, log_dispatch_out_of_memory, context);
    context->policy = bus_policy_new();
  }
  if (context->policy != nullptr)
    context->matchmaker = bus_matchmaker_new();
  if (context->matchmaker != nullptr) {
    // Who owns a well-known name is the registry's to answer; without one
    // the store's get_primary_owner stays unset.
    BusMatchmakerHooks hooks{};
    hooks.add_match_rule = matchmaker_add_match_rule;
    hooks.remove_match_rule = matchmaker_remove_match_rule;
    hooks.get_name = matchmaker_get_name;
    hooks.increment_stamp = matchmaker_increment_stamp;
    hooks.mark_stamp = matchmaker_mark_stamp;
    bus_matchmaker_set_hooks(context->matchmaker, &hooks);
    context->connections = bus_connections_new(context);
  }
  if (context->connections == nullptr) {
    bus_context_unref(context);
    return nullptr;
  }
  return context;
}

BusContext *bus_context_ref(BusContext *context) {
  context->refcount += 1;
  return context;
}

void bus_context_unref(BusContext *context) {
  context->refcount -= 1;
  if (context->refcount > 0)
    return;

  // No new connections while the old ones go.
  if (context->owns_parts)
    bus_context_shutdown(context);
  // The connection set goes first: disconnecting its connections removes
  // their watches from the loop and may still log or consult the policy.
  if (context->connections != nullptr) {
    bus_connections_unref(context->connections);
    context->connections = nullptr;
  }
  if (context->owns_parts) {
    if (context->registry != nullptr)
      bus_registry_unref(context->registry);
    if (context->activation != nullptr)
      bus_activation_unref(context->activation);
    bus_context_release_servers(context);
  }
  if (context->policy != nullptr)
    bus_policy_unref(context->policy);
  if (context->loop != nullptr)
    _kest_loop_unref(context->loop);
  if (context->matchmaker != nullptr)
    bus_matchmaker_unref(context->matchmaker);

  kest_free(context->config_file);
  kest_free(context->type);
  kest_free(context->servicehelper);
  kest_free(context->address);
  if (context->owns_parts && context->pidfile != nullptr) {
    // Only a PID file this daemon wrote is named here.
    KestString pidfile;
    _kest_string_init_const(&pidfile, context->pidfile);
    _kest_delete_file(&pidfile, nullptr);
  }
  kest_free(context->pidfile);
  kest_free(context->user);
  kest_free(context->log_prefix);
  kest_free(context);
}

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
int bus_context_get_max_replies_per_connection(BusContext *context) {
  return context->limits.max_replies_per_connection;
}
int bus_context_get_reply_timeout(BusContext *context) { return context->limits.reply_timeout; }

bool bus_context_get_id(BusContext *context, KestString *string) {
  return _kest_uuid_encode(&context->uuid, string);
}

void bus_context_log(BusContext *context, KestSystemLogSeverity severity, const char *format, ...) {
  va_list args;
  va_start(args, format);

  if (!context->syslog) {
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    return;
  }

  if (context->log_prefix == nullptr || context->log_prefix[0] == '\0') {
    _kest_system_logv(severity, format, args);
    va_end(args);
    return;
  }

  KestString full;
  bool have_string = _kest_string_init(&full);
  bool built = false;
  if (have_string) {
    va_list copy;
    va_copy(copy, args);
    built = _kest_string_append(&full, context->log_prefix) && _kest_string_append_printf_valist(&full, format, copy);
    va_end(copy);
  }
  if (built) {
    _kest_system_log(severity, "%s", _kest_string_get_const_data(&full));
  } else {
    // Out of memory: the line still goes out, only without its prefix.
    _kest_system_logv(severity, format, args);
  }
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

void bus_context_resume_accepting(BusContext *context) {
  for (KestList *link = _kest_list_get_first_link(&context->servers); link != nullptr;
       link = _kest_list_get_next_link(&context->servers, link))
    _kest_server_resume_accepting(static_cast<KestServer *>(link->data));
}
