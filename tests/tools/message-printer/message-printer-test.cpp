// The exact text the tools print for a message: header lines of every
// message type, every value type, byte arrays and nesting.
#include "tools/message-printer/message-printer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Goes through gtest's stdout capture, of which only one can be active at a time, so `print` must
// not call captured itself.
std::string captured(const std::function<void()> &print) {
  testing::internal::CaptureStdout();
  print();
  return testing::internal::GetCapturedStdout();
}

// Opens the append iterator in the constructor and takes no reference of its own, so the message
// must stay alive as long as the Appender is used.
struct Appender {
  KestMessageIter iter;
  explicit Appender(KestMessage *m) { kest_message_iter_init_append(m, &iter); }
};

// Helpers that append one value or container to an append iterator.
void basic(KestMessageIter *it, int type, const void *value) {
  // A failed ASSERT returns from this helper only. The caller carries on, with the failure
  // recorded against the running test.
  ASSERT_TRUE(kest_message_iter_append_basic(it, type, value));
}
// The append takes the address of the value, and for string-like types the value is the pointer
// itself, hence the address of the parameter and not the text pointer.
void string(KestMessageIter *it, const char *text) { basic(it, KEST_TYPE_STRING, &text); }
void int32(KestMessageIter *it, int32_t v) { basic(it, KEST_TYPE_INT32, &v); }
// `contained` is the signature of the contents for arrays and variants, and null for structs and
// dict entries. `fill` must append through the sub-iterator it is given, not through `it`, which
// is used again only for the close.
void container(KestMessageIter *it, int type, const char *contained, const std::function<void(KestMessageIter *)> &fill) {
  KestMessageIter sub;
  ASSERT_TRUE(kest_message_iter_open_container(it, type, contained, &sub));
  fill(&sub);
  ASSERT_TRUE(kest_message_iter_close_container(it, &sub));
}
void bytes(KestMessageIter *it, const std::vector<uint8_t> &data) {
  container(it, KEST_TYPE_ARRAY, "y", [&](KestMessageIter *a) {
    // The array append wants the address of a pointer to the first element, so the data pointer
    // needs a variable of its own.
    const uint8_t *p = data.data();
    ASSERT_TRUE(kest_message_iter_append_fixed_array(a, KEST_TYPE_BYTE, &p, int(data.size())));
  });
}

// Yields 0, 1, 2 and so on, wrapping to 0 after 255. Since the first byte is 0, which is
// unprintable, any non-empty result is printed as hex and never as text.
std::vector<uint8_t> counting_bytes(int n) {
  std::vector<uint8_t> v;
  for (int i = 0; i < n; ++i)
    v.push_back(uint8_t(i));
  return v;
}

// The caller owns the new message. Sender, destination and serial are left unset, which is why
// kSignalLine shows null names and serial=0.
KestMessage *signal_message() { return kest_message_new_signal("/a/b", "x.y", "Z"); }

// One row of the tables below. `name` becomes the end of the gtest test name, so it may hold only
// letters, digits and underscores and must be unique within its suite. `fill` appends the
// arguments to what `create` returned, and `literal` picks the printing mode.
struct PrintCase {
  const char *name;
  std::function<KestMessage *()> create;
  std::function<void(KestMessageIter *)> fill;
  bool literal;
  std::string expected;
};

// Empty on purpose: it only ties PrintCase to the one test body, which each suite below
// instantiates with its own table.
class MessagePrinter : public testing::TestWithParam<PrintCase> {};

// Builds the message, appends the arguments, then compares the whole output as one string, so a
// stray space or line feed fails the case. A failed ASSERT inside `fill` does not stop this body;
// the comparison still runs on whatever was appended.
TEST_P(MessagePrinter, PrintsExactText) {
  const PrintCase &c = GetParam();
  KestMessage *m = c.create();
  ASSERT_NE(m, nullptr);
  Appender a(m);
  c.fill(&a.iter);
  EXPECT_EQ(captured([&] { print_message(m, c.literal ? KEST_TRUE : KEST_FALSE); }), c.expected);
  kest_message_unref(m);
}

// Must match the path, interface and member in signal_message; changing one without the other
// fails each case that uses signal_with.
const char kSignalLine[] = "signal sender=(null sender) -> dest=(null destination) serial=0 path=/a/b; interface=x.y; member=Z\n";

