// The activation manager: pending activations, the three ways a service is
// started, and how an activation ends (the service takes its name, its
// process fails, systemd reports a failure, or the time limit passes).
//
// A pending activation exists per bus name and collects every request
// that waits for the name; only the request that created it starts a
// process.  It ends by forwarding the held messages to the new owner, or
// by failing, which answers every waiting request with the same error.
#include "bus/activation/activation.h"

#include <stdint.h>
#include <string.h>

#include "bus/common/bus-errors.h"
#include "bus/activation/activation-exit-codes.h"
#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/names/registry.h"
#include "bus/routing/delivery.h"
#include "bus/core/transaction.h"
#include "kest/loop/babysitter.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-connection.h"
#include "kest/kest-memory.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/foundation/list.h"
#include "kest/loop/main-loop.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/shell-parse.h"
#include "kest/foundation/string-buffer.h"
#include "kest/loop/timeout.h"
#include "kest/wire/validate.h"

namespace {


// Path and member of the signal that hands a start to systemd.
constexpr const char ACTIVATION_REQUEST_PATH[] = "/org/ostrel/Kest";
constexpr const char ACTIVATION_REQUEST_MEMBER[] = "ActivationRequest";

// Null means either that nobody owns the name or that the context has no registry; callers treat
// both as not running.
BusService *registry_lookup(BusActivation *activation, const char *name) {
  BusRegistry *registry = bus_context_get_registry(activation->context);
  return registry != nullptr ? bus_registry_lookup(registry, name) : nullptr;
}


// Two nulls count as equal and a null never equals a string. The check comes first because strcmp
// must not be given null.
bool strings_equal(const char *a, const char *b) {
  if (a == nullptr || b == nullptr)
    return a == b;
  return strcmp(a, b) == 0;
}

// --- Pending activations ---------------------------------------------------

void pending_entry_free(BusPendingActivationEntry *entry) {
  // Both members may be null: a hand-off to systemd has no connection.
  if (entry->activation_message != nullptr)
    kest_message_unref(entry->activation_message);
  if (entry->connection != nullptr)
    kest_connection_unref(entry->connection);
  kest_free(entry);
}

// References are held by the table, by the undo and restore records of transactions, and for a
// while by functions that may remove the table's reference.
BusPendingActivation *pending_ref(BusPendingActivation *pending) {
  pending->refcount += 1;
  return pending;
}

// Dropping the last reference takes the activation apart. It still uses the manager's context and
// counter, so the manager must be alive at that point.
void pending_unref(BusPendingActivation *pending) {
  pending->refcount -= 1;
  if (pending->refcount > 0)
    return;
  // The loop's timeout carries this object as its data, so it must leave the loop before the
  // memory goes. The flag is separate from the pointer because pending_new can fail between making
  // the timeout and adding it.
  if (pending->timeout_added) {
    _kest_loop_remove_timeout(bus_context_get_loop(pending->activation->context), pending->timeout);
    pending->timeout_added = false;
  }
  if (pending->timeout != nullptr)
    _kest_timeout_unref(pending->timeout);
  if (pending->babysitter != nullptr) {
    // Releasing the babysitter ends the babysitter process, not the
    // service it started.
    _kest_babysitter_set_result_function(pending->babysitter, nullptr, nullptr);
    _kest_babysitter_set_watch_functions(pending->babysitter, nullptr, nullptr, nullptr, nullptr, nullptr);
    _kest_babysitter_unref(pending->babysitter);
  }
  while (pending->entries != nullptr)
    pending_entry_free(static_cast<BusPendingActivationEntry *>(_kest_list_pop_first(&pending->entries)));
  // Popping the entries leaves n_entries as it was, so this takes off all requests still counted.
  // With 5 counted in the manager and 3 waiting here, 2 remain.
  pending->activation->n_pending_activations -= pending->n_entries;
  // The table's key is this very string, not a copy. The table's own reference keeps it alive for
  // as long as the entry exists.
  kest_free(pending->service_name);
  kest_free(pending->exec);
  kest_free(pending->systemd_service);
  kest_free(pending);
}

// The free function of the table's values, so taking an activation out of the table drops the
// table's reference.
void pending_unref_void(void *pending) {
  if (pending != nullptr)
    pending_unref(static_cast<BusPendingActivation *>(pending));
}

// Takes the pending activation out of the table, if the table still holds
// this one under its name.
void remove_pending(BusPendingActivation *pending) {
  BusActivation *activation = pending->activation;
  // Compares the object and not just the name, because a newer activation may have been entered
  // under the same name. Removal can free pending, so a caller that goes on using it needs its own
  // reference.
  if (_kest_hash_table_lookup_string(activation->pending_activations, pending->service_name) == pending)
    _kest_hash_table_remove_string(activation->pending_activations, pending->service_name);
}

bool connection_still_connected(KestConnection *connection) {
  return kest_connection_get_is_connected(connection);
}

// Answers every waiting request with `how` and ends the activation.  The
// replies are retried until memory is available, so nobody is left
// waiting.
void pending_activation_failed(BusPendingActivation *pending, const KestError *how) {
  BusContext *context = pending->activation->context;
  // remove_pending below drops the table's reference, which may be the last one besides this.
  pending_ref(pending);
  while (true) {
    // Each attempt starts with a new transaction. Replies queued by a failed attempt are cancelled
    // with it, so a requester does not get the same error twice.
    BusTransaction *transaction = bus_transaction_new(context);
    if (transaction == nullptr) {
      _kest_wait_for_memory();
      continue;
    }
    bool queued = true;
    // Stops at the first reply that cannot be queued, since the whole round is then repeated.
    for (KestList *link = _kest_list_get_first_link(&pending->entries); queued && link != nullptr;
         link = _kest_list_get_next_link(&pending->entries, link)) {
      auto *entry = static_cast<BusPendingActivationEntry *>(link->data);
      // A message the bus itself held (the systemd hand-off) has nobody
      // to answer.
      if (entry->connection != nullptr && connection_still_connected(entry->connection))
        queued = bus_transaction_send_error_reply(transaction, entry->connection, how, entry->activation_message);
    }
    if (queued) {
      bus_transaction_execute_and_free(transaction);
      break;
    }
    bus_transaction_cancel_and_free(transaction);
    _kest_wait_for_memory();
  }
  // Done after the replies have gone out, because the entries holding the requesters and their
  // messages may be freed with the activation.
  remove_pending(pending);
  pending_unref(pending);
}

// Fails every other pending activation that runs the same command, then
// this one: they wait for the same program.
void fail_same_exec(BusPendingActivation *pending, const KestError *how) {
  BusActivation *activation = pending->activation;
  pending_ref(pending);
  // Failing an activation changes the table, which would upset a running iteration, so the search
  // starts over after each one. It comes to an end because each failed activation leaves the
  // table.
  while (true) {
    BusPendingActivation *other = nullptr;
    KestHashIter iter;
    _kest_hash_iter_init(activation->pending_activations, &iter);
    while (_kest_hash_iter_next(&iter)) {
      auto *p = static_cast<BusPendingActivation *>(_kest_hash_iter_get_value(&iter));
      // Two bus names whose service files run the same command match here, so the failure of one
      // process answers the requesters of both.
      if (p != pending && strings_equal(p->exec, pending->exec)) {
        other = p;
        break;
      }
    }
    if (other == nullptr)
      break;
    pending_activation_failed(other, how);
  }
  // This one goes last because its command is what the others are compared with.
  pending_activation_failed(pending, how);
  pending_unref(pending);
}

bool pending_timeout_handler(void *data) {
  auto *pending = static_cast<BusPendingActivation *>(data);
  BusContext *context = pending->activation->context;
  // Keeps the activation, and with it the timeout now being handled, until the handler is done.
  pending_ref(pending);
  // There is a babysitter only when this activation started a process itself. One handed to
  // systemd, or waiting for systemd, has nothing to kill.
  if (pending->babysitter != nullptr)
    _kest_babysitter_kill_child(pending->babysitter);
  KestError error = KEST_ERROR_INIT;
  kest_set_error(&error, KEST_ERROR_TIMED_OUT, "Activation of %s timed out", pending->service_name);
  bus_context_log(context, KEST_SYSTEM_LOG_INFO, "Failed to activate service '%s': timed out",
                  pending->service_name);
  pending_activation_failed(pending, &error);
  kest_error_free(&error);
  pending_unref(pending);
  return true;
}

// Called when the babysitter has a result for the process. It turns the result into one error and
// fails the activations that depend on the same command.
void babysitter_finished(KestBabysitter *sitter, void *data) {
  auto *pending = static_cast<BusPendingActivation *>(data);
  BusContext *context = pending->activation->context;
  KestError error = KEST_ERROR_INIT;

  int exit_status = 0;
  if (_kest_babysitter_get_child_exit_status(sitter, &exit_status)) {
    if (exit_status == 0)
      return;  // wait for the name or the time limit
    // With a launch helper the status is one of the helper's own codes: 6 becomes
    // KEST_ERROR_SPAWN_SERVICE_NOT_FOUND, while an unlisted 1 gives the general text with the
    // number in it. Without a helper the status is the service's own, and the babysitter describes
    // it.
    if (bus_context_get_servicehelper(context) != nullptr) {
      const BusSpawnExitDescription *row = bus_spawn_exit_description(exit_status);
      if (row != nullptr)
        kest_set_error(&error, row->error_name, "%s", row->text);
      else
        kest_set_error(&error, KEST_ERROR_SPAWN_CHILD_EXITED, BUS_SPAWN_UNKNOWN_EXIT_TEXT, exit_status);
    } else {
      _kest_babysitter_set_child_exit_error(sitter, &error);
    }
  } else {
    _kest_babysitter_set_child_exit_error(sitter, &error);
  }
  // The replies need an error that is set, so a result that produced none gets a general one.
  if (!kest_error_is_set(&error))
    kest_set_error(&error, KEST_ERROR_FAILED, "Process %s exited, reason unknown", pending->exec);

  // Failing the activation removes it from the table, so it is held until the last use here.
  pending_ref(pending);
  bus_context_log(context, KEST_SYSTEM_LOG_INFO, "Activated service '%s' failed: %s", pending->service_name,
                  error.message);
  fail_same_exec(pending, &error);
  pending_unref(pending);
  kest_error_free(&error);
}

// The cancel action of a request.  The request that created the pending
// activation takes all of it away (killing a process it started); a
// request that joined an existing one takes away only its own entry, so
// the requests that were there before keep waiting for their answer.
struct RequestUndo {
  BusPendingActivation *pending;  // referenced
  KestList *entry_link;           // the request's link; null for the creator
};

void request_undo_cancel(void *data) {
  auto *undo = static_cast<RequestUndo *>(data);
  BusPendingActivation *pending = undo->pending;
  if (undo->entry_link != nullptr) {
    // The entry is fetched before its link is removed, as the link is not usable afterwards.
    auto *entry = static_cast<BusPendingActivationEntry *>(undo->entry_link->data);
    _kest_list_remove_link(&pending->entries, undo->entry_link);
    pending_entry_free(entry);
    // Both counters go down together. pending_unref later subtracts n_entries from the manager's
    // count and would take this request off twice if it stayed counted here.
    pending->n_entries -= 1;
    pending->activation->n_pending_activations -= 1;
    return;
  }
  if (pending->babysitter != nullptr)
    _kest_babysitter_kill_child(pending->babysitter);
  // Requests that joined later are dropped along with the activation once its last reference goes.
  remove_pending(pending);
}

// Drops the reference the undo record took over in bus_activation_activate_service, whether or not
// the cancel action ran.
void request_undo_free(void *data) {
  auto *undo = static_cast<RequestUndo *>(data);
  pending_unref(undo->pending);
  kest_free(undo);
}

// --- Starting ----------------------------------------------------------------

kest_bool_t add_babysitter_watch(KestWatch *watch, void *data) {
  return _kest_loop_add_watch(static_cast<KestLoop *>(data), watch);
}
void remove_babysitter_watch(KestWatch *watch, void *data) {
  _kest_loop_remove_watch(static_cast<KestLoop *>(data), watch);
}
void toggle_babysitter_watch(KestWatch *watch, void *data) {
  _kest_loop_toggle_watch(static_cast<KestLoop *>(data), watch);
}

// Puts the bus address, and the bus type if there is one, into the environment of started
// services. A bus of type session or system also sets the address variable for that type; other
// types get just the starter variables.
bool set_bus_variables(BusActivation *activation, KestError *error) {
  const char *address = activation->server_address != nullptr ? activation->server_address : "";
  if (!bus_activation_set_environment_variable(activation, "KEST_STARTER_ADDRESS", address, error))
    return false;
  const char *type = bus_context_get_type(activation->context);
  if (type == nullptr)
    return true;
  if (!bus_activation_set_environment_variable(activation, "KEST_STARTER_BUS_TYPE", type, error))
    return false;
  if (strcmp(type, "session") == 0)
    return bus_activation_set_environment_variable(activation, "KEST_SESSION_BUS_ADDRESS", address, error);
  if (strcmp(type, "system") == 0)
    return bus_activation_set_environment_variable(activation, "KEST_SYSTEM_BUS_ADDRESS", address, error);
  return true;
}

// Runs the service (or the launch helper for it) under a babysitter.
bool spawn_service(BusActivation *activation, BusPendingActivation *pending, BusActivationEntry *entry,
                   KestError *error) {
  BusContext *context = activation->context;
  const char *servicehelper = bus_context_get_servicehelper(context);

  KestString command;
  if (!_kest_string_init(&command)) {
    bus_set_oom(error);
    return false;
  }
  if (servicehelper != nullptr) {
    // The helper needs a user from the service file, so an entry without one is refused before
    // anything is started.
    if (entry->user == nullptr) {
      _kest_string_free(&command);
      kest_set_error(error, KEST_ERROR_SPAWN_FILE_INVALID, "Cannot do system-bus activation with no user\n");
      return false;
    }
    // The helper is given the bus name and not the command. For helper /usr/lib/helper and name
    // org.example.Foo, the command line parses into those two arguments.
    if (!_kest_string_append_printf(&command, "%s %s", servicehelper, pending->service_name)) {
      _kest_string_free(&command);
      bus_set_oom(error);
      return false;
    }
  } else if (!_kest_string_append(&command, entry->exec)) {
    _kest_string_free(&command);
    bus_set_oom(error);
    return false;
  }

  char **argv = nullptr;
  bool parsed = _kest_shell_parse_argv(_kest_string_get_const_data(&command), nullptr, &argv, error);
  // The parsed arguments are separate strings, so the command text can go before the result is
  // looked at.
  _kest_string_free(&command);
  if (!parsed)
    return false;

  // Has to come before the environment array is built, otherwise the process would start without
  // these values.
  if (!set_bus_variables(activation, error)) {
    kest_free_string_array(argv);
    return false;
  }
  char **envp = bus_activation_environment_to_envp(activation);
  if (envp == nullptr) {
    kest_free_string_array(argv);
    bus_set_oom(error);
    return false;
  }

  if (servicehelper != nullptr)
    bus_context_log(context, KEST_SYSTEM_LOG_INFO, "Activating service name='%s' (using servicehelper)",
                    pending->service_name);
  else
    bus_context_log(context, KEST_SYSTEM_LOG_INFO, "Activating service name='%s'", pending->service_name);

  KestBabysitter *sitter = nullptr;
  if (!_kest_spawn_async_with_babysitter(&sitter, argv, envp, nullptr, nullptr, error)) {
    bus_context_log(context, KEST_SYSTEM_LOG_INFO, "Failed to activate service %s: %s", pending->service_name,
                    error->message);
    kest_free_string_array(envp);
    kest_free_string_array(argv);
    return false;
  }
  kest_free_string_array(argv);
  // Stored before the steps that can still fail, so that pending_unref releases the babysitter in
  // those cases too.
  pending->babysitter = sitter;
  // The callback gets pending without a reference of its own. That works because pending_unref
  // clears the callback before it frees the object.
  _kest_babysitter_set_result_function(sitter, babysitter_finished, pending);
  if (!_kest_babysitter_set_watch_functions(sitter, add_babysitter_watch, remove_babysitter_watch,
                                            toggle_babysitter_watch, bus_context_get_loop(context), nullptr)) {
    // Nobody would hear from this process: stop it.
    _kest_babysitter_kill_child(sitter);
    // The babysitter stays attached to pending; the caller removes the activation and so lets go
    // of both.
    bus_set_oom(error);
    return false;
  }
  return true;
}

// Hands the start to systemd: the ActivationRequest signal goes to the
// owner of systemd's name, or, while nobody owns it, waits as the held
// message of an activation of systemd itself.
bool activate_through_systemd(BusActivation *activation, BusPendingActivation *pending, KestError *error) {
  // The pending activation's own copies: activating systemd itself may
  // read the service directories again and drop the cache entry.
  const char *service_name = pending->service_name;
  const char *unit = pending->systemd_service;
  BusContext *context = activation->context;
  KestMessage *message =
      kest_message_new_signal(ACTIVATION_REQUEST_PATH, BUS_SYSTEMD_ACTIVATOR_INTERFACE, ACTIVATION_REQUEST_MEMBER);
  // The signal is addressed to systemd, names the bus as its sender and carries the unit name as
  // its single argument.
  if (message == nullptr || !kest_message_set_sender(message, BUS_SERVICE_NAME) ||
      !kest_message_set_destination(message, BUS_SYSTEMD_SERVICE_NAME) ||
      !kest_message_append_args(message, KEST_TYPE_STRING, &unit, KEST_TYPE_INVALID)) {
    if (message != nullptr)
      kest_message_unref(message);
    bus_set_oom(error);
    return false;
  }

  // The hand-off has its own transaction, which is executed or cancelled here, apart from the
  // transaction of the request that led to it.
  BusTransaction *transaction = bus_transaction_new(context);
  if (transaction == nullptr) {
    kest_message_unref(message);
    bus_set_oom(error);
    return false;
  }

  bool ok;
  // Decides between the two ways: an owner gets the signal now, otherwise the signal is held in a
  // pending activation of systemd's name.
  BusService *systemd = registry_lookup(activation, BUS_SYSTEMD_SERVICE_NAME);
  if (systemd != nullptr) {
    bus_context_log(context, KEST_SYSTEM_LOG_INFO, "Activating via systemd: service name='%s' unit='%s'",
                    service_name, unit);
    KestConnection *owner = bus_service_get_primary_owners_connection(systemd);
    ok = activation->deliver(transaction, nullptr, owner, message, error);
  } else {
    bus_context_log(context, KEST_SYSTEM_LOG_INFO, "Activating systemd to hand-off: service name='%s' unit='%s'",
                    service_name, unit);
    // Calls back into the function that led here, but goes no deeper: for systemd's own name that
    // function just registers the wait. The signal is delivered by
    // bus_activation_send_pending_auto_activation_messages when systemd takes its name.
    ok = bus_activation_activate_service(activation, nullptr, transaction, true, message, BUS_SYSTEMD_SERVICE_NAME,
                                         error);
  }
  // Whoever still needs the message holds a reference; a pending request takes one when it is
  // made.
  kest_message_unref(message);

  if (!ok) {
    bus_context_log(context, KEST_SYSTEM_LOG_INFO, "Failed to activate via systemd: service name='%s' unit='%s'",
                    service_name, unit);
    bus_transaction_cancel_and_free(transaction);
    return false;
  }
  bus_transaction_execute_and_free(transaction);
  return true;
}

// Makes an activation with one reference, owned by the caller, and with its time limit already
// running. It is not in the table yet and has no requests.
BusPendingActivation *pending_new(BusActivation *activation, BusActivationEntry *entry, const char *service_name) {
  BusPendingActivation *pending = kest_new0(BusPendingActivation, 1);
  if (pending == nullptr)
    return nullptr;
  pending->refcount = 1;
  pending->activation = activation;
  pending->service_name = _kest_strdup(service_name);
  // The strings are copied because the activation can outlive the service entry they come from.
  pending->exec = _kest_strdup(entry->exec);
  bool ok = pending->service_name != nullptr && pending->exec != nullptr;
  if (ok && entry->systemd_service != nullptr) {
    pending->systemd_service = _kest_strdup(entry->systemd_service);
    ok = pending->systemd_service != nullptr;
  }
  if (ok) {
    pending->timeout = _kest_timeout_new(bus_context_get_activation_timeout(activation->context),
                                         pending_timeout_handler, pending, nullptr);
    ok = pending->timeout != nullptr;
  }
  if (ok) {
    ok = _kest_loop_add_timeout(bus_context_get_loop(activation->context), pending->timeout);
    // Records whether the loop holds the timeout, which pending_unref needs to know when the step
    // above fails.
    pending->timeout_added = ok;
  }
  if (!ok) {
    // The object starts zeroed, so pending_unref can take it apart from whichever step failed.
    // n_entries is still 0, which leaves the manager's count alone.
    pending_unref(pending);
    return nullptr;
  }
  return pending;
}

// Undoes the joining of an existing activation when its cancel hook could not be registered. The
// other requests in the list are not touched.
void pending_entry_take_back(BusPendingActivation *pending, KestList *link) {
  auto *entry = static_cast<BusPendingActivationEntry *>(link->data);
  _kest_list_remove_link(&pending->entries, link);
  pending_entry_free(entry);
  pending->n_entries -= 1;
  pending->activation->n_pending_activations -= 1;
}

}  // namespace

