// Signature grammar and the check of marshalled values against a
// signature; the loader's guard against untrusted bytes.
#include "kest/wire/validate.h"

#include "kest/wire/marshal-basic.h"

#include <string.h>

#include "kest/kest-protocol.h"

namespace {

constexpr int kMaxSignatureLength = KEST_MAXIMUM_SIGNATURE_LENGTH;
constexpr int kMaxTypeRecursion = KEST_MAXIMUM_TYPE_RECURSION_DEPTH;
// Unsigned, unlike the two limits above, because it is compared with the 32-bit length word read
// from an array; those two are compared with int lengths and depths.
constexpr uint32_t kMaxArrayLength = KEST_MAXIMUM_ARRAY_LENGTH;

// The codes allowed as dict entry keys. The same list fills the quick-check table and lets a
// one-byte variant signature skip the grammar check, so a code added here changes all three.
// Variant and the container codes are left out on purpose: each caller that accepts a variant
// tests for it separately.
constexpr bool is_basic_code(unsigned char c) {
  switch (c) {
    case KEST_TYPE_BYTE:
    case KEST_TYPE_BOOLEAN:
    case KEST_TYPE_INT16:
    case KEST_TYPE_UINT16:
    case KEST_TYPE_INT32:
    case KEST_TYPE_UINT32:
    case KEST_TYPE_INT64:
    case KEST_TYPE_UINT64:
    case KEST_TYPE_DOUBLE:
    case KEST_TYPE_UNIX_FD:
    case KEST_TYPE_STRING:
    case KEST_TYPE_OBJECT_PATH:
    case KEST_TYPE_SIGNATURE:
      return true;
    default:
      return false;
  }
}

// Signature bytes that make a complete type by themselves (the basic codes
// and variant), and the array code; for the quick check below.
constexpr unsigned char kSingleType = 1;
// The remaining class is 0, which the table starts with: brackets and bytes that are no type code,
// both of which send a signature to the full check.
constexpr unsigned char kArrayCode = 2;

// One class per possible byte value, so that an unsigned char can index the table without a range
// check.
struct SignatureClasses {
  unsigned char of[256];
};

constexpr SignatureClasses make_signature_classes() {
  SignatureClasses t{};
  for (int c = 0; c < 256; ++c) {
    if (is_basic_code(static_cast<unsigned char>(c)) || c == KEST_TYPE_VARIANT)
      t.of[c] = kSingleType;
  }
  t.of[KEST_TYPE_ARRAY] = kArrayCode;
  return t;
}

constexpr SignatureClasses kSignatureClasses = make_signature_classes();

// Whether the signature is plainly valid: only basic codes, variants and
// arrays of them, no array code at the end and no run of array codes
// beyond the recursion limit.  False says only that the full check must
// decide.
bool signature_is_plain(const unsigned char *s, int len) {
  // Length of the current run of array codes. For "aav" it goes 1, 2 and back to 0, so the
  // signature is plain. For "va" it ends at 1, and the full check then reports the missing element
  // type. An empty signature leaves it at 0 and is plain, hence valid.
  int arrays = 0;
  for (int i = 0; i < len; ++i) {
    unsigned char cls = kSignatureClasses.of[s[i]];
    if (cls == kSingleType) {
      arrays = 0;
    } else if (cls == 0 || ++arrays > kMaxTypeRecursion) {
      return false;
    }
  }
  return arrays == 0;
}

// Alignment of the complete type that starts with the byte c of a
// signature, 0 when c starts no type.
int alignment_of_signature_byte(unsigned char c) {
  // Structs and dict entries start on 8 whatever they hold. Strings, paths and arrays start with a
  // 4-byte length word, so they align to 4. Signatures and variants start with a single length
  // byte and need no padding.
  switch (c) {
    case KEST_STRUCT_BEGIN_CHAR:
    case KEST_DICT_ENTRY_BEGIN_CHAR:
      return 8;
    case KEST_TYPE_STRING:
    case KEST_TYPE_OBJECT_PATH:
    case KEST_TYPE_ARRAY:
      return 4;
    case KEST_TYPE_SIGNATURE:
    case KEST_TYPE_VARIANT:
      return 1;
    default:
      // For types of fixed size the alignment equals the size.
      return _kest_type_fixed_size(c);
  }
}

// The recursion limits cap the stack of element counts: the top level plus
// one entry per open struct and per open dict entry.
constexpr int kMaxOpenContainers = 1 + 2 * kMaxTypeRecursion;

}  // namespace

