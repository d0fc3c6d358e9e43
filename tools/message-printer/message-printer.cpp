// The text form of printed messages; apart as a library because
// kest-send and kest-monitor print messages alike.
#include "message-printer/message-printer.h"

#include <cinttypes>
#include <cstdio>

namespace {

constexpr int kIndentWidth = 3;

// Literal output is for scripts: nothing is indented there, at any depth.
void indent(int depth, kest_bool_t literal) {
  if (literal)
    return;
  for (int i = 0; i < depth; i++)
    fputs("   ", stdout);
}

// Absent header fields print as the C library renders a null string.
const char *or_null(const char *text) { return text != nullptr ? text : "(null)"; }

void print_hex(const unsigned char *bytes, unsigned int len, int depth, kest_bool_t literal) {
  fputs("array of bytes [\n", stdout);
  indent(depth + 1, literal);

  // Each byte takes three cells (two digits and a space).  The division is
  // signed: at depths where the width runs out the count wraps to a huge
  // unsigned value and the bytes stay on one line.
  unsigned int columns = (unsigned int)((80 - (depth + 1) * kIndentWidth) / 3);
  if (columns < 8)
    columns = 8;

  for (unsigned int i = 0; i < len;) {
    printf("%02x", bytes[i]);
    i++;
    if (i != len) {
      if (i % columns == 0) {
        fputs("\n", stdout);
        indent(depth + 1, literal);
      } else {
        fputs(" ", stdout);
      }
    }
  }
  fputs("\n", stdout);
  indent(depth, literal);
  fputs("]\n", stdout);
}

// iter is inside an array of bytes.
void print_ay(KestMessageIter *iter, int depth, kest_bool_t literal) {
  const unsigned char *bytes = nullptr;
  int len = 0;
  kest_message_iter_get_fixed_array(iter, &bytes, &len);

  bool all_printable = true;
  for (int i = 0; i < len; i++) {
    if (bytes[i] < 32 || bytes[i] > 126) {
      all_printable = false;
      break;
    }
  }
  if (all_printable)
    printf("array of bytes \"%.*s\"\n", len, reinterpret_cast<const char *>(bytes));
  else
    print_hex(bytes, (unsigned int)len, depth, literal);
}

// In literal form a text is its bare value on a line of its own.
void print_text(const char *kind, const char *text, kest_bool_t literal) {
  if (literal)
    printf("%s\n", text);
  else
    printf("%s \"%s\"\n", kind, text);
}

}  // namespace

const char *type_to_name(int message_type) {
  switch (message_type) {
    case KEST_MESSAGE_TYPE_METHOD_CALL:
      return "method call";
    case KEST_MESSAGE_TYPE_METHOD_RETURN:
      return "method return";
    case KEST_MESSAGE_TYPE_ERROR:
      return "error";
    case KEST_MESSAGE_TYPE_SIGNAL:
      return "signal";
    default:
      return "(unknown message type)";
  }
}

