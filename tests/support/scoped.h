// Owners for the library's value types in tests: each releases what it
// holds when it goes out of scope, and turns its contents into std::string
// for comparisons.
#ifndef KEST_TESTS_SUPPORT_SCOPED_H
#define KEST_TESTS_SUPPORT_SCOPED_H

#include <gtest/gtest.h>

#include <string>

#include "kest/kest-errors.h"
#include "kest/foundation/string-buffer.h"

namespace kest_test {

// A KestError freed at the end of its scope; &err gives the KestError *.
struct ScopedError {
  KestError error = KEST_ERROR_INIT;
  ScopedError() = default;
  ScopedError(const ScopedError &) = delete;
  ScopedError &operator=(const ScopedError &) = delete;
  ~ScopedError() { kest_error_free(&error); }
  KestError *operator&() { return &error; }
  // Frees what it holds, so that it can take the next error.
  void reset() { kest_error_free(&error); }
  bool is_set() const { return error.name != nullptr; }
  std::string name() const { return error.name != nullptr ? error.name : ""; }
  std::string message() const { return error.message != nullptr ? error.message : ""; }
  // "name: message", or "(no error)", for failure messages.
  std::string text() const { return is_set() ? name() + ": " + message() : "(no error)"; }
};

// An owned KestString holding `text`; &str gives the KestString *.
struct ScopedString {
  KestString s;
  explicit ScopedString(const std::string &text = "") {
    EXPECT_TRUE(_kest_string_init(&s));
    EXPECT_TRUE(_kest_string_append_len(&s, text.data(), static_cast<int>(text.size())));
  }
  ScopedString(const ScopedString &) = delete;
  ScopedString &operator=(const ScopedString &) = delete;
  ~ScopedString() { _kest_string_free(&s); }
  KestString *operator&() { return &s; }
  KestString *get() { return &s; }
  std::string text() const { return std::string(_kest_string_get_const_data(&s), _kest_string_get_length(&s)); }
};

}  // namespace kest_test

#endif