KestValidity _kest_validate_signature_data(const char *data, int len) {
  // The length is judged before data is looked at, so an oversized or negative length never
  // reaches the loops.
  if (len > kMaxSignatureLength)
    return KEST_INVALID_SIGNATURE_TOO_LONG;
  if (len < 0)
    return KEST_INVALID_SIGNATURE_LENGTH_OUT_OF_BOUNDS;

  const unsigned char *s = reinterpret_cast<const unsigned char *>(data);
  // The quick scan may accept but not reject. A false result carries no reason, so the walk below
  // starts again at the first byte and finds the exact code to return.
  if (signature_is_plain(s, len))
    return KEST_VALID;
  // The two bracket depths count open brackets of their own kind. array_depth is different: it
  // counts adjacent array codes and returns to 0 at the next other code, so arrays nested through
  // structs are bounded by the struct limit instead.
  int struct_depth = 0;
  int dict_entry_depth = 0;
  int array_depth = 0;
  unsigned char last = 0;
  // Element counts and the bracket that opened each level (0 for the top).
  int element_count[kMaxOpenContainers];
  // Both arrays are indexed by top. The depth tests run before top is raised, so top reaches at
  // most 2 * kMaxTypeRecursion, the last index of arrays that have one entry more.
  unsigned char opener[kMaxOpenContainers];
  int top = 0;
  element_count[0] = 0;
  opener[0] = 0;

  for (int i = 0; i < len; ++i) {
    unsigned char c = s[i];
    if (is_basic_code(c) || c == KEST_TYPE_VARIANT) {
      // nothing to track
    } else if (c == KEST_TYPE_ARRAY) {
      if (++array_depth > kMaxTypeRecursion)
        return KEST_INVALID_EXCEEDED_MAXIMUM_ARRAY_RECURSION;
    } else if (c == KEST_STRUCT_BEGIN_CHAR) {
      if (++struct_depth > kMaxTypeRecursion)
        return KEST_INVALID_EXCEEDED_MAXIMUM_STRUCT_RECURSION;
      ++top;
      element_count[top] = 0;
      opener[top] = c;
    } else if (c == KEST_STRUCT_END_CHAR) {
      // A ")" must close the innermost open bracket; closing a struct
      // across an open dict entry would let mismatched brackets through.
      if (struct_depth == 0 || opener[top] != KEST_STRUCT_BEGIN_CHAR)
        return KEST_INVALID_STRUCT_ENDED_BUT_NOT_STARTED;
      // The byte just before is enough to detect "()". A struct with a dangling array code, as in
      // "(a)", doesn't get this far: the look-ahead at the array code has already refused it.
      if (last == KEST_STRUCT_BEGIN_CHAR)
        return KEST_INVALID_STRUCT_HAS_NO_FIELDS;
      --top;
      --struct_depth;
    } else if (c == KEST_DICT_ENTRY_BEGIN_CHAR) {
      // A dict entry is legal only directly behind an array code, so the previous byte decides,
      // whatever the enclosing level is.
      if (last != KEST_TYPE_ARRAY)
        return KEST_INVALID_DICT_ENTRY_NOT_INSIDE_ARRAY;
      if (++dict_entry_depth > kMaxTypeRecursion)
        return KEST_INVALID_EXCEEDED_MAXIMUM_DICT_ENTRY_RECURSION;
      ++top;
      element_count[top] = 0;
      opener[top] = c;
    } else if (c == KEST_DICT_ENTRY_END_CHAR) {
      if (dict_entry_depth == 0 || opener[top] != KEST_DICT_ENTRY_BEGIN_CHAR)
        return KEST_INVALID_DICT_ENTRY_ENDED_BUT_NOT_STARTED;
      --dict_entry_depth;
      // Reads the count of the level being closed and pops it in one step. The count added further
      // down then goes to the enclosing level. Field counts are judged here, so an empty dict
      // entry is reported as having no fields and not as having a bad key.
      int fields = element_count[top--];
      if (fields == 0)
        return KEST_INVALID_DICT_ENTRY_HAS_NO_FIELDS;
      if (fields == 1)
        return KEST_INVALID_DICT_ENTRY_HAS_ONLY_ONE_FIELD;
      if (fields > 2)
        return KEST_INVALID_DICT_ENTRY_HAS_TOO_MANY_FIELDS;
    } else {
      return KEST_INVALID_UNKNOWN_TYPECODE;
    }

    // A closed struct or dict entry is one element of its enclosing level.
    if (c != KEST_TYPE_ARRAY && c != KEST_STRUCT_BEGIN_CHAR && c != KEST_DICT_ENTRY_BEGIN_CHAR)
      ++element_count[top];

    if (array_depth > 0) {
      if (c == KEST_TYPE_ARRAY) {
        // An array code right before a closing bracket has no element type. At the last byte next
        // is 0 and nothing is reported here; array_depth then stays above 0 and the test after the
        // loop reports it.
        unsigned char next = i + 1 < len ? s[i + 1] : 0;
        if (next == KEST_STRUCT_END_CHAR || next == KEST_DICT_ENTRY_END_CHAR)
          return KEST_INVALID_MISSING_ARRAY_ELEMENT_TYPE;
      } else {
        // Any code other than the array code completes the run or starts its element, so the next
        // array code begins a new run at 1.
        array_depth = 0;
      }
    }

    // Runs on the byte after the opening bracket of a dict entry, so it judges the key alone. A
    // variant, a struct or an array in that position fails; the value that follows may be any
    // type.
    if (last == KEST_DICT_ENTRY_BEGIN_CHAR && !is_basic_code(c))
      return KEST_INVALID_DICT_KEY_MUST_BE_BASIC_TYPE;

    last = c;
  }

  if (array_depth > 0)
    return KEST_INVALID_MISSING_ARRAY_ELEMENT_TYPE;
  // When both kinds of bracket are left open, the struct is the one reported.
  if (struct_depth > 0)
    return KEST_INVALID_STRUCT_STARTED_BUT_NOT_ENDED;
  if (dict_entry_depth > 0)
    return KEST_INVALID_DICT_ENTRY_STARTED_BUT_NOT_ENDED;
  return KEST_VALID;
}

