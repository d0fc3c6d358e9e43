// KestAuth: one end of the line-based authentication conversation that
// runs on a new stream before any message.  It owns an incoming and an
// outgoing byte buffer and never touches the socket: the transport reads
// bytes into the incoming buffer, calls _kest_auth_do_work, writes what
// _kest_auth_get_bytes_to_send offers, and once the state is AUTHENTICATED
// takes the bytes that followed the last line for the message stream.
//
// Running out of memory never changes the conversation: the line being
// handled stays in the incoming buffer, nothing of its answer is queued,
// and _kest_auth_do_work answers WAITING_FOR_MEMORY; the next call handles
// the line again.
#ifndef KEST_AUTH_H
#define KEST_AUTH_H

#include "kest/foundation/list.h"
#include "kest/foundation/string-buffer.h"

struct KestAuth;
struct KestCredentials;
struct KestKeyring;

enum KestAuthCommand {
  KEST_AUTH_COMMAND_AUTH = 0,
  KEST_AUTH_COMMAND_CANCEL = 1,
  KEST_AUTH_COMMAND_DATA = 2,
  KEST_AUTH_COMMAND_BEGIN = 3,
  KEST_AUTH_COMMAND_REJECTED = 4,
  KEST_AUTH_COMMAND_OK = 5,
  KEST_AUTH_COMMAND_ERROR = 6,
  KEST_AUTH_COMMAND_UNKNOWN = 7,
  KEST_AUTH_COMMAND_NEGOTIATE_UNIX_FD = 8,
  KEST_AUTH_COMMAND_AGREE_UNIX_FD = 9,
};

enum KestAuthState {
  KEST_AUTH_STATE_WAITING_FOR_INPUT = 0,
  KEST_AUTH_STATE_WAITING_FOR_MEMORY = 1,
  KEST_AUTH_STATE_HAVE_BYTES_TO_SEND = 2,
  KEST_AUTH_STATE_NEED_DISCONNECT = 3,
  KEST_AUTH_STATE_AUTHENTICATED = 4,
};

// Handles one command line in a state.  False means memory ran out; the
// handler then has changed nothing.
typedef bool (*KestAuthStateFunction)(KestAuth *auth, KestAuthCommand command, const KestString *args);

struct KestAuthStateData {
  const char *name;
  KestAuthStateFunction handler;  // null in the final states
};

// The functions of one mechanism.  Every function that returns a boolean
// answers false only when memory runs out, and has then changed nothing.
typedef bool (*KestAuthDataFunction)(KestAuth *auth, const KestString *data);
typedef bool (*KestAuthEncodeFunction)(KestAuth *auth, const KestString *data, KestString *encoded);
typedef bool (*KestAuthDecodeFunction)(KestAuth *auth, const KestString *data, KestString *decoded);
typedef void (*KestAuthShutdownFunction)(KestAuth *auth);
// Appends the raw (not yet hex-encoded) initial response to `response`.
typedef bool (*KestInitialResponseFunction)(KestAuth *auth, KestString *response);

struct KestAuthMechanismHandler {
  const char *mechanism;
  KestAuthDataFunction server_data_func;
  KestAuthEncodeFunction server_encode_func;
  KestAuthDecodeFunction server_decode_func;
  KestAuthShutdownFunction server_shutdown_func;
  KestInitialResponseFunction client_initial_response_func;
  KestAuthDataFunction client_data_func;
  KestAuthEncodeFunction client_encode_func;
  KestAuthDecodeFunction client_decode_func;
  KestAuthShutdownFunction client_shutdown_func;
};

// Each of the two buffers may hold at most this many bytes.
inline constexpr int KEST_AUTH_MAX_BUFFER_LENGTH = 16384;
// Rejections a server sends before it gives up on the peer.
inline constexpr int KEST_AUTH_MAX_FAILURES = 6;
// Random bytes in a cookie challenge.
inline constexpr int KEST_AUTH_CHALLENGE_BYTES = 16;

struct KestAuth {
  int refcount;
  const char *side;  // "client" or "server"
  KestString incoming;
  KestString outgoing;
  const KestAuthStateData *state;
  const KestAuthMechanismHandler *mech;
  KestString identity;                  // server: the identity text the client sent
  KestCredentials *credentials;         // server: the peer's credentials from the socket
  KestCredentials *authorized_identity;  // what authentication established
  KestCredentials *desired_identity;    // what the client asked for, while a mechanism runs
  KestString context;                   // cookie context
  KestKeyring *keyring;
  int cookie_id;                        // server: chosen cookie, -1 when none
  KestString challenge;                 // server: hex of the challenge sent
  char **allowed_mechs;                 // null: all
  unsigned int needed_memory : 1;
  unsigned int already_got_mechanisms : 1;
  unsigned int already_asked_for_initial_response : 1;
  unsigned int buffer_outstanding : 1;
  unsigned int unix_fd_possible : 1;
  unsigned int unix_fd_negotiated : 1;
};

