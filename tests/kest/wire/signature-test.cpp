// The public signature iterator and signature checks.
#include "kest/kest-signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest/foundation/fault-injection.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/kest-protocol.h"
#include "tests/support/check-capture.h"

namespace {

// Checks that the signature iterator splits type strings into complete types, enters and leaves
// containers correctly, and that the validators accept or reject signatures with the expected
// error. The walking tests turn a whole traversal into one string through a recursive helper, so
// nested results can be compared with a table of literals. Other tests step the iterator by hand
// at container boundaries, provoke argument checks while capturing stderr, and make an allocation
// fail. The validation tests run the same signatures through both the general validator and the
// one that demands a single complete type.
std::string current_signature(const KestSignatureIter *iter) {
  char *s = kest_signature_iter_get_signature(iter);
  EXPECT_NE(s, nullptr);
  // EXPECT_NE doesn't stop the test, so a null result still gets here, and building a std::string
  // from null would be undefined behaviour.
  std::string out = s != nullptr ? s : "";
  kest_free(s);
  return out;
}

// Walks a signature and describes it: each complete type as its code and
// signature, containers followed by their contents in brackets.
std::string describe(KestSignatureIter *iter) {
  std::string out;
  while (kest_signature_iter_get_current_type(iter) != KEST_TYPE_INVALID) {
    int type = kest_signature_iter_get_current_type(iter);
    out += char(type);
    out += "=" + current_signature(iter) + " ";
    // Variants are left out on purpose: a signature doesn't say what a variant holds, and a
    // sub-iterator on "v" would read the types after it, listing them twice.
    if (type == KEST_TYPE_ARRAY || type == KEST_TYPE_STRUCT || type == KEST_TYPE_DICT_ENTRY) {
      KestSignatureIter sub;
      // Recursing leaves the outer iterator on the container, so the next call below steps over
      // all of it: in "a{sv}(ii)s" it goes from "a{sv}" to "(ii)".
      kest_signature_iter_recurse(iter, &sub);
      out += "[ " + describe(&sub) + "] ";
    }
    if (!kest_signature_iter_next(iter))
      break;
  }
  return out;
}

TEST(SignatureIter, WalksNestedTypes) {
  struct Case {
    const char *signature;
    const char *walk;
  };
  // Structs and dict entries print as "r" and "e", codes that differ from the bracket opening
  // their signature. Each level adds its own trailing space, which the literals must match
  // exactly.
  const Case cases[] = {
      {"", ""},
      {"i", "i=i "},
      {"isv", "i=i s=s v=v "},
      {"a{sv}(ii)s", "a=a{sv} [ e={sv} [ s=s v=v ] ] r=(ii) [ i=i i=i ] s=s "},
      {"aai", "a=aai [ a=ai [ i=i ] ] "},
      {"(a(y)v)y", "r=(a(y)v) [ a=a(y) [ r=(y) [ y=y ] ] v=v ] y=y "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.signature);
    KestSignatureIter iter;
    kest_signature_iter_init(&iter, c.signature);
    EXPECT_EQ(describe(&iter), c.walk);
  }
}

TEST(SignatureIter, ArrayElementIsTheOnlyElement) {
  KestSignatureIter iter, sub;
  // Two complete types, "ai" and "i".
  kest_signature_iter_init(&iter, "aii");
  EXPECT_EQ(kest_signature_iter_get_element_type(&iter), KEST_TYPE_INT32);
  kest_signature_iter_recurse(&iter, &sub);
  EXPECT_EQ(kest_signature_iter_get_current_type(&sub), KEST_TYPE_INT32);
  // The element type is followed by another "i", which is not part of the
  // array.
  EXPECT_FALSE(kest_signature_iter_next(&sub));
  // Asking again must not slip past the end of the array onto the second "i".
  EXPECT_FALSE(kest_signature_iter_next(&sub));

  // Moving the sub-iterator hasn't moved the outer one, which still steps from "ai" to "i".
  EXPECT_TRUE(kest_signature_iter_next(&iter));
  EXPECT_EQ(kest_signature_iter_get_current_type(&iter), KEST_TYPE_INT32);
  EXPECT_FALSE(kest_signature_iter_next(&iter));
  EXPECT_EQ(kest_signature_iter_get_current_type(&iter), KEST_TYPE_INVALID);
}

TEST(SignatureIter, StructEndsAtItsBracket) {
  KestSignatureIter iter, sub;
  // The "i" after the bracket belongs to the outer level and must stay out of the sub-iterator's
  // reach.
  kest_signature_iter_init(&iter, "(is)i");
  kest_signature_iter_recurse(&iter, &sub);
  EXPECT_TRUE(kest_signature_iter_next(&sub));
  EXPECT_EQ(kest_signature_iter_get_current_type(&sub), KEST_TYPE_STRING);
  EXPECT_FALSE(kest_signature_iter_next(&sub));
  // Once finished it stays finished.
  EXPECT_FALSE(kest_signature_iter_next(&sub));
  EXPECT_EQ(kest_signature_iter_get_current_type(&sub), KEST_TYPE_INVALID);
  // A variant's sub-iterator starts after the "v".
  kest_signature_iter_init(&iter, "vi");
  kest_signature_iter_recurse(&iter, &sub);
  EXPECT_EQ(kest_signature_iter_get_current_type(&sub), KEST_TYPE_INT32);
}

TEST(SignatureIter, ArgumentChecks) {
  KestSignatureIter iter, sub;
  kest_signature_iter_init(&iter, "i");
  int element = -1;
  std::string err = kest_test::capture_stderr([&] { element = kest_signature_iter_get_element_type(&iter); });
  EXPECT_EQ(element, KEST_TYPE_INVALID);
  // The expected text quotes the failed condition, spacing included, so rewording that check in
  // the library means changing this string too.
  EXPECT_THAT(err, testing::HasSubstr(kest_test::check_failure_text(
                       "kest_signature_iter_get_current_type (iter) == KEST_TYPE_ARRAY")));
  err = kest_test::capture_stderr([&] { kest_signature_iter_recurse(&iter, &sub); });
  EXPECT_THAT(err, testing::HasSubstr(kest_test::check_failure_text(
                       "kest_type_is_container (kest_signature_iter_get_current_type (iter))")));
}

TEST(SignatureIter, CopyFailsCleanlyWhenMemoryRunsOut) {
  if (!kest_fault_injection_enabled)
    GTEST_SKIP() << "no allocation-failure injection";
  KestSignatureIter iter;
  kest_signature_iter_init(&iter, "a{sv}");
  // Armed after the iterator is set up, so the signature copy is what meets the failure.
  _kest_fault_fail_nth_allocation(1, false);
  char *s = kest_signature_iter_get_signature(&iter);
  // Disarmed before anything else runs, so the fault can't carry over into later code.
  _kest_fault_disarm();
  EXPECT_EQ(s, nullptr);
}

// For a malformed signature both validators must give the same message. Where only "single" is
// false, as with "ii", the message applies to the single-type validator alone.
TEST(SignatureValidate, ErrorsNameTheDefect) {
  struct Case {
    const char *signature;
    bool valid;
    bool single;
    const char *message;
  };
  const Case cases[] = {
      {"a{sv}", true, true, nullptr},
      {"(ii)", true, true, nullptr},
      {"ii", true, false, "Exactly one complete type required in signature"},
      {"", true, false, "Exactly one complete type required in signature"},
      {"a{sv}i", true, false, "Exactly one complete type required in signature"},
      {"()", false, false, "Struct has no fields"},
      {"a{vs}", false, false, "Dict key must be basic type"},
      {"{ss}", false, false, "Dict entry not inside array"},
      {"a", false, false, "Missing array element type"},
      {"z", false, false, "Unknown typecode"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.signature);
    KestError error = KEST_ERROR_INIT;
    EXPECT_EQ(bool(kest_signature_validate(c.signature, &error)), c.valid);
    if (!c.valid) {
      EXPECT_STREQ(error.name, KEST_ERROR_INVALID_SIGNATURE);
      EXPECT_STREQ(error.message, c.message);
    }
    // The same error is passed to the next validator, so it must be freed first. This also runs
    // after a success, when no error was set.
    kest_error_free(&error);

    EXPECT_EQ(bool(kest_signature_validate_single(c.signature, &error)), c.single);
    if (!c.single) {
      EXPECT_STREQ(error.name, KEST_ERROR_INVALID_SIGNATURE);
      EXPECT_STREQ(error.message, c.message);
    }
    kest_error_free(&error);
    // A null error is allowed.
    EXPECT_EQ(bool(kest_signature_validate_single(c.signature, nullptr)), c.single);
  }
}

TEST(SignatureValidate, LengthLimit) {
  // Each "y" is a complete type by itself, so length is the only thing that can make these strings
  // invalid.
  std::string longest(255, 'y');
  EXPECT_TRUE(kest_signature_validate(longest.c_str(), nullptr));
  std::string too_long(1000, 'y');
  KestError error = KEST_ERROR_INIT;
  EXPECT_FALSE(kest_signature_validate(too_long.c_str(), &error));
  EXPECT_STREQ(error.message, "Signature is too long");
  kest_error_free(&error);
}

}  // namespace
