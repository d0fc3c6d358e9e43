// Reading command-line words as the values of a signature; apart because
// call and emit both build messages from words.
#include "ctl/signature-args.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ctl/ctl.h"

namespace ctl {

const char *type_name(char code) {
  switch (code) {
    case 'y': return "byte";
    case 'b': return "boolean";
    case 'n': return "int16";
    case 'q': return "uint16";
    case 'i': return "int32";
    case 'u': return "uint32";
    case 'x': return "int64";
    case 't': return "uint64";
    case 'd': return "double";
    case 's': return "string";
    case 'o': return "object path";
    case 'g': return "signature";
    case 'h': return "descriptor";
    case 'a': return "array";
    case '(': return "struct";
    case '{': return "dict entry";
    case 'v': return "variant";
    default: return "value";
  }
}

size_t complete_type_length(const std::string &signature, size_t pos) {
  char c = signature[pos];
  if (c == 'a')
    return 1 + complete_type_length(signature, pos + 1);
  if (c == '(' || c == '{') {
    char close = c == '(' ? ')' : '}';
    size_t p = pos + 1;
    while (signature[p] != close)
      p += complete_type_length(signature, p);
    return p + 1 - pos;
  }
  return 1;
}

namespace {

void check(bool ok) {
  if (!ok)
    throw std::bad_alloc();
}

class Reader {
 public:
  Reader(const std::string &signature, const std::vector<std::string> &args) : signature_(signature), args_(args) {}

  // The next word, for a value described by `what`.
  const std::string &next(const char *what) {
    if (pos_ >= args_.size())
      fail("signature \"%s\" needs more arguments: argument %zu (%s) is missing", signature_.c_str(), pos_ + 1,
           what);
    return args_[pos_++];
  }

  void finish() const {
    if (pos_ < args_.size())
      fail("signature \"%s\" takes fewer arguments: argument %zu (\"%s\") is left over", signature_.c_str(),
           pos_ + 1, args_[pos_].c_str());
  }

  [[noreturn]] void bad(const char *problem) const {
    fail("argument %zu (\"%s\"): %s", pos_, args_[pos_ - 1].c_str(), problem);
  }

  void append(KestMessageIter *iter, const std::string &type);

