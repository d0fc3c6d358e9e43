// Splits arbitrary text as a command line.  Whatever splits must split
// again into the same words after each word is quoted back, and a failure
// must be one of the two documented errors.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/foundation/shell-parse.h"

namespace {

void check(bool condition) {
  if (!condition)
    abort();
}

// Single-quotes a word: inside single quotes nothing is special except the
// quote itself, which is closed, escaped and reopened.
std::string quote(const char *word) {
  std::string out = "'";
  for (const char *p = word; *p != '\0'; ++p) {
    if (*p == '\'')
      out += "'\\''";
    else
      out += *p;
  }
  return out + "'";
}

bool split(const std::string &text, std::vector<std::string> *words, KestError *error) {
  int argc = 0;
  char **argv = nullptr;
  if (!_kest_shell_parse_argv(text.c_str(), &argc, &argv, error))
    return false;
  check(argc >= 1 && argv != nullptr && argv[argc] == nullptr);
  for (int i = 0; i < argc; ++i) {
    check(argv[i] != nullptr);
    words->push_back(argv[i]);
  }
  kest_free_string_array(argv);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));  // the parser takes a C string

  KestError error = KEST_ERROR_INIT;
  std::vector<std::string> words;
  if (split(text, &words, &error)) {
    std::string requoted;
    for (const std::string &w : words)
      requoted += (requoted.empty() ? "" : " ") + quote(w.c_str());
    std::vector<std::string> again;
    KestError error2 = KEST_ERROR_INIT;
    check(split(requoted, &again, &error2));
    check(again == words);
  } else {
    check(kest_error_has_name(&error, KEST_ERROR_INVALID_ARGS) || kest_error_has_name(&error, KEST_ERROR_NO_MEMORY));
    kest_error_free(&error);
  }

  char *unquoted = _kest_shell_unquote(text.c_str());
  kest_free(unquoted);
  return 0;
}
