// Failing, checking a command's command line, and connecting to the bus;
// what every command does first.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctl/ctl.h"

namespace ctl {

void fail(const char *format, ...) {
  fflush(stdout);
  fputs("kest-ctl: ", stderr);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  exit(1);
}

std::string error_text(const KestError &error) {
  std::string text = error.name != nullptr ? error.name : "(no error name)";
  if (error.message != nullptr) {
    text += ": ";
    text += error.message;
  }
  // Some of the bus's texts end in a line feed; the line is ours to end.
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

void check_command_line(const Options &options, const char *command, std::initializer_list<const char *> allowed,
                        size_t min_args, long max_args, const char *args_text) {
  for (const std::string &given : options.given) {
    bool ok = false;
    for (const char *a : allowed)
      ok = ok || given == a;
    if (!ok)
      fail("%s does not take the option %s", command, given.c_str());
  }
  if (options.args.size() < min_args)
    fail("%s needs %s", command, args_text);
  if (max_args >= 0 && options.args.size() > static_cast<size_t>(max_args))
    fail("too many arguments for %s: \"%s\" is one too many (it takes %s)", command,
         options.args[static_cast<size_t>(max_args)].c_str(), args_text);
}

KestConnection *connect(const Options &options) {
  KestError error;
  kest_error_init(&error);
  KestConnection *connection = nullptr;
  if (!options.address.empty()) {
    connection = kest_connection_open(options.address.c_str(), &error);
    if (connection != nullptr && !kest_bus_register(connection, &error))
      fail("cannot register with the bus at %s: %s", options.address.c_str(), error_text(error).c_str());
  } else {
    connection = kest_bus_get(options.bus, &error);
  }
  if (connection == nullptr) {
    const char *where = !options.address.empty() ? options.address.c_str()
                        : options.bus == KEST_BUS_SYSTEM ? "the system bus"
                                                         : "the session bus";
    fail("cannot connect to %s: %s", where, error.message != nullptr ? error.message : "unknown reason");
  }
  kest_connection_set_exit_on_disconnect(connection, KEST_FALSE);
  return connection;
}

}  // namespace ctl
