// Match rule objects, the rule text tokenizer and parser, equality and the
// text form.
#include "bus/match/match-rule.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/common/bus-errors.h"
#include "kest/foundation/diagnostics.h"
#include "kest/kest-memory.h"
#include "kest/kest-message.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/string-buffer.h"
#include "kest/wire/validate.h"

namespace {

// Replaces *field by a copy of value; false (field unchanged) when out of
// memory.
bool replace_string(char **field, const char *value) {
  // The copy is made before the old string is released, so a failed allocation leaves the rule as
  // it was, and value may even be the string *field already holds.
  char *copy = _kest_strdup(value);
  if (copy == nullptr)
    return false;
  kest_free(*field);
  *field = copy;
  return true;
}

// One key='value' pair of a rule text.
struct RuleToken {
  // Both strings are owned by the token and released by free_tokens. A key of nullptr marks an
  // empty slot, which is where bus_match_rule_parse stops.
  char *key;
  char *value;
};

// One slot more than the tokenizer fills. With all 16 pairs present, slot 16 is still null and
// ends the loop in bus_match_rule_parse.
constexpr int N_TOKEN_SLOTS = BUS_MATCH_RULE_MAX_TOKENS + 1;

// Walks all 17 slots whatever was filled, so the array must be zeroed before the tokenizer first
// runs. The pointers are reset to null, so a second call on the same array does not free anything
// twice.
void free_tokens(RuleToken *tokens) {
  for (int i = 0; i < N_TOKEN_SLOTS; i++) {
    kest_free(tokens[i].key);
    kest_free(tokens[i].value);
    tokens[i].key = nullptr;
    tokens[i].value = nullptr;
  }
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// For fixed messages only: each caller passes a string literal, which outlives the error it is
// stored in. Messages with inserted values go through kest_set_error instead.
void set_invalid(KestError *error, const char *message) {
  kest_set_error_const(error, KEST_ERROR_MATCH_RULE_INVALID, message);
}

// Reads one value starting at *p, up to the end of the text or an unquoted
// comma (which is consumed), resolving quotes and escaped quotes.  The
// value is never longer than the text it comes from.  On success *p is past
// the value and *value_return owns the value.
bool read_value(const char **p_inout, KestError *error, char **value_return) {
  const char *p = *p_inout;
  // The rest of the text is an upper bound for the value: quotes and separators only shrink it,
  // and a backslash that is kept was itself one byte of input. The loop below can therefore write
  // without bounds checks.
  char *value = static_cast<char *>(kest_malloc(strlen(p) + 1));
  if (value == nullptr) {
    bus_set_oom(error);
    return false;
  }
  size_t n = 0;
  // Quotes switch modes and are not copied, so they may begin or end anywhere in a value: a'b,c'd
  // gives ab,cd. Inside quotes a comma and a backslash are ordinary characters; outside, \' gives
  // a quote and \x stays \x.
  enum { NORMAL, QUOTED, ESCAPED } state = NORMAL;
  for (; *p != '\0'; p++) {
    char c = *p;
    if (state == NORMAL) {
      if (c == '\'') {
        state = QUOTED;
      } else if (c == '\\') {
        state = ESCAPED;
      } else if (c == ',') {
        // Step over the comma so that the next key starts right behind it. At the end of the text
        // there is nothing to step over, and p stays on the terminator.
        p++;
        break;
      } else {
        value[n++] = c;
      }
    } else if (state == ESCAPED) {
      // A backslash escapes only a quote; otherwise it stays.
      if (c != '\'')
        value[n++] = '\\';
      value[n++] = c;
      state = NORMAL;
    } else if (c == '\'') {
      state = NORMAL;
    } else {
      value[n++] = c;
    }
  }
  // A backslash as the very last character has nothing to escape and is kept as it is. An open
  // quote, by contrast, is an error, and neither *p_inout nor *value_return has been written by
  // then.
  if (state == ESCAPED) {
    value[n++] = '\\';
  } else if (state == QUOTED) {
    kest_free(value);
    set_invalid(error, "Unbalanced quotation marks in match rule");
    return false;
  }
  value[n] = '\0';
  *p_inout = p;
  *value_return = value;
  return true;
}

// Splits the text into up to 16 pairs.  A slot whose key is empty (only
// whitespace left, or a '=' where the key should start) stays empty.  On
// failure every token is freed.
bool tokenize_rule(const char *text, RuleToken *tokens, KestError *error) {
  size_t len = strlen(text);
  size_t pos = 0;
  // Each pass fills slot i and moves pos behind the pair. For type='signal',member='Foo' slot 0
  // gets type and signal, pos becomes 14, and slot 1 starts at member. Text after the sixteenth
  // pair is not read and gives no error.
  for (int i = 0; i < BUS_MATCH_RULE_MAX_TOKENS && pos < len; i++) {
    const char *p = text + pos;
    while (*p != '\0' && is_white(*p))
      p++;
    const char *key_start = p;
    while (*p != '\0' && *p != '=' && !is_white(*p))
      p++;
    const char *key_end = p;
    // Blanks are accepted between the key and its '=', but not removed after it: read_value keeps
    // them, so type = 'signal' yields the value " signal" with a leading space.
    while (*p != '\0' && is_white(*p))
      p++;
    // At a '=' without a key pos does not get past that character, so the remaining slots come out
    // empty as well. An empty slot is thus never followed by a filled one.
    if (key_start == key_end) {
      pos = static_cast<size_t>(p - text);
      continue;
    }
    // Reached when the text ends after a key, or when another word follows the blanks, as in my
    // type='signal'.
    if (*p != '=') {
      free_tokens(tokens);
      set_invalid(error, "Match rule has a key with no subsequent '=' character");
      return false;
    }
    p++;
    size_t key_len = static_cast<size_t>(key_end - key_start);
    char *key = static_cast<char *>(kest_malloc(key_len + 1));
    if (key == nullptr) {
      free_tokens(tokens);
      bus_set_oom(error);
      return false;
    }
    memcpy(key, key_start, key_len);
    key[key_len] = '\0';
    tokens[i].key = key;
    // The key is stored in its slot before the value is read, so free_tokens releases it too if
    // read_value fails; the value pointer is still null then.
    if (!read_value(&p, error, &tokens[i].value)) {
      free_tokens(tokens);
      return false;
    }
    pos = static_cast<size_t>(p - text);
  }
  return true;
}

bool is_valid_bus_namespace(const char *value) {
  // KestString lengths are ints, so a longer value is refused before the cast could change its
  // length. The string is set up as a constant view of value and needs no free here.
  size_t len = strlen(value);
  if (len > INT_MAX)
    return false;
  KestString str;
  _kest_string_init_const_len(&str, value, static_cast<int>(len));
  return _kest_validate_bus_namespace(&str, 0, static_cast<int>(len));
}

// argN, argNpath and arg0namespace.
bool parse_arg_key(BusMatchRule *rule, const char *key, const char *value, KestError *error) {
  // The caller has matched the "arg" prefix, so a length of 3 means that nothing follows it. From
  // here on key + 3 is at least one character before the terminator.
  if (strlen(key) <= 3) {
    kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID,
                   "Key '%s' in match rule starts with 'arg' but lacks an arg number. Should be 'arg0' or "
                   "'arg7' for example.\n",
                   key);
    return false;
  }
  // Decimal digits only: no sign, no space, no base prefix.
  const char *digits = key + 3;
  // end stays null when the first character is no digit, because strtoul is not called then; this
  // covers keys such as argument. errno is cleared first because strtoul reports overflow only
  // through ERANGE and leaves errno alone on success.
  char *end = nullptr;
  unsigned long arg = 0;
  errno = 0;
  if (*digits >= '0' && *digits <= '9')
    arg = strtoul(digits, &end, 10);
  if (end == nullptr || errno != 0) {
    kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID,
                   "Key '%s' in match rule starts with 'arg' but could not parse arg number. Should be 'arg0' "
                   "or 'arg7' for example.\n",
                   key);
    return false;
  }

