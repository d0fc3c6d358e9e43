// Blocking calls that kest-ctl makes to the bus and to services, and the
// few bus methods several commands ask.
#ifndef KEST_TOOLS_CTL_BUS_CALLS_H
#define KEST_TOOLS_CTL_BUS_CALLS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kest/kest.h>

namespace ctl {

inline constexpr const char kBusName[] = KEST_SERVICE_KEST;
inline constexpr const char kBusPath[] = "/org/ostrel/Kest";
inline constexpr const char kBusInterface[] = KEST_INTERFACE_KEST;
inline constexpr const char kStatsInterface[] = "org.ostrel.Kest.Debug.Stats";
inline constexpr const char kIntrospectableInterface[] = "org.ostrel.Kest.Introspectable";

// Sends `call` and waits for its reply; null with `error` set on an error
// reply or none.  `call` is released.
KestMessage *call_and_wait(KestConnection *connection, KestMessage *call, int timeout_ms, KestError *error);

// A method of the bus taking at most one string; null with `error` set.
KestMessage *call_bus(KestConnection *connection, const char *interface, const char *method, const char *arg,
                      KestError *error);

// Reply readers; nullopt when the call failed (with `error` set).
std::optional<std::vector<std::string>> bus_string_list(KestConnection *connection, const char *method,
                                                        const char *arg, KestError *error);
std::optional<std::string> bus_string(KestConnection *connection, const char *method, const char *arg,
                                      KestError *error);
std::optional<uint32_t> bus_uint32(KestConnection *connection, const char *method, const char *arg,
                                   KestError *error);

// Introspect of `name` at `path`: the document, or nullopt with `error`.
std::optional<std::string> introspect(KestConnection *connection, const char *name, const char *path,
                                      KestError *error);

// Orders names: well-known names alphabetically, then unique names by
// their numbers.
bool name_order(const std::string &a, const std::string &b);

}  // namespace ctl

#endif
