// Writing JSON text; apart so that every --json output escapes the same
// way.
#include "ctl/json.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "ctl/value-text.h"

namespace ctl {

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string json_string_or_null(const char *text) { return text != nullptr ? json_string(text) : "null"; }

namespace {

// The text of a dictionary key: a string as it is, a number or boolean as
// its JSON text.
std::string key_text(KestMessageIter *iter) {
  int type = kest_message_iter_get_arg_type(iter);
  if (type == KEST_TYPE_STRING || type == KEST_TYPE_OBJECT_PATH || type == KEST_TYPE_SIGNATURE) {
    const char *v = nullptr;
    kest_message_iter_get_basic(iter, &v);
    return v;
  }
  return json_value(iter);
}

}  // namespace

std::string json_value(KestMessageIter *iter) {
  int type = kest_message_iter_get_arg_type(iter);
  char text[64];
  switch (type) {
    case KEST_TYPE_BYTE: {
      uint8_t v = 0;
      kest_message_iter_get_basic(iter, &v);
      return std::to_string(v);
    }
    case KEST_TYPE_BOOLEAN: {
      kest_bool_t v = KEST_FALSE;
      kest_message_iter_get_basic(iter, &v);
      return v ? "true" : "false";
    }
    case KEST_TYPE_INT16: {
      int16_t v = 0;
      kest_message_iter_get_basic(iter, &v);
      return std::to_string(v);
    }
    case KEST_TYPE_UINT16: {
      uint16_t v = 0;
      kest_message_iter_get_basic(iter, &v);
      return std::to_string(v);
    }
    case KEST_TYPE_INT32: {
      int32_t v = 0;
      kest_message_iter_get_basic(iter, &v);
      return std::to_string(v);
    }
    case KEST_TYPE_UINT32:
    case KEST_TYPE_UNIX_FD: {
      uint32_t v = 0;
      kest_message_iter_get_basic(iter, &v);
      return std::to_string(v);
    }
    case KEST_TYPE_INT64: {
      int64_t v = 0;
      kest_message_iter_get_basic(iter, &v);
      snprintf(text, sizeof text, "%" PRId64, v);
      return text;
    }
    case KEST_TYPE_UINT64: {
      uint64_t v = 0;
      kest_message_iter_get_basic(iter, &v);
      snprintf(text, sizeof text, "%" PRIu64, v);
      return text;
    }
    case KEST_TYPE_DOUBLE: {
      double v = 0;
      kest_message_iter_get_basic(iter, &v);
      // JSON has no infinities or NaN.
      return std::isfinite(v) ? double_text(v) : "null";
    }
    case KEST_TYPE_STRING:
    case KEST_TYPE_OBJECT_PATH:
    case KEST_TYPE_SIGNATURE: {
      const char *v = nullptr;
      kest_message_iter_get_basic(iter, &v);
      return json_string(v);
    }
    case KEST_TYPE_ARRAY: {
      bool dict = kest_message_iter_get_element_type(iter) == KEST_TYPE_DICT_ENTRY;
      KestMessageIter sub;
      kest_message_iter_recurse(iter, &sub);
      std::string out = dict ? "{" : "[";
      bool first = true;
      while (kest_message_iter_get_arg_type(&sub) != KEST_TYPE_INVALID) {
        if (!first)
          out += ",";
        first = false;
        if (dict) {
          KestMessageIter entry;
          kest_message_iter_recurse(&sub, &entry);
          out += json_string(key_text(&entry)) + ":";
          kest_message_iter_next(&entry);
          out += json_value(&entry);
        } else {
          out += json_value(&sub);
        }
        kest_message_iter_next(&sub);
      }
      out += dict ? "}" : "]";
      return out;
    }
    case KEST_TYPE_STRUCT:
    case KEST_TYPE_DICT_ENTRY: {
      KestMessageIter sub;
      kest_message_iter_recurse(iter, &sub);
      std::string out = "[";
      bool first = true;
      while (kest_message_iter_get_arg_type(&sub) != KEST_TYPE_INVALID) {
        if (!first)
          out += ",";
        first = false;
        out += json_value(&sub);
        kest_message_iter_next(&sub);
      }
      return out + "]";
    }
    case KEST_TYPE_VARIANT: {
      KestMessageIter sub;
      kest_message_iter_recurse(iter, &sub);
      char *signature = kest_message_iter_get_signature(&sub);
      std::string out = "{\"signature\":" + json_string(signature != nullptr ? signature : "");
      kest_free(signature);
      return out + ",\"value\":" + json_value(&sub) + "}";
    }
    default:
      return "null";
  }
}

std::string json_body(KestMessage *message) {
  std::string out = "[";
  KestMessageIter iter;
  if (kest_message_iter_init(message, &iter)) {
    bool first = true;
    do {
      if (!first)
        out += ",";
      first = false;
      out += json_value(&iter);
    } while (kest_message_iter_next(&iter));
  }
  return out + "]";
}

}  // namespace ctl
