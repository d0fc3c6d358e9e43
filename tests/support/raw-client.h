// Raw clients of a running daemon, for the tests that must send what the
// library would refuse to: sockets connected by hand, the authentication
// lines written directly, and messages as bytes.
#ifndef KEST_TESTS_SUPPORT_RAW_CLIENT_H
#define KEST_TESTS_SUPPORT_RAW_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kest/kest-message.h"

namespace kest_test {

// Monotonic milliseconds.
long monotonic_ms();

// A <limit> element of a bus configuration.
std::string limit_element(const char *name, long value);

// The path of a "unix:path=" address, up to the first comma; "" for any
// other address.
std::string socket_path_of(const std::string &address);

// A socket connected to the local socket at `path`, -1 on failure.  Its
// writes give up after `send_timeout_ms`, so a daemon that stops reading
// cannot hang the test.
int connect_raw(const std::string &path, int send_timeout_ms = 20000);
// A socket connected to 127.0.0.1:`port`, -1 on failure.
int connect_tcp_raw(int port);

// Writes all of the bytes; false when the peer stops taking them.
bool write_all(int fd, const char *data, size_t size);
bool write_all(int fd, const std::string &bytes);

// The credentials byte and an AUTH EXTERNAL line for this process's user.
std::string external_auth_request();
// Authenticates `fd` with EXTERNAL and sends BEGIN: from then on the daemon
// reads messages from it.
bool authenticate_raw(int fd, int timeout_ms = 20000);

// Reads and drops whatever arrives until the daemon closes `fd`; false
// when it is still open after `timeout_ms`.
bool wait_closed(int fd, int timeout_ms);

// A message as it goes over the wire, with `serial`.
std::string wire_bytes(KestMessage *message, uint32_t serial);
// A Hello call to the bus as bytes.
std::string hello_bytes(uint32_t serial);

}  // namespace kest_test

#endif
