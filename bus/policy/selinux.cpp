// Mandatory-access-control hooks with fixed answers (no such framework
// here); apart so that callers keep one place to ask.
#include "bus/policy/selinux.h"

#include "kest/foundation/hash-table.h"
#include "kest/kest-memory.h"

// The security check asks this before anything else about the framework, so false here means that
// bus_selinux_allows_send is not even called for a routed copy.
bool bus_selinux_enabled() { return false; }

bool bus_selinux_pre_init() { return true; }

bool bus_selinux_full_init() { return true; }

void bus_selinux_shutdown() {}

BusSELinuxID *bus_selinux_init_connection_id(KestConnection *, KestError *) { return nullptr; }

void bus_selinux_id_ref(BusSELinuxID *) {}

void bus_selinux_id_unref(BusSELinuxID *) {}

bool bus_selinux_allows_acquire_service(KestConnection *, BusSELinuxID *, const char *, KestError *) { return true; }

bool bus_selinux_allows_send(KestConnection *, KestConnection *, const char *, const char *, const char *,
                             const char *, const char *, KestError *) {
  return true;
}

bool bus_selinux_append_context(KestMessage *, BusSELinuxID *, KestError *) { return true; }

// Makes a real, empty table although the insert below adds nothing to it, so a null result keeps
// its one meaning.
KestHashTable *bus_selinux_id_table_new() { return _kest_hash_table_new(KEST_HASH_STRING, kest_free, nullptr); }

// Both strings are ignored, so whatever the caller allocated for them stays the caller's to free.
bool bus_selinux_id_table_insert(KestHashTable *, const char *, const char *) { return true; }

// Agrees with the insert above: nothing was stored, so no name has an identity.
BusSELinuxID *bus_selinux_id_table_lookup(KestHashTable *, const char *) { return nullptr; }

void bus_selinux_id_table_print(KestHashTable *) {}

const char *bus_selinux_get_policy_root() { return nullptr; }
