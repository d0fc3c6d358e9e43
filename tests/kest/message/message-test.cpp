// Tests of the message object: creation, header fields, argument checks,
// the cache, counters, data slots, copies with descriptors, locking,
// marshalling and demarshalling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kest/foundation/counter.h"
#include "kest/foundation/fault-injection.h"
#include "kest/kest-message.h"
#include "kest/foundation/memory-internal.h"
#include "kest/message/message.h"
#include "tests/kest/message/message-data.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"

namespace {

using kest_test::Bytes;
using kest_test::MessagePtr;
using testing::HasSubstr;

// Building a std::string from a null pointer is undefined behaviour, so null is turned into
// visible text first. Expected and actual values both pass through here, which lets one comparison
// cover present and absent fields and still print something readable on failure. No expected value
// may itself be "(null)", since it would compare equal to an absent field.
std::string str_or_null(const char *s) { return s ? s : "(null)"; }

// Fields ------------------------------------------------------------------

TEST(MessageCreate, MethodCallWithoutOptionalNamesHasOnlyPathAndMember) {
  MessagePtr m(kest_message_new_method_call(nullptr, "/a", nullptr, "B"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(kest_message_get_type(m.get()), KEST_MESSAGE_TYPE_METHOD_CALL);
  EXPECT_STREQ(kest_message_get_path(m.get()), "/a");
  EXPECT_STREQ(kest_message_get_member(m.get()), "B");
  // Absent names read back as null, while an absent signature reads back as the empty string.
  // Callers may therefore compare the signature without a null test, but not the names.
  EXPECT_EQ(kest_message_get_interface(m.get()), nullptr);
  EXPECT_EQ(kest_message_get_destination(m.get()), nullptr);
  EXPECT_STREQ(kest_message_get_signature(m.get()), "");
  EXPECT_EQ(kest_message_get_serial(m.get()), 0u);
  EXPECT_EQ(kest_message_get_reply_serial(m.get()), 0u);
  EXPECT_FALSE(kest_message_get_no_reply(m.get()));
  EXPECT_TRUE(kest_message_get_auto_start(m.get()));

  // The PATH struct (ends at 27) and the MEMBER struct (at 32, ends at 42):
  // a field array of 26 bytes and a header padded to 48.
  Bytes wire = kest_test::marshal(m.get());
  // The fixed part takes 16 bytes. The path field starts there with 8 bytes before its text, then
  // "/a" and a NUL: 16 + 8 + 3 = 27. Fields start on multiples of 8, so the member starts at 32
  // and ends at 32 + 8 + 2 = 42. The array length is 42 - 16 = 26, which counts the gap between
  // the fields but not the 6 bytes that pad the header to 48.
  ASSERT_EQ(wire.size(), 48u);
  EXPECT_EQ(wire[0], KEST_HOST_BYTE_ORDER);
  EXPECT_EQ(wire[1], KEST_MESSAGE_TYPE_METHOD_CALL);
  EXPECT_EQ(wire[3], 1);
  // The body length sits at offset 4 and the length of the field array at offset 12. Later tests
  // damage these same offsets, and the serial at offset 8, to provoke load errors.
  EXPECT_EQ(kest_test::read_u32(wire, 4), 0u);
  EXPECT_EQ(kest_test::read_u32(wire, 12), 26u);
  EXPECT_EQ(wire[16], KEST_HEADER_FIELD_PATH);
  EXPECT_EQ(wire[32], KEST_HEADER_FIELD_MEMBER);
}

// One call feeds both kinds of reply, so the table can check what a reply takes over from it: the
// call's sender becomes the destination and the call's serial becomes the reply serial. Path,
// interface and member are not carried over.
TEST(MessageCreate, EachKindGetsItsFieldsAndFlags) {
  MessagePtr call(kest_message_new_method_call("org.x.Dest", "/o/p", "org.x.Iface", "Do"));
  ASSERT_NE(call, nullptr);
  // The serial must be set before the replies are made, because creating a reply to a message with
  // serial 0 fails its argument check.
  kest_message_set_serial(call.get(), 42);
  ASSERT_TRUE(kest_message_set_sender(call.get(), ":1.7"));

  MessagePtr ret(kest_message_new_method_return(call.get()));
  MessagePtr sig(kest_message_new_signal("/s", "org.x.Sig", "Changed"));
  MessagePtr err(kest_message_new_error(call.get(), "org.x.Error.Bad", "went wrong"));
  MessagePtr errp(kest_message_new_error_printf(call.get(), "org.x.Error.Bad", "code %d: %s", 7, "no"));
  // Type 9 has no name in the type table but is accepted all the same; only type 0 is refused at
  // creation. Such a message starts with no fields and without the no-reply flag.
  MessagePtr plain(kest_message_new(9));
  ASSERT_TRUE(ret && sig && err && errp && plain);

  // Types are written as plain numbers so that the table also pins the values of the constants. A
  // null string stands for an absent field and goes through str_or_null; the signature is never
  // null and is compared directly.
  struct Expect {
    const char *what;
    KestMessage *m;
    int type;
    const char *destination, *path, *interface, *member, *error_name, *signature;
    uint32_t reply_serial;
    bool no_reply;
  } table[] = {
      {"call", call.get(), 1, "org.x.Dest", "/o/p", "org.x.Iface", "Do", nullptr, "", 0, false},
      {"return", ret.get(), 2, ":1.7", nullptr, nullptr, nullptr, nullptr, "", 42, true},
      {"signal", sig.get(), 4, nullptr, "/s", "org.x.Sig", "Changed", nullptr, "", 0, true},
      {"error", err.get(), 3, ":1.7", nullptr, nullptr, nullptr, "org.x.Error.Bad", "s", 42, true},
      {"error printf", errp.get(), 3, ":1.7", nullptr, nullptr, nullptr, "org.x.Error.Bad", "s", 42, true},
      {"other type", plain.get(), 9, nullptr, nullptr, nullptr, nullptr, nullptr, "", 0, false},
  };
  for (const Expect &e : table) {
    SCOPED_TRACE(e.what);
    EXPECT_EQ(kest_message_get_type(e.m), e.type);
    EXPECT_EQ(str_or_null(kest_message_get_destination(e.m)), str_or_null(e.destination));
    EXPECT_EQ(str_or_null(kest_message_get_path(e.m)), str_or_null(e.path));
    EXPECT_EQ(str_or_null(kest_message_get_interface(e.m)), str_or_null(e.interface));
    EXPECT_EQ(str_or_null(kest_message_get_member(e.m)), str_or_null(e.member));
    EXPECT_EQ(str_or_null(kest_message_get_error_name(e.m)), str_or_null(e.error_name));
    // Only the call was given a sender. Replies do not fill in their own sender, so null is
    // expected for every other row.
    EXPECT_EQ(str_or_null(kest_message_get_sender(e.m)), str_or_null(e.m == call.get() ? ":1.7" : nullptr));
    EXPECT_STREQ(kest_message_get_signature(e.m), e.signature);
    EXPECT_EQ(kest_message_get_reply_serial(e.m), e.reply_serial);
    EXPECT_EQ(bool(kest_message_get_no_reply(e.m)), e.no_reply);
    EXPECT_EQ(kest_message_get_serial(e.m), e.m == call.get() ? 42u : 0u);
    EXPECT_EQ(_kest_header_get_byte_order(&e.m->header), KEST_HOST_BYTE_ORDER);
  }

  // The error texts are the single string argument.
  KestError error = KEST_ERROR_INIT;
  // Reading the error back shows that the formatted text became the message's string argument:
  // "code %d: %s" with 7 and "no" gives "code 7: no".
  EXPECT_TRUE(kest_set_error_from_message(&error, errp.get()));
  EXPECT_STREQ(error.name, "org.x.Error.Bad");
  EXPECT_STREQ(error.message, "code 7: no");
  kest_error_free(&error);
}

// A call that carries no sender leaves its replies without a destination, and that is not an
// error. The serial 5 is still copied, so the reply can be matched. A null error text appends no
// argument at all, which is why signature and body are empty instead of holding an empty string.
TEST(MessageCreate, ReplyToCallWithoutSenderHasNoDestination) {
  MessagePtr call = kest_test::sendable_call("M", 5);
  MessagePtr ret(kest_message_new_method_return(call.get()));
  MessagePtr err(kest_message_new_error(call.get(), "a.b", nullptr));
  ASSERT_TRUE(ret && err);
  EXPECT_EQ(kest_message_get_destination(ret.get()), nullptr);
  EXPECT_EQ(kest_message_get_destination(err.get()), nullptr);
  EXPECT_STREQ(kest_message_get_signature(err.get()), "");
  EXPECT_EQ(_kest_string_get_length(&err->body), 0);
  EXPECT_EQ(kest_message_get_reply_serial(ret.get()), 5u);
}

TEST(MessageFields, SettersReplaceAndDeleteEveryStringField) {
  using Setter = kest_bool_t (*)(KestMessage *, const char *);
  using Getter = const char *(*)(KestMessage *);
  // Each field has a short and a longer value, so that replacing one makes the header grow and
  // moves whatever lies behind it. Deletion then makes it shrink.
  struct Field {
    const char *name;
    Setter set;
    Getter get;
    const char *first, *second;
  } fields[] = {
      {"path", kest_message_set_path, kest_message_get_path, "/x", "/a/much/longer/path"},
      {"interface", kest_message_set_interface, kest_message_get_interface, "a.b", "org.example.Longer"},
      {"member", kest_message_set_member, kest_message_get_member, "M", "AnotherMember"},
      {"error name", kest_message_set_error_name, kest_message_get_error_name, "e.f", "org.example.Error.X"},
      {"destination", kest_message_set_destination, kest_message_get_destination, "d.e", ":1.99"},
      {"sender", kest_message_set_sender, kest_message_get_sender, ":1.1", "org.example.sender"},
  };
  MessagePtr m(kest_message_new_method_call("org.d", "/p", "i.f", "Mem"));
  ASSERT_NE(m, nullptr);
  for (const Field &f : fields) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(f.set(m.get(), f.first));
    EXPECT_STREQ(f.get(m.get()), f.first);
    ASSERT_TRUE(f.set(m.get(), f.second));
    EXPECT_STREQ(f.get(m.get()), f.second);
    ASSERT_TRUE(f.set(m.get(), nullptr));
    EXPECT_EQ(f.get(m.get()), nullptr);
    ASSERT_TRUE(f.set(m.get(), nullptr));  // deleting an absent field
    // The field is put back after its deletion so that the loop over all fields below can find
    // every value again. An edit that shifted a neighbour without updating its cached position
    // would show up there.
    ASSERT_TRUE(f.set(m.get(), f.first));
  }
  // Every field survived the edits of the others.
  for (const Field &f : fields)
    EXPECT_STREQ(f.get(m.get()), f.first) << f.name;
  // The message has no body, so its marshalled size is the header alone, and that must end on a
  // multiple of 8 whatever edits came before.
  EXPECT_EQ(kest_test::marshal(m.get()).size() % 8, 0u);
}

TEST(MessageFields, HasAndIsPredicates) {
  MessagePtr bare(kest_message_new_method_call(nullptr, "/a", nullptr, "B"));
  MessagePtr full(kest_message_new_method_call("org.d", "/a", "x.y", "B"));
  MessagePtr sig(kest_message_new_signal("/a", "x.y", "B"));
  // The error further down replies to this call and needs a serial other than 0. The other
  // messages are not replied to and keep serial 0.
  kest_message_set_serial(bare.get(), 1);
  MessagePtr err(kest_message_new_error(bare.get(), "e.f", nullptr));
  MessagePtr plain(kest_message_new(KEST_MESSAGE_TYPE_METHOD_CALL));
  ASSERT_TRUE(bare && full && sig && err && plain);
  ASSERT_TRUE(kest_message_set_sender(full.get(), ":1.2"));

  // The predicates are evaluated while the table is being built, and the loop only compares the
  // results. The bool casts turn the library's own boolean type into one that compares with the
  // expected value. A call without an interface matches any interface asked for, while a call or
  // signal that has one must match it exactly; a null argument to the has_ functions that accept
  // it asks whether the field is absent.
  struct Case {
    const char *what;
    bool got, want;
  } cases[] = {
      {"is_method_call without interface", bool(kest_message_is_method_call(bare.get(), "x.y", "B")), true},
      {"is_method_call other member", bool(kest_message_is_method_call(bare.get(), "x.y", "C")), false},
      {"is_method_call equal interface", bool(kest_message_is_method_call(full.get(), "x.y", "B")), true},
      {"is_method_call other interface", bool(kest_message_is_method_call(full.get(), "x.z", "B")), false},
      {"is_method_call on a signal", bool(kest_message_is_method_call(sig.get(), "x.y", "B")), false},
      {"is_method_call without member", bool(kest_message_is_method_call(plain.get(), "x.y", "B")), false},
      {"is_signal", bool(kest_message_is_signal(sig.get(), "x.y", "B")), true},
      {"is_signal other interface", bool(kest_message_is_signal(sig.get(), "x.z", "B")), false},
      {"is_signal on a call", bool(kest_message_is_signal(full.get(), "x.y", "B")), false},
      {"is_error", bool(kest_message_is_error(err.get(), "e.f")), true},
      {"is_error other name", bool(kest_message_is_error(err.get(), "e.g")), false},
      {"is_error on a call", bool(kest_message_is_error(full.get(), "e.f")), false},
      {"has_path null without path", bool(kest_message_has_path(plain.get(), nullptr)), true},
      {"has_path null with path", bool(kest_message_has_path(bare.get(), nullptr)), false},
      {"has_path value without path", bool(kest_message_has_path(plain.get(), "/a")), false},
      {"has_path equal", bool(kest_message_has_path(bare.get(), "/a")), true},
      {"has_path other", bool(kest_message_has_path(bare.get(), "/b")), false},
      {"has_interface null absent", bool(kest_message_has_interface(bare.get(), nullptr)), true},
      {"has_interface equal", bool(kest_message_has_interface(full.get(), "x.y")), true},
      {"has_interface null present", bool(kest_message_has_interface(full.get(), nullptr)), false},
      {"has_member equal", bool(kest_message_has_member(full.get(), "B")), true},
      {"has_member null absent", bool(kest_message_has_member(plain.get(), nullptr)), true},
      {"has_destination equal", bool(kest_message_has_destination(full.get(), "org.d")), true},
      {"has_destination absent", bool(kest_message_has_destination(bare.get(), "org.d")), false},
      {"has_sender equal", bool(kest_message_has_sender(full.get(), ":1.2")), true},
      {"has_sender other", bool(kest_message_has_sender(full.get(), ":1.3")), false},
      {"has_signature empty", bool(kest_message_has_signature(bare.get(), "")), true},
      {"has_signature other", bool(kest_message_has_signature(bare.get(), "s")), false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(MessageFields, PathDecomposed) {
  struct Case {
    const char *path;
    std::vector<std::string> elements;
  } cases[] = {
      {"/", {}},
      {"/a", {"a"}},
      {"/a/b_c/D9", {"a", "b_c", "D9"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    MessagePtr m(kest_message_new_method_call(nullptr, c.path, nullptr, "M"));
    ASSERT_NE(m, nullptr);
    // The impossible pointer value 1 shows that the function writes its output in every case. "/"
    // must give a real array whose first entry is the terminating null, not a null pointer.
    char **elements = reinterpret_cast<char **>(1);
    ASSERT_TRUE(kest_message_get_path_decomposed(m.get(), &elements));
    ASSERT_NE(elements, nullptr);
    std::vector<std::string> got;
    for (char **e = elements; *e != nullptr; ++e)
      got.push_back(*e);
    EXPECT_EQ(got, c.elements);
    // The caller owns the array and its strings, so they are released here after being copied into
    // the vector.
    kest_free_string_array(elements);
  }
  MessagePtr none(kest_message_new(KEST_MESSAGE_TYPE_SIGNAL));
  // A message without a path still counts as success, but the output becomes null. That separates
  // "no path" from the root path, which gives an empty array.
  char **elements = reinterpret_cast<char **>(1);
  ASSERT_TRUE(kest_message_get_path_decomposed(none.get(), &elements));
  EXPECT_EQ(elements, nullptr);
}

// The daemon's sender, appended from the name or from a field prepared
// once: both must give the bytes, padding and cached positions that the
// checked setter gives, whatever the alignment of the header's end, the
// byte order, the body or where the header came from (built here, or
// loaded with room reserved behind it).
struct PreparedFieldFree {
  // Prepared fields are released by their own function, so the smart pointer needs this deleter
  // instead of plain delete.
  void operator()(KestPreparedField *f) const { _kest_header_prepared_field_free(f); }
};
using PreparedFieldPtr = std::unique_ptr<KestPreparedField, PreparedFieldFree>;

TEST(MessageFields, DaemonSenderMatchesTheSetter) {
  // The paths run from 2 to 9 characters. The text is preceded by 8 bytes and followed by a NUL,
  // so the path field ends at 25 plus its length: the first six leave the member field at offset
  // 32, and the last two push it to 40.
  const char *paths[] = {"/a", "/ab", "/abc", "/abcd", "/abcde", "/abcdef", "/abcdefg", "/abcdefgh"};
  // 4 characters plus 251 give 255, the longest sender that can be prepared. The senders' lengths
  // of 4, 6, 8, 12, 16 and 255 make fields of 13, 15, 17, 21, 25 and 264 bytes, which need 3, 1,
  // 7, 3, 7 and 0 bytes of padding to the next multiple of 8.
  const std::string longest = "org." + std::string(251, 'n');
  const char *senders[] = {":1.5", ":1.123", ":1.12345", ":1.123456789", "org.example.Name", longest.c_str()};
  // Made once and used for messages of both byte orders and of every shape below, which shows that
  // a prepared field is not tied to one message. The unchecked way receives it too but takes the
  // name instead.
  PreparedFieldPtr later(_kest_header_prepare_string_field(KEST_HEADER_FIELD_SENDER, ":1.77"));
  ASSERT_NE(later, nullptr);
  enum Way { kUnchecked, kPrepared };
  for (Way way : {kUnchecked, kPrepared})
    for (int order : {KEST_LITTLE_ENDIAN, KEST_BIG_ENDIAN})
      for (bool body : {false, true})
        for (bool loaded : {false, true})
          for (const char *path : paths)
            for (const char *sender : senders) {
              SCOPED_TRACE(std::string(way == kUnchecked ? "unchecked " : "prepared ") + char(order) +
                           (body ? " body " : " no body ") + (loaded ? "loaded " : "built ") + path + " " + sender);
              MessagePtr m(kest_message_new_method_call(nullptr, path, nullptr, "M"));
              // A serial of 0 would make loading the marshalled bytes fail, so one is set before
              // marshalling.
              kest_message_set_serial(m.get(), 9);
              if (body)
                kest_test::append_string(m.get(), "x");
              // Conversion comes after the body is appended and before marshalling, so the wire
              // bytes are entirely in the chosen order. The sender is added later and has to be
              // written in the message's order, not the host's.
              kest_test::to_byte_order(m.get(), order);
              Bytes wire = kest_test::marshal(m.get());
              // Gives two equal starting messages, one for the fast setter and one for the general
              // setter, so any later difference comes from the setters. The built variant copies
              // the message and the loaded variant parses the same wire bytes.
              auto make = [&] {
                if (!loaded) {
                  MessagePtr copy(kest_message_copy(m.get()));
                  // Copying resets the serial to 0. It is set again because the edited bytes are
                  // loaded at the end, and a message with serial 0 would be refused there.
                  kest_message_set_serial(copy.get(), 9);
                  return copy;
                }
                return MessagePtr(
                    kest_message_demarshal(reinterpret_cast<const char *>(wire.data()), int(wire.size()), nullptr));
              };
              PreparedFieldPtr prepared(_kest_header_prepare_string_field(KEST_HEADER_FIELD_SENDER, sender));
              ASSERT_NE(prepared, nullptr);
              EXPECT_STREQ(_kest_header_prepared_field_text(prepared.get()), sender);
              // Hides which of the two fast setters is under test. Both name and field are passed
              // each time and the one that does not apply is ignored.
              auto set_fast = [&](KestMessage *message, const char *name, const KestPreparedField *field) {
                return way == kUnchecked ? _kest_message_set_sender_unchecked(message, name)
                                         : _kest_message_set_sender_prepared(message, field);
              };
              MessagePtr fast = make(), general = make();
              ASSERT_NE(fast, nullptr);
              ASSERT_NE(general, nullptr);
              ASSERT_TRUE(set_fast(fast.get(), sender, prepared.get()));
              ASSERT_TRUE(kest_message_set_sender(general.get(), sender));
              // Equal bytes alone are not enough. Padding and the cached value position are
              // bookkeeping that the marshalled form does not show directly, yet later edits rely
              // on them, so they are compared on their own.
              EXPECT_EQ(fast->header.padding, general->header.padding);
              EXPECT_EQ(kest_test::marshal(fast.get()), kest_test::marshal(general.get()));
              EXPECT_EQ(fast->header.fields[KEST_HEADER_FIELD_SENDER].value_pos,
                        general->header.fields[KEST_HEADER_FIELD_SENDER].value_pos);
              EXPECT_STREQ(kest_message_get_sender(fast.get()), sender);
              EXPECT_STREQ(kest_message_get_path(fast.get()), path);
              // Later edits start from the cached positions and the padding;
              // a sender already present takes the general path.
              ASSERT_TRUE(kest_message_set_destination(fast.get(), "org.example.Dest"));
              ASSERT_TRUE(kest_message_set_destination(general.get(), "org.example.Dest"));
              ASSERT_TRUE(set_fast(fast.get(), ":1.77", later.get()));
              ASSERT_TRUE(kest_message_set_sender(general.get(), ":1.77"));
              Bytes edited = kest_test::marshal(fast.get());
              EXPECT_EQ(edited, kest_test::marshal(general.get()));
              // Loading the edited bytes checks them against the library's own validation.
              // Comparing the two messages with each other would not notice a mistake that both
              // setters share.
              MessagePtr back(
                  kest_message_demarshal(reinterpret_cast<const char *>(edited.data()), int(edited.size()), nullptr));
              ASSERT_NE(back, nullptr);
              EXPECT_STREQ(kest_message_get_sender(back.get()), ":1.77");
              EXPECT_STREQ(kest_message_get_destination(back.get()), "org.example.Dest");
            }
}

// The limit is 255 characters. At that length the field is 8 bytes before the text plus 255
// characters and a NUL, 264 in all; that is a multiple of 8, so no padding is needed. One
// character more gives null instead of a shortened field.
TEST(MessageFields, SenderFieldIsPreparedOnlyForABusNameLength) {
  const std::string longest = "org." + std::string(251, 'n');
  PreparedFieldPtr fits(_kest_header_prepare_string_field(KEST_HEADER_FIELD_SENDER, longest.c_str()));
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(fits->size, 8 + 256);
  EXPECT_EQ(fits->padding, 0);
  EXPECT_EQ(_kest_header_prepare_string_field(KEST_HEADER_FIELD_SENDER, (longest + "n").c_str()), nullptr);
}

TEST(MessageFields, SerialsAndFlags) {
  // 0xfffffffe does not fit a signed 32-bit integer, so a signed conversion on the way in or out
  // would be visible.
  MessagePtr m = kest_test::sendable_call("M", 0xfffffffe);
  EXPECT_EQ(kest_message_get_serial(m.get()), 0xfffffffeu);
  ASSERT_TRUE(kest_message_set_reply_serial(m.get(), 17));
  // The second call must overwrite the value in place of adding a second field; the getter then
  // has to return the newer one.
  ASSERT_TRUE(kest_message_set_reply_serial(m.get(), 18));
  EXPECT_EQ(kest_message_get_reply_serial(m.get()), 18u);

  kest_message_set_no_reply(m.get(), KEST_TRUE);
  kest_message_set_auto_start(m.get(), KEST_FALSE);
  EXPECT_TRUE(kest_message_get_no_reply(m.get()));
  EXPECT_FALSE(kest_message_get_auto_start(m.get()));
  Bytes wire = kest_test::marshal(m.get());
  // Auto start is stored inverted: turning it off sets a flag bit. Comparing the whole byte also
  // shows that nothing else in it was touched, and after both settings are undone the byte must be
  // 0 again.
  EXPECT_EQ(wire[2], KEST_HEADER_FLAG_NO_REPLY_EXPECTED | KEST_HEADER_FLAG_NO_AUTO_START);
  kest_message_set_no_reply(m.get(), KEST_FALSE);
  kest_message_set_auto_start(m.get(), KEST_TRUE);
  EXPECT_FALSE(kest_message_get_no_reply(m.get()));
  EXPECT_TRUE(kest_message_get_auto_start(m.get()));
  EXPECT_EQ(kest_test::marshal(m.get())[2], 0);
}

TEST(MessageTypes, NamesBothWays) {
  struct Case {
    int type;
    const char *name;
  } cases[] = {{1, "method_call"}, {2, "method_return"}, {3, "error"}, {4, "signal"}};
  for (const Case &c : cases) {
    EXPECT_EQ(kest_message_type_from_string(c.name), c.type);
    EXPECT_STREQ(kest_message_type_to_string(c.type), c.name);
  }
  // One letter more than a known name must not match, so names are compared whole and not by
  // prefix. 0 is the answer for an unknown name, the same value that message creation refuses as a
  // type.
  EXPECT_EQ(kest_message_type_from_string("signals"), 0);
  EXPECT_EQ(kest_message_type_from_string(""), 0);
  EXPECT_STREQ(kest_message_type_to_string(0), "invalid");
  EXPECT_STREQ(kest_message_type_to_string(9), "invalid");
}

// Argument checks ------------------------------------------------------------

TEST(MessageChecks, EachFailedCheckIsReportedWithItsConditionAndFails) {
  MessagePtr call = kest_test::sendable_call();
  // Keeps serial 0 on purpose, as input for the check that a reply needs a call with a serial.
  MessagePtr zero_serial(kest_message_new_method_call(nullptr, "/a", nullptr, "M"));
  MessagePtr locked = kest_test::sendable_call();
  // Locking comes last, after the message has everything the setters under test would need, so
  // that the lock is the only reason for their refusal.
  kest_message_lock(locked.get());
  KestError set_error = KEST_ERROR_INIT;
  // An error that is already set is needed for the check that an error argument must be clear on
  // entry. It stays set through the whole table and is freed at the end.
  kest_set_error_const(&set_error, KEST_ERROR_FAILED, "x");
  KestMessage *m = call.get();
  KestMessage *l = locked.get();
  char *data = nullptr;
  int len = 0;
  int32_t bad_slot = -1;

  // The condition is the exact source text of the failed check, including its spacing and
  // parameter names, because that text is printed. Renaming a parameter in the library or
  // rewording a condition means changing the row here. The lambdas run later, inside the loop, and
  // those with a capture refer to the locals above, which must outlive the table.
  struct Case {
    const char *condition;
    std::function<bool()> call;  // true when the failure value came back
  } cases[] = {
      {"message_type != KEST_MESSAGE_TYPE_INVALID", [] { return kest_message_new(0) == nullptr; }},
      {"path != NULL", [] { return !kest_message_new_method_call(nullptr, nullptr, nullptr, "M"); }},
      {"method != NULL", [] { return !kest_message_new_method_call(nullptr, "/a", nullptr, nullptr); }},
      {"destination == NULL || _kest_check_is_valid_bus_name (destination)",
       [] { return !kest_message_new_method_call("no", "/a", nullptr, "M"); }},
      {"_kest_check_is_valid_path (path)", [] { return !kest_message_new_method_call(nullptr, "a/", nullptr, "M"); }},
      {"interface == NULL || _kest_check_is_valid_interface (interface)",
       [] { return !kest_message_new_method_call(nullptr, "/a", "a..b", "M"); }},
      {"_kest_check_is_valid_member (method)", [] { return !kest_message_new_method_call(nullptr, "/a", nullptr, "a.b"); }},
      {"method_call != NULL", [] { return !kest_message_new_method_return(nullptr); }},
      {"reply_serial != 0", [&] { return !kest_message_new_method_return(zero_serial.get()); }},
      {"interface != NULL", [] { return !kest_message_new_signal("/a", nullptr, "S"); }},
      {"name != NULL", [] { return !kest_message_new_signal("/a", "a.b", nullptr); }},
      {"_kest_check_is_valid_interface (interface)", [] { return !kest_message_new_signal("/a", "ab", "S"); }},
      {"_kest_check_is_valid_member (name)", [] { return !kest_message_new_signal("/a", "a.b", "1S"); }},
      {"reply_to != NULL", [] { return !kest_message_new_error(nullptr, "a.b", nullptr); }},
      {"error_name != NULL", [&] { return !kest_message_new_error(m, nullptr, nullptr); }},
      {"_kest_check_is_valid_error_name (error_name)", [&] { return !kest_message_new_error_printf(m, "ab", "x"); }},
      {"_kest_check_is_valid_utf8 (*string_p)", [&] { return !kest_message_new_error(m, "a.b", "\xff"); }},
      {"message != NULL", [] { return kest_message_copy(nullptr) == nullptr; }},
      {"message != NULL", [] { return kest_message_get_type(nullptr) == KEST_MESSAGE_TYPE_INVALID; }},
      {"message != NULL", [] { return kest_message_get_signature(nullptr) == nullptr; }},
      {"message != NULL", [] { return kest_message_get_serial(nullptr) == 0; }},
      {"message != NULL", [] { return kest_message_ref(nullptr) == nullptr; }},
      {"!message->locked", [&] { return !kest_message_set_member(l, "Other"); }},
      {"!message->locked", [&] { return !kest_message_set_reply_serial(l, 3); }},
      {"reply_serial != 0", [&] { return !kest_message_set_reply_serial(m, 0); }},
      {"object_path == NULL || _kest_check_is_valid_path (object_path)", [&] { return !kest_message_set_path(m, "//"); }},
      {"interface == NULL || _kest_check_is_valid_interface (interface)",
       [&] { return !kest_message_set_interface(m, "a"); }},
      {"member == NULL || _kest_check_is_valid_member (member)", [&] { return !kest_message_set_member(m, ""); }},
      {"error_name == NULL || _kest_check_is_valid_error_name (error_name)",
       [&] { return !kest_message_set_error_name(m, "a.b."); }},
      {"destination == NULL || _kest_check_is_valid_bus_name (destination)",
       [&] { return !kest_message_set_destination(m, ":1."); }},
      {"sender == NULL || _kest_check_is_valid_bus_name (sender)", [&] { return !kest_message_set_sender(m, "a"); }},
      {"path != NULL", [&] { return !kest_message_get_path_decomposed(m, nullptr); }},
      {"method != NULL", [&] { return !kest_message_is_method_call(m, "a.b", nullptr); }},
      {"signal_name != NULL", [&] { return !kest_message_is_signal(m, "a.b", nullptr); }},
      {"error_name != NULL", [&] { return !kest_message_is_error(m, nullptr); }},
      {"name != NULL", [&] { return !kest_message_has_destination(m, nullptr); }},
      {"signature != NULL", [&] { return !kest_message_has_signature(m, nullptr); }},
      {"(error) == NULL || !kest_error_is_set ((error))",
       [&] { return !kest_set_error_from_message(&set_error, m); }},
      {"*slot_p >= 0", [&] {
         // The function has no result to look at, so the case checks that the slot number was left
         // alone. A successful release would also store -1; what tells the two apart is the
         // printed condition.
         kest_message_free_data_slot(&bad_slot);
         return bad_slot == -1;
       }},
      {"slot >= 0", [&] { return !kest_message_set_data(m, -1, nullptr, nullptr); }},
      {"msg != NULL", [&] { return !kest_message_marshal(nullptr, &data, &len); }},
      {"marshalled_data_p != NULL", [&] { return !kest_message_marshal(m, nullptr, &len); }},
      {"len_p != NULL", [&] { return !kest_message_marshal(m, &data, nullptr); }},
      {"str != NULL", [] {
         // A failed argument check returns null without filling in the error. That differs from
         // bad input bytes, for which the error is set.
         KestError e = KEST_ERROR_INIT;
         bool ok = kest_message_demarshal(nullptr, 3, &e) == nullptr && !kest_error_is_set(&e);
         return ok;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.condition);
    bool failed = false;
    // Each case has its own capture, so the text of one row cannot satisfy the expectation of
    // another. The result is carried out through a local because the capture returns only the
    // text.
    std::string err = kest_test::capture_stderr([&] { failed = c.call(); });
    EXPECT_TRUE(failed);
    EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text(c.condition)));
    EXPECT_THAT(err, HasSubstr("failed in file kest/message"));
  }
  // Nothing changed on the locked message.
  EXPECT_STREQ(kest_message_get_member(l), "M");
  // The refused calls on the locked message included a new member and the reply serial 3, and on
  // the other message the path "//". The old values prove that the checks come before any change.
  EXPECT_EQ(kest_message_get_reply_serial(l), 0u);
  EXPECT_STREQ(kest_message_get_path(m), "/a");
  kest_error_free(&set_error);
}

TEST(MessageChecks, LockedMessageRefusesSerialAndFlags) {
  MessagePtr m = kest_test::sendable_call("M", 3);
  kest_message_lock(m.get());
  // These calls are not judged by a return value. The refusal shows in the values read back
  // afterwards, each of which differs from what was asked for.
  std::string err = kest_test::capture_stderr([&] {
    kest_message_set_serial(m.get(), 4);
    kest_message_set_no_reply(m.get(), KEST_TRUE);
    kest_message_set_auto_start(m.get(), KEST_FALSE);
  });
  EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text("!message->locked")));
  EXPECT_EQ(kest_message_get_serial(m.get()), 3u);
  EXPECT_FALSE(kest_message_get_no_reply(m.get()));
  EXPECT_TRUE(kest_message_get_auto_start(m.get()));
}

// Shutdown starts a new generation, and the message still carries the old one. A raw pointer is
// used because an ordinary unref, as an owning pointer would do, is exactly what gets refused
// here.
TEST(MessageChecks, ReferencesAfterShutdownAreReported) {
  KestMessage *m = kest_message_new(KEST_MESSAGE_TYPE_SIGNAL);
  ASSERT_NE(m, nullptr);
  kest_shutdown();
  std::string err = kest_test::capture_stderr([&] {
    EXPECT_EQ(kest_message_ref(m), nullptr);
    kest_message_unref(m);
  });
  EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text("message->generation == _kest_current_generation")));
  // Neither call touched the count: the ref would have made it 2 and the unref 0. The message is
  // therefore still allocated and has to be finalized directly, past the generation check.
  EXPECT_EQ(_kest_atomic_get(&m->refcount), 1);
  _kest_message_finalize(m);
}

// The cache -------------------------------------------------------------------

class MessageCache : public testing::Test {
 protected:
  // The cache outlives a single test, so messages released by earlier tests may still be in it.
  // Flushing first makes the expected counts exact; flushing afterwards keeps the messages made
  // here from being handed to later tests.
  void SetUp() override { _kest_message_cache_flush(); }
  void TearDown() override { _kest_message_cache_flush(); }

  // A message whose header and body together are `total` bytes.
  static KestMessage *sized(int total) {
    KestMessage *m = kest_message_new_method_call(nullptr, "/a", nullptr, "M");
    EXPECT_NE(m, nullptr);
    // The header length already includes its padding. For this path and member it is 48, so a
    // total of 100 needs a body of 52 bytes. Totals below 48 would ask for a negative length and
    // must not be passed.
    int header_len = _kest_string_get_length(&m->header.data);
    // The body is lengthened without appending arguments, so it does not agree with the empty
    // signature. That does no harm as long as the message is only released and never marshalled
    // for loading.
    EXPECT_TRUE(_kest_string_lengthen(&m->body, total - header_len));
    return m;
  }
};

TEST_F(MessageCache, KeepsMessagesUpToTheSizeLimit) {
  KestMessage *fits = sized(10240);
  // The last reference is gone, but the memory now belongs to the cache. Only for that reason may
  // the fields of the message still be read on the lines below.
  kest_message_unref(fits);
  EXPECT_EQ(_kest_message_cache_count(), 1);
  EXPECT_TRUE(fits->in_cache);

  // The message comes out of the cache and is then grown to one byte over the limit of 10240. Its
  // release must free it instead of storing it, so from then on the pointer may no longer be
  // followed.
  KestMessage *too_big = sized(10241);
  EXPECT_EQ(too_big, fits) << "creation takes the cached message";
  EXPECT_EQ(_kest_message_cache_count(), 0);
  kest_message_unref(too_big);
  EXPECT_EQ(_kest_message_cache_count(), 0);

  // A reused message starts out empty and with one reference.
  KestMessage *again = kest_message_new(KEST_MESSAGE_TYPE_SIGNAL);
  // Since the cache was empty, this creation also covers the ordinary path; reference count, empty
  // body and cleared cache mark must be the same whether or not a message was recycled.
  EXPECT_EQ(_kest_string_get_length(&again->body), 0);
  EXPECT_EQ(_kest_atomic_get(&again->refcount), 1);
  EXPECT_FALSE(again->in_cache);
  EXPECT_EQ(kest_message_get_path(again), nullptr);
  kest_message_unref(again);
}

TEST_F(MessageCache, HoldsFiveAndHandsOutTheLowestSlotFirst) {
  KestMessage *ms[6];
  // All six are created before any is released. Releasing each one at once would hand the same
  // message back every time and the cache would never fill up.
  for (KestMessage *&m : ms)
    m = sized(100);
  for (KestMessage *m : ms)
    kest_message_unref(m);
  EXPECT_EQ(_kest_message_cache_count(), 5);
  // Only the first five may be looked at. The sixth found no free slot and its memory has been
  // released.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(ms[i]->in_cache) << i;

  // The sixth was finalized; the cached ones come back in slot order.
  for (int i = 0; i < 5; ++i) {
    KestMessage *m = kest_message_new(KEST_MESSAGE_TYPE_SIGNAL);
    EXPECT_EQ(m, ms[i]);
    // The pointer actually received is stored, so the releases below drop the right messages even
    // when the order is not the expected one.
    ms[i] = m;
  }
  EXPECT_EQ(_kest_message_cache_count(), 0);
  for (int i = 0; i < 5; ++i)
    kest_message_unref(ms[i]);
}

// A cached message has no owner, so both ref and unref through a stale pointer must be refused.
// The count staying at 1 shows that the unref did not put the message into a second slot.
TEST_F(MessageCache, ReferencingACachedMessageIsReported) {
  KestMessage *m = sized(64);
  kest_message_unref(m);
  ASSERT_TRUE(m->in_cache);
  std::string err = kest_test::capture_stderr([&] {
    EXPECT_EQ(kest_message_ref(m), nullptr);
    kest_message_unref(m);
  });
  EXPECT_THAT(err, HasSubstr(kest_test::check_failure_text("!message->in_cache")));
  EXPECT_EQ(_kest_message_cache_count(), 1);
}

TEST_F(MessageCache, ReleaseRunsSlotFreeFunctionsAndClosesDescriptors) {
  static int freed;
  // Reset by hand because a static keeps its value when the test is repeated in the same process.
  freed = 0;
  int32_t slot = -1;
  ASSERT_TRUE(kest_message_allocate_data_slot(&slot));
  KestMessage *m = sized(64);
  ASSERT_TRUE(kest_message_set_data(m, slot, &freed, [](void *p) { *static_cast<int *>(p) += 1; }));
  int fd = kest_test::new_pipe_fd();
  // The array is allocated by the library's own function because the message takes it over along
  // with the descriptor. Both counts have to be set together with it: one says how many entries
  // are in use, the other how many there is room for.
  m->unix_fds = kest_new(int, 1);
  m->unix_fds[0] = fd;
  m->n_unix_fds = m->n_unix_fds_allocated = 1;
  kest_message_unref(m);
  // The message went into the cache instead of being freed, yet its slot data and descriptors must
  // go at once. Otherwise a descriptor would stay open for as long as the message waits to be
  // reused.
  EXPECT_EQ(freed, 1);
  EXPECT_FALSE(kest_test::fd_is_open(fd));
  EXPECT_EQ(m->unix_fds, nullptr);

  // The recycled message holds no data in the slot.
  KestMessage *again = kest_message_new(KEST_MESSAGE_TYPE_SIGNAL);
  // If creation returned another message, the checks below would say nothing about recycling, so
  // the test stops here in that case.
  ASSERT_EQ(again, m);
  EXPECT_EQ(kest_message_get_data(again, slot), nullptr);
  EXPECT_FALSE(kest_message_contains_unix_fds(again));
  kest_message_unref(again);
  kest_message_free_data_slot(&slot);
}

// Counters ----------------------------------------------------------------------

TEST(MessageCounters, ChargeFixedAtFirstCounterAndGivenBackOnRelease) {
  KestCounter *a = _kest_counter_new();
  KestCounter *b = _kest_counter_new();
  ASSERT_TRUE(a && b);
  KestMessage *m = kest_message_new_method_call(nullptr, "/a", nullptr, "M");
  ASSERT_TRUE(_kest_string_lengthen(&m->body, 24));
  m->unix_fds = kest_new(int, 2);
  m->unix_fds[0] = kest_test::new_pipe_fd();
  m->unix_fds[1] = kest_test::new_pipe_fd();
  m->n_unix_fds = m->n_unix_fds_allocated = 2;
  // This is the charge as it stands when the first counter is added: a header of 48 bytes plus 24
  // of body gives 72, along with two descriptors.
  long size = _kest_string_get_length(&m->header.data) + 24;

  ASSERT_TRUE(_kest_message_add_counter(m, a));
  // Growth after the first charge does not change what later counters get.
  ASSERT_TRUE(_kest_string_lengthen(&m->body, 8));
  ASSERT_TRUE(_kest_message_add_counter(m, b));
  // The same counter may be added twice and is charged twice. Counter a ends at 2 * 72 = 144 bytes
  // and 4 descriptors, and counter b at 72 and 2, although the message has grown by 8 bytes since.
  // Giving back a different amount from what was charged would leave a counter off balance for
  // good.
  ASSERT_TRUE(_kest_message_add_counter(m, a));
  EXPECT_EQ(_kest_counter_get_size_value(a), 2 * size);
  EXPECT_EQ(_kest_counter_get_unix_fd_value(a), 4);
  EXPECT_EQ(_kest_counter_get_size_value(b), size);
  EXPECT_EQ(_kest_counter_get_unix_fd_value(b), 2);
  // One reference belongs to this test and one to each of the two additions. They keep the counter
  // alive until the message gives its charge back.
  EXPECT_EQ(a->refcount, 3);

  // Removes one of the two additions only, so half the charge and one reference remain. The
  // release of the message must return the rest.
  _kest_message_remove_counter(m, a);
  EXPECT_EQ(_kest_counter_get_size_value(a), size);
  EXPECT_EQ(a->refcount, 2);

  kest_message_unref(m);
  EXPECT_EQ(_kest_counter_get_size_value(a), 0);
  EXPECT_EQ(_kest_counter_get_unix_fd_value(a), 0);
  EXPECT_EQ(_kest_counter_get_size_value(b), 0);
  EXPECT_EQ(a->refcount, 1);
  EXPECT_EQ(b->refcount, 1);
  // The message has dropped its own references by now; these are the ones from creation.
  _kest_counter_unref(a);
  _kest_counter_unref(b);
}

TEST(MessageCounters, ReleaseNotifiesCounterBelowItsGuard) {
  static int notified;
  notified = 0;
  KestCounter *c = _kest_counter_new();
  // The message has 48 bytes and no descriptors, so adding it takes the counter over 40 and
  // releasing it takes the counter back to 0. Each crossing is to be reported once.
  _kest_counter_set_notify(c, 40, 100, [](KestCounter *, void *) { notified += 1; }, nullptr);
  KestMessage *m = kest_message_new_method_call(nullptr, "/a", nullptr, "M");
  ASSERT_TRUE(_kest_message_add_counter(m, c));
  _kest_counter_notify(c);
  EXPECT_EQ(notified, 1);
  // There is no explicit notify call this time: releasing the message has to trigger the
  // notification itself. The counter survives because the test still holds a reference.
  kest_message_unref(m);
  EXPECT_EQ(notified, 2);
  _kest_counter_unref(c);
}

// Data slots ---------------------------------------------------------------------

TEST(MessageData, ReplacingCallsTheOldFreeFunctionAfterStoringTheNew) {
  // These are static because the free function must convert to a plain function pointer, so its
  // lambda cannot capture anything. They are reset at the start so that a repeated run does not
  // see old values.
  static KestMessage *message;
  static int32_t slot;
  static std::vector<std::string> log;
  log.clear();
  slot = -1;
  ASSERT_TRUE(kest_message_allocate_data_slot(&slot));
  int32_t other = -1;
  ASSERT_TRUE(kest_message_allocate_data_slot(&other));
  EXPECT_NE(slot, other);
  message = kest_message_new(KEST_MESSAGE_TYPE_SIGNAL);
  static char first[] = "first", second[] = "second";
  // The free function looks into the slot while it is running. That makes the order visible: the
  // new value has to be stored before the old one is freed, or a callback reading the slot would
  // get a pointer to data that is going away.
  auto record = [](void *p) {
    log.push_back(std::string(static_cast<char *>(p)) + " freed, slot holds " +
                  str_or_null(static_cast<char *>(kest_message_get_data(message, slot))));
  };
  ASSERT_TRUE(kest_message_set_data(message, slot, first, record));
  EXPECT_EQ(kest_message_get_data(message, slot), first);
  EXPECT_EQ(kest_message_get_data(message, other), nullptr);
  ASSERT_TRUE(kest_message_set_data(message, slot, second, record));
  EXPECT_EQ(log, std::vector<std::string>{"first freed, slot holds second"});
  kest_message_unref(message);
  ASSERT_EQ(log.size(), 2u);
  // Only the start of the entry is checked here. What the slot holds while the message is being
  // torn down is left open.
  EXPECT_THAT(log[1], HasSubstr("second freed"));
  // The message is gone before its slot numbers are given back. Freeing a slot also writes -1 to
  // the variable, so the number cannot be used again by accident.
  kest_message_free_data_slot(&slot);
  kest_message_free_data_slot(&other);
  EXPECT_EQ(slot, -1);
}

// Copies -----------------------------------------------------------------------------

TEST(MessageCopy, DuplicatesDescriptorsAndResetsSerial) {
  MessagePtr m(kest_message_new_method_call("a.b", "/p", "i.f", "M"));
  kest_message_set_serial(m.get(), 77);
  kest_test::append_string(m.get(), "payload");
  int fds[2] = {kest_test::new_pipe_fd(), kest_test::new_pipe_fd()};
  m->unix_fds = kest_new(int, 2);
  m->unix_fds[0] = fds[0];
  m->unix_fds[1] = fds[1];
  m->n_unix_fds = m->n_unix_fds_allocated = 2;
  // The array in the message and the count in the header are separate, so the header is told about
  // the two descriptors explicitly.
  kest_test::set_unix_fds_field(m.get(), 2);
  int32_t slot = -1;
  ASSERT_TRUE(kest_message_allocate_data_slot(&slot));
  // The pointer serves only as a marker to look for in the copy, and the null free function means
  // nobody owns it.
  ASSERT_TRUE(kest_message_set_data(m.get(), slot, m.get(), nullptr));
  // The original is locked to show that a copy can be taken from a locked message and is itself
  // open for changes.
  kest_message_lock(m.get());

  MessagePtr copy(kest_message_copy(m.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(kest_message_get_serial(copy.get()), 0u);
  EXPECT_FALSE(copy->locked);
  EXPECT_EQ(_kest_atomic_get(&copy->refcount), 1);
  EXPECT_EQ(copy->generation, m->generation);
  EXPECT_EQ(kest_message_get_data(copy.get(), slot), nullptr);
  EXPECT_STREQ(kest_message_get_destination(copy.get()), "a.b");
  EXPECT_STREQ(kest_message_get_signature(copy.get()), "s");
  ASSERT_EQ(copy->n_unix_fds, 2u);
  for (int i = 0; i < 2; ++i) {
    // Each number must differ from both originals, while the inode shows that it still leads to
    // the same pipe as the entry at the same index. Sharing the numbers would let whichever
    // message is released first close the other's descriptors.
    EXPECT_NE(copy->unix_fds[i], fds[i]);
    EXPECT_NE(copy->unix_fds[i], fds[1 - i]);
    EXPECT_EQ(kest_test::inode_of(copy->unix_fds[i]), kest_test::inode_of(fds[i]));
  }
  Bytes original_wire = kest_test::marshal(m.get());
  // The serial is the one difference expected on the wire. Once it is made equal, the bytes of
  // copy and original must agree completely.
  kest_message_set_serial(copy.get(), 77);
  EXPECT_EQ(kest_test::marshal(copy.get()), original_wire);

  // The copy can change without touching the original.
  ASSERT_TRUE(kest_message_set_member(copy.get(), "Changed"));
  EXPECT_STREQ(kest_message_get_member(m.get()), "M");

  // The numbers are saved because the copy may not be read after its release. Closing its
  // descriptors must leave those of the original open until the original itself goes.
  int copied[2] = {copy->unix_fds[0], copy->unix_fds[1]};
  copy.reset();
  EXPECT_FALSE(kest_test::fd_is_open(copied[0]));
  EXPECT_FALSE(kest_test::fd_is_open(copied[1]));
  EXPECT_TRUE(kest_test::fd_is_open(fds[0]));
  m.reset();
  EXPECT_FALSE(kest_test::fd_is_open(fds[0]));
  kest_message_free_data_slot(&slot);
}

// Locking, marshalling, demarshalling -------------------------------------------

TEST(MessageWire, LockStoresTheBodyLengthAndMarshalRestoresTheLockState) {
  MessagePtr m = kest_test::sendable_call();
  kest_test::append_uint32(m.get(), 5);
  kest_test::append_string(m.get(), "hi");
  // The integer takes bytes 0 to 3. The string follows at 4 with a length of 4 bytes, two letters
  // and a NUL, so the body ends at 11. A body, unlike a header, is not padded at its end.
  ASSERT_EQ(_kest_string_get_length(&m->body), 11);
  Bytes wire = kest_test::marshal(m.get());
  EXPECT_EQ(kest_test::read_u32(wire, 4), 11u);
  // Marshalling needs the final body length in the header, which locking stores. The lock is taken
  // back afterwards, and without that the append below would be refused.
  EXPECT_FALSE(m->locked);
  ASSERT_EQ(wire.size(), size_t(_kest_string_get_length(&m->header.data)) + 11);
  EXPECT_EQ(0, memcmp(wire.data() + wire.size() - 11, _kest_string_get_const_data(&m->body), 11));

  // A 32-bit integer must start on a multiple of 4, so one byte of padding follows the 11 and the
  // value fills 12 to 15. The new body length is 16.
  kest_test::append_uint32(m.get(), 6);
  kest_message_lock(m.get());
  EXPECT_TRUE(m->locked);
  const KestString *header, *body;
  _kest_message_get_network_data(m.get(), &header, &body);
  Bytes locked_header(_kest_string_get_const_data(header),
                      _kest_string_get_const_data(header) + _kest_string_get_length(header));
  EXPECT_EQ(kest_test::read_u32(locked_header, 4), 16u);
  EXPECT_EQ(_kest_string_get_length(body), 16);
  EXPECT_EQ(kest_test::marshal(m.get()).size(), locked_header.size() + 16);
  // A message that was locked before marshalling must stay locked. The earlier state is restored,
  // not simply cleared.
  EXPECT_TRUE(m->locked);
}

TEST(MessageWire, DemarshalRoundTripInBothByteOrders) {
  for (int order : {KEST_LITTLE_ENDIAN, KEST_BIG_ENDIAN}) {
    SCOPED_TRACE(char(order));
    MessagePtr m(kest_message_new_signal("/s/t", "a.b", "Sig"));
    // The four bytes all differ, so reading them in the wrong order would give 0x04030201. The
    // first argument of the body is chosen in the same way.
    kest_message_set_serial(m.get(), 0x01020304);
    ASSERT_TRUE(kest_message_set_sender(m.get(), ":1.5"));
    kest_test::append_uint32(m.get(), 0xa0b0c0d0);
    kest_test::append_string(m.get(), "text");
    // The message is converted before marshalling so that one of the two passes imitates a sender
    // of the opposite byte order, whatever machine the test runs on.
    kest_test::to_byte_order(m.get(), order);
    Bytes wire = kest_test::marshal(m.get());

    KestError error = KEST_ERROR_INIT;
    MessagePtr back(kest_message_demarshal(reinterpret_cast<const char *>(wire.data()), int(wire.size()), &error));
    ASSERT_NE(back, nullptr) << str_or_null(error.message);
    EXPECT_FALSE(kest_error_is_set(&error));
    EXPECT_FALSE(back->locked);
    EXPECT_EQ(_kest_header_get_byte_order(&back->header), order) << "received messages keep the sender's order";
    EXPECT_EQ(kest_test::marshal(back.get()), wire);
    EXPECT_EQ(kest_message_get_serial(back.get()), 0x01020304u);
    EXPECT_STREQ(kest_message_get_path(back.get()), "/s/t");
    EXPECT_STREQ(kest_message_get_sender(back.get()), ":1.5");
    EXPECT_STREQ(kest_message_get_signature(back.get()), "us");
    // The first 16 bytes are enough, because they hold the byte order, the body length and the
    // length of the field array, from which the whole size follows.
    EXPECT_EQ(kest_message_demarshal_bytes_needed(reinterpret_cast<const char *>(wire.data()), 16),
              int(wire.size()));

    // Byte-order conversion brings header and body to the host's order.
    _kest_message_byteswap(back.get());
    // In the pass where the message already has the host's order there is nothing to convert, and
    // the values must come out the same. Reading the body with an explicit host order would give a
    // reversed number if only the header had been converted.
    EXPECT_EQ(_kest_header_get_byte_order(&back->header), KEST_HOST_BYTE_ORDER);
    uint32_t first = 0;
    _kest_marshal_read_basic(&back->body, 0, KEST_TYPE_UINT32, &first, KEST_HOST_BYTE_ORDER, nullptr);
    EXPECT_EQ(first, 0xa0b0c0d0u);
    EXPECT_EQ(kest_message_get_serial(back.get()), 0x01020304u);
  }
}

TEST(MessageWire, DemarshalErrors) {
  MessagePtr m = kest_test::sendable_call();
  kest_test::append_string(m.get(), "abc");
  const Bytes wire = kest_test::marshal(m.get());
  // The string "abc" takes 4 bytes of length, 3 letters and a NUL, so the body is 8 bytes and
  // everything before it is header. The NUL is therefore at header_len + 7.
  const size_t header_len = wire.size() - 8;

  // Each row damages one thing in an otherwise good message, so that the expected text can come
  // only from that. Input that merely ends too early is reported as a lack of memory and not as
  // corruption, even when it is empty.
  struct Case {
    const char *what;
    std::function<void(Bytes &)> damage;
    const char *name;
    const char *message;
  } cases[] = {
      {"first 20 bytes", [](Bytes &b) { b.resize(20); }, KEST_ERROR_NO_MEMORY, "Not enough memory"},
      {"empty", [](Bytes &b) { b.clear(); }, KEST_ERROR_NO_MEMORY, "Not enough memory"},
      {"byte order x", [](Bytes &b) { b[0] = 'x'; }, KEST_ERROR_INVALID_ARGS, "Message is corrupted (Bad byte order)"},
      {"version 2", [](Bytes &b) { b[3] = 2; }, KEST_ERROR_INVALID_ARGS, "Message is corrupted (Bad protocol version)"},
      {"serial 0", [](Bytes &b) { kest_test::write_u32(b, 8, 0); }, KEST_ERROR_INVALID_ARGS,
       "Message is corrupted (Bad serial)"},
      {"string without NUL", [&](Bytes &b) { b[header_len + 7] = 'd'; }, KEST_ERROR_INVALID_ARGS,
       "Message is corrupted (String missing nul)"},
      {"body too long for its signature",
       [&](Bytes &b) {
         // The stored body length is raised from 8 to 16 together with the added bytes. Without
         // that the extra bytes would lie behind the message instead of inside its body, and the
         // signature "s", which accounts for 8 bytes, would still match.
         b.insert(b.end(), 8, 0);
         kest_test::write_u32(b, 4, 16);
       },
       KEST_ERROR_INVALID_ARGS, "Message is corrupted (Too much data)"},
      {"body length over the maximum", [](Bytes &b) { kest_test::write_u32(b, 4, 134217729); },
       KEST_ERROR_INVALID_ARGS, "Message is corrupted (Insane body length)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The damage is done to a fresh copy, so it does not carry over from one row to the next.
    Bytes bytes = wire;
    c.damage(bytes);
    KestError error = KEST_ERROR_INIT;
    // An empty vector may return a null data pointer, and null would trip the argument check
    // instead of testing empty input.
    const char *data = bytes.empty() ? "" : reinterpret_cast<const char *>(bytes.data());
    EXPECT_EQ(kest_message_demarshal(data, int(bytes.size()), &error), nullptr);
    EXPECT_STREQ(error.name, c.name);
    EXPECT_STREQ(error.message, c.message);
    kest_error_free(&error);
  }
  // A null error is allowed.
  EXPECT_EQ(kest_message_demarshal("x", 1, nullptr), nullptr);
}

TEST(MessageWire, DemarshalReturnsOnlyTheFirstMessage) {
  Bytes wire = kest_test::marshal(kest_test::sendable_call("First", 1).get());
  Bytes second = kest_test::marshal(kest_test::sendable_call("Second", 2).get());
  // Two complete messages lie back to back, and the full length is passed. The bytes behind the
  // first message are not an error; the caller has to use the length of the first one to find the
  // second.
  wire.insert(wire.end(), second.begin(), second.end());
  MessagePtr m(kest_message_demarshal(reinterpret_cast<const char *>(wire.data()), int(wire.size()), nullptr));
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(kest_message_get_member(m.get()), "First");
}

TEST(MessageWire, BytesNeeded) {
  MessagePtr m = kest_test::sendable_call();
  kest_test::append_string(m.get(), "abc");
  Bytes wire = kest_test::marshal(m.get());
  const char *data = reinterpret_cast<const char *>(wire.data());
  Bytes bad = wire;
  bad[0] = 'x';
  Bytes insane = wire;
  kest_test::write_u32(insane, 12, 134217729);
  // The body length 134217720 is below the limit of 134217728 by itself. With even the 16 bytes of
  // the fixed part it comes to 134217736, so it is the sum of header and body that is refused.
  Bytes too_long = wire;
  kest_test::write_u32(too_long, 4, 134217728 - 8);

  // The result has three meanings: a size, 0 when too few bytes are there to tell, and -1 when the
  // bytes can never become a message. A reader should wait for more input on 0 and give up on -1.
  struct Case {
    const char *what;
    const char *buf;
    int len;
    int want;
  } cases[] = {
      {"null", nullptr, 100, 0},
      {"15 bytes", data, 15, 0},
      {"16 bytes", data, 16, int(wire.size())},
      {"all", data, int(wire.size()), int(wire.size())},
      {"bad byte order", reinterpret_cast<const char *>(bad.data()), 16, -1},
      {"insane fields length", reinterpret_cast<const char *>(insane.data()), 16, -1},
      {"too long", reinterpret_cast<const char *>(too_long.data()), 16, -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(kest_message_demarshal_bytes_needed(c.buf, c.len), c.want) << c.what;
}

TEST(MessageWire, ErrorFromMessage) {
  MessagePtr call = kest_test::sendable_call();
  // The text contains "%s" to show that this constructor takes it literally. Only the printf
  // variant interprets format directives.
  MessagePtr with_text(kest_message_new_error(call.get(), KEST_ERROR_TIMEOUT, "took %s too long"));
  MessagePtr without_text(kest_message_new_error(call.get(), KEST_ERROR_TIMEOUT, nullptr));
  MessagePtr int_first(kest_message_new_error(call.get(), "x.y.Z", nullptr));
  // With an integer as first argument there is no text to take, so the error's message falls back
  // to the error name. For a known error name without any argument a default text is used instead.
  kest_test::append_uint32(int_first.get(), 3);

  // A received error in the other byte order is read after conversion.
  MessagePtr foreign(kest_message_new_error(call.get(), "x.y.Z", nullptr));
  kest_message_set_serial(foreign.get(), 9);
  kest_test::append_string(foreign.get(), "from afar");
  // Picks whichever order the host does not have. The argument is appended beforehand so that the
  // conversion covers the body as well.
  kest_test::to_byte_order(foreign.get(), KEST_HOST_BYTE_ORDER == 'l' ? 'B' : 'l');
  Bytes wire = kest_test::marshal(foreign.get());
  MessagePtr received(kest_message_demarshal(reinterpret_cast<const char *>(wire.data()), int(wire.size()), nullptr));
  ASSERT_NE(received, nullptr);

  struct Case {
    const char *what;
    KestMessage *m;
    const char *name, *message;
  } cases[] = {
      {"text", with_text.get(), KEST_ERROR_TIMEOUT, "took %s too long"},
      {"no text: default message", without_text.get(), KEST_ERROR_TIMEOUT, "Connection timed out"},
      {"first argument not a string", int_first.get(), "x.y.Z", "x.y.Z"},
      {"other byte order", received.get(), "x.y.Z", "from afar"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KestError error = KEST_ERROR_INIT;
    EXPECT_TRUE(kest_set_error_from_message(&error, c.m));
    EXPECT_STREQ(error.name, c.name);
    EXPECT_STREQ(error.message, c.message);
    kest_error_free(&error);
  }
  KestError error = KEST_ERROR_INIT;
  // A method call is not an error, so the function returns false and leaves the error untouched.
  // The return value tells the two kinds apart even when a null error is passed, as in the last
  // check.
  EXPECT_FALSE(kest_set_error_from_message(&error, call.get()));
  EXPECT_FALSE(kest_error_is_set(&error));
  EXPECT_TRUE(kest_set_error_from_message(nullptr, with_text.get()));
}

// Allocation failures -------------------------------------------------------------

class MessageAllocSweep : public testing::Test {
 protected:
  void SetUp() override {
    // The cache registers its shutdown callback on first use.
    kest_message_unref(kest_message_new(KEST_MESSAGE_TYPE_SIGNAL));
    _kest_message_cache_flush();
  }
  // Messages made during a sweep may be left in the cache, and they would change how many
  // allocations the next test needs.
  void TearDown() override { _kest_message_cache_flush(); }

  // Sweeps a creation twice: with an empty cache and with a cached message.
  void sweep_creation(const std::function<KestMessage *()> &create) {
    for (bool cached : {false, true}) {
      SCOPED_TRACE(cached ? "cached message available" : "empty cache");
      // Shared by the run and cleanup steps: run stores the result here and cleanup releases it.
      KestMessage *made = nullptr;
      // Restores the wanted state of the cache. A new message that is released at once goes into
      // the empty cache, so after this exactly one message is available or none.
      auto prepare = [&] {
        _kest_message_cache_flush();
        if (cached)
          kest_message_unref(kest_message_new(KEST_MESSAGE_TYPE_SIGNAL));
      };
      prepare();
      kest_test::AllocSweep s;
      s.run = [&] {
        made = create();
        return made != nullptr;
      };
      // A failed attempt leaves null behind, so cleanup must accept that. The order matters too:
      // releasing the message puts it into the cache, and only then can prepare bring the cache
      // back to the state the next attempt expects.
      s.cleanup = [&] {
        if (made != nullptr)
          kest_message_unref(made);
        made = nullptr;
        prepare();
      };
      // A recycled message may have all the room it needs.
      EXPECT_GE(kest_test::run_alloc_sweep(s), cached ? 0 : 1);
    }
  }
};

TEST_F(MessageAllocSweep, Creation) {
  MessagePtr call(kest_message_new_method_call("org.d", "/a/b", "i.f", "M"));
  // Serial and sender are set so that the reply constructors pass their checks and also have to
  // write the destination, which adds allocations to the sweep.
  kest_message_set_serial(call.get(), 4);
  ASSERT_TRUE(kest_message_set_sender(call.get(), ":1.3"));
  KestMessage *c = call.get();
  sweep_creation([] { return kest_message_new(KEST_MESSAGE_TYPE_SIGNAL); });
  sweep_creation([] { return kest_message_new_method_call("org.d", "/a/b", "i.f", "M"); });
  sweep_creation([] { return kest_message_new_signal("/a/b", "i.f", "S"); });
  sweep_creation([&] { return kest_message_new_method_return(c); });
  sweep_creation([&] { return kest_message_new_error(c, "e.f", "text"); });
  sweep_creation([&] { return kest_message_new_error_printf(c, "e.f", "%d %s", 1, "two"); });
  sweep_creation([&] { return kest_message_copy(c); });
}

TEST_F(MessageAllocSweep, CopyWithDescriptorsLeavesNoDescriptorBehind) {
  MessagePtr m = kest_test::sendable_call();
  m->unix_fds = kest_new(int, 2);
  m->unix_fds[0] = kest_test::new_pipe_fd();
  m->unix_fds[1] = kest_test::new_pipe_fd();
  m->n_unix_fds = m->n_unix_fds_allocated = 2;
  KestMessage *copy = nullptr;
  int next_fd = -1;
  kest_test::AllocSweep s;
  s.run = [&] {
    // The originals belong to the source message and stay open throughout; only the duplicates
    // come and go with each attempt.
    copy = kest_message_copy(m.get());
    return copy != nullptr;
  };
  s.check_unchanged = [&] {
    // The duplicates of a failed copy are closed: the lowest free number is
    // still the one after the originals.
    int probe = dup(0);
    EXPECT_EQ(probe, next_fd);
    close(probe);
  };
  s.cleanup = [&] {
    if (copy != nullptr)
      kest_message_unref(copy);
    copy = nullptr;
    // The released copy is in the cache now. Flushing it makes the next attempt allocate from the
    // beginning again.
    _kest_message_cache_flush();
  };
  // POSIX dup returns the lowest free number, so duplicating and closing at once tells which
  // number comes next. It is measured after the two pipes are open and before the sweep starts; a
  // leaked duplicate would occupy that number and the probe would get a higher one.
  next_fd = dup(0);
  close(next_fd);
  EXPECT_GT(kest_test::run_alloc_sweep(s), 0);
}

TEST_F(MessageAllocSweep, SettersKeepTheOldValue) {
  MessagePtr m(kest_message_new_method_call("org.d", "/a", "i.f", "M"));
  kest_message_set_serial(m.get(), 2);
  using Setter = kest_bool_t (*)(KestMessage *, const char *);
  // The cases build on each other. A sweep ends with an attempt that succeeds, so every case
  // starts from a header that already holds the edits before it.
  struct Case {
    const char *what;
    Setter set;
    const char *value;
  } cases[] = {
      {"longer destination", kest_message_set_destination, "org.example.a.much.longer.destination"},
      {"shorter path", kest_message_set_path, "/b"},
      {"new sender", kest_message_set_sender, ":1.99"},
      {"new error name", kest_message_set_error_name, "org.example.Error"},
      {"delete interface", kest_message_set_interface, nullptr},
      {"longer member", kest_message_set_member, "OtherMember"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Without spare room every edit must allocate.
    ASSERT_TRUE(_kest_string_compact(&m->header.data, 0));
    // Taken anew for each case, after the successful edit of the previous one. Comparing the
    // complete bytes shows that a failed edit left neither a partial field nor a changed length
    // behind.
    Bytes before = kest_test::marshal(m.get());
    kest_test::AllocSweep s;
    s.run = [&] { return bool(c.set(m.get(), c.value)); };
    s.check_unchanged = [&] { EXPECT_EQ(kest_test::marshal(m.get()), before); };
    EXPECT_GT(kest_test::run_alloc_sweep(s), 0);
  }
  ASSERT_TRUE(_kest_string_compact(&m->header.data, 0));
  kest_test::AllocSweep s;
  s.run = [&] { return bool(kest_message_set_reply_serial(m.get(), 8)); };
  // No reply serial has been set, so 0 must remain until the edit succeeds. A number written
  // before the allocation was certain would be seen here.
  s.check_unchanged = [&] { EXPECT_EQ(kest_message_get_reply_serial(m.get()), 0u); };
  EXPECT_GT(kest_test::run_alloc_sweep(s), 0);
}

TEST_F(MessageAllocSweep, DaemonSenderKeepsTheHeader) {
  PreparedFieldPtr prepared;
  {
    kest_test::AllocSweep s;
    s.run = [&] {
      prepared.reset(_kest_header_prepare_string_field(KEST_HEADER_FIELD_SENDER, ":1.42"));
      return prepared != nullptr;
    };
    // Each prepared field is dropped again, so the field needed for the second half of the test
    // has to be prepared once more below.
    s.cleanup = [&] { prepared.reset(); };
    EXPECT_GT(kest_test::run_alloc_sweep(s), 0);
  }
  prepared.reset(_kest_header_prepare_string_field(KEST_HEADER_FIELD_SENDER, ":1.42"));
  ASSERT_NE(prepared, nullptr);
  using Set = std::function<bool(KestMessage *)>;
  struct Case {
    const char *what;
    Set set;
  } cases[] = {
      {"unchecked", [](KestMessage *m) { return _kest_message_set_sender_unchecked(m, ":1.42"); }},
      {"prepared", [&](KestMessage *m) { return _kest_message_set_sender_prepared(m, prepared.get()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new message for each case, because the sender that the previous sweep finally set would
    // send the next one down the general path instead of the append under test.
    MessagePtr m(kest_message_new_method_call("org.d", "/a", "i.f", "M"));
    kest_test::append_string(m.get(), "x");
    // Without spare room the append must allocate.
    ASSERT_TRUE(_kest_string_compact(&m->header.data, 0));
    Bytes before = kest_test::marshal(m.get());
    kest_test::AllocSweep s;
    s.run = [&] { return c.set(m.get()); };
    s.check_unchanged = [&] {
      EXPECT_EQ(kest_test::marshal(m.get()), before);
      EXPECT_EQ(kest_message_get_sender(m.get()), nullptr);
    };
    EXPECT_GT(kest_test::run_alloc_sweep(s), 0);
    // This sweep has no cleanup step, so the result of its last, successful attempt is still in
    // the message and can be checked.
    EXPECT_STREQ(kest_message_get_sender(m.get()), ":1.42");
  }
}

TEST_F(MessageAllocSweep, MarshalAndDemarshal) {
  MessagePtr m = kest_test::sendable_call();
  kest_test::append_string(m.get(), "value");
  Bytes wire = kest_test::marshal(m.get());
  char *data = nullptr;
  int len = 0;
  kest_test::AllocSweep marshal;
  marshal.run = [&] { return bool(kest_message_marshal(m.get(), &data, &len)); };
  // Marshalling locks the message for a while. When it runs out of memory on the way, it must undo
  // that as well, or the caller would be left with a message that can no longer be changed.
  marshal.check_unchanged = [&] { EXPECT_FALSE(m->locked); };
  marshal.cleanup = [&] {
    kest_free(data);
    // Cleared after the release so that an attempt which fails without storing a pointer does not
    // lead to the same block being freed twice.
    data = nullptr;
  };
  EXPECT_GT(kest_test::run_alloc_sweep(marshal), 0);

  KestMessage *back = nullptr;
  KestError error = KEST_ERROR_INIT;
  kest_test::AllocSweep demarshal;
  // The loader's first room for received bytes is optional.
  demarshal.failure_may_be_absorbed = true;
  demarshal.run = [&] {
    back = kest_message_demarshal(reinterpret_cast<const char *>(wire.data()), int(wire.size()), &error);
    return back != nullptr;
  };
  demarshal.check_unchanged = [&] {
    // Out of memory, or a loader that could not be made (error untouched).
    if (kest_error_is_set(&error)) {
      EXPECT_STREQ(error.name, KEST_ERROR_NO_MEMORY);
      EXPECT_STREQ(error.message, "Not enough memory");
    }
  };
  demarshal.cleanup = [&] {
    // The error is shared by all attempts. Freeing it here means that whatever the next check
    // finds in it was set by the latest attempt.
    kest_error_free(&error);
    if (back != nullptr)
      kest_message_unref(back);
    back = nullptr;
    // The message just released would otherwise be recycled, and the next attempt would skip the
    // allocations that are meant to fail.
    _kest_message_cache_flush();
  };
  EXPECT_GT(kest_test::run_alloc_sweep(demarshal), 0);
}

TEST_F(MessageAllocSweep, CountersAndDataSlots) {
  MessagePtr m = kest_test::sendable_call();
  KestCounter *counter = _kest_counter_new();
  kest_test::AllocSweep add;
  add.run = [&] { return _kest_message_add_counter(m.get(), counter); };
  // A failed addition must leave no trace: no bytes charged and no reference beyond the one this
  // test holds.
  add.check_unchanged = [&] {
    EXPECT_EQ(_kest_counter_get_size_value(counter), 0);
    EXPECT_EQ(counter->refcount, 1);
  };
  add.cleanup = [&] {
    // Cleanup also follows failed attempts. A size other than 0 shows that the counter was really
    // added; otherwise there is nothing on the message to remove.
    if (_kest_counter_get_size_value(counter) != 0)
      _kest_message_remove_counter(m.get(), counter);
  };
  EXPECT_GT(kest_test::run_alloc_sweep(add), 0);
  _kest_counter_unref(counter);

  int32_t slot = -1;
  ASSERT_TRUE(kest_message_allocate_data_slot(&slot));
  static int value;
  kest_test::AllocSweep set;
  set.run = [&] { return bool(kest_message_set_data(m.get(), slot, &value, nullptr)); };
  set.check_unchanged = [&] { EXPECT_EQ(kest_message_get_data(m.get(), slot), nullptr); };
  // Empties the message's slot storage, so that the next attempt has to allocate it again and does
  // not just overwrite an entry that already has room.
  set.cleanup = [&] { _kest_data_slot_list_free(&m->slot_list); };
  EXPECT_GT(kest_test::run_alloc_sweep(set), 0);
  kest_message_free_data_slot(&slot);
}

}  // namespace
