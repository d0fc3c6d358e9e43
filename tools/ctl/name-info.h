// What the bus says about the owner of a name: its unique name, process
// and user, and what the system says about those.
#ifndef KEST_TOOLS_CTL_NAME_INFO_H
#define KEST_TOOLS_CTL_NAME_INFO_H

#include <optional>
#include <string>
#include <vector>

#include <kest/kest.h>

namespace ctl {

struct NameInfo {
  std::string name;
  std::optional<std::string> owner;  // none: nobody owns the name
  std::optional<unsigned long> pid;
  std::optional<unsigned long> uid;
  std::optional<std::string> user;
  std::optional<std::string> command;
  std::vector<std::string> queued;  // waiting owners after the primary one
};

// Asks the bus; `owner_error` receives why there is no owner, if there is
// none.
NameInfo describe_name(KestConnection *connection, const std::string &name, KestError *owner_error);

}  // namespace ctl

#endif