KestValidity _kest_validate_signature_with_reason(const KestString *type_str, int type_pos, int len) {
  // Refuses an oversized length before the start offset is applied. A negative length passes this
  // test and gets its own code from the function below.
  if (len > kMaxSignatureLength)
    return KEST_INVALID_SIGNATURE_TOO_LONG;
  return _kest_validate_signature_data(_kest_string_get_const_data(type_str) + type_pos, len);
}

bool _kest_validate_signature(const KestString *str, int start, int len) {
  // Written as a subtraction because start + len could overflow an int. With a string of 10 bytes,
  // start 8 and len 3 give 8 > 7, so the range is refused; start 7 just fits.
  if (start < 0 || len < 0 || start > _kest_string_get_length(str) - len)
    return false;
  return _kest_validate_signature_data(_kest_string_get_const_data(str) + start, len) == KEST_VALID;
}

namespace {

// Walks values and a signature together.  Positions are offsets from the
// start of the value buffer, so that alignment is counted from there; no
// byte at or beyond `end` is ever read.
struct BodyChecker {
  // Kept beside base, which points at the same bytes, because the path and UTF-8 checks take the
  // string and an offset rather than a pointer.
  const KestString *value_str;
  const unsigned char *base;
  uint32_t end;
  // The next byte to check, at most end. A successful check leaves it just behind the value; after
  // a failure it stays wherever the check stopped.
  uint32_t p;
  bool little_endian;

  // Assembles the word byte by byte, so neither the host's byte order nor the address matters. The
  // bytes 01 00 00 00 give 1 in little endian and 16777216 in big endian. The caller must have
  // made sure that four bytes are left.
  uint32_t read_u32(uint32_t pos) const {
    const unsigned char *b = base + pos;
    if (little_endian)
      return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[0]) << 24;
  }

