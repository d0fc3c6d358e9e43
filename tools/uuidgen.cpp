// kest-uuidgen: prints a new identifier, prints the identifier kept in a
// file (the machine identifier by default), or makes sure that file exists.
// All identifier work goes through the library's two entry points for this
// program.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kest/kest.h>
#include <kest/kest-uuidgen.h>

#include "tool-config.h"

namespace {

// Asked for, the usage text goes to standard output with status 0; as a
// complaint, to standard error with status 1.
[[noreturn]] void usage(const char *name, int ecode) {
  if (name == nullptr)
    name = "kest-uuidgen";
  fprintf(ecode == 0 ? stdout : stderr, "Usage: %s [--ensure[=FILENAME]] [--get[=FILENAME]]\n", name);
  exit(ecode);
}

[[noreturn]] void version() {
  printf("kest-uuidgen (Kest) %s\n" KEST_COPYING_NOTICE, KEST_PROJECT_VERSION);
  exit(0);
}

// The value attached to an option at the start of arg: "--get", "--get=",
// "--get=FILE" and "--get FILE" (one argument) are accepted.  A value
// replaces *filename; no value leaves it as it was.
void get_arg(const char *arg, const char *option, const char **filename) {
  const char *p = arg + strlen(option);
  if (*p != '=' && *p != ' ' && *p != '\0')
    usage(nullptr, 1);
  if (*p == '=')
    p++;
  while (*p == ' ')
    p++;
  if (*p != '\0')
    *filename = p;
}

}  // namespace

int main(int argc, char **argv) {
  const char *filename = nullptr;
  bool get_uuid = false;
  bool ensure_uuid = false;

  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (strncmp(arg, "--ensure", strlen("--ensure")) == 0) {
      get_arg(arg, "--ensure", &filename);
      ensure_uuid = true;
    } else if (strncmp(arg, "--get", strlen("--get")) == 0) {
      get_arg(arg, "--get", &filename);
      get_uuid = true;
    } else if (strcmp(arg, "--help") == 0) {
      usage(argv[0], 0);
    } else if (strcmp(arg, "--version") == 0) {
      version();
    } else {
      usage(argv[0], 1);
    }
  }

  if (get_uuid && ensure_uuid) {
    fprintf(stderr, "Can't specify both --get and --ensure\n");
    exit(1);
  }

  KestError error;
  kest_error_init(&error);

  if (get_uuid || ensure_uuid) {
    // Only --ensure may create the file.
    char *uuid;
    if (kest_internal_do_not_use_get_uuid(filename, &uuid, ensure_uuid, &error)) {
      if (get_uuid)
        printf("%s\n", uuid);
      kest_free(uuid);
    }
  } else {
    char *uuid;
    if (kest_internal_do_not_use_create_uuid(&uuid)) {
      printf("%s\n", uuid);
      kest_free(uuid);
    } else {
      kest_set_error(&error, KEST_ERROR_NO_MEMORY, "No memory");
    }
  }

  if (kest_error_is_set(&error)) {
    fprintf(stderr, "%s\n", error.message);
    kest_error_free(&error);
    exit(1);
  }
  // An identifier that never reached its reader is a failure too.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "Failed to write to standard output: %s\n", strerror(errno));
    exit(1);
  }
  return 0;
}
