// The contents arguments of kest-send turned into message arguments; apart
// so that tests build messages from them directly.
#include "send/send-contents.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct TypeName {
  const char *name;
  int code;
};

const TypeName kTypeNames[] = {
    {"string", KEST_TYPE_STRING}, {"int16", KEST_TYPE_INT16},   {"uint16", KEST_TYPE_UINT16},
    {"int32", KEST_TYPE_INT32},   {"uint32", KEST_TYPE_UINT32}, {"int64", KEST_TYPE_INT64},
    {"uint64", KEST_TYPE_UINT64}, {"double", KEST_TYPE_DOUBLE}, {"byte", KEST_TYPE_BYTE},
    {"boolean", KEST_TYPE_BOOLEAN}, {"objpath", KEST_TYPE_OBJECT_PATH},
};

// The type code for the len bytes at name; KEST_TYPE_INVALID (after the
// report) for a name not in the table.  With empty_is_string an empty
// name means string.
int type_from_name(const char *progname, const char *name, size_t len, bool empty_is_string) {
  if (len == 0 && empty_is_string)
    return KEST_TYPE_STRING;
  for (const TypeName &t : kTypeNames) {
    if (strlen(t.name) == len && strncmp(t.name, name, len) == 0)
      return t.code;
  }
  fprintf(stderr, "%s: Unknown type \"%.*s\"\n", progname, (int) len, name);
  return KEST_TYPE_INVALID;
}

void report_no_memory() { fprintf(stderr, "Not enough memory\n"); }

// One basic value from its text.  The numbers are read by the C library
// with base 0 ("0x" hexadecimal, leading "0" octal), anything after the
// number is ignored, and only the low bits that fit the type are kept.
bool append_arg(KestMessageIter *iter, int type, const char *progname, const char *value) {
  bool ok;
  switch (type) {
    case KEST_TYPE_BYTE: {
      unsigned char v = (unsigned char) strtoul(value, nullptr, 0);
      ok = kest_message_iter_append_basic(iter, type, &v);
      break;
    }
    case KEST_TYPE_INT16: {
      int16_t v = (int16_t) strtol(value, nullptr, 0);
      ok = kest_message_iter_append_basic(iter, type, &v);
      break;
    }
    case KEST_TYPE_UINT16: {
      uint16_t v = (uint16_t) strtoul(value, nullptr, 0);
      ok = kest_message_iter_append_basic(iter, type, &v);
      break;
    }
    case KEST_TYPE_INT32: {
      int32_t v = (int32_t) strtol(value, nullptr, 0);
      ok = kest_message_iter_append_basic(iter, type, &v);
      break;
    }
    case KEST_TYPE_UINT32: {
      uint32_t v = (uint32_t) strtoul(value, nullptr, 0);
      ok = kest_message_iter_append_basic(iter, type, &v);
      break;
    }
    case KEST_TYPE_INT64: {
      int64_t v = (int64_t) strtoll(value, nullptr, 0);
      ok = kest_message_iter_append_basic(iter, type, &v);
      break;
    }
    case KEST_TYPE_UINT64: {
      uint64_t v = (uint64_t) strtoull(value, nullptr, 0);
      ok = kest_message_iter_append_basic(iter, type, &v);
      break;
    }
    case KEST_TYPE_DOUBLE: {
      double v = strtod(value, nullptr);
      ok = kest_message_iter_append_basic(iter, type, &v);
      break;
    }
    case KEST_TYPE_STRING:
    case KEST_TYPE_OBJECT_PATH: {
      // Appending an invalid path or text is misuse the library may abort
      // on: it is bad input here.
      KestError error;
      kest_error_init(&error);
      if (!(type == KEST_TYPE_STRING ? kest_validate_utf8(value, &error) : kest_validate_path(value, &error))) {
        fprintf(stderr, "%s: %s\n", progname, error.message);
        kest_error_free(&error);
        return false;
      }
      ok = kest_message_iter_append_basic(iter, type, &value);
      break;
    }
    case KEST_TYPE_BOOLEAN: {
      kest_bool_t v;
      if (strcmp(value, "true") == 0) {
        v = KEST_TRUE;
      } else if (strcmp(value, "false") == 0) {
        v = KEST_FALSE;
      } else {
        fprintf(stderr, "%s: Expected \"true\" or \"false\" instead of \"%s\"\n", progname, value);
        return false;
      }
      ok = kest_message_iter_append_basic(iter, type, &v);
      break;
    }
    default:
      fprintf(stderr, "%s: Unsupported data type %c\n", progname, (char) type);
      return false;
  }
  if (!ok)
    report_no_memory();
  return ok;
}

// Cuts text at every ',' and calls piece_func for each non-empty piece (a
// NUL-terminated copy) until it answers false.
template <typename PieceFunc>
bool for_each_piece(const char *text, PieceFunc piece_func) {
  char *copy = strdup(text);
  if (copy == nullptr) {
    report_no_memory();
    return false;
  }
  bool ok = true;
  char *saveptr = nullptr;
  for (char *piece = strtok_r(copy, ",", &saveptr); ok && piece != nullptr; piece = strtok_r(nullptr, ",", &saveptr))
    ok = piece_func(piece);
  free(copy);
  return ok;
}

