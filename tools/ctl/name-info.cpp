// Asking the bus about the owner of a name; apart because list and status
// both show owners.
#include "ctl/name-info.h"

#include "ctl/bus-calls.h"
#include "ctl/process-info.h"

namespace ctl {

NameInfo describe_name(KestConnection *connection, const std::string &name, KestError *owner_error) {
  NameInfo info;
  info.name = name;
  info.owner = bus_string(connection, "GetNameOwner", name.c_str(), owner_error);
  if (!info.owner)
    return info;
  KestError error;
  kest_error_init(&error);
  if (std::optional<uint32_t> pid = bus_uint32(connection, "GetConnectionUnixProcessID", name.c_str(), &error)) {
    info.pid = *pid;
    info.command = process_command(*pid);
  }
  kest_error_free(&error);
  if (std::optional<uint32_t> uid = bus_uint32(connection, "GetConnectionUnixUser", name.c_str(), &error)) {
    info.uid = *uid;
    info.user = user_name(*uid);
  }
  kest_error_free(&error);
  if (std::optional<std::vector<std::string>> owners =
          bus_string_list(connection, "ListQueuedOwners", name.c_str(), &error)) {
    if (owners->size() > 1)
      info.queued.assign(owners->begin() + 1, owners->end());
  }
  kest_error_free(&error);
  return info;
}

}  // namespace ctl
