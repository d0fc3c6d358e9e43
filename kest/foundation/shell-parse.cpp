// Shell-style splitting of command lines; apart as a pure text rule that
// activation and the launch helper share.
#include "kest/foundation/shell-parse.h"

#include <string.h>

#include "kest/foundation/diagnostics.h"
#include "kest/kest-memory.h"
#include "kest/foundation/memory-internal.h"
#include "kest/foundation/string-buffer.h"

namespace {

// The words found so far, still quoted, as a growing null-terminated
// vector of allocated strings.
struct TokenVector {
  char **items = nullptr;
  int n_items = 0;
  int n_allocated = 0;

  ~TokenVector() {
    for (int i = 0; i < n_items; i++)
      kest_free(items[i]);
    kest_free(items);
  }

  bool push(char *item) {
    if (n_items + 1 >= n_allocated) {
      int new_allocated = n_allocated == 0 ? 8 : n_allocated * 2;
      void *grown = kest_realloc(items, sizeof(char *) * static_cast<size_t>(new_allocated));
      if (grown == nullptr)
        return false;
      items = static_cast<char **>(grown);
      n_allocated = new_allocated;
    }
    items[n_items++] = item;
    items[n_items] = nullptr;
    return true;
  }
};

// Ends the word being collected, if it has anything in it.
bool end_token(KestString *token, TokenVector *tokens) {
  if (_kest_string_get_length(token) == 0)
    return true;
  char *copy = nullptr;
  if (!_kest_string_copy_data(token, &copy))
    return false;
  if (!tokens->push(copy)) {
    kest_free(copy);
    return false;
  }
  _kest_string_set_length(token, 0);
  return true;
}

enum class ScanState { kNone, kSingleQuote, kDoubleQuote, kBackslash, kComment };

enum class TokenizeResult { kOk, kNoMemory, kUnclosed, kNoTokens };

// Cuts the command line into words, keeping their quotes and backslashes
// for unquoting later.
TokenizeResult tokenize(const char *command_line, TokenVector *tokens) {
  KestString token;
  if (!_kest_string_init(&token))
    return TokenizeResult::kNoMemory;

  ScanState state = ScanState::kNone;
  // Whether the bytes just before the current one are an odd number of
  // backslashes; inside double quotes that escapes a double quote.
  bool odd_backslashes = false;
  bool ok = true;

  for (const char *p = command_line; *p != '\0' && ok; ++p) {
    switch (state) {
      case ScanState::kBackslash:
        // A backslash before a line feed continues the line; anything
        // else stays escaped for the unquoting.
        if (*p != '\n')
          ok = _kest_string_append_byte(&token, '\\') && _kest_string_append_byte(&token, *p);
        state = ScanState::kNone;
        break;

      case ScanState::kComment:
        while (*p != '\0' && *p != '\n')
          ++p;
        state = ScanState::kNone;
        if (*p == '\0')
          --p;  // the loop's increment lands on the terminator and stops
        // The line feed ends the comment, not the word before it.
        break;

      case ScanState::kSingleQuote:
      case ScanState::kDoubleQuote: {
        char quote = state == ScanState::kSingleQuote ? '\'' : '"';
        if (*p == quote && !(quote == '"' && odd_backslashes))
          state = ScanState::kNone;
        ok = _kest_string_append_byte(&token, *p);
        break;
      }

      case ScanState::kNone:
        switch (*p) {
          case ' ':
          case '\t':
          case '\n':
            ok = end_token(&token, tokens);
            break;
          case '\'':
            state = ScanState::kSingleQuote;
            ok = _kest_string_append_byte(&token, *p);
            break;
          case '"':
            state = ScanState::kDoubleQuote;
            ok = _kest_string_append_byte(&token, *p);
            break;
          case '\\':
            state = ScanState::kBackslash;
            break;
          case '#':
            state = ScanState::kComment;
            break;
          default:
            ok = _kest_string_append_byte(&token, *p);
            break;
        }
        break;
    }
    odd_backslashes = *p == '\\' ? !odd_backslashes : false;
  }

  if (ok)
    ok = end_token(&token, tokens);
  _kest_string_free(&token);
  if (!ok)
    return TokenizeResult::kNoMemory;
  if (state != ScanState::kNone)
    return TokenizeResult::kUnclosed;
  if (tokens->n_items == 0)
    return TokenizeResult::kNoTokens;
  return TokenizeResult::kOk;
}

}  // namespace

char *_kest_shell_unquote(const char *quoted_string) {
  // Unquoting only ever removes bytes, so the result fits in a copy.
  char *unquoted = _kest_strdup(quoted_string);
  if (unquoted == nullptr)
    return nullptr;

  const char *s = quoted_string;
  char *dest = unquoted;
  while (*s != '\0') {
    if (*s == '\'') {
      // Everything up to the closing quote, literally.
      ++s;
      while (*s != '\0' && *s != '\'')
        *dest++ = *s++;
      if (*s == '\0') {
        kest_free(unquoted);
        return nullptr;
      }
      ++s;
    } else if (*s == '"') {
      ++s;
      while (*s != '\0' && *s != '"') {
        if (*s == '\\') {
          ++s;
          switch (*s) {
            case '"':
            case '\\':
            case '`':
            case '$':
            case '\n':
              *dest++ = *s++;
              break;
            default:
              // Not an escape: the backslash stays, the next byte is
              // looked at on its own.
              *dest++ = '\\';
              break;
          }
        } else {
          *dest++ = *s++;
        }
      }
      if (*s == '\0') {
        kest_free(unquoted);
        return nullptr;
      }
      ++s;
    } else if (*s == '\\') {
      // The next byte literally; a backslash before a line feed or at the
      // very end goes away with nothing in its place.
      ++s;
      if (*s != '\0') {
        if (*s != '\n')
          *dest++ = *s;
        ++s;
      }
    } else {
      *dest++ = *s++;
    }
  }
  *dest = '\0';
  return unquoted;
}

bool _kest_shell_parse_argv(const char *command_line, int *argcp, char ***argvp, KestError *error) {
  if (argcp != nullptr)
    *argcp = 0;
  if (argvp != nullptr)
    *argvp = nullptr;

  TokenVector tokens;
  switch (tokenize(command_line, &tokens)) {
    case TokenizeResult::kOk:
      break;
    case TokenizeResult::kNoMemory:
      kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
      return false;
    case TokenizeResult::kUnclosed:
      kest_set_error_const(error, KEST_ERROR_INVALID_ARGS, "Unclosed quotes in command line");
      return false;
    case TokenizeResult::kNoTokens:
      kest_set_error_const(error, KEST_ERROR_INVALID_ARGS, "No tokens found in command line");
      return false;
  }

  // Unquote in place of the quoted words; the vector then holds the
  // arguments.  A word the tokenizer accepted always unquotes, so a
  // failure here means memory ran out.
  for (int i = 0; i < tokens.n_items; i++) {
    char *unquoted = _kest_shell_unquote(tokens.items[i]);
    if (unquoted == nullptr) {
      kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message);
      return false;
    }
    kest_free(tokens.items[i]);
    tokens.items[i] = unquoted;
  }

  if (argcp != nullptr)
    *argcp = tokens.n_items;
  if (argvp != nullptr) {
    *argvp = tokens.items;
    tokens.items = nullptr;
    tokens.n_items = 0;
  }
  return true;
}
