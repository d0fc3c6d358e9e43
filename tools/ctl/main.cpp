// kest-ctl: inspects and drives a bus.  The command line is a command
// name among the bus options, then the command's own options and
// arguments; everything after a call's or a signal's signature, and
// everything after "--", is an argument even when it begins with "-".
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ctl/ctl.h"

namespace {

const char kUsage[] =
    "Usage: kest-ctl [--session | --system | --address=ADDRESS] COMMAND [OPTION...] [ARGUMENT...]\n"
    "\n"
    "Commands:\n"
    "  list [--unique] [--activatable] [--json]      names on the bus and their owners\n"
    "  status NAME [--json]                          the owner of NAME, its credentials and figures\n"
    "  tree NAME [PATH] [--json]                     the object tree below PATH\n"
    "  introspect NAME PATH [--xml | --json]         interfaces, methods, signals and annotations\n"
    "  call NAME PATH INTERFACE METHOD [SIGNATURE [ARGUMENT...]]\n"
    "       [--json] [--timeout=MSEC] [--no-auto-start] [--expect-reply=no]\n"
    "  emit PATH INTERFACE MEMBER [SIGNATURE [ARGUMENT...]] [--destination=NAME]\n"
    "  monitor [MATCH-RULE...] [--json]              print the messages on the bus\n"
    "  capture [MATCH-RULE...] > FILE                write them as a pcap capture\n"
    "  capture --read=FILE [--json]                  print a capture\n"
    "  stats [NAME] [--json]                         the bus's statistics, or a connection's\n"
    "\n"
    "Arguments follow the signature: basic values as text, an array as its\n"
    "element count and the elements (ai 3 1 2 3), a dictionary as its entry\n"
    "count and the keys and values (a{sv} 1 key s text), a struct as its\n"
    "members, a variant as its signature and value (v i 7), a descriptor as\n"
    "a file name or fd:N.\n";

struct Command {
  const char *name;
  int (*run)(const ctl::Options &);
  // Words after which option parsing stops (call, emit: past the
  // signature); 0: never.
  size_t plain_after;
};

const Command kCommands[] = {
    {"list", ctl::run_list, 0},
    {"status", ctl::run_status, 0},
    {"tree", ctl::run_tree, 0},
    {"introspect", ctl::run_introspect, 0},
    {"call", ctl::run_call, 5},
    {"emit", ctl::run_emit, 4},
    {"monitor", ctl::run_monitor, 0},
    {"capture", ctl::run_capture, 0},
    {"stats", ctl::run_stats, 0},
};

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

int parse_timeout(const char *text) {
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || value < 0 || value > INT_MAX)
    ctl::fail("--timeout=%s: not a number of milliseconds", text);
  return static_cast<int>(value);
}

// True when `arg` was one of the options; false when it is a word.
bool take_option(const char *arg, ctl::Options *options, bool *bus_chosen) {
  auto choose_bus = [&]() {
    if (*bus_chosen)
      ctl::fail("only one of --session, --system and --address= may be given");
    *bus_chosen = true;
  };
  if (strcmp(arg, "--session") == 0) {
    choose_bus();
    options->bus = KEST_BUS_SESSION;
    return true;
  }
  if (strcmp(arg, "--system") == 0) {
    choose_bus();
    options->bus = KEST_BUS_SYSTEM;
    return true;
  }
  if (starts_with(arg, "--address=")) {
    choose_bus();
    options->address = arg + strlen("--address=");
    if (options->address.empty())
      ctl::fail("--address= needs an address");
    return true;
  }
  std::string name = arg;
  size_t eq = name.find('=');
  std::string key = eq == std::string::npos ? name : name.substr(0, eq + 1);
  const char *value = eq == std::string::npos ? nullptr : arg + eq + 1;
  if (key == "--json")
    options->json = true;
  else if (key == "--xml")
    options->xml = true;
  else if (key == "--unique")
    options->unique = true;
  else if (key == "--activatable")
    options->activatable = true;
  else if (key == "--no-auto-start")
    options->no_auto_start = true;
  else if (key == "--timeout=")
    options->timeout_ms = parse_timeout(value);
  else if (key == "--destination=")
    options->destination = value;
  else if (key == "--read=")
    options->read_file = value;
  else if (key == "--expect-reply=") {
    if (strcmp(value, "yes") == 0)
      options->expect_reply = true;
    else if (strcmp(value, "no") == 0)
      options->expect_reply = false;
    else
      ctl::fail("--expect-reply= takes yes or no, not \"%s\"", value);
  } else {
    ctl::fail("unknown option \"%s\" (try kest-ctl --help)", arg);
  }
  options->given.push_back(key);
  return true;
}

int run(int argc, char **argv) {
  ctl::Options options;
  bool bus_chosen = false;
  const Command *command = nullptr;
  bool plain = false;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (!plain && strcmp(arg, "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (!plain && strcmp(arg, "--") == 0) {
      plain = true;
      continue;
    }
    // "--read FILE" reads like the other tools' options with a value.
    if (!plain && strcmp(arg, "--read") == 0) {
      if (i + 1 >= argc)
        ctl::fail("--read needs a file name");
      options.read_file = argv[++i];
      options.given.push_back("--read=");
      continue;
    }
    if (!plain && starts_with(arg, "--") && take_option(arg, &options, &bus_chosen))
      continue;
    if (command == nullptr) {
      for (const Command &c : kCommands)
        if (strcmp(c.name, arg) == 0)
          command = &c;
      if (command == nullptr)
        ctl::fail("unknown command \"%s\" (try kest-ctl --help)", arg);
      continue;
    }
    options.args.push_back(arg);
    if (command->plain_after != 0 && options.args.size() >= command->plain_after)
      plain = true;
  }
  if (command == nullptr)
    ctl::fail("no command given (try kest-ctl --help)");
  return command->run(options);
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    ctl::fail("out of memory");
  }
}