  bool is_path = false;
  bool is_namespace = false;
  // What follows the digits selects the kind of match. The path suffix goes with any index, while
  // the namespace form is compared as a whole key, so arg1namespace and arg00namespace both end up
  // as junk.
  if (*end != '\0') {
    if (strcmp(end, "path") == 0) {
      is_path = true;
    } else if (strcmp(key, "arg0namespace") == 0) {
      is_namespace = true;
      if (!is_valid_bus_namespace(value)) {
        kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID,
                       "arg0namespace='%s' is not a valid prefix of a bus name", value);
        return false;
      }
    } else {
      kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID,
                     "Key '%s' in match rule contains junk after argument number (%u). Only 'arg%upath' (for "
                     "example) or 'arg0namespace' are valid",
                     key, static_cast<unsigned>(arg), static_cast<unsigned>(arg));
      return false;
    }
  }

  // Checked while the number is still an unsigned long, so the cast to int below cannot lose
  // anything. Index 63 passes, 64 does not.
  if (arg > static_cast<unsigned long>(BUS_MATCH_RULE_MAX_ARG)) {
    kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID,
                   "Key '%s' in match rule has arg number %lu but the maximum is %d.\n", key, arg,
                   BUS_MATCH_RULE_MAX_ARG);
    return false;
  }
  int index = static_cast<int>(arg);
  // All three forms share one slot per index, so arg0 together with arg0path or arg0namespace
  // counts as a repeat, just like arg0 given twice.
  if (index < rule->args_len && rule->args[index] != nullptr) {
    kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID, "Argument %d matched more than once in match rule\n",
                   index);
    return false;
  }
  // The index is in range and the value comes from a rule text of at most 1024 bytes, so the
  // setter's preconditions hold and false can only mean that memory ran out.
  if (!bus_match_rule_set_arg(rule, index, value, is_path, is_namespace)) {
    bus_set_oom(error);
    return false;
  }
  return true;
}