  // Moves p to its next multiple of `alignment`, requiring the padding to
  // be NUL and the aligned position not to pass `end`.
  KestValidity align(int alignment) {
    // Works for powers of two: with alignment 4, p = 5 gives 8 and p = 8 stays 8. An aligned
    // position equal to end is accepted, since an empty array may stop right after its padding.
    uint32_t aligned = (p + uint32_t(alignment) - 1) & ~(uint32_t(alignment) - 1);
    if (aligned > end)
      return KEST_INVALID_NOT_ENOUGH_DATA;
    for (uint32_t i = p; i < aligned; ++i) {
      if (base[i] != 0)
        return KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL;
    }
    p = aligned;
    return KEST_VALID;
  }

  // Aligns to 4 for a length word, which must fit before `end`; only then
  // is the padding looked at.
  KestValidity align_length_word() {
    // The first comparison protects the second, whose unsigned subtraction would wrap if aligned
    // were past end. With p = 5 and end = 11 the word would start at 8 with 3 bytes left, which is
    // not enough.
    uint32_t aligned = (p + 3) & ~uint32_t(3);
    if (aligned > end || end - aligned < 4)
      return KEST_INVALID_NOT_ENOUGH_DATA;
    return align(4);
  }

  // On success t has moved past one complete type and p past its value. check_variant takes no t,
  // because the type it walks comes from the value's own bytes.
  KestValidity check_value(const unsigned char *&t, const unsigned char *t_end, int depth);
  KestValidity check_array(const unsigned char *&t, const unsigned char *t_end, int depth);
  KestValidity check_variant(int depth);
};

// Past one complete type of a signature whose grammar was checked, never
// beyond t_end.
const unsigned char *skip_complete_type(const unsigned char *t, const unsigned char *t_end) {
  // Array codes are prefixes of the type that follows, so they belong to it. For "a(v)v" the
  // result points at the last "v".
  while (t < t_end && *t == KEST_TYPE_ARRAY)
    ++t;
  if (t >= t_end)
    return t_end;
  if (*t != KEST_STRUCT_BEGIN_CHAR && *t != KEST_DICT_ENTRY_BEGIN_CHAR)
    return t + 1;
  // Both bracket kinds share one counter. That suffices because the grammar check has already made
  // sure they are properly paired.
  int open = 0;
  do {
    if (*t == KEST_STRUCT_BEGIN_CHAR || *t == KEST_DICT_ENTRY_BEGIN_CHAR)
      ++open;
    else if (*t == KEST_STRUCT_END_CHAR || *t == KEST_DICT_ENTRY_END_CHAR)
      --open;
    ++t;
  } while (open > 0 && t < t_end);
  return t;
}

KestValidity BodyChecker::check_array(const unsigned char *&t, const unsigned char *t_end, int depth) {
  // t is on the "a"; the 4-byte length comes first.
  KestValidity v = align_length_word();
  if (v != KEST_VALID)
    return v;
  // The length counts bytes, not elements, and leaves out the padding between the length word and
  // the first element.
  uint32_t claimed = read_u32(p);
  p += 4;

  const unsigned char *elem = t + 1;
  unsigned char elem_code = elem < t_end ? *elem : 0;
  int elem_alignment = alignment_of_signature_byte(elem_code);
  if (elem_alignment == 0)
    return KEST_INVALID_UNKNOWN_TYPECODE;
  // The padding is required even when the array is empty. With the length word at offset 0 and
  // struct elements, bytes 4 to 7 must be NUL and p becomes 8 although no element follows.
  v = align(elem_alignment);
  if (v != KEST_VALID)
    return v;
  // align left p at or before end, so the subtraction can't wrap, as p + claimed could with a
  // large claimed length.
  if (claimed > end - p)
    return KEST_INVALID_LENGTH_OUT_OF_BOUNDS;

  // An element of fixed size is one type code.
  int size = _kest_type_fixed_size(elem_code);
  // Worked out before the elements are checked, because an empty array or one of fixed-size
  // elements never walks its element type, and t must still get past it.
  const unsigned char *after = size > 0 ? elem + 1 : skip_complete_type(t, t_end);
  if (claimed > 0) {
    if (claimed > kMaxArrayLength)
      return KEST_INVALID_ARRAY_LENGTH_EXCEEDS_MAXIMUM;
    if (size > 0) {
      if (claimed % uint32_t(size) != 0)
        return KEST_INVALID_ARRAY_LENGTH_INCORRECT;
      // Booleans are the one fixed-size type with forbidden values, so they are read one by one.
      // Arrays of the other fixed-size types are accepted by length alone, without touching their
      // bytes.
      if (elem_code == KEST_TYPE_BOOLEAN) {
        for (uint32_t i = p; i < p + claimed; i += 4) {
          if (read_u32(i) > 1)
            return KEST_INVALID_BOOLEAN_NOT_ZERO_OR_ONE;
        }
      }
      p += claimed;
    } else {
      // Elements are bounded by end, not by array_end, so the last one may run past the array. The
      // comparison after the loop catches that: with array_end 20 and an element ending at 24, the
      // length is reported as incorrect.
      uint32_t array_end = p + claimed;
      while (p < array_end) {
        // Each element is checked against the same type, so a copy of the cursor starts again at
        // elem and t itself stays put.
        const unsigned char *et = elem;
        v = check_value(et, t_end, depth + 1);
        if (v != KEST_VALID)
          return v;
      }
      if (p != array_end)
        return KEST_INVALID_ARRAY_LENGTH_INCORRECT;
    }
  }
  t = after;
  return KEST_VALID;
}