bool append_array(KestMessageIter *array, int type, const char *progname, const char *value) {
  return for_each_piece(value, [&](const char *piece) { return append_arg(array, type, progname, piece); });
}

// Key,value pairs, each in a dict entry.
bool append_dict(KestMessageIter *array, int key_type, int value_type, const char *progname, const char *value) {
  const char *key = nullptr;
  char *key_copy = nullptr;
  bool ok = for_each_piece(value, [&](const char *piece) {
    if (key_copy == nullptr) {
      key_copy = strdup(piece);
      if (key_copy == nullptr) {
        report_no_memory();
        return false;
      }
      key = key_copy;
      return true;
    }
    KestMessageIter entry;
    if (!kest_message_iter_open_container(array, KEST_TYPE_DICT_ENTRY, nullptr, &entry)) {
      report_no_memory();
      return false;
    }
    if (!append_arg(&entry, key_type, progname, key) || !append_arg(&entry, value_type, progname, piece)) {
      kest_message_iter_abandon_container(array, &entry);
      return false;
    }
    free(key_copy);
    key_copy = nullptr;
    if (!kest_message_iter_close_container(array, &entry)) {
      report_no_memory();
      return false;
    }
    return true;
  });
  if (ok && key_copy != nullptr) {
    fprintf(stderr, "%s: Malformed dictionary\n", progname);
    ok = false;
  }
  free(key_copy);
  return ok;
}

void report_badly_formed(const char *progname, const char *item, size_t shown) {
  fprintf(stderr, "%s: Data item \"%.*s\" is badly formed\n", progname, (int) shown, item);
}

}  // namespace

bool append_contents_arg(KestMessageIter *iter, const char *progname, const char *item) {
  const char *colon = strchr(item, ':');
  if (colon == nullptr) {
    report_badly_formed(progname, item, strlen(item));
    return false;
  }
  size_t head_len = (size_t) (colon - item);
  auto head_is = [&](const char *word) { return strlen(word) == head_len && strncmp(item, word, head_len) == 0; };

  int container_type = KEST_TYPE_INVALID;
  if (head_is("variant"))
    container_type = KEST_TYPE_VARIANT;
  else if (head_is("array"))
    container_type = KEST_TYPE_ARRAY;
  else if (head_is("dict"))
    container_type = KEST_TYPE_DICT_ENTRY;  // an array of dict entries

  const char *type_name = item;
  size_t type_len = head_len;
  const char *value = colon + 1;
  if (container_type != KEST_TYPE_INVALID) {
    type_name = colon + 1;
    const char *next = strchr(type_name, ':');
    if (next == nullptr) {
      report_badly_formed(progname, item, head_len);
      return false;
    }
    type_len = (size_t) (next - type_name);
    value = next + 1;
  }

  int type = type_from_name(progname, type_name, type_len, true);
  if (type == KEST_TYPE_INVALID)
    return false;

  int value_type = KEST_TYPE_INVALID;
  if (container_type == KEST_TYPE_DICT_ENTRY) {
    const char *next = strchr(value, ':');
    if (next == nullptr) {
      report_badly_formed(progname, item, head_len);
      return false;
    }
    value_type = type_from_name(progname, value, (size_t) (next - value), false);
    if (value_type == KEST_TYPE_INVALID)
      return false;
    value = next + 1;
  }

  if (container_type == KEST_TYPE_INVALID)
    return append_arg(iter, type, progname, value);

  char signature[5];
  if (container_type == KEST_TYPE_DICT_ENTRY) {
    signature[0] = KEST_DICT_ENTRY_BEGIN_CHAR;
    signature[1] = (char) type;
    signature[2] = (char) value_type;
    signature[3] = KEST_DICT_ENTRY_END_CHAR;
    signature[4] = '\0';
  } else {
    signature[0] = (char) type;
    signature[1] = '\0';
  }

  KestMessageIter sub;
  int open_type = container_type == KEST_TYPE_VARIANT ? KEST_TYPE_VARIANT : KEST_TYPE_ARRAY;
  if (!kest_message_iter_open_container(iter, open_type, signature, &sub)) {
    report_no_memory();
    return false;
  }
  bool ok;
  if (container_type == KEST_TYPE_VARIANT)
    ok = append_arg(&sub, type, progname, value);
  else if (container_type == KEST_TYPE_ARRAY)
    ok = append_array(&sub, type, progname, value);
  else
    ok = append_dict(&sub, type, value_type, progname, value);
  if (!ok) {
    kest_message_iter_abandon_container(iter, &sub);
    return false;
  }
  if (!kest_message_iter_close_container(iter, &sub)) {
    report_no_memory();
    return false;
  }
  return true;
}