BusActivation *bus_activation_new(BusContext *context, const KestString *address, KestList **directories,
                                  KestError *error) {
  // Zeroed memory lets bus_activation_unref tell which tables exist, so it can be used on the
  // failure paths below.
  BusActivation *activation = kest_new0(BusActivation, 1);
  if (activation == nullptr) {
    bus_set_oom(error);
    return nullptr;
  }
  activation->refcount = 1;
  activation->deliver = bus_deliver_to_matches;
  activation->context = context;
  activation->n_pending_activations = 0;

  if (!bus_activation_reload(activation, address, directories, error)) {
    bus_activation_unref(activation);
    return nullptr;
  }
  // Keys are not freed by the table, since each one is the service_name inside its value; the
  // values give up their reference through pending_unref_void.
  activation->pending_activations = _kest_hash_table_new(KEST_HASH_STRING, nullptr, pending_unref_void);
  // The environment is made only if the first table was, so one null check below covers the
  // failure of either. This table owns its keys and values.
  if (activation->pending_activations != nullptr)
    activation->environment = _kest_hash_table_new(KEST_HASH_STRING, kest_free, kest_free);
  if (activation->environment == nullptr || !bus_activation_environment_init(activation)) {
    bus_activation_unref(activation);
    bus_set_oom(error);
    return nullptr;
  }
  return activation;
}