KestValidity BodyChecker::check_variant(int depth) {
  // Reading this byte relies on check_value having found p < end. The same fact keeps end - p - 1
  // from wrapping. The + 1 in the comparison is the NUL: a signature of one byte needs two bytes
  // behind its length byte.
  uint32_t sig_len = base[p];
  if (end - p - 1 < sig_len + 1)
    return KEST_INVALID_VARIANT_SIGNATURE_LENGTH_OUT_OF_BOUNDS;
  const unsigned char *sig = base + p + 1;
  // One basic type code (or "v") is a valid signature; only longer ones
  // need the full grammar check.
  if (sig_len != 1 || !(is_basic_code(sig[0]) || sig[0] == KEST_TYPE_VARIANT)) {
    KestValidity v = _kest_validate_signature_data(reinterpret_cast<const char *>(sig), int(sig_len));
    // Running out of memory says nothing about the data and passes through unchanged. Any other
    // grammar defect is folded into one code, so the caller learns that the variant's signature is
    // bad but not why.
    if (v == KEST_VALIDITY_UNKNOWN_OOM_ERROR)
      return v;
    if (v != KEST_VALID)
      return KEST_INVALID_VARIANT_SIGNATURE_BAD;
  }
  if (sig[sig_len] != 0)
    return KEST_INVALID_VARIANT_SIGNATURE_MISSING_NUL;
  // An empty signature passes the grammar check, so it needs this test of its own, and it must
  // come before sig[0] is used as a type code.
  if (sig_len == 0)
    return KEST_INVALID_VARIANT_SIGNATURE_EMPTY;
  p += sig_len + 2;

  // Brings p to the start of the contained value, so the alignment step inside check_value has
  // nothing left to skip.
  KestValidity v = align(alignment_of_signature_byte(sig[0]));
  if (v != KEST_VALID)
    return v;
  const unsigned char *t = sig;
  const unsigned char *t_end = sig + sig_len;
  // The type comes from the data, so a variant can hold another variant without the outer
  // signature showing it. Raising depth here is what bounds that recursion.
  v = check_value(t, t_end, depth + 1);
  if (v != KEST_VALID)
    return v;
  // A variant holds exactly one value. For the signature "vv" the first value uses up one code,
  // and the cursor stops short of the end.
  if (t != t_end)
    return KEST_INVALID_VARIANT_SIGNATURE_SPECIFIES_MULTIPLE_VALUES;
  return KEST_VALID;
}

