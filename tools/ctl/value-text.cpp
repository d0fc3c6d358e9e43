// Writing message bodies in the argument notation; apart so that call,
// monitor and capture print values alike.
#include "ctl/value-text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace ctl {

std::string shell_word(const std::string &text) {
  static const char kPlain[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string::npos)
    return text;
  std::string word = "'";
  for (char c : text) {
    if (c == '\'')
      word += "'\\''";
    else
      word += c;
  }
  word += "'";
  return word;
}

std::string double_text(double value) {
  char text[64];
  for (int precision = 1; precision <= 17; precision++) {
    snprintf(text, sizeof text, "%.*g", precision, value);
    if (strtod(text, nullptr) == value)
      break;
  }
  return text;
}

namespace {

void add(std::vector<std::string> *words, std::string word) { words->push_back(std::move(word)); }

// The integer of type T at `iter`, in decimal.
template <typename T>
std::string number_text(KestMessageIter *iter) {
  T v = 0;
  kest_message_iter_get_basic(iter, &v);
  if constexpr (std::is_signed_v<T>)
    return std::to_string(static_cast<long long>(v));
  else
    return std::to_string(static_cast<unsigned long long>(v));
}

// The words of the value at `iter`.
void value_words(KestMessageIter *iter, std::vector<std::string> *words) {
  int type = kest_message_iter_get_arg_type(iter);
  char text[64];
  switch (type) {
    case KEST_TYPE_BYTE:
      add(words, number_text<uint8_t>(iter));
      break;
    case KEST_TYPE_BOOLEAN: {
      kest_bool_t v = KEST_FALSE;
      kest_message_iter_get_basic(iter, &v);
      add(words, v ? "true" : "false");
      break;
    }
    case KEST_TYPE_INT16:
      add(words, number_text<int16_t>(iter));
      break;
    case KEST_TYPE_UINT16:
      add(words, number_text<uint16_t>(iter));
      break;
    case KEST_TYPE_INT32:
      add(words, number_text<int32_t>(iter));
      break;
    case KEST_TYPE_UINT32:
      add(words, number_text<uint32_t>(iter));
      break;
    case KEST_TYPE_INT64:
      add(words, number_text<int64_t>(iter));
      break;
    case KEST_TYPE_UINT64:
      add(words, number_text<uint64_t>(iter));
      break;
    case KEST_TYPE_DOUBLE: {
      double v = 0;
      kest_message_iter_get_basic(iter, &v);
      add(words, double_text(v));
      break;
    }
    case KEST_TYPE_STRING:
    case KEST_TYPE_OBJECT_PATH:
    case KEST_TYPE_SIGNATURE: {
      const char *v = nullptr;
      kest_message_iter_get_basic(iter, &v);
      add(words, shell_word(v));
      break;
    }
    case KEST_TYPE_UNIX_FD: {
      int fd = -1;
      kest_message_iter_get_basic(iter, &fd);
      snprintf(text, sizeof text, "fd:%d", fd);
      add(words, text);
      break;
    }
    case KEST_TYPE_ARRAY: {
      KestMessageIter sub;
      kest_message_iter_recurse(iter, &sub);
      std::vector<std::string> elements;
      long n = 0;
      while (kest_message_iter_get_arg_type(&sub) != KEST_TYPE_INVALID) {
        value_words(&sub, &elements);
        n++;
        kest_message_iter_next(&sub);
      }
      add(words, std::to_string(n));
      for (std::string &e : elements)
        add(words, std::move(e));
      break;
    }
    case KEST_TYPE_DICT_ENTRY:
    case KEST_TYPE_STRUCT: {
      KestMessageIter sub;
      kest_message_iter_recurse(iter, &sub);
      while (kest_message_iter_get_arg_type(&sub) != KEST_TYPE_INVALID) {
        value_words(&sub, words);
        kest_message_iter_next(&sub);
      }
      break;
    }
    case KEST_TYPE_VARIANT: {
      KestMessageIter sub;
      kest_message_iter_recurse(iter, &sub);
      char *signature = kest_message_iter_get_signature(&sub);
      add(words, shell_word(signature != nullptr ? signature : ""));
      kest_free(signature);
      value_words(&sub, words);
      break;
    }
    default:
      break;
  }
}

}  // namespace

std::string body_text(KestMessage *message) {
  const char *signature = kest_message_get_signature(message);
  if (signature == nullptr || *signature == '\0')
    return "";
  std::vector<std::string> words;
  KestMessageIter iter;
  if (kest_message_iter_init(message, &iter)) {
    do
      value_words(&iter, &words);
    while (kest_message_iter_next(&iter));
  }
  std::string text = shell_word(signature);
  for (const std::string &w : words)
    text += " " + w;
  return text;
}

}  // namespace ctl
