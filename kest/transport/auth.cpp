// KestAuth: the line protocol and the client and server state machines;
// the mechanisms themselves are in auth-mechanisms.cpp.
#include "kest/transport/auth.h"

#include <string.h>

#include "kest/platform/credentials.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"

namespace {

struct CommandName {
  KestAuthCommand command;
  const char *name;
};

// Both sides share this one table to turn the first word of a line into a command; each handler
// then decides which commands make sense in its own state. A word that has no entry here becomes
// KEST_AUTH_COMMAND_UNKNOWN.
const CommandName auth_command_names[] = {
    {KEST_AUTH_COMMAND_AUTH, "AUTH"},
    {KEST_AUTH_COMMAND_CANCEL, "CANCEL"},
    {KEST_AUTH_COMMAND_DATA, "DATA"},
    {KEST_AUTH_COMMAND_BEGIN, "BEGIN"},
    {KEST_AUTH_COMMAND_REJECTED, "REJECTED"},
    {KEST_AUTH_COMMAND_OK, "OK"},
    {KEST_AUTH_COMMAND_ERROR, "ERROR"},
    {KEST_AUTH_COMMAND_NEGOTIATE_UNIX_FD, "NEGOTIATE_UNIX_FD"},
    {KEST_AUTH_COMMAND_AGREE_UNIX_FD, "AGREE_UNIX_FD"},
};

// Copied into every new end by init_common; it stays in force until _kest_auth_set_context
// replaces it.
const char default_context[] = "org_ostrel_general";

// Declared ahead because the state objects below need the handlers' addresses, while the handlers
// in turn name those state objects.
bool handle_server_state_waiting_for_auth(KestAuth *auth, KestAuthCommand command, const KestString *args);
bool handle_server_state_waiting_for_data(KestAuth *auth, KestAuthCommand command, const KestString *args);
bool handle_server_state_waiting_for_begin(KestAuth *auth, KestAuthCommand command, const KestString *args);
bool handle_client_state_waiting_for_data(KestAuth *auth, KestAuthCommand command, const KestString *args);
bool handle_client_state_waiting_for_reject(KestAuth *auth, KestAuthCommand command, const KestString *args);
bool handle_client_state_waiting_for_agree_unix_fd(KestAuth *auth, KestAuthCommand command,
                                                   const KestString *args);

// A state is identified by the address of its object, not by its name: both sides have a state
// called "WaitingForData", with different handlers. Comparisons must therefore use pointers.
const KestAuthStateData server_state_waiting_for_auth = {"WaitingForAuth", handle_server_state_waiting_for_auth};
const KestAuthStateData server_state_waiting_for_data = {"WaitingForData", handle_server_state_waiting_for_data};
const KestAuthStateData server_state_waiting_for_begin = {"WaitingForBegin",
                                                          handle_server_state_waiting_for_begin};
// A client is in this state only inside _kest_auth_client_new, which queues the first AUTH line
// before it returns. The null handler means that no incoming line could be handled here.
const KestAuthStateData client_state_need_send_auth = {"NeedSendAuth", nullptr};
const KestAuthStateData client_state_waiting_for_data = {"WaitingForData", handle_client_state_waiting_for_data};
const KestAuthStateData client_state_waiting_for_reject = {"WaitingForReject",
                                                           handle_client_state_waiting_for_reject};
const KestAuthStateData client_state_waiting_for_agree_unix_fd = {"WaitingForAgreeUnixFD",
                                                                  handle_client_state_waiting_for_agree_unix_fd};
// The final states serve both sides. Their null handler is what stops the loop in
// _kest_auth_do_work, so bytes after the last line stay in the incoming buffer.
const KestAuthStateData common_state_authenticated = {"Authenticated", nullptr};
const KestAuthStateData common_state_need_disconnect = {"NeedDisconnect", nullptr};

// What _kest_auth_get_identity answers before authentication.
const KestCredentials empty_identity = {1, KEST_UID_UNSET, KEST_PID_UNSET, nullptr, nullptr, 0};

bool is_server(const KestAuth *auth) { return strcmp(auth->side, "server") == 0; }

// These casts rely on `base` being the first member of both structures, so the two addresses are
// equal. The caller must have checked the side, since nothing is verified here.
KestAuthServer *server_of(KestAuth *auth) { return reinterpret_cast<KestAuthServer *>(auth); }
KestAuthClient *client_of(KestAuth *auth) { return reinterpret_cast<KestAuthClient *>(auth); }

void goto_state(KestAuth *auth, const KestAuthStateData *state) { auth->state = state; }

// Appends the pieces to the outgoing buffer, all or nothing.
bool queue_text(KestAuth *auth, const char *a, const char *b = nullptr, const char *c = nullptr) {
  // The length is remembered so that a failure on the second or third piece also removes the
  // earlier ones; half a line left behind would be sent and then repeated on the retry.
  int orig_len = _kest_string_get_length(&auth->outgoing);
  if (!_kest_string_append(&auth->outgoing, a) || (b != nullptr && !_kest_string_append(&auth->outgoing, b)) ||
      (c != nullptr && !_kest_string_append(&auth->outgoing, c))) {
    _kest_string_set_length(&auth->outgoing, orig_len);
    return false;
  }
  return true;
}

// Ends the mechanism in use: forgets what it learnt and lets it release
// its own state.
void shutdown_mech(KestAuth *auth) {
  // The flag and the learnt identities belong to one mechanism run, so the next mechanism must
  // start without them. After a successful run nothing calls this until a rejection or the final
  // unref, which is why authorized_identity survives into the authenticated state.
  auth->already_asked_for_initial_response = 0;
  _kest_string_set_length(&auth->identity, 0);
  _kest_credentials_clear(auth->authorized_identity);
  _kest_credentials_clear(auth->desired_identity);
  // No mechanism is set when a new client sends its first AUTH, or when a server rejects an AUTH
  // line that named no usable mechanism.
  if (auth->mech != nullptr) {
    KestAuthShutdownFunction shutdown =
        is_server(auth) ? auth->mech->server_shutdown_func : auth->mech->client_shutdown_func;
    if (shutdown != nullptr)
      shutdown(auth);
    // Cleared only after the callback, which still sees the mechanism it belongs to in auth->mech.
    auth->mech = nullptr;
  }
}

const KestAuthMechanismHandler *find_mech(const KestString *name, char **allowed_mechs) {
  // The table ends with an entry whose name is null. A mechanism that exists but is not in the
  // allowed list gives null exactly like an unknown name, so callers treat both alike.
  for (const KestAuthMechanismHandler *mech = _kest_auth_all_mechanisms; mech->mechanism != nullptr; ++mech) {
    if (_kest_string_equal_c_str(name, mech->mechanism)) {
      if (allowed_mechs != nullptr &&
          !_kest_string_array_contains(const_cast<const char **>(allowed_mechs), mech->mechanism))
        return nullptr;
      return mech;
    }
  }
  return nullptr;
}

// Splits `text` at its first blank into a view of the word before it and
// a view of what follows the run of blanks (both empty when absent).
void split_word(const KestString *text, KestString *word, KestString *rest) {
  // For "AUTH EXTERNAL 3130" the blank is at 4 and the rest starts at 5, giving "AUTH" and
  // "EXTERNAL 3130". Splitting the rest again yields the mechanism and its hex response.
  int len = _kest_string_get_length(text);
  int blank;
  _kest_string_find_blank(text, 0, &blank);
  int rest_start;
  _kest_string_skip_blank(text, blank, &rest_start);
  const char *data = _kest_string_get_const_data(text);
  // Both results point into the memory of `text` and own nothing: they must not be freed, and they
  // are valid only while that buffer is unchanged.
  _kest_string_init_const_len(word, data, blank);
  _kest_string_init_const_len(rest, data + rest_start, len - rest_start);
}

// Hands the decoded payload to the mechanism's function for this side;
// answers invalid hex with an ERROR line.  False only when memory ran out.
bool process_data(KestAuth *auth, const KestString *args, KestAuthDataFunction data_func) {
  KestString decoded;
  if (!_kest_string_init(&decoded))
    return false;
  bool ok;
  switch (_kest_auth_hex_decode_all(args, &decoded)) {
    case KEST_AUTH_HEX_NO_MEMORY:
      ok = false;
      break;
    case KEST_AUTH_HEX_INVALID:
      // The state does not change, so after the ERROR line the conversation stays where it was.
      // The result is false only if the ERROR line itself could not be queued.
      ok = _kest_auth_send_error(auth, "Invalid hex encoding");
      break;
    default:
      // A mechanism without a data function for this side takes the payload as handled and ignores
      // it.
      ok = data_func == nullptr || data_func(auth, &decoded);
      break;
  }
  _kest_string_free(&decoded);
  return ok;
}

// Server side.

bool send_unknown_command(KestAuth *auth) { return _kest_auth_send_error(auth, "Unknown command"); }

bool send_need_to_authenticate(KestAuth *auth) { return _kest_auth_send_error(auth, "Need to authenticate first"); }

// AUTH in "WaitingForAuth": start the named mechanism with its initial
// response.
bool process_auth(KestAuth *auth, const KestString *args) {
  // A bare AUTH is answered with REJECTED, which lists the mechanisms; it counts as a failure like
  // any other rejection.
  if (_kest_string_get_length(args) == 0)
    return _kest_auth_server_reject(auth);

  KestString name, initial;
  split_word(args, &name, &initial);
  const KestAuthMechanismHandler *mech = find_mech(&name, auth->allowed_mechs);
  if (mech == nullptr)
    return _kest_auth_server_reject(auth);

  KestString decoded;
  if (!_kest_string_init(&decoded))
    return false;
  bool ok;
  // An AUTH line without an initial response decodes to an empty string, and the mechanism is
  // still called with it, so it can tell that nothing was sent.
  switch (_kest_auth_hex_decode_all(&initial, &decoded)) {
    case KEST_AUTH_HEX_NO_MEMORY:
      ok = false;
      break;
    case KEST_AUTH_HEX_INVALID:
      ok = _kest_auth_send_error(auth, "Invalid hex encoding");
      break;
    default:
      // Set before the call because the data function may end in _kest_auth_server_reject, whose
      // shutdown works on auth->mech. After such a rejection the field is null again although the
      // call returned true.
      auth->mech = mech;
      ok = mech->server_data_func(auth, &decoded);
      if (!ok)
        auth->mech = nullptr;  // the mechanism changed nothing else
      break;
  }
  _kest_string_free(&decoded);
  return ok;
}

// Nothing is in progress here, so only AUTH starts work. Commands that merely come at the wrong
// time get an ERROR line and leave the state alone.
bool handle_server_state_waiting_for_auth(KestAuth *auth, KestAuthCommand command, const KestString *args) {
  switch (command) {
    case KEST_AUTH_COMMAND_AUTH:
      return process_auth(auth, args);
    case KEST_AUTH_COMMAND_CANCEL:
    case KEST_AUTH_COMMAND_DATA:
      return _kest_auth_send_error(auth, "Not currently in an auth conversation");
    case KEST_AUTH_COMMAND_BEGIN:
      // BEGIN before authentication ends the conversation without any answer being queued.
      goto_state(auth, &common_state_need_disconnect);
      return true;
    case KEST_AUTH_COMMAND_ERROR:
      return _kest_auth_server_reject(auth);
    case KEST_AUTH_COMMAND_NEGOTIATE_UNIX_FD:
      return send_need_to_authenticate(auth);
    // Lines that only a server sends, such as OK or REJECTED, end up here together with unknown
    // words.
    default:
      return send_unknown_command(auth);
  }
}

bool handle_server_state_waiting_for_data(KestAuth *auth, KestAuthCommand command, const KestString *args) {
  switch (command) {
    case KEST_AUTH_COMMAND_AUTH:
      return _kest_auth_send_error(auth, "Sent AUTH while another AUTH in progress");
    case KEST_AUTH_COMMAND_CANCEL:
    case KEST_AUTH_COMMAND_ERROR:
      return _kest_auth_server_reject(auth);
    case KEST_AUTH_COMMAND_DATA:
      // The state is entered while a mechanism is running, so auth->mech is dereferenced without a
      // check. Code that clears the mechanism must also leave this state, as
      // _kest_auth_server_reject does.
      return process_data(auth, args, auth->mech->server_data_func);
    case KEST_AUTH_COMMAND_BEGIN:
      goto_state(auth, &common_state_need_disconnect);
      return true;
    case KEST_AUTH_COMMAND_NEGOTIATE_UNIX_FD:
      return send_need_to_authenticate(auth);
    default:
      return send_unknown_command(auth);
  }
}

// The OK line is already queued and the mechanism is still set. The client can still back out with
// CANCEL or ERROR, which discards the established identity through the rejection.
bool handle_server_state_waiting_for_begin(KestAuth *auth, KestAuthCommand command, const KestString *args) {
  switch (command) {
    case KEST_AUTH_COMMAND_AUTH:
      return _kest_auth_send_error(auth, "Sent AUTH while expecting BEGIN");
    case KEST_AUTH_COMMAND_CANCEL:
    case KEST_AUTH_COMMAND_ERROR:
      return _kest_auth_server_reject(auth);
    case KEST_AUTH_COMMAND_DATA:
      return _kest_auth_send_error(auth, "Sent DATA while expecting BEGIN");
    case KEST_AUTH_COMMAND_BEGIN:
      // Only BEGIN makes the server authenticated. What follows this line in the buffer is no
      // longer read as commands.
      goto_state(auth, &common_state_authenticated);
      return true;
    case KEST_AUTH_COMMAND_NEGOTIATE_UNIX_FD:
      // The flag is set only once the answer is queued, so a retry after a memory failure starts
      // from the same situation. The state stays, because BEGIN must still come.
      if (auth->unix_fd_possible) {
        if (!queue_text(auth, "AGREE_UNIX_FD\r\n"))
          return false;
        auth->unix_fd_negotiated = 1;
        return true;
      }
      return _kest_auth_send_error(auth,
                                   "Unix FD passing not supported, not authenticated or otherwise not possible");
    default:
      return send_unknown_command(auth);
  }
}

// Client side.

// Queues the AUTH line of `mech` and makes it the mechanism in use.
bool send_auth(KestAuth *auth, const KestAuthMechanismHandler *mech) {
  KestString response;
  if (!_kest_string_init(&response))
    return false;
  // The initial response is built in its own string, so only the AUTH line needs to be taken back
  // from the outgoing buffer on failure.
  int orig_len = _kest_string_get_length(&auth->outgoing);
  bool ok = mech->client_initial_response_func == nullptr || mech->client_initial_response_func(auth, &response);
  if (ok) {
    ok = _kest_string_append(&auth->outgoing, "AUTH ") && _kest_string_append(&auth->outgoing, mech->mechanism);
    // A response of the bytes "1000" gives "AUTH EXTERNAL 31303030"; an empty response gives just
    // "AUTH EXTERNAL", without a trailing blank.
    if (ok && _kest_string_get_length(&response) > 0)
      ok = _kest_string_append_byte(&auth->outgoing, ' ') &&
           _kest_string_hex_encode(&response, 0, &auth->outgoing, _kest_string_get_length(&auth->outgoing));
    ok = ok && _kest_string_append(&auth->outgoing, "\r\n");
    if (!ok)
      _kest_string_set_length(&auth->outgoing, orig_len);
  }
  _kest_string_free(&response);
  if (!ok)
    return false;

  // The previous mechanism is ended only after every step that can fail, so that running out of
  // memory leaves it in use and the REJECTED line can be handled again.
  shutdown_mech(auth);
  auth->mech = mech;
  goto_state(auth, &client_state_waiting_for_data);
  return true;
}

// Collects, from the server's REJECTED list, the mechanisms to try after
// EXTERNAL, in the server's order.
bool record_mechanisms(KestAuth *auth, const KestString *args, KestList **mechs) {
  // A plain structure copy is enough because `args` is a view; `rest` moves forward through the
  // same bytes and is never freed.
  KestString rest = *args;
  while (_kest_string_get_length(&rest) > 0) {
    KestString name, next;
    split_word(&rest, &name, &next);
    const KestAuthMechanismHandler *mech = find_mech(&name, auth->allowed_mechs);
    // EXTERNAL is left out because the client has already tried it as its first mechanism;
    // recording it would send it a second time. Unknown and disallowed names are skipped silently.
    if (mech != nullptr && strcmp(mech->mechanism, "EXTERNAL") != 0 &&
        !_kest_list_append(mechs, const_cast<KestAuthMechanismHandler *>(mech))) {
      _kest_list_clear(mechs);
      return false;
    }
    rest = next;
  }
  return true;
}

// REJECTED: go on with the next mechanism, or give up.
bool process_rejected(KestAuth *auth, const KestString *args) {
  KestAuthClient *client = client_of(auth);
  KestList *recorded = nullptr;
  // Only the first REJECTED line supplies the list. Later ones just move on through it, so a
  // server that repeats the same names cannot make the client start over.
  bool recording = !auth->already_got_mechanisms;
  if (recording && !record_mechanisms(auth, args, &recorded))
    return false;

  // For "EXTERNAL KEST_COOKIE_SHA1 ANONYMOUS" the first rejection records the last two and sends
  // the cookie mechanism, the second sends ANONYMOUS, and the third finds an empty list and
  // disconnects.
  KestList **to_try = recording ? &recorded : &client->mechs_to_try;
  auto *next = static_cast<const KestAuthMechanismHandler *>(_kest_list_get_first(to_try));
  if (next != nullptr && !send_auth(auth, next)) {
    _kest_list_clear(&recorded);
    return false;
  }

  // The list is stored only after send_auth succeeded. Had it been stored earlier, the retry after
  // a memory failure would no longer start from the old state.
  if (recording) {
    _kest_list_clear(&client->mechs_to_try);
    client->mechs_to_try = recorded;
    auth->already_got_mechanisms = 1;
  }
  if (next == nullptr)
    goto_state(auth, &common_state_need_disconnect);
  else
    _kest_list_pop_first(&client->mechs_to_try);
  return true;
}

bool process_ok(KestAuth *auth, const KestString *args) {
  KestAuthClient *client = client_of(auth);
  KestString decoded;
  if (!_kest_string_init(&decoded))
    return false;
  // The decoded bytes are not needed; decoding only checks that the GUID is entirely hex pairs.
  // The text itself is what gets stored.
  KestAuthHexResult hex = _kest_auth_hex_decode_all(args, &decoded);
  _kest_string_free(&decoded);
  if (hex == KEST_AUTH_HEX_NO_MEMORY)
    return false;
  // An empty argument decodes without error, so it needs its own test. An OK line without a usable
  // GUID ends the conversation, with no BEGIN sent.
  if (hex == KEST_AUTH_HEX_INVALID || _kest_string_get_length(args) == 0) {
    goto_state(auth, &common_state_need_disconnect);
    return true;
  }

  KestString guid;
  if (!_kest_string_init(&guid))
    return false;
  // Everything that can fail comes first: the GUID is copied aside and the answer queued, and only
  // then do the swap and the state change take effect.
  bool ok = _kest_string_copy(args, 0, &guid, 0) &&
            queue_text(auth, auth->unix_fd_possible ? "NEGOTIATE_UNIX_FD\r\n" : "BEGIN\r\n");
  if (ok) {
    _kest_auth_swap_strings(&guid, &client->guid_from_server);
    // Without descriptor passing the client is authenticated as soon as BEGIN is queued, since the
    // server sends no answer to BEGIN. Otherwise BEGIN waits for the reply to NEGOTIATE_UNIX_FD.
    goto_state(auth, auth->unix_fd_possible ? &client_state_waiting_for_agree_unix_fd : &common_state_authenticated);
  }
  _kest_string_free(&guid);
  return ok;
}

bool handle_client_state_waiting_for_data(KestAuth *auth, KestAuthCommand command, const KestString *args) {
  switch (command) {
    case KEST_AUTH_COMMAND_DATA:
      return process_data(auth, args, auth->mech->client_data_func);
    case KEST_AUTH_COMMAND_REJECTED:
      return process_rejected(auth, args);
    case KEST_AUTH_COMMAND_OK:
      return process_ok(auth, args);
    // An ERROR does not move on to the next mechanism directly: the client cancels and waits for
    // the REJECTED that the server answers to CANCEL.
    case KEST_AUTH_COMMAND_ERROR:
      if (!queue_text(auth, "CANCEL\r\n"))
        return false;
      goto_state(auth, &client_state_waiting_for_reject);
      return true;
    default:
      return send_unknown_command(auth);
  }
}

// After CANCEL only REJECTED is acceptable; any other line, even OK or DATA, ends the
// conversation.
bool handle_client_state_waiting_for_reject(KestAuth *auth, KestAuthCommand command, const KestString *args) {
  if (command == KEST_AUTH_COMMAND_REJECTED)
    return process_rejected(auth, args);
  goto_state(auth, &common_state_need_disconnect);
  return true;
}

bool handle_client_state_waiting_for_agree_unix_fd(KestAuth *auth, KestAuthCommand command,
                                                   const KestString *args) {
  switch (command) {
    // ERROR here only means that the server declines descriptor passing. Authentication has
    // succeeded already, so BEGIN follows in both cases and only the negotiated flag differs.
    case KEST_AUTH_COMMAND_AGREE_UNIX_FD:
    case KEST_AUTH_COMMAND_ERROR:
      if (!queue_text(auth, "BEGIN\r\n"))
        return false;
      auth->unix_fd_negotiated = command == KEST_AUTH_COMMAND_AGREE_UNIX_FD;
      goto_state(auth, &common_state_authenticated);
      return true;
    default:
      return send_unknown_command(auth);
  }
}

// Reading lines.

KestAuthCommand lookup_command(const KestString *word) {
  for (const CommandName &entry : auth_command_names) {
    if (_kest_string_equal_c_str(word, entry.name))
      return entry.command;
  }
  return KEST_AUTH_COMMAND_UNKNOWN;
}

// Handles the first complete line of the incoming buffer.  False when
// there is no complete line or memory ran out (needed_memory is then set
// and the line stays for the next call).
bool process_command(KestAuth *auth) {
  int eol;
  // This false does not set needed_memory, which is how _kest_auth_do_work tells an unfinished
  // line from a memory failure.
  if (!_kest_string_find(&auth->incoming, 0, "\r\n", &eol))
    return false;

  bool ok;
  // Checked before the line is split, so handlers see ASCII only. The offending line is answered
  // in every state that reads lines, without changing the state.
  if (!_kest_string_validate_ascii(&auth->incoming, 0, eol)) {
    ok = _kest_auth_send_error(auth, "Command contained non-ASCII");
  } else {
    KestString line, word, args;
    // The line, word and arguments all point into the incoming buffer, so a handler must not alter
    // that buffer; the line is deleted only after the handler has returned.
    _kest_string_init_const_len(&line, _kest_string_get_const_data(&auth->incoming), eol);
    split_word(&line, &word, &args);
    ok = auth->state->handler(auth, lookup_command(&word), &args);
  }
  if (!ok) {
    auth->needed_memory = 1;
    return false;
  }
  // The line end is two bytes: for "BEGIN\r\n" the end is found at 5 and 7 bytes go.
  _kest_string_delete(&auth->incoming, 0, eol + 2);
  return true;
}

// The fields both sides share; `auth` is zero-filled.
bool init_common(KestAuth *auth, const char *side) {
  auth->refcount = 1;
  auth->side = side;
  // Zero could be taken for a chosen cookie, so the zero-filled structure is not enough here.
  auth->cookie_id = -1;
  if (!_kest_string_init(&auth->incoming))
    return false;
  if (!_kest_string_init(&auth->outgoing))
    goto fail_incoming;
  if (!_kest_string_init(&auth->identity))
    goto fail_outgoing;
  if (!_kest_string_init(&auth->context))
    goto fail_identity;
  if (!_kest_string_append(&auth->context, default_context))
    goto fail_context;
  if (!_kest_string_init(&auth->challenge))
    goto fail_context;
  auth->credentials = _kest_credentials_new();
  if (auth->credentials == nullptr)
    goto fail_challenge;
  auth->authorized_identity = _kest_credentials_new();
  if (auth->authorized_identity == nullptr)
    goto fail_credentials;
  auth->desired_identity = _kest_credentials_new();
  if (auth->desired_identity == nullptr)
    goto fail_authorized;
  return true;

// The labels undo the steps in reverse order, each falling through to those below it. A new step
// in the sequence above needs its label at the matching place, and its release in free_common as
// well.
fail_authorized:
  _kest_credentials_unref(auth->authorized_identity);
fail_credentials:
  _kest_credentials_unref(auth->credentials);
fail_challenge:
  _kest_string_free(&auth->challenge);
fail_context:
  _kest_string_free(&auth->context);
fail_identity:
  _kest_string_free(&auth->identity);
fail_outgoing:
  _kest_string_free(&auth->outgoing);
fail_incoming:
  _kest_string_free(&auth->incoming);
  return false;
}

// Requires that init_common succeeded. It leaves the structure itself and the side's own fields to
// the caller; allowed_mechs is still null when a constructor fails.
void free_common(KestAuth *auth) {
  _kest_credentials_unref(auth->desired_identity);
  _kest_credentials_unref(auth->authorized_identity);
  _kest_credentials_unref(auth->credentials);
  _kest_string_free(&auth->challenge);
  _kest_string_free(&auth->context);
  _kest_string_free(&auth->identity);
  _kest_string_free(&auth->outgoing);
  _kest_string_free(&auth->incoming);
  kest_free_string_array(auth->allowed_mechs);
}

}  // namespace