std::string signal_with(const std::string &args) { return kSignalLine + args; }

// The call needs its serial and sender before the reply is created, because the reply takes both
// from it: serial 9 turns up as reply_serial=9, and sender ":1.7" as dest=:1.7. The error text
// becomes the reply's first string argument and so prints as a line of its own below the header.
KestMessage *reply_message(int type) {
  KestMessage *call = kest_message_new_method_call(nullptr, "/p", nullptr, "M");
  kest_message_set_serial(call, 9);
  kest_message_set_sender(call, ":1.7");
  KestMessage *reply = type == KEST_MESSAGE_TYPE_ERROR ? kest_message_new_error(call, "org.x.Err", "went wrong")
                                                       : kest_message_new_method_return(call);
  kest_message_set_sender(reply, ":1.5");
  // Only the reply goes to the caller, who must unref it; the call is released here.
  kest_message_unref(call);
  return reply;
}

// For messages without added arguments, and for containers that stay empty.
void nothing(KestMessageIter *) {}

// Calls and signals show serial, path, interface and member, while the two reply types show
// reply_serial instead. Each argument starts on its own line, three spaces in.
INSTANTIATE_TEST_SUITE_P(
    HeaderLines, MessagePrinter,
    testing::Values(
        PrintCase{"signal_with_one_int32", signal_message, [](KestMessageIter *it) { int32(it, 5); }, false,
                  signal_with("   int32 5\n")},
        PrintCase{"method_call_without_interface",
                  [] {
                    // The null interface is left out of the message and must print as "(null)".
                    KestMessage *m = kest_message_new_method_call("org.dest", "/p", nullptr, "M");
                    kest_message_set_serial(m, 17);
                    kest_message_set_sender(m, ":1.3");
                    return m;
                  },
                  nothing, false,
                  "method call sender=:1.3 -> dest=org.dest serial=17 path=/p; interface=(null); member=M\n"},
        PrintCase{"method_return", [] { return reply_message(KEST_MESSAGE_TYPE_METHOD_RETURN); }, nothing, false,
                  "method return sender=:1.5 -> dest=:1.7 reply_serial=9\n"},
        PrintCase{"error_with_its_message", [] { return reply_message(KEST_MESSAGE_TYPE_ERROR); }, nothing, false,
                  "error sender=:1.5 -> dest=:1.7 error_name=org.x.Err reply_serial=9\n"
                  "   string \"went wrong\"\n"},
        PrintCase{"literal_mode_has_no_header_and_bare_text", signal_message,
                  [](KestMessageIter *it) {
                    // In literal mode strings, object paths and signatures lose their type name
                    // and quotes, but other types keep the name: the last value prints "int32 1",
                    // not "1".
                    string(it, "abc");
                    const char *path = "/o";
                    basic(it, KEST_TYPE_OBJECT_PATH, &path);
                    const char *sig = "ai";
                    basic(it, KEST_TYPE_SIGNATURE, &sig);
                    int32(it, 1);
                  },
                  true, "abc\n/o\nai\nint32 1\n"}),
    [](const testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// Literal output is read by scripts: one value per line, nothing indented
// at any depth, and the last line ends with a line feed.
INSTANTIATE_TEST_SUITE_P(
    Literal, MessagePrinter,
    testing::Values(
        PrintCase{"last_text_ends_its_line", signal_message, [](KestMessageIter *it) { string(it, "only"); }, true,
                  "only\n"},
        PrintCase{"empty_text_is_an_empty_line", signal_message,
                  [](KestMessageIter *it) {
                    // The empty string still gets its line feed, so the output is "\nb\n" and a
                    // script counting lines sees two values.
                    string(it, "");
                    string(it, "b");
                  },
                  true, "\nb\n"},
        PrintCase{"containers_are_not_indented", signal_message,
                  [](KestMessageIter *it) {
                    container(it, KEST_TYPE_ARRAY, "s", [](KestMessageIter *a) {
                      string(a, "a");
                      string(a, "b");
                    });
                    // A variant puts its content on its own line even in literal mode, giving
                    // "variant in", while arrays and structs put their brackets on separate lines.
                    container(it, KEST_TYPE_VARIANT, "s", [](KestMessageIter *v) { string(v, "in"); });
                    container(it, KEST_TYPE_STRUCT, nullptr, [](KestMessageIter *s) {
                      const char *path = "/p";
                      basic(s, KEST_TYPE_OBJECT_PATH, &path);
                      int32(s, 2);
                    });
                    bytes(it, {0, 255});
                  },
                  true,
                  "array [\na\nb\n]\n"
                  "variant in\n"
                  "struct {\n/p\nint32 2\n}\n"
                  "array of bytes [\n00 ff\n]\n"}),
    [](const testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// Normal mode indents by three spaces per depth, with the arguments at depth 1. Contents of a
// container are one depth further in, and its closing bracket returns to the depth of the opening
// line.
INSTANTIATE_TEST_SUITE_P(
    Values, MessagePrinter,
    testing::Values(
        PrintCase{"every_basic_type", signal_message,
                  [](KestMessageIter *it) {
                    string(it, "text");
                    const char *sig = "a{sv}";
                    basic(it, KEST_TYPE_SIGNATURE, &sig);
                    const char *path = "/org/x";
                    basic(it, KEST_TYPE_OBJECT_PATH, &path);
                    // The append reads through an untyped pointer, so the variable must have
                    // exactly the width of the type code; the compiler cannot catch a mismatch.
                    int16_t n = -5;
                    basic(it, KEST_TYPE_INT16, &n);
                    uint16_t q = 65535;
                    basic(it, KEST_TYPE_UINT16, &q);
                    // Written as a subtraction because 2147483648 does not fit an int, so the
                    // plain negative literal would have a wider type.
                    int32(it, -2147483647 - 1);
                    // Above the int32 maximum: printed as signed, it would come out as -294967296.
                    uint32_t u = 4000000000u;
                    basic(it, KEST_TYPE_UINT32, &u);
                    int64_t x = -9000000000LL;
                    basic(it, KEST_TYPE_INT64, &x);
                    // Above the int64 maximum of 9223372036854775807, so a signed conversion would
                    // show a negative number.
                    uint64_t t = 18000000000000000000ULL;
                    basic(it, KEST_TYPE_UINT64, &t);
                    // The two doubles fix the number format: 0.1 has no trailing digits, and 1e20
                    // switches to the exponent form "1e+20".
                    double d = 0.1;
                    basic(it, KEST_TYPE_DOUBLE, &d);
                    double big = 1e20;
                    basic(it, KEST_TYPE_DOUBLE, &big);
                    uint8_t y = 255;
                    basic(it, KEST_TYPE_BYTE, &y);
                    kest_bool_t yes = 1, no = 0;
                    basic(it, KEST_TYPE_BOOLEAN, &yes);
                    basic(it, KEST_TYPE_BOOLEAN, &no);
                  },
                  false,
                  signal_with("   string \"text\"\n"
                              "   signature \"a{sv}\"\n"
                              "   object path \"/org/x\"\n"
                              "   int16 -5\n"
                              "   uint16 65535\n"
                              "   int32 -2147483648\n"
                              "   uint32 4000000000\n"
                              "   int64 -9000000000\n"
                              "   uint64 18000000000000000000\n"
                              "   double 0.1\n"
                              "   double 1e+20\n"
                              "   byte 255\n"
                              "   boolean true\n"
                              "   boolean false\n")},
        PrintCase{"unix_fd_is_not_deciphered", signal_message,
                  [](KestMessageIter *it) {
                    // The expected text names only the type letter 'h', so the descriptor number,
                    // which can differ between runs, does not affect the result.
                    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                    ASSERT_GE(fd, 0);
                    basic(it, KEST_TYPE_UNIX_FD, &fd);
                    close(fd);
                  },
                  false, signal_with("    (kest-monitor too dumb to decipher arg type 'h')\n")},
        PrintCase{"variant_continues_on_the_same_line", signal_message,
                  [](KestMessageIter *it) {
                    // The content line keeps its own indentation although it follows "variant"
                    // directly. The seven spaces are one separator plus six for depth 2.
                    container(it, KEST_TYPE_VARIANT, "s", [](KestMessageIter *v) { string(v, "in"); });
                  },
                  false, signal_with("   variant       string \"in\"\n")},
        PrintCase{"array_of_uint32", signal_message,
                  [](KestMessageIter *it) {
                    container(it, KEST_TYPE_ARRAY, "u", [](KestMessageIter *a) {
                      for (uint32_t u : {1u, 2u})
                        basic(a, KEST_TYPE_UINT32, &u);
                    });
                  },
                  false, signal_with("   array [\n      uint32 1\n      uint32 2\n   ]\n")},
        PrintCase{"empty_arrays_of_any_type", signal_message,
                  [](KestMessageIter *it) {
                    // An empty array shows no element type. The byte array, too, prints the plain
                    // "array [" form here and not "array of bytes".
                    container(it, KEST_TYPE_ARRAY, "i", nothing);
                    container(it, KEST_TYPE_ARRAY, "y", nothing);
                  },
                  false, signal_with("   array [\n   ]\n   array [\n   ]\n")},
        PrintCase{"struct_and_dictionary", signal_message,
                  [](KestMessageIter *it) {
                    container(it, KEST_TYPE_STRUCT, nullptr, [](KestMessageIter *s) {
                      int32(s, 1);
                      string(s, "s");
                    });
                    container(it, KEST_TYPE_ARRAY, "{sv}", [](KestMessageIter *a) {
                      // A dict entry is opened like a struct, with a null signature, and closes
                      // with a round bracket. Its variant sits at depth 3, so the int32 inside is
                      // at depth 4: one separator plus twelve spaces.
                      container(a, KEST_TYPE_DICT_ENTRY, nullptr, [](KestMessageIter *e) {
                        string(e, "k");
                        container(e, KEST_TYPE_VARIANT, "i", [](KestMessageIter *v) { int32(v, 7); });
                      });
                    });
                  },
                  false,
                  signal_with("   struct {\n"
                              "      int32 1\n"
                              "      string \"s\"\n"
                              "   }\n"
                              "   array [\n"
                              "      dict entry(\n"
                              "         string \"k\"\n"
                              "         variant             int32 7\n"
                              "      )\n"
                              "   ]\n")},
        PrintCase{"nested_arrays_and_struct_in_array", signal_message,
                  [](KestMessageIter *it) {
                    // Each level names the signature of its own elements: the outer array holds
                    // "a(sb)", the inner ones "(sb)".
                    container(it, KEST_TYPE_ARRAY, "a(sb)", [](KestMessageIter *outer) {
                      container(outer, KEST_TYPE_ARRAY, "(sb)", [](KestMessageIter *inner) {
                        container(inner, KEST_TYPE_STRUCT, nullptr, [](KestMessageIter *s) {
                          string(s, "x");
                          kest_bool_t b = 1;
                          basic(s, KEST_TYPE_BOOLEAN, &b);
                        });
                      });
                      // An empty inner array after a filled one must still print both its
                      // brackets, at the same indentation as its sibling.
                      container(outer, KEST_TYPE_ARRAY, "(sb)", nothing);
                    });
                  },
                  false,
                  signal_with("   array [\n"
                              "      array [\n"
                              "         struct {\n"
                              "            string \"x\"\n"
                              "            boolean true\n"
                              "         }\n"
                              "      ]\n"
                              "      array [\n"
                              "      ]\n"
                              "   ]\n")}),
    [](const testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// Bytes print as text only if all lie between space and '~'; a single one outside, such as 127,
// turns the whole array into hex. At depth 1 a full line is 6 spaces plus 24 pairs with 23
// separators, 77 characters. So 50 bytes give lines of 24, 24 and 2, and exactly 24 give one line
// with no empty line after it.
INSTANTIATE_TEST_SUITE_P(
    ByteArrays, MessagePrinter,
    testing::Values(
        PrintCase{"printable_bytes_as_text", signal_message,
                  [](KestMessageIter *it) { bytes(it, {'a', 'b', 'c'}); }, false,
                  signal_with("   array of bytes \"abc\"\n")},
        PrintCase{"printable_range_ends_are_text", signal_message,
                  [](KestMessageIter *it) { bytes(it, {' ', '~'}); }, false,
                  signal_with("   array of bytes \" ~\"\n")},
        PrintCase{"other_bytes_as_hex", signal_message, [](KestMessageIter *it) { bytes(it, {0, 255}); }, false,
                  signal_with("   array of bytes [\n      00 ff\n   ]\n")},
        PrintCase{"one_unprintable_byte_makes_all_hex", signal_message,
                  [](KestMessageIter *it) { bytes(it, {'a', 127, 'b'}); }, false,
                  signal_with("   array of bytes [\n      61 7f 62\n   ]\n")},
        PrintCase{"twenty_four_bytes_per_line_at_depth_one", signal_message,
                  [](KestMessageIter *it) { bytes(it, counting_bytes(50)); }, false,
                  signal_with("   array of bytes [\n"
                              "      00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17\n"
                              "      18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f\n"
                              "      30 31\n"
                              "   ]\n")},
        PrintCase{"exactly_one_full_line", signal_message,
                  [](KestMessageIter *it) { bytes(it, counting_bytes(24)); }, false,
                  signal_with("   array of bytes [\n"
                              "      00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17\n"
                              "   ]\n")},
        PrintCase{"inside_a_variant", signal_message,
                  [](KestMessageIter *it) {
                    // The variant moves the array to depth 2, so the hex line is indented by nine
                    // spaces and the closing bracket by six.
                    container(it, KEST_TYPE_VARIANT, "ay", [](KestMessageIter *v) { bytes(v, {1}); });
                  },
                  false, signal_with("   variant       array of bytes [\n         01\n      ]\n")}),
    [](const testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// The line width depends on the depth; deep down it runs out and the
// count of bytes per line first becomes 8, then unlimited.
TEST(MessagePrinterDepth, HexColumnsFollowTheDepth) {
  KestMessage *m = signal_message();
  ASSERT_NE(m, nullptr);
  Appender a(m);
  // The message is built once and read again for each depth below.
  bytes(&a.iter, counting_bytes(20));

  struct Case {
    int depth;
    // With 20 bytes, a per_line of 20 or more means no break at all; 20 stands for the unlimited
    // case. The rows with 8 break after bytes 07 and 0f, giving lines of 8, 8 and 4.
    int per_line;
  } cases[] = {{1, 24}, {2, 23}, {20, 8}, {26, 8}, {27, 20}, {40, 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.depth);
    // Hex lines are indented one depth more than the array itself: nine spaces at depth 2.
    std::string inner(3 * (c.depth + 1), ' ');
    std::string expected = "array of bytes [\n" + inner;
    for (int i = 0; i < 20; ++i) {
      // Two hex digits and the terminating NUL.
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", i);
      expected += hex;
      // Separators go only between bytes, so the last one is followed by neither a space nor an
      // extra line break.
      if (i + 1 < 20)
        expected += ((i + 1) % c.per_line == 0) ? "\n" + inner : std::string(" ");
    }
    expected += "\n" + std::string(3 * c.depth, ' ') + "]\n";

    KestMessageIter iter;
    // A fresh read iterator for each depth, since print_iter moves it past the values it prints.
    ASSERT_TRUE(kest_message_iter_init(m, &iter));
    // Calling print_iter directly sets the starting depth without building nested containers, and
    // no header line is printed.
    std::string out = captured([&] { print_iter(&iter, KEST_FALSE, c.depth); });
    EXPECT_EQ(out, std::string(3 * c.depth, ' ') + expected);
    // The iterator ends past the last value.
    EXPECT_EQ(kest_message_iter_get_arg_type(&iter), KEST_TYPE_INVALID);
  }
  kest_message_unref(m);
}

// Compared with STREQ because the names are C strings, and EXPECT_EQ would compare their
// addresses. A number without a name, such as 5, gets the same fallback as the invalid type.
TEST(MessagePrinterNames, MessageTypeNames) {
  EXPECT_STREQ(type_to_name(KEST_MESSAGE_TYPE_METHOD_CALL), "method call");
  EXPECT_STREQ(type_to_name(KEST_MESSAGE_TYPE_METHOD_RETURN), "method return");
  EXPECT_STREQ(type_to_name(KEST_MESSAGE_TYPE_ERROR), "error");
  EXPECT_STREQ(type_to_name(KEST_MESSAGE_TYPE_SIGNAL), "signal");
  EXPECT_STREQ(type_to_name(KEST_MESSAGE_TYPE_INVALID), "(unknown message type)");
  EXPECT_STREQ(type_to_name(5), "(unknown message type)");
}

}  // namespace