// Applies one pair to the rule.
bool apply_token(BusMatchRule *rule, const char *key, const char *value, KestError *error) {
  // Receives the setter's result in the branches that copy a string. The other branches return
  // directly, with any error already set.
  bool ok;
  if (strcmp(key, "type") == 0) {
    // The flag doubles as the record that this key was seen, so a repeated key is refused instead
    // of silently replacing the first value. The later branches do the same with their own flags.
    if (rule->flags & BUS_MATCH_MESSAGE_TYPE) {
      kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID, "Key %s specified twice in match rule\n", key);
      return false;
    }
    int type = kest_message_type_from_string(value);
    if (type == KEST_MESSAGE_TYPE_INVALID) {
      kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID, "Invalid message type (%s) in match rule\n", value);
      return false;
    }
    bus_match_rule_set_message_type(rule, type);
    return true;
  } else if (strcmp(key, "sender") == 0) {
    if (rule->flags & BUS_MATCH_SENDER) {
      kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID, "Key %s specified twice in match rule\n", key);
      return false;
    }
    // Syntax has to be checked here, because the setters store whatever they are given.
    if (!_kest_check_is_valid_bus_name(value)) {
      kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID, "Sender name '%s' is invalid\n", value);
      return false;
    }
    ok = bus_match_rule_set_sender(rule, value);
  } else if (strcmp(key, "interface") == 0) {
    if (rule->flags & BUS_MATCH_INTERFACE) {
      kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID, "Key %s specified twice in match rule\n", key);
      return false;
    }
    if (!_kest_check_is_valid_interface(value)) {
      kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID, "Interface name '%s' is invalid\n", value);
      return false;
    }
    ok = bus_match_rule_set_interface(rule, value);
  } else if (strcmp(key, "member") == 0) {
    if (rule->flags & BUS_MATCH_MEMBER) {
      kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID, "Key %s specified twice in match rule\n", key);
      return false;
    }
    if (!_kest_check_is_valid_member(value)) {
      kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID, "Member name '%s' is invalid\n", value);
      return false;
    }
    ok = bus_match_rule_set_member(rule, value);
  } else if (strcmp(key, "path") == 0 || strcmp(key, "path_namespace") == 0) {
    // The exact path and the namespace share the rule's path field, so either key excludes the
    // other as well as itself.
    if (rule->flags & (BUS_MATCH_PATH | BUS_MATCH_PATH_NAMESPACE)) {
      set_invalid(error, "path or path_namespace specified twice in match rule\n");
      return false;
    }
    if (!_kest_check_is_valid_path(value)) {
      kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID, "Path '%s' is invalid\n", value);
      return false;
    }
    ok = bus_match_rule_set_path(rule, value, strcmp(key, "path_namespace") == 0);
  } else if (strcmp(key, "destination") == 0) {
    if (rule->flags & BUS_MATCH_DESTINATION) {
      kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID, "Key %s specified twice in match rule\n", key);
      return false;
    }
    if (!_kest_check_is_valid_bus_name(value)) {
      kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID, "Destination name '%s' is invalid\n", value);
      return false;
    }
    ok = bus_match_rule_set_destination(rule, value);
  } else if (strcmp(key, "eavesdrop") == 0) {
    // Repeats are allowed for this key, and the last one wins. The value false leaves the same
    // flags as not giving the key at all.
    if (strcmp(value, "true") == 0) {
      bus_match_rule_set_client_is_eavesdropping(rule, true);
    } else if (strcmp(value, "false") == 0) {
      bus_match_rule_set_client_is_eavesdropping(rule, false);
    } else {
      kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID,
                     "eavesdrop='%s' is invalid, it should be 'true' or 'false'\n", value);
      return false;
    }
    // This prefix test has to stay behind the exact key names; anything starting with arg that is
    // malformed gets a more specific error from parse_arg_key than the unknown key message.
    return true;
  } else if (strncmp(key, "arg", 3) == 0) {
    return parse_arg_key(rule, key, value, error);
  } else {
    kest_set_error(error, KEST_ERROR_MATCH_RULE_INVALID, "Unknown key \"%s\" in match rule", key);
    return false;
  }
  // Only string setters lead here, and with a non-null value they fail for lack of memory alone.
  if (!ok)
    bus_set_oom(error);
  return ok;
}