KestValidity BodyChecker::check_value(const unsigned char *&t, const unsigned char *t_end, int depth) {
  // Values at the top level have depth 0, so depth 64 is still accepted and 65 is refused.
  if (depth > KEST_MAXIMUM_VALUE_NESTING_DEPTH)
    return KEST_INVALID_NESTED_TOO_DEEPLY;
  // A value takes at least one byte, so nothing fits at end. This test also lets the signature and
  // variant cases read their length byte at p directly.
  if (p >= end)
    return KEST_INVALID_NOT_ENOUGH_DATA;

  unsigned char c = *t;
  KestValidity v;
  switch (c) {
    case KEST_TYPE_BYTE:
      ++p;
      ++t;
      return KEST_VALID;

    case KEST_TYPE_BOOLEAN:
    case KEST_TYPE_INT16:
    case KEST_TYPE_UINT16:
    case KEST_TYPE_INT32:
    case KEST_TYPE_UINT32:
    case KEST_TYPE_UNIX_FD:
    case KEST_TYPE_INT64:
    case KEST_TYPE_UINT64:
    case KEST_TYPE_DOUBLE: {
      int size = _kest_type_fixed_size(c);
      uint32_t aligned = (p + uint32_t(size) - 1) & ~(uint32_t(size) - 1);
      // Asked before the padding is examined, so truncated data is reported as too short even when
      // the padding that is present isn't NUL.
      if (aligned >= end)
        return KEST_INVALID_NOT_ENOUGH_DATA;
      v = align(size);
      if (v != KEST_VALID)
        return v;
      // The whole value must lie inside the range before any of it is read.
      if (end - p < uint32_t(size))
        return KEST_INVALID_NOT_ENOUGH_DATA;
      if (c == KEST_TYPE_BOOLEAN && read_u32(p) > 1)
        return KEST_INVALID_BOOLEAN_NOT_ZERO_OR_ONE;
      p += uint32_t(size);
      ++t;
      return KEST_VALID;
    }

    case KEST_TYPE_STRING:
    case KEST_TYPE_OBJECT_PATH: {
      v = align_length_word();
      if (v != KEST_VALID)
        return v;
      uint32_t len = read_u32(p);
      p += 4;
      if (len > end - p)
        return KEST_INVALID_LENGTH_OUT_OF_BOUNDS;
      if (c == KEST_TYPE_OBJECT_PATH) {
        if (!_kest_validate_path(value_str, int(p), int(len)))
          return KEST_INVALID_BAD_PATH;
      } else if (!_kest_string_validate_utf8(value_str, int(p), int(len))) {
        return KEST_INVALID_BAD_UTF8_IN_STRING;
      }
      // The length leaves out the closing NUL, which needs a byte of its own: a text of 3 bytes
      // takes 4 + 3 + 1 = 8. When p has reached end there is no room for it.
      p += len;
      if (p >= end)
        return KEST_INVALID_NOT_ENOUGH_DATA;
      if (base[p] != 0)
        return KEST_INVALID_STRING_MISSING_NUL;
      ++p;
      ++t;
      return KEST_VALID;
    }

    case KEST_TYPE_SIGNATURE: {
      uint32_t len = base[p];
      if (end - p - 1 < len + 1)
        return KEST_INVALID_SIGNATURE_LENGTH_OUT_OF_BOUNDS;
      // Unlike in a variant, the precise grammar defect goes back to the caller. An empty
      // signature is accepted as a value.
      v = _kest_validate_signature_data(reinterpret_cast<const char *>(base + p + 1), int(len));
      if (v != KEST_VALID)
        return v;
      if (base[p + 1 + len] != 0)
        return KEST_INVALID_SIGNATURE_MISSING_NUL;
      p += len + 2;
      ++t;
      return KEST_VALID;
    }

    case KEST_TYPE_ARRAY:
      return check_array(t, t_end, depth);

    case KEST_TYPE_VARIANT:
      v = check_variant(depth);
      if (v != KEST_VALID)
        return v;
      // check_variant walked only the embedded signature, so the variant code in the outer one is
      // stepped over here. check_array moves t by itself.
      ++t;
      return KEST_VALID;

    case KEST_STRUCT_BEGIN_CHAR:
    case KEST_DICT_ENTRY_BEGIN_CHAR: {
      v = align(8);
      if (v != KEST_VALID)
        return v;
      ++t;
      // Nested structs and dict entries are consumed whole by the recursive calls, closing
      // brackets included. A closing bracket seen at this level is therefore the one that ends
      // this container.
      while (t < t_end && *t != KEST_STRUCT_END_CHAR && *t != KEST_DICT_ENTRY_END_CHAR) {
        v = check_value(t, t_end, depth + 1);
        if (v != KEST_VALID)
          return v;
      }
      if (t < t_end)
        ++t;
      return KEST_VALID;
    }

    default:
      return KEST_INVALID_UNKNOWN_TYPECODE;
  }
}

}  // namespace

