// Random bytes from the system's random device, with a pseudo-random
// fallback; apart so that nonces, cookies and UUIDs share one source.
#include "kest/platform/random.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include "kest/foundation/string-buffer.h"

namespace {

const char *random_source = "/dev/urandom";

// Whether all `n_bytes` could be read from the random device.
bool read_random_device(char *buffer, int n_bytes) {
  int fd = open(random_source, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  int total = 0;
  while (total < n_bytes) {
    ssize_t n = read(fd, buffer + total, static_cast<size_t>(n_bytes - total));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    total += static_cast<int>(n);
  }
  close(fd);
  return total == n_bytes;
}

}  // namespace

void _kest_random_set_source_for_testing(const char *path) {
  random_source = path != nullptr ? path : "/dev/urandom";
}

void _kest_generate_pseudorandom_bytes_buffer(char *buffer, int n_bytes) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  srand(static_cast<unsigned int>(tv.tv_usec));
  for (int i = 0; i < n_bytes; ++i) {
    double scaled = static_cast<double>(rand()) / (static_cast<double>(RAND_MAX) + 1.0);
    buffer[i] = static_cast<char>(static_cast<unsigned int>(scaled * 256.0));
  }
}

void _kest_generate_random_bytes_buffer(char *buffer, int n_bytes) {
  if (n_bytes <= 0)
    return;
  if (!read_random_device(buffer, n_bytes))
    _kest_generate_pseudorandom_bytes_buffer(buffer, n_bytes);
}

bool _kest_generate_random_bytes(KestString *str, int n_bytes) {
  int old_len = _kest_string_get_length(str);
  if (!_kest_string_lengthen(str, n_bytes))
    return false;
  _kest_generate_random_bytes_buffer(_kest_string_get_data_len(str, old_len, n_bytes), n_bytes);
  return true;
}

bool _kest_generate_random_ascii(KestString *str, int n_bytes) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz";
  int old_len = _kest_string_get_length(str);
  if (!_kest_generate_random_bytes(str, n_bytes))
    return false;
  char *data = _kest_string_get_data_len(str, old_len, n_bytes);
  for (int i = 0; i < n_bytes; ++i)
    data[i] = letters[static_cast<unsigned char>(data[i]) % (sizeof letters - 1)];
  return true;
}