// Exchanges the representations byte by byte, so it needs no memory and cannot fail. Callers
// prepare a new value in a local string, swap it in as the last step and then free the old value
// through the local.
void _kest_auth_swap_strings(KestString *a, KestString *b) {
  KestString tmp;
  memcpy(&tmp, a, sizeof tmp);
  memcpy(a, b, sizeof tmp);
  memcpy(b, &tmp, sizeof tmp);
}

// "4a4b" appends two bytes; "4x" stops at 1 of 2 characters and "4a4" has three digits, so both
// are invalid. An empty text is valid and appends nothing.
KestAuthHexResult _kest_auth_hex_decode_all(const KestString *hex, KestString *decoded) {
  int end;
  int orig_len = _kest_string_get_length(decoded);
  if (!_kest_string_hex_decode(hex, 0, &end, decoded, orig_len))
    return KEST_AUTH_HEX_NO_MEMORY;
  // Every character must be a digit, and they must come in pairs: a lone
  // last digit is not a byte.
  if (end != _kest_string_get_length(hex) || end % 2 != 0) {
    // Decoding may have appended bytes before it met the bad character; they are removed, so the
    // caller's string is as it was.
    _kest_string_set_length(decoded, orig_len);
    return KEST_AUTH_HEX_INVALID;
  }
  return KEST_AUTH_HEX_OK;
}