KestValidity _kest_validate_body_with_reason(const KestString *expected_signature,
                                             int expected_signature_start, int byte_order,
                                             int *bytes_remaining, const KestString *value_str,
                                             int value_pos, int len) {
  const unsigned char *sig =
      reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(expected_signature));
  int sig_total = _kest_string_get_length(expected_signature);
  const unsigned char *t = sig + expected_signature_start;
  const unsigned char *t_end = t;
  // Stops at a NUL, so a signature stored inside a larger string can be used in place.
  while (t_end < sig + sig_total && *t_end != 0)
    ++t_end;

  BodyChecker checker;
  checker.value_str = value_str;
  checker.base = reinterpret_cast<const unsigned char *>(_kest_string_get_const_data(value_str));
  checker.p = uint32_t(value_pos);
  // An absolute offset, not a length: with value_pos 16 and len 8 the checker works on bytes 16 to
  // 23 and aligns by those numbers.
  checker.end = uint32_t(value_pos) + uint32_t(len);
  checker.little_endian = byte_order == KEST_LITTLE_ENDIAN;

  // One round handles one complete type, so a signature of several types describes several values
  // in a row. With an empty signature the loop doesn't run and the len bytes are left over.
  while (t < t_end) {
    KestValidity v = checker.check_value(t, t_end, 0);
    if (v != KEST_VALID)
      return v;
  }

  uint32_t left = checker.end - checker.p;
  // The count is written on success alone; after a failed value the caller's variable keeps its
  // old content.
  if (bytes_remaining != nullptr) {
    *bytes_remaining = int(left);
    return KEST_VALID;
  }
  if (left > 0)
    return KEST_INVALID_TOO_MUCH_DATA;
  return KEST_VALID;
}

