// A one-name memo of a registry lookup, kept by whoever asks for the same
// name again and again (each sender, for the destination it used last).
#ifndef KEST_BUS_REGISTRY_LOOKUP_CACHE_H
#define KEST_BUS_REGISTRY_LOOKUP_CACHE_H

#include <cstdint>

struct BusRegistry;
struct BusService;

// Valid while `registry` has dropped no name since `generation`; starts
// zeroed (empty).
struct BusRegistryLookupCache {
  BusRegistry *registry;
  uint64_t generation;
  BusService *service;
  const char *name;  // the service's own name
};

#endif
