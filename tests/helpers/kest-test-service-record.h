// Shared by the test service programs: when the variable
// KEST_TEST_SERVICE_RECORD names a file, append to it what this process
// was started with, one item a line ("pid=", "arg=", "env=" lines, then
// "end"), so that a test can check how a service was run.
#ifndef KEST_TESTS_HELPERS_KEST_TEST_SERVICE_RECORD_H
#define KEST_TESTS_HELPERS_KEST_TEST_SERVICE_RECORD_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern char **environ;

inline void kest_test_service_record(int argc, char **argv) {
  const char *path = getenv("KEST_TEST_SERVICE_RECORD");
  if (path == nullptr || path[0] == '\0')
    return;
  FILE *f = fopen(path, "a");
  if (f == nullptr)
    return;
  fprintf(f, "pid=%ld\n", static_cast<long>(getpid()));
  for (int i = 0; i < argc; i++)
    fprintf(f, "arg=%s\n", argv[i]);
  for (char **e = environ; *e != nullptr; e++)
    fprintf(f, "env=%s\n", *e);
  fprintf(f, "end\n");
  fclose(f);
}

#endif