// Empty data is sent as a bare DATA line, which the receiving side decodes to an empty string
// again.
bool _kest_auth_send_data(KestAuth *auth, const KestString *data) {
  if (_kest_string_get_length(data) == 0)
    return queue_text(auth, "DATA\r\n");
  int orig_len = _kest_string_get_length(&auth->outgoing);
  if (!_kest_string_append(&auth->outgoing, "DATA ") ||
      !_kest_string_hex_encode(data, 0, &auth->outgoing, _kest_string_get_length(&auth->outgoing)) ||
      !_kest_string_append(&auth->outgoing, "\r\n")) {
    _kest_string_set_length(&auth->outgoing, orig_len);
    return false;
  }
  return true;
}

// The message is put between double quotes unescaped, so it must contain neither quotes nor line
// ends.
bool _kest_auth_send_error(KestAuth *auth, const char *message) {
  return queue_text(auth, "ERROR \"", message, "\"\r\n");
}

// The whole line is queued before the mechanism is ended, because a memory failure must leave the
// mechanism running for the retry.
bool _kest_auth_server_reject(KestAuth *auth) {
  int orig_len = _kest_string_get_length(&auth->outgoing);
  bool ok = _kest_string_append(&auth->outgoing, "REJECTED");
  // Every mechanism of the table, whatever this end allows.
  for (const KestAuthMechanismHandler *mech = _kest_auth_all_mechanisms; ok && mech->mechanism != nullptr; ++mech)
    ok = _kest_string_append_byte(&auth->outgoing, ' ') && _kest_string_append(&auth->outgoing, mech->mechanism);
  if (!ok || !_kest_string_append(&auth->outgoing, "\r\n")) {
    _kest_string_set_length(&auth->outgoing, orig_len);
    return false;
  }

  shutdown_mech(auth);
  KestAuthServer *server = server_of(auth);
  // With a maximum of 6, the first five rejections return to "WaitingForAuth" and the sixth leads
  // to "NeedDisconnect". The last REJECTED line is still queued and gets sent first.
  server->failures += 1;
  goto_state(auth, server->failures < server->max_failures ? &server_state_waiting_for_auth
                                                             : &common_state_need_disconnect);
  return true;
}