const char *_kest_validity_to_error_message(KestValidity validity) {
  // There is no default label, so a compiler that checks switches over enums can point at a code
  // added without a text. Numbers outside the enum fall through to the general answer at the end.
  switch (validity) {
    case KEST_VALIDITY_UNKNOWN_OOM_ERROR: return "Out of memory";
    case KEST_INVALID_FOR_UNKNOWN_REASON: return "Unknown reason";
    case KEST_VALID_BUT_INCOMPLETE: return "Valid but incomplete";
    case KEST_VALIDITY_UNKNOWN: return "Validity unknown";
    case KEST_VALID: return "Valid";
    case KEST_INVALID_UNKNOWN_TYPECODE: return "Unknown typecode";
    case KEST_INVALID_MISSING_ARRAY_ELEMENT_TYPE: return "Missing array element type";
    case KEST_INVALID_SIGNATURE_TOO_LONG: return "Signature is too long";
    case KEST_INVALID_EXCEEDED_MAXIMUM_ARRAY_RECURSION: return "Exceeded maximum array recursion";
    case KEST_INVALID_EXCEEDED_MAXIMUM_STRUCT_RECURSION: return "Exceeded maximum struct recursion";
    case KEST_INVALID_STRUCT_ENDED_BUT_NOT_STARTED: return "Struct ended but not started";
    case KEST_INVALID_STRUCT_STARTED_BUT_NOT_ENDED: return "Struct started but not ended";
    case KEST_INVALID_STRUCT_HAS_NO_FIELDS: return "Struct has no fields";
    case KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL: return "Alignment padding not null";
    case KEST_INVALID_BOOLEAN_NOT_ZERO_OR_ONE: return "Boolean is not zero or one";
    case KEST_INVALID_NOT_ENOUGH_DATA: return "Not enough data";
    case KEST_INVALID_TOO_MUCH_DATA: return "Too much data";
    case KEST_INVALID_BAD_BYTE_ORDER: return "Bad byte order";
    case KEST_INVALID_BAD_PROTOCOL_VERSION: return "Bad protocol version";
    case KEST_INVALID_BAD_MESSAGE_TYPE: return "Bad message type";
    case KEST_INVALID_BAD_SERIAL: return "Bad serial";
    case KEST_INVALID_INSANE_FIELDS_ARRAY_LENGTH: return "Insane fields array length";
    case KEST_INVALID_INSANE_BODY_LENGTH: return "Insane body length";
    case KEST_INVALID_MESSAGE_TOO_LONG: return "Message too long";
    case KEST_INVALID_HEADER_FIELD_CODE: return "Header field code";
    case KEST_INVALID_HEADER_FIELD_HAS_WRONG_TYPE: return "Header field has wrong type";
    case KEST_INVALID_USES_LOCAL_INTERFACE: return "Uses local interface";
    case KEST_INVALID_USES_LOCAL_PATH: return "Uses local path";
    case KEST_INVALID_HEADER_FIELD_APPEARS_TWICE: return "Header field appears twice";
    case KEST_INVALID_BAD_DESTINATION: return "Bad destination";
    case KEST_INVALID_BAD_INTERFACE: return "Bad interface";
    case KEST_INVALID_BAD_MEMBER: return "Bad member";
    case KEST_INVALID_BAD_ERROR_NAME: return "Bad error name";
    case KEST_INVALID_BAD_SENDER: return "Bad sender";
    case KEST_INVALID_MISSING_PATH: return "Missing path";
    case KEST_INVALID_MISSING_INTERFACE: return "Missing interface";
    case KEST_INVALID_MISSING_MEMBER: return "Missing member";
    case KEST_INVALID_MISSING_ERROR_NAME: return "Missing error name";
    case KEST_INVALID_MISSING_REPLY_SERIAL: return "Missing reply serial";
    case KEST_INVALID_LENGTH_OUT_OF_BOUNDS: return "Length out of bounds";
    case KEST_INVALID_ARRAY_LENGTH_EXCEEDS_MAXIMUM: return "Array length exceeds maximum";
    case KEST_INVALID_BAD_PATH: return "Bad path";
    case KEST_INVALID_SIGNATURE_LENGTH_OUT_OF_BOUNDS: return "Signature length out of bounds";
    case KEST_INVALID_BAD_UTF8_IN_STRING: return "Bad utf8 in string";
    case KEST_INVALID_ARRAY_LENGTH_INCORRECT: return "Array length incorrect";
    case KEST_INVALID_VARIANT_SIGNATURE_LENGTH_OUT_OF_BOUNDS: return "Variant signature length out of bounds";
    case KEST_INVALID_VARIANT_SIGNATURE_BAD: return "Variant signature bad";
    case KEST_INVALID_VARIANT_SIGNATURE_EMPTY: return "Variant signature empty";
    case KEST_INVALID_VARIANT_SIGNATURE_SPECIFIES_MULTIPLE_VALUES:
      return "Variant signature specifies multiple values";
    case KEST_INVALID_VARIANT_SIGNATURE_MISSING_NUL: return "Variant signature missing nul";
    case KEST_INVALID_STRING_MISSING_NUL: return "String missing nul";
    case KEST_INVALID_SIGNATURE_MISSING_NUL: return "Signature missing nul";
    case KEST_INVALID_EXCEEDED_MAXIMUM_DICT_ENTRY_RECURSION: return "Exceeded maximum dict entry recursion";
    case KEST_INVALID_DICT_ENTRY_ENDED_BUT_NOT_STARTED: return "Dict entry ended but not started";
    case KEST_INVALID_DICT_ENTRY_STARTED_BUT_NOT_ENDED: return "Dict entry started but not ended";
    case KEST_INVALID_DICT_ENTRY_HAS_NO_FIELDS: return "Dict entry has no fields";
    case KEST_INVALID_DICT_ENTRY_HAS_ONLY_ONE_FIELD: return "Dict entry has only one field";
    case KEST_INVALID_DICT_ENTRY_HAS_TOO_MANY_FIELDS: return "Dict entry has too many fields";
    case KEST_INVALID_DICT_ENTRY_NOT_INSIDE_ARRAY: return "Dict entry not inside array";
    case KEST_INVALID_DICT_KEY_MUST_BE_BASIC_TYPE: return "Dict key must be basic type";
    case KEST_INVALID_MISSING_UNIX_FDS: return "Invalid";
    case KEST_INVALID_NESTED_TOO_DEEPLY:
      return "Variants cannot be used to create a hugely recursive tree of values";
    case KEST_VALIDITY_LAST: break;
  }
  return "Invalid";
}
