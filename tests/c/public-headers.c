/* Compiled as C: the public interface must be usable from C programs. */
#include <kest/kest.h>

int kest_public_headers_compile_as_c(void);

int kest_public_headers_compile_as_c(void) {
  KestError error = KEST_ERROR_INIT;
  kest_error_init(&error);
  kest_set_error(&error, KEST_ERROR_FAILED, "%s", "c");
  kest_bool_t set = kest_error_is_set(&error);
  kest_error_free(&error);
  return set ? 0 : 1;
}