// The mechanism stays set after acceptance, since the encode and decode functions are looked up in
// it once BEGIN has arrived.
bool _kest_auth_server_accept(KestAuth *auth) {
  if (!queue_text(auth, "OK ", _kest_string_get_const_data(&server_of(auth)->guid), "\r\n"))
    return false;
  goto_state(auth, &server_state_waiting_for_begin);
  return true;
}

void _kest_auth_goto_waiting_for_data(KestAuth *auth) {
  goto_state(auth, is_server(auth) ? &server_state_waiting_for_data : &client_state_waiting_for_data);
}

// The caller keeps `guid`, as the server stores its own copy. Each failing step below releases
// exactly what was set up before it, because _kest_auth_unref expects a complete object.
KestAuth *_kest_auth_server_new(const KestString *guid) {
  KestAuthServer *server = kest_new0(KestAuthServer, 1);
  if (server == nullptr)
    return nullptr;
  KestAuth *auth = &server->base;
  if (!init_common(auth, "server")) {
    kest_free(server);
    return nullptr;
  }
  if (!_kest_string_init(&server->guid)) {
    free_common(auth);
    kest_free(server);
    return nullptr;
  }
  if (!_kest_string_copy(guid, 0, &server->guid, 0)) {
    _kest_string_free(&server->guid);
    free_common(auth);
    kest_free(server);
    return nullptr;
  }
  server->failures = 0;
  server->max_failures = KEST_AUTH_MAX_FAILURES;
  goto_state(auth, &server_state_waiting_for_auth);
  return auth;
}

