// Shared between the registry and its services; not for other callers.
#ifndef KEST_BUS_REGISTRY_INTERNAL_H
#define KEST_BUS_REGISTRY_INTERNAL_H

#include "kest/kest-errors.h"

struct BusRegistry;
struct BusRegistryHooks;
struct BusService;
struct KestConnection;

const BusRegistryHooks &_bus_registry_hooks(const BusRegistry *registry);
// The connection's unique name, or null.
const char *_bus_registry_connection_name(const BusRegistry *registry, KestConnection *connection);
// Frees a service's owners without telling their connections.
void _bus_service_drop_owners(BusService *service);

#endif