BusActivation *bus_activation_ref(BusActivation *activation) {
  activation->refcount += 1;
  return activation;
}

void bus_activation_unref(BusActivation *activation) {
  activation->refcount -= 1;
  if (activation->refcount > 0)
    return;
  // Goes first, because freeing pending activations uses the manager's context and counter.
  if (activation->pending_activations != nullptr)
    _kest_hash_table_unref(activation->pending_activations);
  if (activation->directories != nullptr)
    _kest_hash_table_unref(activation->directories);
  if (activation->entries != nullptr)
    _kest_hash_table_unref(activation->entries);
  if (activation->environment != nullptr)
    _kest_hash_table_unref(activation->environment);
  kest_free(activation->server_address);
  kest_free(activation);
}

// Returns true when the request has been dealt with: answered at once, added to a running
// activation, or made the start of a new one. On false the error is set and the caller answers the
// request.
bool bus_activation_activate_service(BusActivation *activation, KestConnection *connection,
                                     BusTransaction *transaction, bool auto_activation,
                                     KestMessage *activation_message, const char *service_name, KestError *error) {
  BusContext *context = activation->context;
  // The limit counts waiting requests, not services. With a limit of 2, two requests for the same
  // name fill it and a third is refused.
  if (activation->n_pending_activations >= bus_context_get_max_pending_activations(context)) {
    kest_set_error(error, KEST_ERROR_LIMITS_EXCEEDED,
                   "The maximum number of pending activations has been reached, activation of %s failed",
                   service_name);
    return false;
  }

  BusActivationEntry *entry = bus_activation_find_entry(activation, service_name, error);
  if (entry == nullptr)
    return false;

  // An explicit start request for a name that is already owned is answered straight away. A
  // message that starts its service automatically is not a start call, so it does not get this
  // reply.
  if (!auto_activation && registry_lookup(activation, service_name) != nullptr) {
    KestMessage *reply = kest_message_new_method_return(activation_message);
    uint32_t code = BUS_START_REPLY_ALREADY_RUNNING;
    bool sent = reply != nullptr && kest_message_append_args(reply, KEST_TYPE_UINT32, &code, KEST_TYPE_INVALID) &&
                bus_transaction_send_from_driver(transaction, connection, reply);
    if (reply != nullptr)
      kest_message_unref(reply);
    if (!sent)
      bus_set_oom(error);
    return sent;
  }

  BusPendingActivationEntry *request = kest_new0(BusPendingActivationEntry, 1);
  if (request == nullptr) {
    bus_set_oom(error);
    return false;
  }
  request->auto_activation = auto_activation;
  // The request holds its own references, because it may wait long after the caller has let go of
  // the message and the connection.
  request->activation_message = kest_message_ref(activation_message);
  // The systemd hand-off holds its signal with no requester connection.
  request->connection = connection != nullptr ? kest_connection_ref(connection) : nullptr;

  // Allocated before the table or an existing activation is changed, so a failure here has only
  // the request to free.
  RequestUndo *undo = kest_new0(RequestUndo, 1);
  if (undo == nullptr) {
    pending_entry_free(request);
    bus_set_oom(error);
    return false;
  }

  BusPendingActivation *pending = static_cast<BusPendingActivation *>(
      _kest_hash_table_lookup_string(activation->pending_activations, service_name));
  bool existed = pending != nullptr;
  if (existed) {
    if (!_kest_list_append(&pending->entries, request)) {
      kest_free(undo);
      pending_entry_free(request);
      bus_set_oom(error);
      return false;
    }
    // This reference is for the undo record. For a new activation the one from pending_new plays
    // that part.
    pending_ref(pending);
  } else {
    pending = pending_new(activation, entry, service_name);
    if (pending == nullptr || !_kest_list_append(&pending->entries, request)) {
      if (pending != nullptr)
        pending_unref(pending);
      kest_free(undo);
      // The request never got into the list, so freeing the activation does not free it.
      pending_entry_free(request);
      bus_set_oom(error);
      return false;
    }
  }
  KestList *request_link = _kest_list_get_last_link(&pending->entries);
  // Raised as a pair from here on; each path that drops the request lowers both or leaves it to
  // pending_unref.
  pending->n_entries += 1;
  activation->n_pending_activations += 1;

  // The table gets a reference of its own, next to the one meant for the undo record.
  if (!existed && !_kest_hash_table_insert_string(activation->pending_activations, pending->service_name,
                                                  pending_ref(pending))) {
    pending_unref(pending);  // the table's reference
    pending_unref(pending);  // frees it with the request
    kest_free(undo);
    bus_set_oom(error);
    return false;
  }

  // `undo` takes over our reference to the pending activation.
  undo->pending = pending;
  // A null link marks the creator, which makes request_undo_cancel take the whole activation away
  // and not just one entry.
  undo->entry_link = existed ? request_link : nullptr;
  if (!bus_transaction_add_cancel_hook(transaction, request_undo_cancel, undo, request_undo_free)) {
    if (existed)
      pending_entry_take_back(pending, request_link);
    else
      remove_pending(pending);
    request_undo_free(undo);
    bus_set_oom(error);
    return false;
  }

  if (existed)
    return true;  // its service is being started already

  // From here on a failure takes the new pending activation away again: the
  // caller's error reply answers the request, and nothing may answer it a
  // second time later.
  bool started;
  if (bus_context_get_systemd_activation(context) && strcmp(service_name, BUS_SYSTEMD_SERVICE_NAME) == 0) {
    started = true;  // waits until systemd connects and takes its name
  } else if (bus_context_get_systemd_activation(context) && pending->systemd_service != nullptr) {
    started = activate_through_systemd(activation, pending, error);
  } else {
    // Also used with systemd activation switched on when the service file names no systemd unit.
    started = spawn_service(activation, pending, entry, error);
  }
  if (!started)
    remove_pending(pending);
  return started;
}