KestAuth *_kest_auth_client_new() {
  KestAuthClient *client = kest_new0(KestAuthClient, 1);
  if (client == nullptr)
    return nullptr;
  KestAuth *auth = &client->base;
  if (!init_common(auth, "client")) {
    kest_free(client);
    return nullptr;
  }
  if (!_kest_string_init(&client->guid_from_server)) {
    free_common(auth);
    kest_free(client);
    return nullptr;
  }
  goto_state(auth, &client_state_need_send_auth);
  // The first mechanism is always EXTERNAL, sent before anything else.
  if (!send_auth(auth, &_kest_auth_all_mechanisms[0])) {
    _kest_auth_unref(auth);
    return nullptr;
  }
  return auth;
}

KestAuth *_kest_auth_ref(KestAuth *auth) {
  auth->refcount += 1;
  return auth;
}

// The mechanism is shut down first, while the strings and credentials its callback may use still
// exist.
void _kest_auth_unref(KestAuth *auth) {
  auth->refcount -= 1;
  if (auth->refcount > 0)
    return;
  shutdown_mech(auth);
  if (auth->keyring != nullptr)
    _kest_auth_release_keyring(auth);
  // The side's own fields must go before free_common and the final free. Freeing `auth` frees the
  // whole client or server structure, because the base lies at its start.
  if (is_server(auth)) {
    _kest_string_free(&server_of(auth)->guid);
  } else {
    _kest_list_clear(&client_of(auth)->mechs_to_try);
    _kest_string_free(&client_of(auth)->guid_from_server);
  }
  free_common(auth);
  kest_free(auth);
}

