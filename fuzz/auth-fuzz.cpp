// Feeds arbitrary bytes, in pieces, to a server or a client end of the
// authentication conversation, and checks what it answers: whole lines of
// the commands that end may send, no more rejections than allowed, no
// memory shortage reported when there is none, nothing processed after a
// final state, and an EXTERNAL identity that matches the socket's user.
//
// Input: the first byte chooses the end and its settings (bit 0 server,
// bit 1 descriptor passing possible, bit 2 mechanisms restricted, bit 3
// peer credentials without a user); the rest is fed in pieces that end
// after each line feed.
#include <ftw.h>
#include <stddef.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kest/transport/auth.h"
#include "kest/platform/credentials.h"
#include "kest/transport/keyring.h"
#include "kest/foundation/string-buffer.h"

namespace {

void check(bool condition) {
  if (!condition)
    abort();
}

const char kGuid[] = "0123456789abcdef0123456789abcdef";

char scratch_home[] = "/tmp/kest-auth-fuzz-XXXXXX";

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void remove_scratch_home() { nftw(scratch_home, remove_entry, 8, FTW_DEPTH | FTW_PHYS); }

// The cookie mechanism keeps its keyring in a scratch home, never the
// real one; it goes when the fuzzer exits.
void use_scratch_home() {
  static bool made = false;
  if (!made) {
    check(mkdtemp(scratch_home) != nullptr);
    atexit(remove_scratch_home);
    made = true;
  }
  _kest_keyring_set_home_for_testing(scratch_home);
}

bool starts_with(const char *line, size_t len, const char *prefix) {
  size_t n = strlen(prefix);
  return len >= n && memcmp(line, prefix, n) == 0;
}

// Checks that `out` is a run of whole lines this end may send; counts the
// REJECTED lines.
void check_lines(const KestString *out, bool server, int *rejections) {
  const char *data = _kest_string_get_const_data(out);
  size_t len = static_cast<size_t>(_kest_string_get_length(out));
  size_t start = 0;
  while (start < len) {
    const char *eol = static_cast<const char *>(memmem(data + start, len - start, "\r\n", 2));
    check(eol != nullptr);
    const char *line = data + start;
    size_t line_len = static_cast<size_t>(eol - line);
    if (server) {
      if (starts_with(line, line_len, "REJECTED")) {
        check(line_len == strlen("REJECTED EXTERNAL KEST_COOKIE_SHA1 ANONYMOUS") &&
              memcmp(line, "REJECTED EXTERNAL KEST_COOKIE_SHA1 ANONYMOUS", line_len) == 0);
        *rejections += 1;
      } else {
        check(starts_with(line, line_len, "OK ") || starts_with(line, line_len, "DATA") ||
              starts_with(line, line_len, "ERROR \"") || starts_with(line, line_len, "AGREE_UNIX_FD"));
      }
    } else {
      check(starts_with(line, line_len, "AUTH ") || starts_with(line, line_len, "DATA") ||
            starts_with(line, line_len, "CANCEL") || starts_with(line, line_len, "BEGIN") ||
            starts_with(line, line_len, "NEGOTIATE_UNIX_FD") || starts_with(line, line_len, "ERROR \""));
    }
    start = static_cast<size_t>(eol - data) + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  use_scratch_home();
  const uint8_t flags = data[0];
  const bool server = flags & 1;
  ++data;
  --size;

  KestAuth *auth;
  if (server) {
    KestString guid;
    _kest_string_init_const(&guid, kGuid);
    auth = _kest_auth_server_new(&guid);
    check(auth != nullptr);
    KestCredentials *peer = _kest_credentials_new();
    check(peer != nullptr);
    _kest_credentials_add_pid(peer, static_cast<unsigned long>(getpid()));
    if (!(flags & 8))
      _kest_credentials_add_unix_uid(peer, geteuid());
    check(_kest_auth_set_credentials(auth, peer));
    _kest_credentials_unref(peer);
  } else {
    auth = _kest_auth_client_new();
    check(auth != nullptr);
  }
  _kest_auth_set_unix_fd_possible(auth, flags & 2);
  if (flags & 4) {
    const char *some[] = {"ANONYMOUS", "KEST_COOKIE_SHA1", nullptr};
    check(_kest_auth_set_mechanisms(auth, some));
  }

  int rejections = 0;
  size_t pos = 0;
  bool final_reached = false;
  while (pos < size) {
    const void *lf = memchr(data + pos, '\n', size - pos);
    size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(lf) - data) + 1 : size;

    KestString *buffer;
    _kest_auth_get_buffer(auth, &buffer);
    check(_kest_string_append_len(buffer, reinterpret_cast<const char *>(data + pos), static_cast<int>(end - pos)));
    _kest_auth_return_buffer(auth, buffer, static_cast<int>(end - pos));
    pos = end;

    KestAuthState state = _kest_auth_do_work(auth);
    check(state != KEST_AUTH_STATE_WAITING_FOR_MEMORY);
    const KestString *out;
    if (_kest_auth_get_bytes_to_send(auth, &out)) {
      check(state == KEST_AUTH_STATE_HAVE_BYTES_TO_SEND);
      check(!final_reached);
      check_lines(out, server, &rejections);
      _kest_auth_bytes_sent(auth, _kest_string_get_length(out));
      state = _kest_auth_do_work(auth);
    }
    check(state != KEST_AUTH_STATE_HAVE_BYTES_TO_SEND && state != KEST_AUTH_STATE_WAITING_FOR_MEMORY);
    check(rejections <= KEST_AUTH_MAX_FAILURES);

    if (state == KEST_AUTH_STATE_AUTHENTICATED || state == KEST_AUTH_STATE_NEED_DISCONNECT) {
      final_reached = true;
      const KestString *unused;
      _kest_auth_get_unused_bytes(auth, &unused);
      // What follows the last line handled stays as it came, so nothing
      // is lost or changed on the way to the message stream.
      size_t n = static_cast<size_t>(_kest_string_get_length(unused));
      check(n <= pos && memcmp(_kest_string_get_const_data(unused), data + pos - n, n) == 0);
    }
    if (state == KEST_AUTH_STATE_AUTHENTICATED && server) {
      const KestCredentials *identity = _kest_auth_get_identity(auth);
      check(auth->mech != nullptr);
      if (strcmp(auth->mech->mechanism, "ANONYMOUS") == 0)
        check(!_kest_credentials_include(identity, KEST_CREDENTIAL_UNIX_USER_ID));
      else
        check(identity->unix_uid == geteuid() && !(flags & 8));
    }
    if (state == KEST_AUTH_STATE_AUTHENTICATED && !server)
      check(_kest_auth_get_guid_from_server(auth) != nullptr && _kest_auth_get_guid_from_server(auth)[0] != '\0');
  }
  _kest_auth_unref(auth);
  return 0;
}
