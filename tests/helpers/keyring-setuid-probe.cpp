// Opens the default keyring with the home directory given as argv[1] and
// prints the outcome: "opened" or the error name and message.
#include <stdio.h>

#include "kest/transport/keyring.h"

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  _kest_keyring_set_home_for_testing(argv[1]);
  KestString context;
  _kest_string_init_const(&context, "org_ostrel_general");
  KestError error = KEST_ERROR_INIT;
  KestKeyring *keyring = _kest_keyring_new_for_credentials(nullptr, &context, &error);
  if (keyring == nullptr) {
    printf("%s: %s\n", error.name, error.message);
    kest_error_free(&error);
    return 1;
  }
  printf("opened\n");
  _kest_keyring_unref(keyring);
  return 0;
}