// The copy is made before the old list is freed, so a failure leaves the old list in place. A
// client has queued EXTERNAL before this can be called, so the list affects only what it tries
// after a REJECTED.
bool _kest_auth_set_mechanisms(KestAuth *auth, const char **mechanisms) {
  char **copy = nullptr;
  if (mechanisms != nullptr) {
    copy = _kest_dup_string_array(mechanisms);
    if (copy == nullptr)
      return false;
  }
  kest_free_string_array(auth->allowed_mechs);
  auth->allowed_mechs = copy;
  return true;
}

// Handles as many complete lines as the buffer holds, until a final state, an unfinished line or a
// memory failure stops it. The flag is cleared first so that an earlier failure is not reported
// again.
KestAuthState _kest_auth_do_work(KestAuth *auth) {
  auth->needed_memory = 0;
  while (auth->state->handler != nullptr) {
    // Tested before each line and against the whole buffer, not one line: 16384 bytes pass and
    // 16385 disconnect, even if complete lines are waiting among them.
    if (_kest_string_get_length(&auth->incoming) > KEST_AUTH_MAX_BUFFER_LENGTH ||
        _kest_string_get_length(&auth->outgoing) > KEST_AUTH_MAX_BUFFER_LENGTH) {
      goto_state(auth, &common_state_need_disconnect);
      break;
    }
    if (!process_command(auth))
      break;
  }

  // The order of these tests matters. A memory failure comes first because the pending line must
  // be retried; queued bytes come before the final states, so that the client's BEGIN or the
  // server's last REJECTED is written before the caller moves on or closes.
  if (auth->needed_memory)
    return KEST_AUTH_STATE_WAITING_FOR_MEMORY;
  if (_kest_string_get_length(&auth->outgoing) > 0)
    return KEST_AUTH_STATE_HAVE_BYTES_TO_SEND;
  if (auth->state == &common_state_need_disconnect)
    return KEST_AUTH_STATE_NEED_DISCONNECT;
  if (auth->state == &common_state_authenticated)
    return KEST_AUTH_STATE_AUTHENTICATED;
  return KEST_AUTH_STATE_WAITING_FOR_INPUT;
}