bool strings_equal(const char *a, const char *b) {
  // Two nulls are equal, and a null differs from any string, including an empty one.
  if (a == nullptr || b == nullptr)
    return a == b;
  return strcmp(a, b) == 0;
}

bool append_quoted(KestString *out, const char *key, const char *value) {
  // The separator depends on out already holding text, so the buffer must start empty and contain
  // nothing but pairs.
  if (_kest_string_get_length(out) > 0 && !_kest_string_append_byte(out, ','))
    return false;
  if (!_kest_string_append(out, key) || !_kest_string_append(out, "='"))
    return false;
  // The value it's is written as 'it'\''s'. read_value then reads it in quotes, an escaped quote
  // outside them and s in quotes again, which restores it's.
  for (const char *p = value; *p != '\0'; p++) {
    // A quote cannot appear inside quotes: close them, escape it, reopen.
    bool ok = *p == '\'' ? _kest_string_append(out, "'\\''")
                         : _kest_string_append_byte(out, static_cast<unsigned char>(*p));
    if (!ok)
      return false;
  }
  return _kest_string_append_byte(out, '\'');
}

// Pairs come out in a fixed order, not in that of the original text. On false, out may hold part
// of the rule, and the caller discards it. An eavesdrop='false' in the original leaves no trace,
// since it sets no flag.
bool write_rule(const BusMatchRule *rule, KestString *out) {
  unsigned flags = rule->flags;
  if ((flags & BUS_MATCH_MESSAGE_TYPE) &&
      !append_quoted(out, "type", kest_message_type_to_string(rule->message_type)))
    return false;
  if ((flags & BUS_MATCH_SENDER) && !append_quoted(out, "sender", rule->sender))
    return false;
  if ((flags & BUS_MATCH_INTERFACE) && !append_quoted(out, "interface", rule->interface))
    return false;
  if ((flags & BUS_MATCH_MEMBER) && !append_quoted(out, "member", rule->member))
    return false;
  if ((flags & BUS_MATCH_PATH) && !append_quoted(out, "path", rule->path))
    return false;
  if ((flags & BUS_MATCH_PATH_NAMESPACE) && !append_quoted(out, "path_namespace", rule->path))
    return false;
  if ((flags & BUS_MATCH_DESTINATION) && !append_quoted(out, "destination", rule->destination))
    return false;
  if ((flags & BUS_MATCH_CLIENT_IS_EAVESDROPPING) && !append_quoted(out, "eavesdrop", "true"))
    return false;
  if (flags & BUS_MATCH_ARGS) {
    for (int i = 0; i < rule->args_len; i++) {
      if (rule->args[i] == nullptr)
        continue;
      // The longest key for a valid index, arg63namespace, takes 15 bytes with its terminator. If
      // a rule carries both bits, the path form is written.
      char key[32];
      const char *suffix = (rule->arg_lens[i] & BUS_MATCH_ARG_IS_PATH)     ? "path"
                           : (rule->arg_lens[i] & BUS_MATCH_ARG_NAMESPACE) ? "namespace"
                                                                           : "";
      snprintf(key, sizeof key, "arg%d%s", i, suffix);
      if (!append_quoted(out, key, rule->args[i]))
        return false;
    }
  }
  return true;
}

}  // namespace

