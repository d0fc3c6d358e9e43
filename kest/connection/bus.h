// The bus helpers' internals: what the connection core tells them.
#ifndef KEST_BUS_INTERNAL_H
#define KEST_BUS_INTERNAL_H

#include "kest/kest-bus.h"

// Called with the connection locked when it is found disconnected: a
// shared bus connection leaves its slot, so the next kest_bus_get opens a
// new one.
void _kest_bus_notify_shared_connection_disconnected_unlocked(KestConnection *connection);

#endif