void print_iter(KestMessageIter *iter, kest_bool_t literal, int depth) {
  do {
    int type = kest_message_iter_get_arg_type(iter);
    if (type == KEST_TYPE_INVALID)
      break;

    indent(depth, literal);
    switch (type) {
      case KEST_TYPE_STRING:
      case KEST_TYPE_SIGNATURE:
      case KEST_TYPE_OBJECT_PATH: {
        const char *val = nullptr;
        kest_message_iter_get_basic(iter, &val);
        const char *kind = type == KEST_TYPE_STRING ? "string" : type == KEST_TYPE_SIGNATURE ? "signature" : "object path";
        print_text(kind, val, literal);
        break;
      }
      case KEST_TYPE_INT16: {
        int16_t val;
        kest_message_iter_get_basic(iter, &val);
        printf("int16 %d\n", val);
        break;
      }
      case KEST_TYPE_UINT16: {
        uint16_t val;
        kest_message_iter_get_basic(iter, &val);
        printf("uint16 %u\n", val);
        break;
      }
      case KEST_TYPE_INT32: {
        int32_t val;
        kest_message_iter_get_basic(iter, &val);
        printf("int32 %d\n", val);
        break;
      }
      case KEST_TYPE_UINT32: {
        uint32_t val;
        kest_message_iter_get_basic(iter, &val);
        printf("uint32 %u\n", val);
        break;
      }
      case KEST_TYPE_INT64: {
        int64_t val;
        kest_message_iter_get_basic(iter, &val);
        printf("int64 %" PRId64 "\n", val);
        break;
      }
      case KEST_TYPE_UINT64: {
        uint64_t val;
        kest_message_iter_get_basic(iter, &val);
        printf("uint64 %" PRIu64 "\n", val);
        break;
      }
      case KEST_TYPE_DOUBLE: {
        double val;
        kest_message_iter_get_basic(iter, &val);
        printf("double %g\n", val);
        break;
      }
      case KEST_TYPE_BYTE: {
        unsigned char val;
        kest_message_iter_get_basic(iter, &val);
        printf("byte %d\n", val);
        break;
      }
      case KEST_TYPE_BOOLEAN: {
        kest_bool_t val;
        kest_message_iter_get_basic(iter, &val);
        printf("boolean %s\n", val ? "true" : "false");
        break;
      }
      case KEST_TYPE_VARIANT: {
        KestMessageIter sub;
        kest_message_iter_recurse(iter, &sub);
        fputs("variant ", stdout);
        print_iter(&sub, literal, depth + 1);
        break;
      }
      case KEST_TYPE_ARRAY: {
        KestMessageIter sub;
        kest_message_iter_recurse(iter, &sub);
        if (kest_message_iter_get_arg_type(&sub) == KEST_TYPE_BYTE) {
          print_ay(&sub, depth, literal);
          break;
        }
        fputs("array [\n", stdout);
        print_iter(&sub, literal, depth + 1);
        indent(depth, literal);
        fputs("]\n", stdout);
        break;
      }
      case KEST_TYPE_DICT_ENTRY: {
        KestMessageIter sub;
        kest_message_iter_recurse(iter, &sub);
        fputs("dict entry(\n", stdout);
        print_iter(&sub, literal, depth + 1);
        indent(depth, literal);
        fputs(")\n", stdout);
        break;
      }
      case KEST_TYPE_STRUCT: {
        KestMessageIter sub;
        kest_message_iter_recurse(iter, &sub);
        fputs("struct {\n", stdout);
        print_iter(&sub, literal, depth + 1);
        indent(depth, literal);
        fputs("}\n", stdout);
        break;
      }
      default:
        printf(" (kest-monitor too dumb to decipher arg type '%c')\n", type);
        break;
    }
  } while (kest_message_iter_next(iter));
}

void print_message(KestMessage *message, kest_bool_t literal) {
  int message_type = kest_message_get_type(message);
  if (!literal) {
    const char *sender = kest_message_get_sender(message);
    const char *destination = kest_message_get_destination(message);
    printf("%s sender=%s -> dest=%s", type_to_name(message_type), sender ? sender : "(null sender)",
           destination ? destination : "(null destination)");
    switch (message_type) {
      case KEST_MESSAGE_TYPE_METHOD_CALL:
      case KEST_MESSAGE_TYPE_SIGNAL:
        printf(" serial=%u path=%s; interface=%s; member=%s\n", kest_message_get_serial(message),
               or_null(kest_message_get_path(message)), or_null(kest_message_get_interface(message)),
               or_null(kest_message_get_member(message)));
        break;
      case KEST_MESSAGE_TYPE_METHOD_RETURN:
        printf(" reply_serial=%u\n", kest_message_get_reply_serial(message));
        break;
      case KEST_MESSAGE_TYPE_ERROR:
        printf(" error_name=%s reply_serial=%u\n", or_null(kest_message_get_error_name(message)),
               kest_message_get_reply_serial(message));
        break;
      default:
        fputs("\n", stdout);
        break;
    }
  }

  KestMessageIter iter;
  kest_message_iter_init(message, &iter);
  print_iter(&iter, literal, 1);
  fflush(stdout);
}