 private:
  void append_basic(KestMessageIter *iter, char code);
  const std::string &signature_;
  const std::vector<std::string> &args_;
  size_t pos_ = 0;
};

// Decimal or 0x hexadecimal, with an optional sign; false when malformed,
// *range set when the number does not fit 64 bits.
bool parse_integer(const std::string &text, bool is_signed, long long *s, unsigned long long *u, bool *range) {
  const char *p = text.c_str();
  bool negative = *p == '-';
  if (*p == '-' || *p == '+')
    p++;
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  if (*p == '\0' || !isxdigit(static_cast<unsigned char>(*p)))
    return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long magnitude = strtoull(p, &end, base);
  if (*end != '\0')
    return false;
  *range = errno == ERANGE;
  if (is_signed) {
    if (negative ? magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1 : magnitude > LLONG_MAX)
      *range = true;
    *s = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
  } else {
    if (negative && magnitude != 0)
      *range = true;
    *u = magnitude;
  }
  return true;
}

}  // namespace

void Reader::append_basic(KestMessageIter *iter, char code) {
  const std::string &text = next(type_name(code));
  char message[160];
  auto signed_value = [&](long long min, long long max) {
    long long v = 0;
    unsigned long long unused = 0;
    bool range = false;
    if (!parse_integer(text, true, &v, &unused, &range)) {
      snprintf(message, sizeof message, "not a valid %s", type_name(code));
      bad(message);
    }
    if (range || v < min || v > max) {
      snprintf(message, sizeof message, "out of range for %s (%lld to %lld)", type_name(code), min, max);
      bad(message);
    }
    return v;
  };
  auto unsigned_value = [&](unsigned long long max) {
    long long unused = 0;
    unsigned long long v = 0;
    bool range = false;
    if (!parse_integer(text, false, &unused, &v, &range)) {
      snprintf(message, sizeof message, "not a valid %s", type_name(code));
      bad(message);
    }
    if (range || v > max) {
      snprintf(message, sizeof message, "out of range for %s (0 to %llu)", type_name(code), max);
      bad(message);
    }
    return v;
  };

  switch (code) {
    case 'y': {
      uint8_t v = static_cast<uint8_t>(unsigned_value(UINT8_MAX));
      check(kest_message_iter_append_basic(iter, code, &v));
      break;
    }
    case 'b': {
      kest_bool_t v = KEST_FALSE;
      if (text == "true")
        v = KEST_TRUE;
      else if (text != "false")
        bad("not a boolean (true or false)");
      check(kest_message_iter_append_basic(iter, code, &v));
      break;
    }
    case 'n': {
      int16_t v = static_cast<int16_t>(signed_value(INT16_MIN, INT16_MAX));
      check(kest_message_iter_append_basic(iter, code, &v));
      break;
    }
    case 'q': {
      uint16_t v = static_cast<uint16_t>(unsigned_value(UINT16_MAX));
      check(kest_message_iter_append_basic(iter, code, &v));
      break;
    }
    case 'i': {
      int32_t v = static_cast<int32_t>(signed_value(INT32_MIN, INT32_MAX));
      check(kest_message_iter_append_basic(iter, code, &v));
      break;
    }
    case 'u': {
      uint32_t v = static_cast<uint32_t>(unsigned_value(UINT32_MAX));
      check(kest_message_iter_append_basic(iter, code, &v));
      break;
    }
    case 'x': {
      int64_t v = signed_value(INT64_MIN, INT64_MAX);
      check(kest_message_iter_append_basic(iter, code, &v));
      break;
    }
    case 't': {
      uint64_t v = unsigned_value(UINT64_MAX);
      check(kest_message_iter_append_basic(iter, code, &v));
      break;
    }
    case 'd': {
      char *end = nullptr;
      errno = 0;
      double v = strtod(text.c_str(), &end);
      if (text.empty() || isspace(static_cast<unsigned char>(text[0])) || *end != '\0')
        bad("not a valid double");
      if (errno == ERANGE && std::isinf(v))
        bad("out of range for double");
      check(kest_message_iter_append_basic(iter, code, &v));
      break;
    }
    case 's':
    case 'o':
    case 'g': {
      if (!kest_validate_utf8(text.c_str(), nullptr))
        bad("not valid UTF-8");
      if (code == 'o' && !kest_validate_path(text.c_str(), nullptr))
        bad("not a valid object path");
      if (code == 'g' && !kest_signature_validate(text.c_str(), nullptr))
        bad("not a valid signature");
      const char *v = text.c_str();
      check(kest_message_iter_append_basic(iter, code, &v));
      break;
    }
    case 'h': {
      int fd = -1;
      bool opened = false;
      if (text.compare(0, 3, "fd:") == 0) {
        long long n = 0;
        unsigned long long unused = 0;
        bool range = false;
        if (!parse_integer(text.substr(3), true, &n, &unused, &range) || range || n < 0 || n > INT_MAX)
          bad("not a valid descriptor number");
        fd = static_cast<int>(n);
        if (fcntl(fd, F_GETFD) < 0)
          bad("that descriptor is not open");
      } else {
        fd = open(text.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          snprintf(message, sizeof message, "cannot open: %s", strerror(errno));
          bad(message);
        }
        opened = true;
      }
      // The message holds a duplicate.
      bool ok = kest_message_iter_append_basic(iter, code, &fd);
      if (opened)
        close(fd);
      check(ok);
      break;
    }
    default:
      bad("has a type that cannot be given");
  }
}

void Reader::append(KestMessageIter *iter, const std::string &type) {
  char code = type[0];
  KestMessageIter sub;
  if (code == 'a') {
    std::string element = type.substr(1);
    char what[300];
    snprintf(what, sizeof what, "element count of %s", type.c_str());
    const std::string &count_text = next(what);
    long long n = 0;
    unsigned long long unused = 0;
    bool range = false;
    if (!parse_integer(count_text, true, &n, &unused, &range) || range || n < 0 || n > INT_MAX)
      bad("not a valid element count");
    check(kest_message_iter_open_container(iter, KEST_TYPE_ARRAY, element.c_str(), &sub));
    for (long long i = 0; i < n; i++) {
      if (element[0] == '{') {
        KestMessageIter entry;
        check(kest_message_iter_open_container(&sub, KEST_TYPE_DICT_ENTRY, nullptr, &entry));
        size_t key_len = complete_type_length(element, 1);
        append(&entry, element.substr(1, key_len));
        append(&entry, element.substr(1 + key_len, element.size() - 2 - key_len));
        check(kest_message_iter_close_container(&sub, &entry));
      } else {
        append(&sub, element);
      }
    }
    check(kest_message_iter_close_container(iter, &sub));
  } else if (code == '(') {
    check(kest_message_iter_open_container(iter, KEST_TYPE_STRUCT, nullptr, &sub));
    for (size_t p = 1; p < type.size() - 1;) {
      size_t len = complete_type_length(type, p);
      append(&sub, type.substr(p, len));
      p += len;
    }
    check(kest_message_iter_close_container(iter, &sub));
  } else if (code == 'v') {
    const std::string &inner = next("variant signature");
    if (!kest_signature_validate_single(inner.c_str(), nullptr))
      bad("not a single complete type for a variant");
    std::string inner_copy = inner;
    check(kest_message_iter_open_container(iter, KEST_TYPE_VARIANT, inner_copy.c_str(), &sub));
    append(&sub, inner_copy);
    check(kest_message_iter_close_container(iter, &sub));
  } else {
    append_basic(iter, code);
  }
}

void append_arguments(KestMessage *message, const std::string &signature, const std::vector<std::string> &args) {
  KestError error;
  kest_error_init(&error);
  if (!kest_signature_validate(signature.c_str(), &error))
    fail("invalid signature \"%s\": %s", signature.c_str(), error.message);
  Reader reader(signature, args);
  KestMessageIter iter;
  kest_message_iter_init_append(message, &iter);
  for (size_t p = 0; p < signature.size();) {
    size_t len = complete_type_length(signature, p);
    reader.append(&iter, signature.substr(p, len));
    p += len;
  }
  reader.finish();
}

}  // namespace ctl