BusMatchRule *bus_match_rule_new(KestConnection *matches_go_to) {
  // Zeroed memory is already a valid unconstrained rule: no flags, null strings, args_len 0 and
  // not indexed. Only the count and the owner need setting, and the caller holds the one
  // reference.
  BusMatchRule *rule = static_cast<BusMatchRule *>(kest_malloc0(sizeof(BusMatchRule)));
  if (rule == nullptr)
    return nullptr;
  rule->refcount = 1;
  rule->matches_go_to = matches_go_to;
  return rule;
}

BusMatchRule *bus_match_rule_ref(BusMatchRule *rule) {
  rule->refcount++;
  return rule;
}

void bus_match_rule_unref(BusMatchRule *rule) {
  // Null is accepted. The last reference frees the strings and both argument arrays but leaves
  // matches_go_to alone, because the rule holds no reference to its connection.
  if (rule == nullptr || --rule->refcount > 0)
    return;
  kest_free(rule->interface);
  kest_free(rule->member);
  kest_free(rule->sender);
  kest_free(rule->destination);
  kest_free(rule->path);
  for (int i = 0; i < rule->args_len; i++)
    kest_free(rule->args[i]);
  kest_free(rule->args);
  kest_free(rule->arg_lens);
  kest_free(rule);
}

void bus_match_rule_set_message_type(BusMatchRule *rule, int type) {
  // The rule store picks a pool by this type, so it must not change while the rule is filed there;
  // a later removal would look in the wrong pool.
  rule->flags |= BUS_MATCH_MESSAGE_TYPE;
  rule->message_type = type;
}

bool bus_match_rule_set_interface(BusMatchRule *rule, const char *interface) {
  // The flag is set only after the copy succeeded, so a flag never stands for a missing string.
  // The store finds a filed rule again by its interface, so set it before filing.
  if (!replace_string(&rule->interface, interface))
    return false;
  rule->flags |= BUS_MATCH_INTERFACE;
  return true;
}