// Lends the live outgoing buffer, not a copy; its contents change as soon as further lines are
// handled or bytes are reported as sent.
bool _kest_auth_get_bytes_to_send(KestAuth *auth, const KestString **str) {
  *str = nullptr;
  if (_kest_string_get_length(&auth->outgoing) == 0)
    return false;
  *str = &auth->outgoing;
  return true;
}

// Partial writes are fine: if 3 bytes of "BEGIN\r\n" went out, "IN\r\n" remains and is offered
// next time.
void _kest_auth_bytes_sent(KestAuth *auth, int bytes_sent) { _kest_string_delete(&auth->outgoing, 0, bytes_sent); }

void _kest_auth_get_buffer(KestAuth *auth, KestString **buffer) {
  *buffer = &auth->incoming;
  auth->buffer_outstanding = 1;
}

// The reader has put its bytes straight into the incoming buffer, so there is nothing to copy back
// and `bytes_read` is not needed.
void _kest_auth_return_buffer(KestAuth *auth, KestString *buffer, int bytes_read) {
  auth->buffer_outstanding = 0;
}

// In the final states _kest_auth_do_work handles no more lines, so these bytes stay until the
// caller has taken them and calls _kest_auth_delete_unused_bytes.
void _kest_auth_get_unused_bytes(KestAuth *auth, const KestString **str) { *str = &auth->incoming; }

