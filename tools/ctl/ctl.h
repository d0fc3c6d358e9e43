// What the parts of kest-ctl share: the parsed command line, failing with
// one line on standard error, and the bus connection.
#ifndef KEST_TOOLS_CTL_CTL_H
#define KEST_TOOLS_CTL_CTL_H

#include <initializer_list>
#include <string>
#include <vector>

#include <kest/kest.h>

namespace ctl {

// The command line after the command name: the options every command
// knows, those only some take (a command refuses the ones it does not),
// and the remaining words.
struct Options {
  KestBusType bus = KEST_BUS_SESSION;
  std::string address;  // empty: the bus above
  bool json = false;
  bool xml = false;
  bool unique = false;
  bool activatable = false;
  bool no_auto_start = false;
  bool expect_reply = true;
  int timeout_ms = -1;  // the library's default
  std::string destination;
  std::string read_file;  // capture --read
  std::vector<std::string> given;  // the options met, as written, for refusing
  std::vector<std::string> args;
};

// Writes "kest-ctl: " and the text with a line feed to standard error and
// ends the program with status 1.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Refuses any option given that is not in `allowed` (written as in
// Options::given, "--json" or "--timeout="), and argument counts outside
// min_args .. max_args (max_args < 0: no limit), naming the command.
void check_command_line(const Options &options, const char *command, std::initializer_list<const char *> allowed,
                        size_t min_args, long max_args, const char *args_text);

// A connection to the chosen bus, registered; fails when there is none.
KestConnection *connect(const Options &options);

// The text of the error, "name: message".
std::string error_text(const KestError &error);

// Fails unless path, interface and member are valid names.
void check_message_names(const char *path, const char *interface, const char *member, bool is_signal);

// Appends the values the command line gives after the signature at
// args[signature_index] (nothing when there is none).
void append_from_command_line(KestConnection *connection, KestMessage *message, const Options &options,
                              size_t signature_index);

// Each command: its options are checked, then it runs; the result is the
// exit status.
int run_list(const Options &options);
int run_status(const Options &options);
int run_tree(const Options &options);
int run_introspect(const Options &options);
int run_call(const Options &options);
int run_emit(const Options &options);
int run_monitor(const Options &options);
int run_capture(const Options &options);
int run_stats(const Options &options);

}  // namespace ctl

#endif
