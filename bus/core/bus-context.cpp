// Creating the bus context from its configuration, reloading it, and
// shutting its servers down.  The record itself, its accessors and its
// release live in bus/context.cpp.
#include "bus/core/bus-context.h"

#include <errno.h>
#include <string.h>

#include "bus/common/bus-errors.h"
#include "bus/activation/activation.h"
#include "bus/config/config-loader.h"
#include "bus/config/config-parser.h"
#include "bus/core/connections.h"
#include "bus/routing/dispatch.h"
#include "bus/match/matchmaker.h"
#include "bus/policy/policy.h"
#include "bus/names/registry.h"
#include "bus/policy/selinux.h"
#include "kest/platform/credentials.h"
#include "kest/platform/daemon-process.h"
#include "kest/platform/file-io.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-memory.h"
#include "kest/kest-server.h"
#include "kest/foundation/list.h"
#include "kest/loop/main-loop.h"
#include "kest/foundation/memory-internal.h"
#include "kest/platform/pipe.h"
#include "kest/connection/server.h"
#include "kest/platform/process.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-log.h"
#include "kest/platform/system-users.h"
#include "kest/platform/uuid.h"

namespace {

// The slot in which every listening server keeps its BusServerData.  One
// reference per living context.
int32_t server_data_slot = -1;

// Finds the context through the record that setup_server stores in the server's data slot. The
// result is null for a server that has no record, so each callback below tests it before touching
// the loop.
BusContext *server_get_context(KestServer *server) {
  auto *bd = static_cast<BusServerData *>(kest_server_get_data(server, server_data_slot));
  return bd != nullptr ? bd->context : nullptr;
}

// The servers' watches and timeouts go to the context's loop.
kest_bool_t add_server_watch(KestWatch *watch, void *data) {
  // The callback data is the server itself, not the context, because setup_server passes the
  // server when it installs these functions.
  BusContext *context = server_get_context(static_cast<KestServer *>(data));
  // With no context the answer is false, which setup_server handles in the same way as a loop that
  // could not take the watch.
  return context != nullptr && _kest_loop_add_watch(context->loop, watch);
}
void remove_server_watch(KestWatch *watch, void *data) {
  // Removal cannot report a failure, so a server without a context is simply passed over.
  BusContext *context = server_get_context(static_cast<KestServer *>(data));
  if (context != nullptr)
    _kest_loop_remove_watch(context->loop, watch);
}
void toggle_server_watch(KestWatch *watch, void *data) {
  // The loop is told when a watch is switched on or off; it keeps the watch registered in both
  // cases.
  BusContext *context = server_get_context(static_cast<KestServer *>(data));
  if (context != nullptr)
    _kest_loop_toggle_watch(context->loop, watch);
}
kest_bool_t add_server_timeout(KestTimeout *timeout, void *data) {
  // Timeouts follow the same path as watches: server, data slot, context, loop. No toggle function
  // is installed for them.
  BusContext *context = server_get_context(static_cast<KestServer *>(data));
  return context != nullptr && _kest_loop_add_timeout(context->loop, timeout);
}
void remove_server_timeout(KestTimeout *timeout, void *data) {
  BusContext *context = server_get_context(static_cast<KestServer *>(data));
  if (context != nullptr)
    _kest_loop_remove_timeout(context->loop, timeout);
}

// Connects the daemon's parts to each other, and lets the bus's own
// ReloadConfig method reload this context.
void install_hooks(BusContext *context) {
  // The dispatcher fills in the hooks that the connection code later reads from the context, such
  // as the one that adds a connection to routing. They have to be in place before a connection is
  // set up.
  bus_dispatch_install_hooks(context);
  context->reload_config = bus_context_reload_config;
}

// Said once for each shortage; the server polls its sockets again after a
// short while or when a connection closes.
void log_accept_paused(KestServer *, int errno_value, void *data) {
  // ENFILE means the whole system's file table is full; any other value is reported as this
  // process's own limit.
  bus_context_log(static_cast<BusContext *>(data), KEST_SYSTEM_LOG_INFO,
                  "Out of file descriptors (%s): not accepting new connections until one closes",
                  errno_value == ENFILE ? "system-wide" : "for this process");
}

// Attaches the context to the server first and the loop functions last, since those functions find
// the loop through the attached record. A failure returns at once without undoing earlier steps:
// listen_on clears the functions, disconnects the server and releases it.
bool setup_server(BusContext *context, KestServer *server, char **auth_mechanisms, KestError *error) {
  auto *bd = kest_new0(BusServerData, 1);
  if (bd == nullptr) {
    bus_set_oom(error);
    return false;
  }
  bd->context = context;
  // From success on the server owns the record and frees it with kest_free. On failure it still
  // belongs to this function, hence the explicit free below.
  if (!kest_server_set_data(server, server_data_slot, bd, kest_free)) {
    kest_free(bd);
    bus_set_oom(error);
    return false;
  }
  // A null array here stands for all mechanisms, which is what copy_mechanisms hands out for an
  // empty list.
  if (!kest_server_set_auth_mechanisms(server, const_cast<const char **>(auth_mechanisms))) {
    bus_set_oom(error);
    return false;
  }
  // The context goes along as plain data with no free function, so a server holds no reference to
  // it. The context must therefore stop its servers before it is freed.
  kest_server_set_new_connection_function(server, bus_connections_new_connection_callback, context, nullptr);
  _kest_server_set_accept_paused_function(server, log_accept_paused, context);
  // Installing the functions can hand existing watches to the loop at once, so the record from the
  // first step must already be attached here.
  if (!kest_server_set_watch_functions(server, add_server_watch, remove_server_watch, toggle_server_watch, server,
                                       nullptr) ||
      !kest_server_set_timeout_functions(server, add_server_timeout, remove_server_timeout, nullptr, server,
                                         nullptr)) {
    bus_set_oom(error);
    return false;
  }
  return true;
}

// Listens on `address` and appends the server to the context; a server
// that cannot be set up is disconnected and dropped.
bool listen_on(BusContext *context, const char *address, char **auth_mechanisms, KestError *error) {
  // Every server of a context holds one reference to the data slot.
  if (!kest_server_allocate_data_slot(&server_data_slot)) {
    bus_set_oom(error);
    return false;
  }
  // The slot reference is taken before listening, so each path from here on that does not keep the
  // server has to give that reference back.
  KestServer *server = kest_server_listen(address, error);
  if (server == nullptr) {
    kest_server_free_data_slot(&server_data_slot);
    return false;
  }
  // The append comes last, so a server is in the list only when it is fully set up. A server that
  // fails here is not in the list and has to be released on the spot, as
  // bus_context_release_servers would not find it.
  if (!setup_server(context, server, auth_mechanisms, error) || !_kest_list_append(&context->servers, server)) {
    // setup_server sets its own error, while a failed append sets none; this test covers the
    // second case without overwriting the first.
    if (!kest_error_is_set(error))
      bus_set_oom(error);
    // Clearing the functions takes the server's watches and timeouts off the loop before the
    // server goes away, so the loop keeps no pointer to them.
    kest_server_set_watch_functions(server, nullptr, nullptr, nullptr, nullptr, nullptr);
    kest_server_set_timeout_functions(server, nullptr, nullptr, nullptr, nullptr, nullptr);
    kest_server_disconnect(server);
    kest_server_unref(server);
    kest_server_free_data_slot(&server_data_slot);
    return false;
  }
  return true;
}

// The configuration's mechanisms as a new null-terminated array, or null
// (all mechanisms) when it lists none.  False when memory runs out.
bool copy_mechanisms(BusConfigParser *parser, char ***mechanisms_out) {
  // The list still belongs to the parser. Its strings are copied so that the array can be freed as
  // a whole, whatever happens to the parser.
  KestList **list = bus_config_parser_get_mechanisms(parser);
  int n = _kest_list_get_length(list);
  *mechanisms_out = nullptr;
  if (n == 0)
    return true;
  // One entry more than there are mechanisms, all zeroed: two mechanisms give three entries with
  // the last one null. The zeroes also end a partly filled array, so the cleanup in the loop can
  // free it as it stands.
  char **array = kest_new0(char *, n + 1);
  if (array == nullptr)
    return false;
  int i = 0;
  for (KestList *link = _kest_list_get_first_link(list); link != nullptr; link = _kest_list_get_next_link(list, link)) {
    array[i] = _kest_strdup(static_cast<const char *>(link->data));
    if (array[i] == nullptr) {
      kest_free_string_array(array);
      return false;
    }
    ++i;
  }
  *mechanisms_out = array;
  return true;
}

// Builds the text kept as the context's log prefix: "[system] " for a system bus, "[session ", the
// process's credentials and "] " for a session bus, and an empty string for another type or none.
// It reads context->type, so the type must be stored first.
bool make_log_prefix(BusContext *context, KestError *error) {
  KestString prefix;
  if (!_kest_string_init(&prefix)) {
    bus_set_oom(error);
    return false;
  }
  bool ok = true;
  if (context->type != nullptr && strcmp(context->type, "system") == 0) {
    ok = _kest_string_append(&prefix, "[system] ");
  } else if (context->type != nullptr && strcmp(context->type, "session") == 0) {
    // The credentials are needed just for their text and are released right after it, whether or
    // not the append worked.
    KestCredentials *credentials = _kest_credentials_new_from_current_process();
    ok = credentials != nullptr && _kest_string_append(&prefix, "[session ") &&
         _kest_credentials_to_string_append(credentials, &prefix) && _kest_string_append(&prefix, "] ");
    if (credentials != nullptr)
      _kest_credentials_unref(credentials);
  }
  if (ok)
    ok = _kest_string_steal_data(&prefix, &context->log_prefix);
  // Needed even after the data was stolen: the string object is finished with on each path.
  _kest_string_free(&prefix);
  if (!ok)
    bus_set_oom(error);
  return ok;
}

// Replaces *field with a copy of value (null stays null).
bool replace_string(char **field, const char *value) {
  // The copy is made before the old value is freed, so when memory runs out the field still holds
  // its former, valid string.
  char *copy = nullptr;
  if (value != nullptr) {
    copy = _kest_strdup(value);
    if (copy == nullptr)
      return false;
  }
  kest_free(*field);
  *field = copy;
  return true;
}

// Settings taken once, at start-up.  The PID file path is handed back
// rather than stored: the context only owns (and deletes) a PID file once
// it has written it.
bool process_config_first_time_only(BusContext *context, BusConfigParser *parser, const KestString *address,
                                    int flags, char **pidfile_out, KestError *error) {
  // The system log is opened before anything below can want to write to it.
  _kest_init_system_log();
  context->systemd_activation = (flags & BUS_CONTEXT_FLAG_SYSTEMD_ACTIVATION) != 0;

  // An existing PID file is refused here, before any address is listened on, so a second daemon
  // stops before it touches sockets. Without the flag the configured path is ignored and
  // *pidfile_out stays as the caller set it.
  if ((flags & BUS_CONTEXT_FLAG_WRITE_PID_FILE) != 0) {
    const char *pidfile = bus_config_parser_get_pidfile(parser);
    if (pidfile != nullptr) {
      KestString name;
      _kest_string_init_const(&name, pidfile);
      KestStat st;
      // A successful stat is the bad case: it means the file is already there.
      if (_kest_stat(&name, &st, nullptr)) {
        kest_set_error(error, KEST_ERROR_FAILED,
                       "The pid file \"%s\" exists, if the message bus is not running, remove this file", pidfile);
        return false;
      }
      *pidfile_out = _kest_strdup(pidfile);
      if (*pidfile_out == nullptr) {
        bus_set_oom(error);
        return false;
      }
    }
  }

  // The type has to be stored before make_log_prefix runs, and the user before bus_context_new
  // checks and later takes on that account.
  if (!replace_string(&context->type, bus_config_parser_get_type(parser)) ||
      !replace_string(&context->user, bus_config_parser_get_user(parser))) {
    bus_set_oom(error);
    return false;
  }
  if (!make_log_prefix(context, error))
    return false;

  char **mechanisms = nullptr;
  if (!copy_mechanisms(parser, &mechanisms)) {
    bus_set_oom(error);
    return false;
  }

  bool ok = true;
  // An address given by the caller replaces the configured ones entirely. With an empty or null
  // address, each configured address gets a server of its own.
  if (address != nullptr && _kest_string_get_length(address) > 0) {
    ok = listen_on(context, _kest_string_get_const_data(address), mechanisms, error);
  } else {
    KestList **addresses = bus_config_parser_get_addresses(parser);
    // The first address that fails ends the loop. Servers made before it stay in the context's
    // list and are released with the context, so nothing is undone here.
    for (KestList *link = _kest_list_get_first_link(addresses); ok && link != nullptr;
         link = _kest_list_get_next_link(addresses, link))
      ok = listen_on(context, static_cast<const char *>(link->data), mechanisms, error);
  }
  // Every server keeps its own copy of the list.
  kest_free_string_array(mechanisms);
  if (!ok)
    return false;

  // These are read once and not on a reload. keep_umask and fork matter when bus_context_new goes
  // into the background; allow_anonymous is passed on to each new connection.
  context->fork = bus_config_parser_get_fork(parser);
  context->syslog = bus_config_parser_get_syslog(parser);
  context->keep_umask = bus_config_parser_get_keep_umask(parser);
  context->allow_anonymous = bus_config_parser_get_allow_anonymous(parser);
  return true;
}

// The servers' addresses, last server first, joined with ";".
bool build_address(BusContext *context, KestString *out) {
  for (KestList *link = _kest_list_get_last_link(&context->servers); link != nullptr;
       link = _kest_list_get_prev_link(&context->servers, link)) {
    char *address = kest_server_get_address(static_cast<KestServer *>(link->data));
    if (address == nullptr)
      return false;
    // The separator is added only when something is already there, so a single server gives its
    // address without a ";". The server's copy of its address is freed before the result is looked
    // at, so neither outcome leaks it.
    bool ok = (_kest_string_get_length(out) == 0 || _kest_string_append(out, ";")) && _kest_string_append(out, address);
    kest_free(address);
    if (!ok)
      return false;
  }
  return true;
}

// Settings taken at start-up and again on every reload.
bool process_config_every_time(BusContext *context, BusConfigParser *parser, bool is_reload, KestError *error) {
  // The limits are overwritten before the steps that can fail, so a reload that fails further down
  // leaves the new limits in force.
  bus_config_parser_get_limits(parser, &context->limits);

  // Stealing moves the policy's reference from the parser to the context, so the policy outlives
  // the parser that its caller releases.
  BusPolicy *policy = bus_config_parser_steal_policy(parser);
  if (policy == nullptr) {
    kest_set_error(error, KEST_ERROR_FAILED, "The configuration has no policy");
    return false;
  }
  // The old policy is dropped only once a new one is in hand; a configuration without a policy
  // leaves the context with the one it had.
  if (context->policy != nullptr)
    bus_policy_unref(context->policy);
  context->policy = policy;

  KestString address;
  if (!_kest_string_init(&address)) {
    bus_set_oom(error);
    return false;
  }
  // The address string and the service helper are prepared together and share one failure path.
  // context->address is replaced only after both have worked, so it never points at freed text.
  char *address_copy = nullptr;
  if (!build_address(context, &address) || !_kest_string_copy_data(&address, &address_copy) ||
      !replace_string(&context->servicehelper, bus_config_parser_get_servicehelper(parser))) {
    kest_free(address_copy);
    _kest_string_free(&address);
    bus_set_oom(error);
    return false;
  }
  kest_free(context->address);
  context->address = address_copy;

  bool ok;
  KestList **dirs = bus_config_parser_get_service_dirs(parser);
  // At start-up the activation manager is created; on a reload the existing one is updated in
  // place, so pointers to it held elsewhere stay valid.
  if (!is_reload || context->activation == nullptr) {
    context->activation = bus_activation_new(context, &address, dirs, error);
    ok = context->activation != nullptr;
  } else {
    ok = bus_activation_reload(context->activation, &address, dirs, error);
  }
  // Freed after the activation call, which still reads it, and on success and failure alike.
  _kest_string_free(&address);
  return ok;
}

// Asks for one descriptor for each connection the limits allow plus 32 more: with 2048 completed
// and 64 incomplete connections the request is 2144. The casts make the sum unsigned, so large
// limits do not overflow a signed int. It runs on each reload too, as the limits may have changed.
bool process_config_postinit(BusContext *context, BusConfigParser *parser, KestError *error) {
  _kest_request_file_descriptor_limit(static_cast<unsigned int>(context->limits.max_completed_connections) +
                                      static_cast<unsigned int>(context->limits.max_incomplete_connections) + 32);

  // The stolen table's reference belongs to this function. It is dropped after the registry has
  // been given the table, whether or not the registry accepted it.
  KestHashTable *table = bus_config_parser_steal_service_context_table(parser);
  if (table != nullptr) {
    bool ok = bus_registry_set_service_context_table(context->registry, table);
    _kest_hash_table_unref(table);
    if (!ok) {
      bus_set_oom(error);
      return false;
    }
  }
  // The configuration's include and service directories are not watched
  // for changes: a reload is asked for explicitly.
  return true;
}

// Writes the address and a newline in one call, so that a reader on the other end gets a complete
// line. A pipe other than standard output or error is closed after success, which tells the reader
// that nothing more follows.
bool print_address(BusContext *context, KestPipe *pipe, KestError *error) {
  KestString text;
  if (!_kest_string_init(&text)) {
    bus_set_oom(error);
    return false;
  }
  if (!_kest_string_append(&text, context->address) || !_kest_string_append(&text, "\n")) {
    _kest_string_free(&text);
    bus_set_oom(error);
    return false;
  }
  // The length is kept because the string is freed before the comparison with the number of bytes
  // written.
  int len = _kest_string_get_length(&text);
  int written = _kest_pipe_write(pipe, &text, 0, len, error);
  _kest_string_free(&text);
  // A short write counts as failure too. Such a write may leave the error unset, so a message is
  // supplied in that case.
  if (written != len) {
    if (!kest_error_is_set(error))
      kest_set_error(error, KEST_ERROR_FAILED, "Printing message bus address: did not write all bytes\n");
    return false;
  }
  if (!_kest_pipe_is_stdout_or_stderr(pipe))
    _kest_pipe_close(pipe, nullptr);
  return true;
}

// Takes a null or invalid pipe without effect, so bus_context_new can pass the caller's argument
// on unchecked. Standard output and error stay open, as the process may still use them.
void close_pipe_unless_standard(KestPipe *pipe) {
  if (pipe != nullptr && _kest_pipe_is_valid(pipe) && !_kest_pipe_is_stdout_or_stderr(pipe))
    _kest_pipe_close(pipe, nullptr);
}

// What the match-rule store asks of the connection set.
bool matchmaker_add_match_rule(KestConnection *connection, BusMatchRule *rule, void *) {
  // This and the four functions below fit the connection set to the store's hook signatures. Their
  // data argument is unused, because a connection leads to its own record and set.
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


// What bus_context_new built around the record, released before the
// record's own parts: the servers stop listening, the connections go
// (giving their names back), then the registry, the activation manager,
// the servers, and the PID file this daemon wrote.
void release_daemon_parts(BusContext *context) {
  bus_context_shutdown(context);
  // Each pointer is cleared after its release, because bus_context_unref runs next and tests
  // connections again; without this the set would be released twice.
  if (context->connections != nullptr) {
    bus_connections_unref(context->connections);
    context->connections = nullptr;
  }
  // The registry must outlast the connections, whose disconnection gives their names back through
  // it.
  if (context->registry != nullptr) {
    bus_registry_unref(context->registry);
    context->registry = nullptr;
  }
  if (context->activation != nullptr) {
    bus_activation_unref(context->activation);
    context->activation = nullptr;
  }
  bus_context_release_servers(context);
  // The path is in the context only once this daemon has written the file, so a failed start never
  // deletes the PID file of another daemon. Only the file goes here; the string is freed by
  // bus_context_unref.
  if (context->pidfile != nullptr) {
    KestString pidfile;
    _kest_string_init_const(&pidfile, context->pidfile);
    _kest_delete_file(&pidfile, nullptr);
  }
}

}  // namespace

// Builds the parts as a chain in which each step runs only if the one before it left a non-null
// pointer. The record starts out zeroed, so one test of connections at the end tells whether all
// of it worked, and bus_context_unref can release whatever part was built.
BusContext *bus_context_new_with_limits(const BusLimits *limits) {
  BusContext *context = kest_new0(BusContext, 1);
  if (context == nullptr)
    return nullptr;
  context->refcount = 1;
  _kest_generate_uuid(&context->uuid);
  // The limits are copied by value, so the caller's record may go away. This comes before the
  // connection set is made, which reads the reply timeout from them.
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
    // The hooks record is a local variable, handed over before the connection set exists; the
    // functions in it are called only once connections have rules.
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

// Releases the context when the last reference goes. Parts that were never made are null and
// skipped, which lets bus_context_new_with_limits use this to clean up a half-built context.
void bus_context_unref(BusContext *context) {
  context->refcount -= 1;
  if (context->refcount > 0)
    return;

  // What bus_context_new built around the record goes first, in its own
  // order (the servers stop, the connections go, then the registry, the
  // activation manager, the servers and the PID file).
  if (context->release_parts != nullptr)
    context->release_parts(context);
  // The connection set goes before the rest: disconnecting its connections
  // removes their watches from the loop and may still log or consult the
  // policy.
  if (context->connections != nullptr) {
    // Reached by a bare context only, or by one whose release function left the set in place;
    // release_daemon_parts has already cleared the pointer.
    bus_connections_unref(context->connections);
    context->connections = nullptr;
  }
  if (context->policy != nullptr)
    bus_policy_unref(context->policy);
  // The loop goes after the connection set, because releasing the set takes its expiry timer off
  // this loop.
  if (context->loop != nullptr)
    _kest_loop_unref(context->loop);
  if (context->matchmaker != nullptr)
    bus_matchmaker_unref(context->matchmaker);

  kest_free(context->config_file);
  kest_free(context->type);
  kest_free(context->servicehelper);
  kest_free(context->address);
  kest_free(context->pidfile);
  kest_free(context->user);
  kest_free(context->log_prefix);
  kest_free(context);
}

BusContext *bus_context_new(const KestString *config_file, int flags, KestPipe *print_addr_pipe,
                            KestPipe *print_pid_pipe, const KestString *address, KestError *error) {
  // The configuration comes first: the connection set takes its reply
  // timeout when it is made.
  BusConfigParser *parser = bus_config_load(config_file, true, nullptr, error);
  if (parser == nullptr)
    return nullptr;
  // A separate copy of the limits for creating the context; process_config_every_time reads them
  // from the parser again.
  BusLimits limits;
  bus_config_parser_get_limits(parser, &limits);

  BusContext *context = bus_context_new_with_limits(&limits);
  char *pidfile = nullptr;
  // The single way out after a failure. It works from the variables' current values, so each one
  // must be null once its object has been released or handed on, as is done with pidfile and
  // parser further down.
  auto fail = [&]() -> BusContext * {
    if (parser != nullptr)
      bus_config_parser_unref(parser);
    kest_free(pidfile);
    if (context != nullptr)
      bus_context_unref(context);
    return nullptr;
  };
  if (context != nullptr) {
    // Set before the registry or a server exists, so that from here on a failure releases those
    // parts too through bus_context_unref.
    context->release_parts = release_daemon_parts;
    context->config_file = _kest_strdup(_kest_string_get_const_data(config_file));
    if (context->config_file != nullptr)
      context->registry = bus_registry_new(context);
  }
  // A failed copy of the file name leaves the registry null as well, so this test covers the
  // context, the name and the registry together.
  if (context == nullptr || context->registry == nullptr) {
    bus_set_oom(error);
    return fail();
  }
  install_hooks(context);

  if (!process_config_first_time_only(context, parser, address, flags, &pidfile, error) ||
      !process_config_every_time(context, parser, false, error))
    return fail();

  if (print_addr_pipe != nullptr && _kest_pipe_is_valid(print_addr_pipe) &&
      !print_address(context, print_addr_pipe, error))
    return fail();

  // The account is looked up before the process goes into the background, while the error can
  // still reach whoever started the daemon. The change of user itself comes last.
  if (context->user != nullptr && !_kest_verify_daemon_user(context->user)) {
    kest_set_error(error, KEST_ERROR_FAILED, "Could not get UID and GID for username \"%s\"", context->user);
    return fail();
  }

  KestString pidfile_name;
  _kest_string_init_const(&pidfile_name, pidfile != nullptr ? pidfile : "");
  KestPipe no_pipe;
  _kest_pipe_init(&no_pipe, -1);
  KestPipe *pid_pipe = print_pid_pipe != nullptr ? print_pid_pipe : &no_pipe;
  // The "always" flag wins over both others. For example, fork set in the configuration with the
  // "never" flag stays in the foreground, and adding the "always" flag makes it fork after all.
  bool forking = (context->fork && (flags & BUS_CONTEXT_FLAG_FORK_NEVER) == 0) ||
                 (flags & BUS_CONTEXT_FLAG_FORK_ALWAYS) != 0;
  bool wrote_pid;
  if (forking)
    wrote_pid = _kest_become_daemon(pidfile != nullptr ? &pidfile_name : nullptr, pid_pipe, error, context->keep_umask);
  else
    wrote_pid = _kest_write_pid_to_file_and_pipe(&pidfile_name, pid_pipe, _kest_getpid(), error);
  if (!wrote_pid)
    return fail();
  // The PID file exists now and is the context's to remove.
  context->pidfile = pidfile;
  // Ownership has moved to the context. Without this a later failure would free the string twice,
  // once in the lambda and once in bus_context_unref.
  pidfile = nullptr;
  close_pipe_unless_standard(print_pid_pipe);

  if (!bus_selinux_full_init())
    bus_context_log(context, KEST_SYSTEM_LOG_FATAL,
                    "SELinux enabled but AVC initialization failed; check system log\n");

  // Comes before the change of user, since raising the descriptor limit can need privileges that
  // the configured user lacks.
  if (!process_config_postinit(context, parser, error))
    return fail();
  bus_config_parser_unref(parser);
  parser = nullptr;

  // The last step that can fail: the sockets, the PID file and the descriptor limit have all been
  // dealt with under the starting user's rights.
  if (context->user != nullptr && !_kest_change_to_daemon_user(context->user, error))
    return fail();
  return context;
}

// Runs the two repeatable stages of start-up on a freshly loaded parser. A failed stage stops the
// chain but undoes nothing, so changes made by an earlier stage stay.
bool bus_context_reload_config(BusContext *context, KestError *error) {
  _kest_flush_caches();

  KestString file;
  _kest_string_init_const(&file, context->config_file);
  // Errors are collected locally so that the message can be logged here as well as passed to the
  // caller.
  KestError local;
  kest_error_init(&local);
  BusConfigParser *parser = bus_config_load(&file, true, nullptr, &local);
  bool ok = parser != nullptr && process_config_every_time(context, parser, true, &local) &&
            process_config_postinit(context, parser, &local);
  if (parser != nullptr)
    bus_config_parser_unref(parser);

  if (ok) {
    bus_context_log(context, KEST_SYSTEM_LOG_INFO, "Reloaded configuration");
    return true;
  }
  // Logged before the error is moved, because after the move the local error no longer holds the
  // message.
  bus_context_log(context, KEST_SYSTEM_LOG_INFO, "Unable to reload configuration: %s", local.message);
  kest_move_error(&local, error);
  return false;
}

// The servers stay in the list, disconnected but still referenced; bus_context_release_servers
// drops them later, after the connections have gone.
void bus_context_shutdown(BusContext *context) {
  for (KestList *link = _kest_list_get_first_link(&context->servers); link != nullptr;
       link = _kest_list_get_next_link(&context->servers, link)) {
    auto *server = static_cast<KestServer *>(link->data);
    kest_server_set_watch_functions(server, nullptr, nullptr, nullptr, nullptr, nullptr);
    kest_server_set_timeout_functions(server, nullptr, nullptr, nullptr, nullptr, nullptr);
    kest_server_disconnect(server);
  }
}

void bus_context_release_servers(BusContext *context) {
  while (context->servers != nullptr) {
    auto *server = static_cast<KestServer *>(_kest_list_pop_first(&context->servers));
    kest_server_unref(server);
    // Gives back the slot reference that listen_on took for this server, which keeps the two in
    // balance: one per server in the list.
    kest_server_free_data_slot(&server_data_slot);
  }
}