// Answers the explicit start requests once the name has an owner. The activation stays in the
// table, since bus_activation_send_pending_auto_activation_messages still has to find it there;
// that call must therefore come second.
bool bus_activation_service_created(BusActivation *activation, const char *service_name,
                                    BusTransaction *transaction, KestError *error) {
  auto *pending = static_cast<BusPendingActivation *>(
      _kest_hash_table_lookup_string(activation->pending_activations, service_name));
  // The name was taken without anybody waiting for it, which is the normal case for a service
  // started by other means.
  if (pending == nullptr)
    return true;

  bus_context_log(activation->context, KEST_SYSTEM_LOG_INFO, "Successfully activated service '%s'", service_name);
  for (KestList *link = _kest_list_get_first_link(&pending->entries); link != nullptr;
       link = _kest_list_get_next_link(&pending->entries, link)) {
    auto *entry = static_cast<BusPendingActivationEntry *>(link->data);
    // Requests that came with a held message get no start reply; that message is forwarded later.
    // Requesters that have disconnected are passed over.
    if (entry->auto_activation || entry->connection == nullptr || !connection_still_connected(entry->connection))
      continue;
    KestMessage *reply = kest_message_new_method_return(entry->activation_message);
    uint32_t code = BUS_START_REPLY_SUCCESS;
    bool sent = reply != nullptr && kest_message_append_args(reply, KEST_TYPE_UINT32, &code, KEST_TYPE_INVALID) &&
                bus_transaction_send_from_driver(transaction, entry->connection, reply);
    if (reply != nullptr)
      kest_message_unref(reply);
    if (!sent) {
      bus_set_oom(error);
      // Replies queued so far belong to the transaction, so the caller decides their fate by
      // cancelling it.
      return false;
    }
  }
  return true;
}

