/* A program built against an installed libkest-1 only: it prints the
 * version it was compiled against and the one it runs with, and builds a
 * message through the library. */
#include <stdio.h>

#include <kest/kest.h>

int main(void) {
  int major, minor, micro;
  kest_get_version(&major, &minor, &micro);
  KestMessage *message = kest_message_new_method_call("org.example.Consumer", "/org/example", "org.example.Consumer", "Ping");
  if (message == NULL)
    return 1;
  kest_message_unref(message);
  printf("compiled %s runs %d.%d.%d\n", KEST_VERSION_STRING, major, minor, micro);
  return 0;
}
