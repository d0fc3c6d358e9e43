// The public name checks: their verdicts, the error each sets, null
// arguments, and running out of memory while building the message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kest/foundation/fault-injection.h"
#include "kest/kest.h"
#include "tests/support/check-capture.h"

namespace {

using Validator = kest_bool_t (*)(const char *, KestError *);

// One row of the verdict table. A null `message` marks the text as valid; otherwise it is the
// exact message the error must carry, so one field holds both the expected verdict and the
// expected text.
struct Case {
  const char *label;
  Validator validate;
  const char *text;
  const char *message;  // null: valid
};

// Messages for names and paths quote the rejected text, while the UTF-8 message leaves it out. In
// the UTF-8 rows, \xc3\xa9 is one complete two-byte character, \x80 is a continuation byte with no
// lead byte, and \xc0\xaf spells '/' (0x2f) in two bytes where one is enough.
const Case kCases[] = {
    {"path: root", kest_validate_path, "/", nullptr},
    {"path: elements", kest_validate_path, "/org/example/Obj_1", nullptr},
    {"path: empty", kest_validate_path, "", "Object path was not valid: ''"},
    {"path: relative", kest_validate_path, "org/x", "Object path was not valid: 'org/x'"},
    {"path: empty element", kest_validate_path, "/not//valid", "Object path was not valid: '/not//valid'"},
    {"path: trailing slash", kest_validate_path, "/a/", "Object path was not valid: '/a/'"},
    {"path: bad character", kest_validate_path, "/a-b", "Object path was not valid: '/a-b'"},

    {"interface: two elements", kest_validate_interface, "org.x", nullptr},
    {"interface: underscores and digits", kest_validate_interface, "_a.b_2.C3", nullptr},
    {"interface: one element", kest_validate_interface, "org", "Interface name was not valid: 'org'"},
    {"interface: empty", kest_validate_interface, "", "Interface name was not valid: ''"},
    {"interface: element starts with digit", kest_validate_interface, "org.1x",
     "Interface name was not valid: 'org.1x'"},
    {"interface: empty element", kest_validate_interface, "org..x", "Interface name was not valid: 'org..x'"},
    {"interface: hyphen", kest_validate_interface, "org.a-b", "Interface name was not valid: 'org.a-b'"},

    {"member: plain", kest_validate_member, "Changed", nullptr},
    {"member: underscore first", kest_validate_member, "_x9", nullptr},
    {"member: empty", kest_validate_member, "", "Member name was not valid: ''"},
    {"member: digit first", kest_validate_member, "9x", "Member name was not valid: '9x'"},
    {"member: dot", kest_validate_member, "a.b", "Member name was not valid: 'a.b'"},
    {"member: hyphen", kest_validate_member, "a-b", "Member name was not valid: 'a-b'"},

    {"error name: valid", kest_validate_error_name, "org.example.Error.Failed", nullptr},
    {"error name: one element", kest_validate_error_name, "Failed", "Error name was not valid: 'Failed'"},
    {"error name: trailing dot", kest_validate_error_name, "org.x.", "Error name was not valid: 'org.x.'"},

    {"bus name: well-known", kest_validate_bus_name, "org.example.Service", nullptr},
    {"bus name: hyphen allowed", kest_validate_bus_name, "org.ex-ample", nullptr},
    {"bus name: unique", kest_validate_bus_name, ":1.42", nullptr},
    {"bus name: one element", kest_validate_bus_name, "org", "Bus name was not valid: 'org'"},
    {"bus name: empty", kest_validate_bus_name, "", "Bus name was not valid: ''"},
    {"bus name: well-known digit first", kest_validate_bus_name, "org.1x", "Bus name was not valid: 'org.1x'"},
    {"bus name: slash", kest_validate_bus_name, "org/x.y", "Bus name was not valid: 'org/x.y'"},

    {"utf8: ascii", kest_validate_utf8, "plain text", nullptr},
    {"utf8: two-byte", kest_validate_utf8, "caf\xc3\xa9", nullptr},
    {"utf8: empty", kest_validate_utf8, "", nullptr},
    {"utf8: lone continuation byte", kest_validate_utf8, "a\x80", "String was not valid UTF-8"},
    {"utf8: truncated sequence", kest_validate_utf8, "\xc3", "String was not valid UTF-8"},
    {"utf8: overlong", kest_validate_utf8, "\xc0\xaf", "String was not valid UTF-8"},
};

// Runs each row twice, with an error to fill and with a null error, and requires the same verdict
// from both calls.
TEST(ValidatePublic, VerdictsAndErrors) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.label);
    KestError error;
    // The error must be initialized before the call, because a valid text leaves it untouched and
    // it is then asked whether it is set.
    kest_error_init(&error);
    kest_bool_t valid = c.validate(c.text, &error);
    if (c.message == nullptr) {
      EXPECT_TRUE(valid);
      EXPECT_FALSE(kest_error_is_set(&error));
    } else {
      EXPECT_FALSE(valid);
      // Fatal, because the name and message read below exist only in a set error. A failure here
      // ends the whole test, so later rows are not run.
      ASSERT_TRUE(kest_error_is_set(&error));
      EXPECT_STREQ(error.name, KEST_ERROR_INVALID_ARGS);
      EXPECT_STREQ(error.message, c.message);
    }
    // Frees the error after its message has been compared and on both branches. The verdict lives
    // on in `valid` for the second call.
    kest_error_free(&error);
    // Without an error the verdict is the same.
    EXPECT_EQ(c.validate(c.text, nullptr), valid);
  }
}