namespace {

// Puts a forwarded pending activation back if its transaction is
// cancelled.  The table entry is reserved when the hook is registered, so
// putting it back cannot fail.
struct RestorePending {
  BusPendingActivation *pending;  // referenced
  KestPreallocatedHash *hash_entry;
};

void restore_pending_cancel(void *data) {
  auto *restore = static_cast<RestorePending *>(data);
  BusPendingActivation *pending = restore->pending;
  KestHashTable *table = pending->activation->pending_activations;
  // If a new activation for the name was entered in the meantime, that one stays and the reserved
  // entry is left for restore_pending_free.
  if (_kest_hash_table_lookup_string(table, pending->service_name) != nullptr)
    return;
  // The table gets a fresh reference, as the restore record gives up its own separately.
  _kest_hash_table_insert_string_preallocated(table, restore->hash_entry, pending->service_name,
                                              pending_ref(pending));
  // The table has used the reserved entry, so restore_pending_free must not release it again.
  restore->hash_entry = nullptr;
}

void restore_pending_free(void *data) {
  auto *restore = static_cast<RestorePending *>(data);
  // Needs the activation to reach the table, so the reference is dropped after this.
  if (restore->hash_entry != nullptr)
    _kest_hash_table_free_preallocated_entry(restore->pending->activation->pending_activations, restore->hash_entry);
  pending_unref(restore->pending);
  kest_free(restore);
}

}  // namespace

