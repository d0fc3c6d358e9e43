// Random bytes from the system's random device, with a pseudo-random
// fallback when the device cannot be read.
#ifndef KEST_RANDOM_H
#define KEST_RANDOM_H

struct KestString;

// Appends `n_bytes` random bytes; false (string unchanged) only when the
// string cannot grow.
bool _kest_generate_random_bytes(KestString *str, int n_bytes);
// Fills `buffer` with `n_bytes` random bytes; cannot fail.
void _kest_generate_random_bytes_buffer(char *buffer, int n_bytes);
// Fills `buffer` from the C library's generator, seeded from the clock.
void _kest_generate_pseudorandom_bytes_buffer(char *buffer, int n_bytes);
// Appends `n_bytes` characters drawn from A-Z, 0-9 and a-z.
bool _kest_generate_random_ascii(KestString *str, int n_bytes);

// Reads random bytes from `path` instead of the system device (null
// restores the device).  For tests of the fallback.
void _kest_random_set_source_for_testing(const char *path);

#endif