void _kest_auth_delete_unused_bytes(KestAuth *auth) { _kest_string_set_length(&auth->incoming, 0); }

namespace {

bool is_authenticated(const KestAuth *auth) { return auth->state == &common_state_authenticated; }

// Null covers three cases: not yet authenticated, no mechanism, or a mechanism that does not
// transform data. _kest_auth_encode_data therefore checks authentication separately before it
// falls back to copying.
KestAuthEncodeFunction encode_func(const KestAuth *auth) {
  if (!is_authenticated(auth) || auth->mech == nullptr)
    return nullptr;
  return is_server(auth) ? auth->mech->server_encode_func : auth->mech->client_encode_func;
}

KestAuthDecodeFunction decode_func(const KestAuth *auth) {
  if (!is_authenticated(auth) || auth->mech == nullptr)
    return nullptr;
  return is_server(auth) ? auth->mech->server_decode_func : auth->mech->client_decode_func;
}

}  // namespace

bool _kest_auth_needs_encoding(KestAuth *auth) { return encode_func(auth) != nullptr; }

bool _kest_auth_encode_data(KestAuth *auth, const KestString *plaintext, KestString *encoded) {
  if (!is_authenticated(auth))
    return false;
  if (KestAuthEncodeFunction encode = encode_func(auth))
    return encode(auth, plaintext, encoded);
  // Inserting at the current length appends, so what the destination already holds is kept.
  return _kest_string_copy(plaintext, 0, encoded, _kest_string_get_length(encoded));
}

bool _kest_auth_needs_decoding(KestAuth *auth) { return decode_func(auth) != nullptr; }

// Mirrors _kest_auth_encode_data: false before authentication, the mechanism's function if it has
// one, otherwise a plain append.
bool _kest_auth_decode_data(KestAuth *auth, const KestString *encoded, KestString *plaintext) {
  if (!is_authenticated(auth))
    return false;
  if (KestAuthDecodeFunction decode = decode_func(auth))
    return decode(auth, encoded, plaintext);
  return _kest_string_copy(encoded, 0, plaintext, _kest_string_get_length(plaintext));
}

// The copy is made before the old credentials are released, so a failure keeps them.
bool _kest_auth_set_credentials(KestAuth *auth, const KestCredentials *credentials) {
  KestCredentials *copy = _kest_credentials_copy(credentials);
  if (copy == nullptr)
    return false;
  _kest_credentials_unref(auth->credentials);
  auth->credentials = copy;
  return true;
}

// The result still belongs to `auth` and must not be released by the caller; one who needs it
// longer has to take a reference or a copy. Before BEGIN the identity is withheld even if the
// mechanism has already filled it in.
const KestCredentials *_kest_auth_get_identity(KestAuth *auth) {
  return is_authenticated(auth) ? auth->authorized_identity : &empty_identity;
}

// A server has no such field, so the side is tested before the cast. The returned text lives
// inside `auth`.
const char *_kest_auth_get_guid_from_server(KestAuth *auth) {
  if (is_server(auth) || !is_authenticated(auth))
    return nullptr;
  return _kest_string_get_const_data(&client_of(auth)->guid_from_server);
}

// Built aside and swapped in, so a failure keeps the old context; the final free then releases the
// old text.
bool _kest_auth_set_context(KestAuth *auth, const KestString *context) {
  KestString copy;
  if (!_kest_string_init(&copy))
    return false;
  if (!_kest_string_copy(context, 0, &copy, 0)) {
    _kest_string_free(&copy);
    return false;
  }
  _kest_auth_swap_strings(&copy, &auth->context);
  _kest_string_free(&copy);
  return true;
}

// Must be set before it is consulted: on a client before the OK line is handled, on a server
// before NEGOTIATE_UNIX_FD arrives.
void _kest_auth_set_unix_fd_possible(KestAuth *auth, bool b) { auth->unix_fd_possible = b; }

bool _kest_auth_get_unix_fd_negotiated(KestAuth *auth) { return auth->unix_fd_negotiated; }

const char *_kest_auth_get_state_name(const KestAuth *auth) { return auth->state->name; }