// Forwards the held messages to the name's new owner and then ends the activation. If the
// transaction is cancelled later, the activation returns to the table with its requests still
// waiting.
bool bus_activation_send_pending_auto_activation_messages(BusActivation *activation, BusService *service,
                                                          BusTransaction *transaction, KestError *error) {
  const char *name = bus_service_get_name(service);
  auto *pending =
      static_cast<BusPendingActivation *>(_kest_hash_table_lookup_string(activation->pending_activations, name));
  if (pending == nullptr)
    return true;

  KestConnection *owner = bus_service_get_primary_owners_connection(service);
  for (KestList *link = _kest_list_get_first_link(&pending->entries); link != nullptr;
       link = _kest_list_get_next_link(&pending->entries, link)) {
    auto *entry = static_cast<BusPendingActivationEntry *>(link->data);
    // Explicit start requests have no message for the service; bus_activation_service_created
    // replies to those.
    if (!entry->auto_activation)
      continue;
    // A held message of the bus itself (the systemd hand-off) has no
    // requester connection to check.
    if (entry->connection != nullptr && !connection_still_connected(entry->connection))
      continue;
    if (!activation->deliver(transaction, entry->connection, owner, entry->activation_message, error))
      return false;
  }

  RestorePending *restore = kest_new0(RestorePending, 1);
  if (restore == nullptr) {
    bus_set_oom(error);
    return false;
  }
  restore->hash_entry = _kest_hash_table_preallocate_entry(activation->pending_activations);
  if (restore->hash_entry == nullptr) {
    kest_free(restore);
    bus_set_oom(error);
    return false;
  }
  // Keeps the activation and its entries alive after it leaves the table, until the transaction is
  // settled.
  restore->pending = pending_ref(pending);
  if (!bus_transaction_add_cancel_hook(transaction, restore_pending_cancel, restore, restore_pending_free)) {
    // Releases both the reserved entry and the reference just taken.
    restore_pending_free(restore);
    bus_set_oom(error);
    return false;
  }
  // Comes last, when nothing can fail any more and the hook that can bring the activation back is
  // in place.
  remove_pending(pending);
  return true;
}

