// Reading /proc and the user database about a peer process; apart because
// list and status both show processes.
#include "ctl/process-info.h"

#include <pwd.h>
#include <sys/types.h>

#include <cstdio>
#include <vector>

namespace ctl {

namespace {

std::optional<std::string> read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return std::nullopt;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
    text.append(buffer, n);
  fclose(f);
  return text;
}

}  // namespace

std::optional<std::string> process_command(unsigned long pid) {
  std::optional<std::string> text = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (text && !text->empty() && text->back() == '\n')
    text->pop_back();
  return text;
}

std::optional<std::string> process_command_line(unsigned long pid) {
  std::optional<std::string> text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text)
    return text;
  while (!text->empty() && text->back() == '\0')
    text->pop_back();
  for (char &c : *text)
    if (c == '\0')
      c = ' ';
  return text;
}

std::optional<std::string> user_name(unsigned long uid) {
  std::vector<char> buffer(16384);
  struct passwd record;
  struct passwd *found = nullptr;
  if (getpwuid_r(static_cast<uid_t>(uid), &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace ctl
