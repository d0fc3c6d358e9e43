// The bus's statistics interface: GetStats, the figures of the whole bus,
// and GetConnectionStats, those of one connection, both as a dictionary of
// named values.  On the system bus a connection's figures are given only
// to root, to the daemon's own user and to the connection's own user.
#include <unistd.h>

#include <cstring>

#include "bus/common/bus-errors.h"
#include "bus/activation/activation.h"
#include "bus/core/connections.h"
#include "bus/core/context.h"
#include "bus/driver/driver-internal.h"
#include "bus/driver/driver.h"
#include "bus/names/registry.h"
#include "bus/driver/stats.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-connection.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/platform/monotonic-time.h"

namespace {

// The reply's a{sv} under construction; `ok` turns false at the first
// failure and stays so.
struct StatsDict {
  // The open array that entries are appended to. reply_dict opens it and is the one to close or
  // abandon it; the add functions touch only the entries inside.
  KestMessageIter array;
  bool ok;
};

// Opens a dictionary entry, writes its key and opens the variant for its value, leaving both
// containers open for add_value to finish. On failure neither is left for the caller to abandon.
bool open_entry(StatsDict *dict, const char *key, const char *type_text, KestMessageIter *variant,
                KestMessageIter *entry) {
  if (!kest_message_iter_open_container(&dict->array, KEST_TYPE_DICT_ENTRY, nullptr, entry))
    return false;
  // The key goes in before the variant, as a dictionary entry is a key followed by its value. If
  // either step fails, the entry already open must be abandoned here.
  if (!kest_message_iter_append_basic(entry, KEST_TYPE_STRING, &key) ||
      !kest_message_iter_open_container(entry, KEST_TYPE_VARIANT, type_text, variant)) {
    kest_message_iter_abandon_container(&dict->array, entry);
    return false;
  }
  return true;
}

// Writes one whole entry, or does nothing once an earlier one has failed. That lets the fill
// functions call it in a row without checking, and reply_dict looks at ok once at the end. The
// type code and type_text must describe the same type, and value is the address of such a value.
void add_value(StatsDict *dict, const char *key, int type, const char *type_text, const void *value) {
  if (!dict->ok)
    return;
  KestMessageIter entry;
  KestMessageIter variant;
  if (!open_entry(dict, key, type_text, &variant, &entry)) {
    dict->ok = false;
    return;
  }
  // The containers are abandoned from the inside out, the variant before the entry that holds it.
  if (!kest_message_iter_append_basic(&variant, type, value)) {
    kest_message_iter_abandon_container(&entry, &variant);
    kest_message_iter_abandon_container(&dict->array, &entry);
    dict->ok = false;
    return;
  }
  // Closing follows the same order as abandoning: the variant first, then its entry.
  dict->ok = kest_message_iter_close_container(&entry, &variant) &&
             kest_message_iter_close_container(&dict->array, &entry);
}

// For counts. A negative value is reported as 0, since a plain conversion would turn -1 into
// 4294967295. Byte figures go through add_t, which has room for more than 32 bits.
void add_u(StatsDict *dict, const char *key, long value) {
  uint32_t v = value < 0 ? 0 : static_cast<uint32_t>(value);
  add_value(dict, key, KEST_TYPE_UINT32, KEST_TYPE_UINT32_AS_STRING, &v);
}

void add_t(StatsDict *dict, const char *key, uint64_t value) {
  add_value(dict, key, KEST_TYPE_UINT64, KEST_TYPE_UINT64_AS_STRING, &value);
}

// A string is passed as the address of its pointer, just as a number is passed as the address of
// the number. The value must not be null, so callers substitute a text of their own.
void add_s(StatsDict *dict, const char *key, const char *value) {
  add_value(dict, key, KEST_TYPE_STRING, KEST_TYPE_STRING_AS_STRING, &value);
}

// Builds a method return to `message` with the dictionary that `fill`
// writes, and queues it.
template <typename Fill>
bool reply_dict(KestConnection *connection, BusTransaction *transaction, KestMessage *message, KestError *error,
                Fill fill) {
  KestMessage *reply = kest_message_new_method_return(message);
  if (reply == nullptr) {
    bus_set_oom(error);
    return false;
  }
  KestMessageIter iter;
  kest_message_iter_init_append(reply, &iter);
  StatsDict dict;
  // The element type must match what open_entry writes: a string key and a variant.
  dict.ok = kest_message_iter_open_container(&iter, KEST_TYPE_ARRAY, "{sv}", &dict.array);
  if (dict.ok) {
    // Runs at once, before this function returns, so a fill may capture its caller's local
    // variables. It reports failure only through dict.ok.
    fill(&dict);
    if (dict.ok)
      dict.ok = kest_message_iter_close_container(&iter, &dict.array);
    else
      kest_message_iter_abandon_container(&iter, &dict.array);
  }
  // A half-built reply is never queued. Whatever step failed, the caller sees it as running out of
  // memory.
  if (!dict.ok) {
    kest_message_unref(reply);
    bus_set_oom(error);
    return false;
  }
  // This hands over the reference to the reply, which must not be used or released afterwards.
  return bus_driver_send_reply(connection, transaction, reply, error);
}

// The 64-bit counterpart of the clamp in add_u: -1 becomes 0 and not a huge number.
uint64_t u64(long value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

// Sums gathered over the connections by add_up; they start at zero for each GetStats call.
struct BusTotals {
  long match_rules = 0;
  long bytes_queued = 0;
  long descriptors_queued = 0;
};

// Called once for each connection that bus_connections_foreach visits, with data pointing to the
// BusTotals of fill_bus_stats.
bool add_up(KestConnection *connection, void *data) {
  auto *totals = static_cast<BusTotals *>(data);
  totals->match_rules += bus_connection_get_n_match_rules(connection);
  totals->bytes_queued += kest_connection_get_outgoing_size(connection);
  totals->descriptors_queued += kest_connection_get_outgoing_unix_fds(connection);
  return true;
}

// Takes the totals before writing anything, then adds the entries in a fixed order. Counts and
// peaks are read from the bus objects as they stand during the call, and nothing is reset by
// reading them.
void fill_bus_stats(StatsDict *dict, BusContext *context) {
  BusConnections *connections = bus_context_get_connections(context);
  const BusStats *stats = &connections->stats;
  long now_sec = 0;
  long now_usec = 0;
  _kest_get_monotonic_time(&now_sec, &now_usec);
  BusTotals totals;
  bus_connections_foreach(connections, add_up, &totals);
  BusRegistry *registry = bus_context_get_registry(context);
  BusActivation *activation = bus_context_get_activation(context);

  // Whole seconds on the monotonic clock, so setting the system time does not disturb it. Started
  // at second 100 and asked at second 160, it gives 60; the microseconds are ignored.
  add_t(dict, "Uptime", u64(now_sec - stats->start_tv_sec));
  add_u(dict, "CompleteConnections", connections->n_completed);
  add_u(dict, "IncompleteConnections", connections->n_incomplete);
  add_u(dict, "MatchRules", totals.match_rules);
  // The registry and the activation object may both be absent, in which case their counts are
  // reported as 0.
  add_u(dict, "BusNames", registry != nullptr ? _kest_hash_table_get_n_entries(registry->service_hash) : 0);
  add_u(dict, "PendingReplies", bus_connections_count_pending_replies(connections, nullptr));
  add_u(dict, "PendingActivations", activation != nullptr ? activation->n_pending_activations : 0);
  uint64_t total = 0;
  // Adds up every slot of routed, not just the four message types reported one by one below.
  for (uint64_t n : stats->routed)
    total += n;
  add_t(dict, "MessagesRouted", total);
  add_t(dict, "MethodCallsRouted", stats->routed[KEST_MESSAGE_TYPE_METHOD_CALL]);
  add_t(dict, "MethodReturnsRouted", stats->routed[KEST_MESSAGE_TYPE_METHOD_RETURN]);
  add_t(dict, "ErrorsRouted", stats->routed[KEST_MESSAGE_TYPE_ERROR]);
  add_t(dict, "SignalsRouted", stats->routed[KEST_MESSAGE_TYPE_SIGNAL]);
  add_t(dict, "MessagesRefusedByPolicy", stats->refused_by_policy);
  add_t(dict, "BytesQueued", u64(totals.bytes_queued));
  add_u(dict, "DescriptorsQueued", totals.descriptors_queued);
  add_u(dict, "PeakQueuedMessages", stats->peak_queued_messages);
  add_t(dict, "PeakQueuedBytes", u64(stats->peak_queued_bytes));
}

// Mixes present figures, asked of the connection now, with peaks and running counts kept in its
// BusConnectionStats. The peer must have its connection data, which is read without a null test.
void fill_connection_stats(StatsDict *dict, KestConnection *peer) {
  const BusConnectionData *d = bus_connection_get_data(peer);
  const BusConnectionStats *s = &d->stats;
  const char *name = bus_connection_get_name(peer);
  // Falls back to an empty string because add_s cannot take null.
  add_s(dict, "UniqueName", name != nullptr ? name : "");
  add_u(dict, "NamesOwned", bus_connection_get_n_services_owned(peer));
  add_u(dict, "MatchRules", bus_connection_get_n_match_rules(peer));
  add_u(dict, "IncomingMessages", bus_stats_incoming_messages(peer));
  add_t(dict, "IncomingBytes", u64(bus_stats_incoming_bytes(peer)));
  add_u(dict, "PeakIncomingMessages", s->peak_incoming_messages);
  add_t(dict, "PeakIncomingBytes", u64(s->peak_incoming_bytes));
  add_u(dict, "OutgoingMessages", bus_stats_outgoing_messages(peer));
  add_t(dict, "OutgoingBytes", u64(kest_connection_get_outgoing_size(peer)));
  add_u(dict, "OutgoingDescriptors", kest_connection_get_outgoing_unix_fds(peer));
  add_u(dict, "PeakOutgoingMessages", s->peak_outgoing_messages);
  add_t(dict, "PeakOutgoingBytes", u64(s->peak_outgoing_bytes));
  add_t(dict, "MessagesSent", s->messages_sent);
  add_t(dict, "MessagesReceived", s->messages_received);
  // Passing the peer limits the count to that connection; the bus-wide figure passes null instead.
  add_u(dict, "PendingReplies", bus_connections_count_pending_replies(d->connections, peer));
}

// A bus with no type set does not count as the system bus.
bool is_system_bus(BusContext *context) {
  const char *type = bus_context_get_type(context);
  return type != nullptr && strcmp(type, "system") == 0;
}

// On the system bus: root, the daemon's user and the peer's own user may
// read a connection's figures; anyone may elsewhere.
bool may_read_connection_stats(KestConnection *caller, KestConnection *peer, const char *name, KestError *error) {
  if (!is_system_bus(bus_connection_get_context(caller)))
    return true;
  unsigned long caller_uid = 0;
  unsigned long peer_uid = 0;
  bool have_caller = kest_connection_get_unix_user(caller, &caller_uid);
  bool have_peer = kest_connection_get_unix_user(peer, &peer_uid);
  // The caller's uid is compared only if it is known, as its starting value of 0 would otherwise
  // read as root. With the daemon running as uid 81, a caller with uid 1000 may read a peer of uid
  // 1000 but not one of uid 1001.
  if (have_caller &&
      (caller_uid == 0 || caller_uid == static_cast<unsigned long>(geteuid()) || (have_peer && caller_uid == peer_uid)))
    return true;
  const char *caller_name = bus_connection_get_name(caller);
  // Two messages, so that a uid is printed only when there is one to print.
  if (have_caller)
    kest_set_error(error, KEST_ERROR_ACCESS_DENIED,
                   "Connection %s (uid %lu) is not allowed to read the statistics of '%s': only root, the bus's "
                   "own user and the connection's own user may",
                   caller_name != nullptr ? caller_name : "(inactive)", caller_uid, name);
  else
    kest_set_error(error, KEST_ERROR_ACCESS_DENIED,
                   "Connection %s has no known user and is not allowed to read the statistics of '%s'",
                   caller_name != nullptr ? caller_name : "(inactive)", name);
  return false;
}

}  // namespace

bool bus_driver_handle_get_stats(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                                 KestError *error) {
  BusContext *context = bus_connection_get_context(connection);
  return reply_dict(connection, transaction, message, error,
                    [context](StatsDict *dict) { fill_bus_stats(dict, context); });
}

bool bus_driver_handle_get_connection_stats(KestConnection *connection, BusTransaction *transaction,
                                            KestMessage *message, KestError *error) {
  const char *name = nullptr;
  KestConnection *peer = nullptr;
  // Finds the connection that is the primary owner of the name, so a well-known name works as well
  // as a unique one. The helper sets the error if nobody owns it.
  if (!bus_driver_get_conn_helper(connection, message, "statistics", &name, &peer, error))
    return false;
  // Checked after the lookup, because the rule depends on the peer's user, and before any figure
  // is read.
  if (!may_read_connection_stats(connection, peer, name, error))
    return false;
  return reply_dict(connection, transaction, message, error,
                    [peer](StatsDict *dict) { fill_connection_stats(dict, peer); });
}