// Handles a failure notice from systemd. Notices that cannot be used are ignored, and the result
// is true in those cases as well.
bool kest_activation_systemd_failure(BusActivation *activation, KestMessage *message) {
  BusService *systemd = registry_lookup(activation, BUS_SYSTEMD_SERVICE_NAME);
  if (systemd == nullptr)
    return true;
  KestConnection *owner = bus_service_get_primary_owners_connection(systemd);
  const char *owner_name = owner != nullptr ? bus_connection_get_name(owner) : nullptr;
  const char *sender = kest_message_get_sender(message);
  // Only the connection that owns systemd's name may end activations this way. A notice from
  // another sender is dropped.
  if (owner_name == nullptr || sender == nullptr || strcmp(owner_name, sender) != 0)
    return true;

  const char *unit = nullptr;
  const char *error_name = nullptr;
  const char *error_text = nullptr;
  KestMessageIter iter;
  // Reads the unit, the error name and the text in that order and stops at the first argument that
  // is absent or not a string. A text is therefore never present without an error name.
  if (kest_message_iter_init(message, &iter) && kest_message_iter_get_arg_type(&iter) == KEST_TYPE_STRING) {
    kest_message_iter_get_basic(&iter, &unit);
    if (kest_message_iter_next(&iter) && kest_message_iter_get_arg_type(&iter) == KEST_TYPE_STRING) {
      kest_message_iter_get_basic(&iter, &error_name);
      if (kest_message_iter_next(&iter) && kest_message_iter_get_arg_type(&iter) == KEST_TYPE_STRING)
        kest_message_iter_get_basic(&iter, &error_text);
    }
  }
  if (unit == nullptr)
    return true;

  // A notice without a usable error still ends the activations; an error
  // name that could not go into a reply becomes a plain failure carrying
  // the text.
  KestError error = KEST_ERROR_INIT;
  if (error_text != nullptr && _kest_check_is_valid_error_name(error_name))
    kest_set_error(&error, error_name, "%s", error_text);
  else if (error_text != nullptr)
    kest_set_error(&error, KEST_ERROR_FAILED, "%s", error_text);
  else
    kest_set_error_const(&error, KEST_ERROR_FAILED, nullptr);
  bus_context_log(activation->context, KEST_SYSTEM_LOG_INFO, "Activation via systemd failed for unit '%s': %s",
                  unit, error.message);

  if (kest_error_is_set(&error)) {
    // Failing one may end others: look the table up afresh each time.
    while (true) {
      BusPendingActivation *match = nullptr;
      KestHashIter hiter;
      _kest_hash_iter_init(activation->pending_activations, &hiter);
      while (_kest_hash_iter_next(&hiter)) {
        auto *p = static_cast<BusPendingActivation *>(_kest_hash_iter_get_value(&hiter));
        // Several bus names can be provided by one unit, so the search goes on until none is left.
        // Activations without a unit never match, because unit is not null here.
        if (strings_equal(p->systemd_service, unit)) {
          match = p;
          break;
        }
      }
      if (match == nullptr)
        break;
      // Takes the match out of the table, which is what brings the loop to its end.
      pending_activation_failed(match, &error);
    }
  }
  kest_error_free(&error);
  return true;
}

// Replaces the function that both the signal to systemd and the forwarding of held messages go
// through; bus_activation_new sets it to bus_deliver_to_matches.
void bus_activation_set_delivery_for_testing(BusActivation *activation, BusActivationDeliverFunction deliver) {
  activation->deliver = deliver;
}