bool bus_match_rule_set_member(BusMatchRule *rule, const char *member) {
  // For a rule without interface the member is the store's first choice of index key, so it too
  // must be settled before the rule is filed.
  if (!replace_string(&rule->member, member))
    return false;
  rule->flags |= BUS_MATCH_MEMBER;
  return true;
}

bool bus_match_rule_set_sender(BusMatchRule *rule, const char *sender) {
  if (!replace_string(&rule->sender, sender))
    return false;
  rule->flags |= BUS_MATCH_SENDER;
  return true;
}

bool bus_match_rule_set_destination(BusMatchRule *rule, const char *destination) {
  if (!replace_string(&rule->destination, destination))
    return false;
  rule->flags |= BUS_MATCH_DESTINATION;
  return true;
}

bool bus_match_rule_set_path(BusMatchRule *rule, const char *path, bool is_namespace) {
  if (!replace_string(&rule->path, path))
    return false;
  // Both bits are cleared first because they describe the same string. Switching from path to
  // path_namespace must not leave the rule claiming both.
  rule->flags &= ~(BUS_MATCH_PATH | BUS_MATCH_PATH_NAMESPACE);
  rule->flags |= is_namespace ? BUS_MATCH_PATH_NAMESPACE : BUS_MATCH_PATH;
  return true;
}

void bus_match_rule_set_client_is_eavesdropping(BusMatchRule *rule, bool is_eavesdropping) {
  if (is_eavesdropping)
    rule->flags |= BUS_MATCH_CLIENT_IS_EAVESDROPPING;
  else
    rule->flags &= ~BUS_MATCH_CLIENT_IS_EAVESDROPPING;
}

bool bus_match_rule_set_arg(BusMatchRule *rule, int arg, const char *value, bool is_path, bool is_namespace) {
  _kest_return_val_if_fail(arg >= 0 && arg <= BUS_MATCH_RULE_MAX_ARG, false);
  _kest_return_val_if_fail(value != NULL, false);

  size_t len = strlen(value);
  // The length shares a 32-bit word with the two kind bits, so it has to stay below the lower of
  // them, 0x4000000 (67108864); otherwise it would read as a namespace flag.
  _kest_return_val_if_fail(len < BUS_MATCH_ARG_NAMESPACE, false);
  char *copy = _kest_strdup(value);
  if (copy == nullptr)
    return false;

  // For example, setting index 2 on an empty rule allocates 4 entries, 0 to 3, and makes args_len
  // 3. Entries 0 and 1 stay null and match anything, and entry 3 is the terminator.
  if (arg >= rule->args_len) {
    // Room for the new index and the terminating null entry.  Growing
    // either array alone changes nothing visible, so a failure after the
    // first leaves the rule as it was.
    int new_size = arg + 2;
    char **args = static_cast<char **>(kest_realloc(rule->args, sizeof(char *) * new_size));
    if (args == nullptr) {
      kest_free(copy);
      return false;
    }
    // Stored at once, since realloc may have moved the block and the old pointer is then invalid.
    // If the second realloc fails, args is merely longer than args_len requires.
    rule->args = args;
    for (int i = rule->args_len; i < new_size; i++)
      args[i] = nullptr;
    uint32_t *lens = static_cast<uint32_t *>(kest_realloc(rule->arg_lens, sizeof(uint32_t) * new_size));
    if (lens == nullptr) {
      kest_free(copy);
      return false;
    }
    rule->arg_lens = lens;
    for (int i = rule->args_len; i < new_size; i++)
      lens[i] = 0;
    rule->args_len = arg + 1;
  }

  // Replaces the value of an index set earlier; for a new index the entry is the null written
  // above.
  kest_free(rule->args[arg]);
  rule->args[arg] = copy;
  uint32_t word = static_cast<uint32_t>(len);
  if (is_path)
    word |= BUS_MATCH_ARG_IS_PATH;
  if (is_namespace)
    word |= BUS_MATCH_ARG_NAMESPACE;
  rule->arg_lens[arg] = word;
  rule->flags |= BUS_MATCH_ARGS;
  return true;
}

