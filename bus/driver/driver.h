// The bus driver: the bus's own methods (registration, names, match rules,
// activation requests, credentials of peers, reload, the bus id and
// introspection, statistics) and the name-change signals the registry emits.
//
// Every handler works inside the caller's transaction: it queues its reply
// there and returns true, or returns false with `error` set, which routing
// turns into the error reply (or, for out of memory, into the preallocated
// reply with the transaction cancelled).
#ifndef KEST_BUS_DRIVER_H
#define KEST_BUS_DRIVER_H

#include "kest/kest-bus.h"
#include "kest/kest-errors.h"

struct BusContext;
struct BusTransaction;
struct KestConnection;
struct KestMessage;
struct KestString;

// The bus's object path and its interfaces.
inline constexpr const char BUS_DRIVER_PATH[] = "/org/ostrel/Kest";
inline constexpr const char BUS_DRIVER_INTERFACE[] = KEST_INTERFACE_KEST;
inline constexpr const char BUS_DRIVER_INTROSPECTABLE_INTERFACE[] = "org.ostrel.Kest.Introspectable";
inline constexpr const char BUS_DRIVER_STATS_INTERFACE[] = "org.ostrel.Kest.Debug.Stats";

// Handles a message addressed to the bus.  Messages other than method
// calls are accepted and ignored (systemd's activation failure notice is
// handed to activation).  False with `error` set when the call fails.
bool bus_driver_handle_message(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                               KestError *error);
// A connection leaves routing; the driver holds nothing of it.
void bus_driver_remove_connection(KestConnection *connection);

// NameOwnerChanged (an absent owner is ""), to every connection whose
// match rules select it and whose policy lets it receive it.
bool bus_driver_send_service_owner_changed(const char *service_name, const char *old_owner, const char *new_owner,
                                           BusTransaction *transaction, KestError *error);
// NameLost and NameAcquired, to that connection alone.
bool bus_driver_send_service_lost(KestConnection *connection, const char *service_name, BusTransaction *transaction,
                                  KestError *error);
bool bus_driver_send_service_acquired(KestConnection *connection, const char *service_name,
                                      BusTransaction *transaction, KestError *error);

// Appends the introspection document of the bus object.  False when memory
// runs out; `string` may then hold part of the document.
bool bus_driver_generate_introspect_string(KestString *string);

#endif