struct KestAuthServer {
  KestAuth base;
  int failures;
  int max_failures;
  KestString guid;
};

struct KestAuthClient {
  KestAuth base;
  KestList *mechs_to_try;  // of const KestAuthMechanismHandler *
  KestString guid_from_server;
};

// The mechanisms in order of preference: EXTERNAL, KEST_COOKIE_SHA1,
// ANONYMOUS; the array ends with an entry whose name is null.
extern const KestAuthMechanismHandler _kest_auth_all_mechanisms[];

// A server end that will announce `guid` (32 hexadecimal digits), in state
// "WaitingForAuth"; null when memory runs out.
KestAuth *_kest_auth_server_new(const KestString *guid);
// A client end that has queued its first AUTH line (EXTERNAL); null when
// memory runs out.
KestAuth *_kest_auth_client_new();
KestAuth *_kest_auth_ref(KestAuth *auth);
void _kest_auth_unref(KestAuth *auth);

// Restricts the mechanisms this end accepts (server) or tries (client) to
// the null-terminated list `mechanisms`; null allows all.  False, with the
// old list kept, when memory runs out.
bool _kest_auth_set_mechanisms(KestAuth *auth, const char **mechanisms);

KestAuthState _kest_auth_do_work(KestAuth *auth);

// The queued outgoing bytes; false when there are none.
bool _kest_auth_get_bytes_to_send(KestAuth *auth, const KestString **str);
void _kest_auth_bytes_sent(KestAuth *auth, int bytes_sent);

// Lends the incoming buffer for reading into; hand it back before calling
// _kest_auth_do_work again.
void _kest_auth_get_buffer(KestAuth *auth, KestString **buffer);
void _kest_auth_return_buffer(KestAuth *auth, KestString *buffer, int bytes_read);

// In the final states: the bytes that followed the last line.
void _kest_auth_get_unused_bytes(KestAuth *auth, const KestString **str);
void _kest_auth_delete_unused_bytes(KestAuth *auth);

// Transformation of the data after authentication.  No mechanism of this
// system transforms, so encoding and decoding copy (appending to the
// destination) and fail only before authentication or when memory runs
// out.
bool _kest_auth_needs_encoding(KestAuth *auth);
bool _kest_auth_encode_data(KestAuth *auth, const KestString *plaintext, KestString *encoded);
bool _kest_auth_needs_decoding(KestAuth *auth);
bool _kest_auth_decode_data(KestAuth *auth, const KestString *encoded, KestString *plaintext);

// Replaces the stored peer credentials with a copy; false (nothing
// changed) when memory runs out.
bool _kest_auth_set_credentials(KestAuth *auth, const KestCredentials *credentials);
// The authorized identity once authenticated; empty credentials before.
const KestCredentials *_kest_auth_get_identity(KestAuth *auth);
// The GUID text of the server's OK line once authenticated, else null.
const char *_kest_auth_get_guid_from_server(KestAuth *auth);
// Replaces the cookie context; false (nothing changed) when memory runs out.
bool _kest_auth_set_context(KestAuth *auth, const KestString *context);
void _kest_auth_set_unix_fd_possible(KestAuth *auth, bool b);
bool _kest_auth_get_unix_fd_negotiated(KestAuth *auth);

// The name of the current state ("WaitingForAuth", "Authenticated", ...).
const char *_kest_auth_get_state_name(const KestAuth *auth);

// Used by the mechanisms (auth-mechanisms.cpp).  The functions that
// queue a line answer false only when memory runs out, with nothing
// queued and nothing changed.
bool _kest_auth_send_data(KestAuth *auth, const KestString *data);
bool _kest_auth_send_error(KestAuth *auth, const char *message);
// Server: queue REJECTED, end the mechanism, count the failure and go back
// to "WaitingForAuth" (or to "NeedDisconnect" after too many).
bool _kest_auth_server_reject(KestAuth *auth);
// Server: queue OK with the GUID and go to "WaitingForBegin".
bool _kest_auth_server_accept(KestAuth *auth);
void _kest_auth_goto_waiting_for_data(KestAuth *auth);
// Releases the keyring in use (the mechanisms own its lifetime).
void _kest_auth_release_keyring(KestAuth *auth);

enum KestAuthHexResult {
  KEST_AUTH_HEX_OK,
  KEST_AUTH_HEX_INVALID,
  KEST_AUTH_HEX_NO_MEMORY,
};
// Appends the bytes that the whole of `hex` encodes to `decoded`; text
// that is not entirely pairs of hex digits is INVALID (and appends
// nothing).
KestAuthHexResult _kest_auth_hex_decode_all(const KestString *hex, KestString *decoded);
void _kest_auth_swap_strings(KestString *a, KestString *b);

// The credentials named by `identity`, a user name or a decimal user id of
// an existing user.  Null with *unknown set when there is no such user;
// null with *unknown clear when memory ran out.
KestCredentials *_kest_auth_credentials_for_user(const KestString *identity, bool *unknown);

#endif
