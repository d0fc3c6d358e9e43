// What the system tells about a process and a user: the command name and
// command line of a process id, and a user's name.
#ifndef KEST_TOOLS_CTL_PROCESS_INFO_H
#define KEST_TOOLS_CTL_PROCESS_INFO_H

#include <optional>
#include <string>

namespace ctl {

// /proc/PID/comm without its line feed, where readable.
std::optional<std::string> process_command(unsigned long pid);
// /proc/PID/cmdline with its words joined by spaces, where readable.
std::optional<std::string> process_command_line(unsigned long pid);
// The user's name, where the user database has one.
std::optional<std::string> user_name(unsigned long uid);

}  // namespace ctl

#endif
