// Mandatory-access-control hooks.  This system has no such framework, so
// every hook gives a fixed answer: nothing is enabled, every connection
// has no security identity, every check allows.  They exist so that the
// daemon's callers have one place to ask.
#ifndef KEST_BUS_SELINUX_H
#define KEST_BUS_SELINUX_H

#include "kest/kest-errors.h"

struct KestConnection;
struct KestHashTable;
struct KestMessage;

// A security identity; never created on this system.
struct BusSELinuxID;

bool bus_selinux_enabled();
bool bus_selinux_pre_init();
bool bus_selinux_full_init();
void bus_selinux_shutdown();

// Null (no identity) without setting `error`.
BusSELinuxID *bus_selinux_init_connection_id(KestConnection *connection, KestError *error);
void bus_selinux_id_ref(BusSELinuxID *sid);
void bus_selinux_id_unref(BusSELinuxID *sid);

bool bus_selinux_allows_acquire_service(KestConnection *connection, BusSELinuxID *service_sid,
                                        const char *service_name, KestError *error);
// True whenever bus_selinux_enabled() is false.
bool bus_selinux_allows_send(KestConnection *sender, KestConnection *proposed_recipient, const char *msgtype,
                             const char *interface, const char *member, const char *error_name,
                             const char *destination, KestError *error);
// Appends the identity's context to a reply; appends nothing here.
bool bus_selinux_append_context(KestMessage *message, BusSELinuxID *sid, KestError *error);

// The table from bus name to the identity of its service: string keys
// freed with kest_free, values not freed.  Null when memory runs out.
KestHashTable *bus_selinux_id_table_new();
// Inserts nothing and succeeds.
bool bus_selinux_id_table_insert(KestHashTable *table, const char *service_name, const char *service_context);
BusSELinuxID *bus_selinux_id_table_lookup(KestHashTable *table, const char *service_name);
void bus_selinux_id_table_print(KestHashTable *table);

// The directory of the framework's policy; there is none.
const char *bus_selinux_get_policy_root();

#endif