// A null text is treated as a caller mistake, not as an invalid name: the verdict is false and the
// failed condition goes to stderr, but the error stays unset.
TEST(ValidatePublic, NullArgumentIsAnArgumentCheck) {
  struct NullCase {
    Validator validate;
    // Text of the condition that must appear in the failure output; it also labels the row in the
    // trace.
    const char *condition;
  };
  const NullCase cases[] = {
      {kest_validate_path, "path != NULL"},         {kest_validate_interface, "name != NULL"},
      {kest_validate_member, "name != NULL"},       {kest_validate_error_name, "name != NULL"},
      {kest_validate_bus_name, "name != NULL"},     {kest_validate_utf8, "text != NULL"},
  };
  for (const NullCase &c : cases) {
    SCOPED_TRACE(c.condition);
    KestError error;
    kest_error_init(&error);
    // Starts as true so that the false expected below can only come from the validator's return
    // value.
    kest_bool_t valid = KEST_TRUE;
    // The lambda captures by reference, so the verdict reaches `valid` while stderr is being
    // collected into `err`.
    std::string err = kest_test::capture_stderr([&] { valid = c.validate(nullptr, &error); });
    EXPECT_FALSE(valid);
    EXPECT_FALSE(kest_error_is_set(&error));
    EXPECT_THAT(err, testing::HasSubstr(kest_test::check_failure_text(c.condition)));
  }
}

// When the message cannot be built, the text is still rejected, but the error reports the lack of
// memory instead of invalid arguments.
TEST(ValidatePublic, NoMemoryForTheMessageIsReportedAsSuch) {
  // Without injection the allocation would succeed and the error name expected below could not
  // appear.
  if (!kest_fault_injection_enabled)
    GTEST_SKIP() << "no allocation-failure injection";
  KestError error;
  kest_error_init(&error);
  // Makes the first allocation after this point fail. The path must be an invalid one, since a
  // valid path needs no message.
  _kest_fault_fail_nth_allocation(1, true);
  kest_bool_t valid = kest_validate_path("/a//b", &error);
  // Disarmed before any check, so the fault cannot outlive this test even when the fatal assertion
  // below returns early.
  _kest_fault_disarm();
  EXPECT_FALSE(valid);
  ASSERT_TRUE(kest_error_is_set(&error));
  EXPECT_STREQ(error.name, KEST_ERROR_NO_MEMORY);
  EXPECT_STREQ(error.message, "Not enough memory");
  kest_error_free(&error);
}

}  // namespace
