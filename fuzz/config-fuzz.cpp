// Loads arbitrary bytes as a top-level bus configuration file and checks
// what the loader gives back: a parser whose results are well formed, or a
// failure with an error set.  The file lies in a private directory next to
// an includable file and a directory of them, so that inclusions (and
// circular ones) are reachable.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bus/config/config-loader.h"
#include "bus/config/config-parser.h"
#include "bus/policy/policy.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/foundation/list.h"
#include "kest/foundation/string-buffer.h"

namespace {

// mkdtemp() replaces the X's in place, so this must be a writable array; after set_up_files() it
// holds the real directory name.
char dir_path[] = "/tmp/config-fuzz-XXXXXX";
std::string main_path;
bool set_up = false;

void write_file(const std::string &path, const char *contents) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr || fputs(contents, f) < 0 || fclose(f) != 0)
    abort();
}

// Files go before the directory that holds them, since rmdir() removes only empty ones; "d"
// likewise goes before its parent.
void remove_files() {
  std::string dir = dir_path;
  unlink(main_path.c_str());
  unlink((dir + "/inc.conf").c_str());
  unlink((dir + "/d/a.conf").c_str());
  unlink((dir + "/d/b.txt").c_str());
  rmdir((dir + "/d").c_str());
  rmdir(dir.c_str());
}

void set_up_files() {
  if (mkdtemp(dir_path) == nullptr)
    abort();
  std::string dir = dir_path;
  main_path = dir + "/main.conf";
  write_file(dir + "/inc.conf",
             "<busconfig><user>u</user><listen>unix:path=/tmp/i</listen><servicedir>s</servicedir>"
             "<policy context=\"default\"><allow own=\"a.b\"/></policy>"
             "<limit name=\"auth_timeout\">7</limit></busconfig>");
  if (mkdir((dir + "/d").c_str(), 0700) != 0)
    abort();
  // Closes a cycle: when the input in main.conf includes this file, it leads back to main.conf. It
  // also pulls in inc.conf, so an input that includes both meets the same settings twice.
  write_file(dir + "/d/a.conf", "<busconfig><include>../inc.conf</include><include>../main.conf</include></busconfig>");
  write_file(dir + "/d/b.txt", "not read");
  // Registered after `main_path` was constructed, so at exit the handler runs before that string
  // is destroyed.
  atexit(remove_files);
  set_up = true;
}

// A null entry aborts, but an empty list passes; check_loaded() therefore tests the listen list
// for emptiness itself.
void check_strings(KestList **list) {
  for (KestList *link = _kest_list_get_first_link(list); link != nullptr; link = _kest_list_get_next_link(list, link))
    if (link->data == nullptr)
      abort();
    else
      (void)strlen(static_cast<const char *>(link->data));
}

void check_loaded(BusConfigParser *parser) {
  KestList **listen = bus_config_parser_get_addresses(parser);
  if (*listen == nullptr)
    abort();
  check_strings(listen);
  check_strings(bus_config_parser_get_mechanisms(parser));
  check_strings(bus_config_parser_get_conf_dirs(parser));
  KestList **dirs = bus_config_parser_get_service_dirs(parser);
  check_strings(dirs);
  // Compares each directory with those after it, so every pair is seen once: for three, 1-2, 1-3
  // and 2-3. check_strings() has already ruled out null data, which strcmp() could not take.
  // Including inc.conf twice is one way to offer the loader a duplicate.
  for (KestList *a = _kest_list_get_first_link(dirs); a != nullptr; a = _kest_list_get_next_link(dirs, a))
    for (KestList *b = _kest_list_get_next_link(dirs, a); b != nullptr; b = _kest_list_get_next_link(dirs, b))
      if (strcmp(static_cast<const char *>(a->data), static_cast<const char *>(b->data)) == 0)
        abort();

  BusLimits limits;
  bus_config_parser_get_limits(parser, &limits);
  // Zero is accepted for these limits; only a negative value aborts.
  if (limits.max_incoming_bytes < 0 || limits.max_message_size < 0 || limits.auth_timeout < 0 ||
      limits.max_replies_per_connection < 0)
    abort();

  // Stealing hands both objects over to this function, so it drops them itself below, while the
  // parser stays with the caller to unref.
  BusPolicy *policy = bus_config_parser_steal_policy(parser);
  KestHashTable *table = bus_config_parser_steal_service_context_table(parser);
  if (policy == nullptr || table == nullptr)
    abort();
  bus_policy_unref(policy);
  _kest_hash_table_unref(table);
}

}  // namespace

// The directory and its fixed files are made once per process; only main.conf is rewritten for
// each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!set_up)
    set_up_files();
  // Mode "w" truncates, so a short input keeps no tail of a longer one before it. The fclose()
  // result counts too, because buffered bytes may fail to reach the file only then.
  FILE *f = fopen(main_path.c_str(), "w");
  if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
    abort();

  KestString name;
  _kest_string_init_const(&name, main_path.c_str());
  KestError error = KEST_ERROR_INIT;
  BusConfigParser *parser = bus_config_load(&name, true, nullptr, &error);
  if (parser != nullptr) {
    // The two outcomes exclude each other: a parser comes with the error unset, and a null parser
    // with an error that is set and has a message. Anything else aborts.
    if (kest_error_is_set(&error))
      abort();
    check_loaded(parser);
    bus_config_parser_unref(parser);
  } else if (!kest_error_is_set(&error) || error.message == nullptr) {
    abort();
  }
  kest_error_free(&error);
  return 0;
}