BusMatchRule *bus_match_rule_parse(KestConnection *matches_go_to, const char *rule_text, KestError *error) {
  size_t text_len = strlen(rule_text);
  if (text_len > static_cast<size_t>(BUS_MATCH_RULE_MAX_LENGTH)) {
    // The message prints an int, so a larger length is capped for display. The limit itself is
    // compared in size_t.
    int shown = text_len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text_len);
    kest_set_error(error, KEST_ERROR_LIMITS_EXCEEDED, "Match rule text is %d bytes, maximum is %d", shown,
                   BUS_MATCH_RULE_MAX_LENGTH);
    return nullptr;
  }

  BusMatchRule *rule = bus_match_rule_new(matches_go_to);
  if (rule == nullptr) {
    bus_set_oom(error);
    return nullptr;
  }

  // The zero initialisation matters: free_tokens and the loop below read slots that the tokenizer
  // may never reach.
  RuleToken tokens[N_TOKEN_SLOTS] = {};
  if (!tokenize_rule(rule_text, tokens, error)) {
    bus_match_rule_unref(rule);
    return nullptr;
  }

  // Pairs after an empty slot are not looked at.
  for (int i = 0; tokens[i].key != nullptr; i++) {
    // On failure the half-built rule is dropped along with the tokens. The setters copied their
    // values, so the two can be freed in either order.
    if (!apply_token(rule, tokens[i].key, tokens[i].value, error)) {
      free_tokens(tokens);
      bus_match_rule_unref(rule);
      return nullptr;
    }
  }
  free_tokens(tokens);
  return rule;
}

bool bus_match_rule_equal(const BusMatchRule *a, const BusMatchRule *b) {
  // Since the flags are equal, testing a's bits is enough for everything below. It also tells
  // path='/a' from path_namespace='/a', which store the same string. Owners are compared by
  // pointer.
  if (a->flags != b->flags || a->matches_go_to != b->matches_go_to)
    return false;
  unsigned flags = a->flags;
  if ((flags & BUS_MATCH_MESSAGE_TYPE) && a->message_type != b->message_type)
    return false;
  if ((flags & BUS_MATCH_MEMBER) && !strings_equal(a->member, b->member))
    return false;
  if ((flags & (BUS_MATCH_PATH | BUS_MATCH_PATH_NAMESPACE)) && !strings_equal(a->path, b->path))
    return false;
  if ((flags & BUS_MATCH_INTERFACE) && !strings_equal(a->interface, b->interface))
    return false;
  if ((flags & BUS_MATCH_SENDER) && !strings_equal(a->sender, b->sender))
    return false;
  if ((flags & BUS_MATCH_DESTINATION) && !strings_equal(a->destination, b->destination))
    return false;
  if (flags & BUS_MATCH_ARGS) {
    if (a->args_len != b->args_len)
      return false;
    for (int i = 0; i < a->args_len; i++) {
      if ((a->args[i] == nullptr) != (b->args[i] == nullptr))
        return false;
      if (a->args[i] == nullptr)
        continue;
      // One comparison covers both length and kind, so arg0='/a' and arg0path='/a' differ. It also
      // keeps the memcmp below within both values, which have the same length once the flag bits
      // are masked off.
      if (a->arg_lens[i] != b->arg_lens[i])
        return false;
      if (memcmp(a->args[i], b->args[i], a->arg_lens[i] & ~BUS_MATCH_ARG_FLAGS) != 0)
        return false;
    }
  }
  return true;
}

char *bus_match_rule_to_string(const BusMatchRule *rule) {
  KestString out;
  if (!_kest_string_init(&out))
    return nullptr;
  char *text = nullptr;
  // Stealing hands the buffer's text to the caller, so the buffer can be freed on success and
  // failure alike. A partly written rule is never returned.
  if (!write_rule(rule, &out) || !_kest_string_steal_data(&out, &text))
    text = nullptr;
  _kest_string_free(&out);
  return text;
}
