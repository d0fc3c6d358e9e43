// The bus configuration parser and its loader, driven by small documents
// written into a temporary directory: every element and where it may
// stand, attributes and their errors, text content, limits and their
// defaults, <policy> rules, included files and directories with their
// merge order, invalid XML, and running out of memory.
#include "bus/config/config-parser.h"

#include <gmock/gmock.h>
#include <climits>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bus/config/config-loader.h"
#include "bus/policy/policy.h"
#include "kest/platform/build-paths.h"
#include "kest/foundation/hash-table.h"
#include "kest/kest-errors.h"
#include "kest/kest-memory.h"
#include "kest/foundation/list.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/check-capture.h"
#include "tests/support/child-process.h"
#include "tests/support/scoped.h"

namespace {

using kest_test::ScopedError;
using kest_test::ScopedString;
using kest_test::TempDir;
using testing::HasSubstr;

// Error names are compared as whole strings. The single() helper in error_cases() fills in this
// name for one-file cases, so a case that expects another name, or needs more than one file,
// spells out all its fields.
const char FAILED[] = "org.ostrel.Kest.Error.Failed";
const char NO_MEMORY[] = "org.ostrel.Kest.Error.NoMemory";
// Expected when a file or an included directory cannot be opened because it does not exist. Broken
// contents give FAILED instead, so the two names tell a missing file from a bad one.
const char FILE_NOT_FOUND[] = "org.ostrel.Kest.Error.FileNotFound";
const char BUS_OOM[] = "Memory allocation failure in message bus";

// Neither name may exist in the user and group databases of the machine running the tests. If one
// did, the lookup would succeed, the rules written under it would be kept, and the cases that
// expect them to be dropped would fail.
const char NO_SUCH_USER[] = "kest-config-test-no-such-user";
const char NO_SUCH_GROUP[] = "kest-config-test-no-such-group";

// Lets a unique_ptr hold the one reference that bus_config_load() or bus_config_parser_new() hands
// out. unique_ptr skips the deleter when it is null, so a failed load needs no special handling.
struct ParserUnref {
  void operator()(BusConfigParser *parser) const { bus_config_parser_unref(parser); }
};
using ParserPtr = std::unique_ptr<BusConfigParser, ParserUnref>;

// Replaces occurrences from left to right in a private copy of the text. The pattern must not be
// empty: find() would then match at each position it is given and the loop would not end. Both
// callers pass "{dir}".
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // expanded again. With "/tmp/x" for "{dir}", the text "{dir}/a:{dir}" is first matched at 0, the
  // search goes on from 6, and the second match is found at 9.
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

// Copies the strings in list order. The links and their data stay with the parser, while the
// returned vector can be kept and compared after the parser has gone. An empty list gives an empty
// vector.
std::vector<std::string> string_list(KestList **list) {
  std::vector<std::string> out;
  // The head is passed along to the next-link call as well, and null marks the end of the walk
  // both for an empty list and after the last link.
  for (KestList *link = _kest_list_get_first_link(list); link != nullptr; link = _kest_list_get_next_link(list, link))
    out.push_back(static_cast<const char *>(link->data));
  return out;
}

// Gives unset strings a visible form, since streaming a null char pointer is undefined. In the
// rule cases a "*" attribute such as send_path="*" also shows up as "-", because the rule then
// holds no string to match against.
std::string opt(const char *s) { return s != nullptr ? s : "-"; }

// Renders a rule as one line without a newline, which describe_rules() adds. The expected
// summaries contain this text literally, so a change of wording, order or spacing here has to be
// carried into result_cases() and into the test of the stolen policy. For example, an allow rule
// with own="a" becomes "allow own a prefix=0".
std::string describe_rule(const BusPolicyRule *rule) {
  std::ostringstream out;
  out << (rule->allow ? "allow " : "deny ");
  // The type decides which member of d is read; the other members are not touched, as they hold
  // nothing meaningful for this rule.
  switch (rule->type) {
    case BUS_POLICY_RULE_SEND:
      // The message type is printed as its number. The expected lines show 1 for method_call, 2
      // for method_return, 3 for error and 4 for signal, with 0 both for an absent send_type and
      // for "*". The three flags come out as 0 or 1.
      out << "send type=" << rule->d.send.message_type << " path=" << opt(rule->d.send.path)
          << " iface=" << opt(rule->d.send.interface) << " member=" << opt(rule->d.send.member)
          << " error=" << opt(rule->d.send.error) << " dest=" << opt(rule->d.send.destination)
          << " eavesdrop=" << rule->d.send.eavesdrop << " reply=" << rule->d.send.requested_reply
          << " log=" << rule->d.send.log;
      break;
    case BUS_POLICY_RULE_RECEIVE:
      // Unlike a send rule, a receive rule is printed without a log flag. One of the receive cases
      // sets log="true" and loads, and its expected line shows no trace of the attribute.
      out << "receive type=" << rule->d.receive.message_type << " path=" << opt(rule->d.receive.path)
          << " iface=" << opt(rule->d.receive.interface) << " member=" << opt(rule->d.receive.member)
          << " error=" << opt(rule->d.receive.error) << " origin=" << opt(rule->d.receive.origin)
          << " eavesdrop=" << rule->d.receive.eavesdrop << " reply=" << rule->d.receive.requested_reply;
      break;
    case BUS_POLICY_RULE_OWN:
      // The two wildcards differ here. own="*" arrives as a null name and prints "own - prefix=0",
      // while own_prefix="*" keeps its text and prints "own * prefix=1".
      out << "own " << opt(rule->d.own.service_name) << " prefix=" << rule->d.own.prefix;
      break;
    case BUS_POLICY_RULE_USER:
      // The largest unsigned long stands for any user. It is tested before the numeric branch,
      // which would otherwise print it as a huge uid. So user="*" prints "user *" and user="root"
      // prints "user 0".
      if (rule->d.user.uid == static_cast<unsigned long>(-1))
        out << "user *";
      else
        out << "user " << rule->d.user.uid;
      break;
    case BUS_POLICY_RULE_GROUP:
      // Groups follow the same convention as users: the largest unsigned long is the wildcard and
      // any other value is printed as a gid.
      if (rule->d.group.gid == static_cast<unsigned long>(-1))
        out << "group *";
      else
        out << "group " << rule->d.group.gid;
      break;
  }
  return out.str();
}

// Writes one line per rule, led by the label of the list it came from. List order is kept, because
// the merge cases check in which order rules from several policies and files were appended. An
// empty list writes nothing.
void describe_rules(std::ostringstream &out, const std::string &context, KestList **rules) {
  for (KestList *link = _kest_list_get_first_link(rules); link != nullptr; link = _kest_list_get_next_link(rules, link))
    out << context << ": " << describe_rule(static_cast<const BusPolicyRule *>(link->data)) << "\n";
}

// Prints the rules kept per uid or per gid. The table maps a numeric id to the address of a list
// head, so its values go straight to describe_rules(). A rule for root in the uid table reads "uid
// 0: allow own c prefix=0".
void describe_id_table(std::ostringstream &out, const std::string &what, KestHashTable *table) {
  // Collecting into a std::map sorts by id. Printing straight from the hash iterator would tie the
  // expected text to the hash table's internal order.
  std::map<uintptr_t, KestList **> by_id;
  KestHashIter iter;
  _kest_hash_iter_init(table, &iter);
  // The iterator has to be advanced before its first key is read, which is why the call sits in
  // the loop condition. For an empty table the first call already ends the loop.
  while (_kest_hash_iter_next(&iter))
    by_id[_kest_hash_iter_get_uintptr_key(&iter)] = static_cast<KestList **>(_kest_hash_iter_get_value(&iter));
  for (auto &[id, rules] : by_id)
    describe_rules(out, what + " " + std::to_string(id), rules);
}

// Writes a line only for a limit whose value differs from the default, so documents without limit
// elements need no limit lines in their summary. A document that sets a limit to exactly its
// default also leaves no line.
std::string describe_limits(const BusLimits &l) {
  // The values are given by position, so they depend on the order of the members in BusLimits.
  // Sixteen are listed; a member without an initializer becomes zero, which is the default that
  // FreshParserHasTheDefaultLimits expects for max_incoming_bytes_per_user. That test repeats the
  // numbers, so a changed default must be changed in both places.
  static const BusLimits defaults = {133169152, 4096, 133169152, 4096, 33554432, 1024, 25000, 30000,
                                     2048,      64,   256,       512,  512,      512,  8192,  -1};
  std::ostringstream out;
// The stringized name is the member's name, not the name used in the configuration. Setting
// service_start_timeout to 7 therefore prints "limit activation_timeout=7". The macro ends in its
// own semicolon, which is why the uses below have none.
#define KEST_TEST_LIMIT(field) \
  if (l.field != defaults.field) out << "limit " #field "=" << l.field << "\n";
  // The order of these uses fixes the order of the limit lines, whatever order the document sets
  // them in. A new limit needs a line here, or changes to it would go unnoticed in the summaries.
  KEST_TEST_LIMIT(max_incoming_bytes)
  KEST_TEST_LIMIT(max_incoming_unix_fds)
  KEST_TEST_LIMIT(max_outgoing_bytes)
  KEST_TEST_LIMIT(max_outgoing_unix_fds)
  KEST_TEST_LIMIT(max_message_size)
  KEST_TEST_LIMIT(max_message_unix_fds)
  KEST_TEST_LIMIT(activation_timeout)
  KEST_TEST_LIMIT(auth_timeout)
  KEST_TEST_LIMIT(max_completed_connections)
  KEST_TEST_LIMIT(max_incomplete_connections)
  KEST_TEST_LIMIT(max_connections_per_user)
  KEST_TEST_LIMIT(max_pending_activations)
  KEST_TEST_LIMIT(max_services_per_connection)
  KEST_TEST_LIMIT(max_match_rules_per_connection)
  KEST_TEST_LIMIT(max_replies_per_connection)
  KEST_TEST_LIMIT(reply_timeout)
  KEST_TEST_LIMIT(max_incoming_bytes_per_user)
#undef KEST_TEST_LIMIT
  return out.str();
}

// Everything the parser collected that differs from a fresh parser, one
// item per line, in a fixed order.
std::string summarize(BusConfigParser *parser) {
  // The expected texts in result_cases() follow the order of the blocks below rather than document
  // order. The user comes first even when the document gives it after a listen element, for
  // instance.
  std::ostringstream out;
  // A null getter result means that the element did not appear, and then no line is written. The
  // same holds for the type, the pidfile and the servicehelper.
  if (const char *s = bus_config_parser_get_user(parser))
    out << "user=" << s << "\n";
  if (const char *s = bus_config_parser_get_type(parser))
    out << "type=" << s << "\n";
  if (const char *s = bus_config_parser_get_pidfile(parser))
    out << "pidfile=" << s << "\n";
  if (const char *s = bus_config_parser_get_servicehelper(parser))
    out << "servicehelper=" << s << "\n";
  // The brackets make blanks at either end of an address visible. The case with blanks around the
  // text expects "listen=[ unix:path=/tmp/x ]".
  for (const std::string &s : string_list(bus_config_parser_get_addresses(parser)))
    out << "listen=[" << s << "]\n";
  // Mechanisms are listed with their repetitions: a file with one auth element that is included
  // twice yields two lines. Service directories behave differently, as a directory given twice
  // shows up once.
  for (const std::string &s : string_list(bus_config_parser_get_mechanisms(parser)))
    out << "auth=" << s << "\n";
  for (const std::string &s : string_list(bus_config_parser_get_service_dirs(parser)))
    out << "servicedir=" << s << "\n";
  for (const std::string &s : string_list(bus_config_parser_get_conf_dirs(parser)))
    out << "confdir=" << s << "\n";
  // The flags are off in a fresh parser, so a flag is printed only when it is set.
  if (bus_config_parser_get_fork(parser))
    out << "fork\n";
  if (bus_config_parser_get_syslog(parser))
    out << "syslog\n";
  if (bus_config_parser_get_keep_umask(parser))
    out << "keep_umask\n";
  if (bus_config_parser_get_allow_anonymous(parser))
    out << "allow_anonymous\n";
  BusLimits limits;
  // The limits are written into a local struct, so describe_limits() works on values that no
  // longer depend on the parser.
  bus_config_parser_get_limits(parser, &limits);
  out << describe_limits(limits);

  // Stealing passes ownership to this function and leaves the parser without a policy. A second
  // summarize() of the same parser would thus lack the policy and associate lines, so callers take
  // the summary once and keep the string.
  BusPolicy *policy = bus_config_parser_steal_policy(parser);
  if (policy != nullptr) {
    // Rules are grouped by the list they ended up in. Two default policies separated by other
    // policies in the document therefore print as neighbouring lines, in the order in which they
    // were read.
    describe_rules(out, "default", &policy->default_rules);
    describe_rules(out, "mandatory", &policy->mandatory_rules);
    describe_id_table(out, "uid", policy->rules_by_uid);
    describe_id_table(out, "gid", policy->rules_by_gid);
    describe_rules(out, "console", &policy->at_console_true_rules);
    describe_rules(out, "not console", &policy->at_console_false_rules);
    // This releases the stolen reference. It must come after the describe calls, which read the
    // rules in place.
    bus_policy_unref(policy);
  }

  // The table is stolen just like the policy and is released below by this function.
  KestHashTable *table = bus_config_parser_steal_service_context_table(parser);
  if (table != nullptr) {
    // Sorting by name keeps the text independent of the hash order. Names and contexts are copied
    // into the map while the table is still held.
    std::map<std::string, std::string> entries;
    KestHashIter iter;
    _kest_hash_iter_init(table, &iter);
    while (_kest_hash_iter_next(&iter))
      entries[_kest_hash_iter_get_string_key(&iter)] = static_cast<const char *>(_kest_hash_iter_get_value(&iter));
    for (auto &[name, context] : entries)
      out << "associate " << name << "=" << context << "\n";
    _kest_hash_table_unref(table);
  }
  return out.str();
}

// A set of configuration files in a temporary directory.  "{dir}" in
// contents stands for the directory.  Names ending in "/" are created as
// directories.
using FileList = std::vector<std::pair<std::string, std::string>>;

// Ties the documents of one case to one directory. The object has to outlive the load, since
// included files are opened while the main file is being parsed. It is also needed afterwards, to
// turn "{dir}" in the expected text into the same path.
struct Files {
  TempDir dir;

  // Entries are created in the order given, so a directory must stand before the files in it:
  // "sub/" before "sub/a.conf". The directory member is constructed before this body runs, which
  // is what allows add() to be called here.
  explicit Files(const std::vector<std::pair<std::string, std::string>> &files = {}) {
    for (const auto &[name, contents] : files)
      add(name, contents);
  }

  // Failures are recorded without stopping, so a case whose file could not be written goes on and
  // then also fails in its load. The file name is added to the message to show the cause.
  void add(const std::string &name, const std::string &contents) {
    // The trailing slash selects a directory, and the contents are then ignored. Checking for an
    // empty name first keeps back() from being called on an empty string.
    if (!name.empty() && name.back() == '/') {
      EXPECT_EQ(mkdir(dir.file(name).c_str(), 0700), 0) << name;
      return;
    }
    // The placeholder is expanded at writing time, so the parser sees real absolute paths.
    EXPECT_TRUE(kest_test::write_file(dir.file(name), replace_all(contents, "{dir}", dir.path()))) << name;
  }

  std::string path(const std::string &name) const { return dir.file(name); }
  // Expected messages and summaries go through the same replacement as the contents. That makes
  // exact comparison possible although the directory has a different name in each run.
  std::string local(const std::string &text) const { return replace_all(text, "{dir}", dir.path()); }
};

// Holds either a parser or the description of a failure. The error texts are separate strings, so
// they stay valid after the error object in load_path() has been destroyed.
struct LoadResult {
  ParserPtr parser;
  std::string error_name;
  std::string error_message;
};

// Loads a file and checks the basic contract on the way: a null parser comes with an error that is
// set, and a parser comes with one that is not. With toplevel true a document that ends up without
// a listen address is refused; false loads it as an included file would be.
LoadResult load_path(const std::string &path, bool toplevel = true) {
  ScopedString file(path);
  ScopedError error;
  LoadResult result;
  // The returned reference goes directly into the ParserPtr, so the early destruction of a
  // LoadResult, for example by a failed ASSERT, does not leak the parser.
  result.parser.reset(bus_config_load(file.get(), toplevel, nullptr, &error));
  if (result.parser == nullptr) {
    // These are EXPECT checks rather than ASSERT because the function has to return a value, and a
    // fatal assertion can be used only in a function returning void.
    EXPECT_TRUE(error.is_set()) << "a failed load must set an error";
  } else {
    EXPECT_FALSE(error.is_set()) << error.message();
  }
  // The error belongs to this scope, so its name and message are taken over before the function
  // returns.
  result.error_name = error.name();
  result.error_message = error.message();
  return result;
}

// A document for a top-level file: the given elements inside <busconfig>
// with a <listen> in front.
std::string busconfig(const std::string &body) {
  // Everything stays on one line, and this prefix is 44 characters long, so the body starts at
  // column 44 in expat's zero-based count. The expected columns depend on that: in the undefined
  // entity case, six characters of "<user>" put the error at 50, and the repeated policy attribute
  // starts 26 characters into the body, at 70.
  return "<busconfig><listen>unix:path=/tmp/x</listen>" + body + "</busconfig>";
}

const char LISTEN_LINE[] = "listen=[unix:path=/tmp/x]\n";

// ---------------------------------------------------------------------------
// Documents that fail, with the exact error.

struct ErrorCase {
  // Names the case in the failure output through SCOPED_TRACE. All cases run inside one test, so
  // it is the only way to see which one failed.
  const char *what;
  // Directories, with a name ending in "/", may be listed as well, but the first entry has to be
  // the document to load.
  std::vector<std::pair<std::string, std::string>> files;  // the first is loaded
  bool toplevel;
  const char *error_name;
  // Compared in full, including a final newline where the parser's message has one. The "must be a
  // positive number" and "is too large" messages do, for example, while the "could not parse as
  // integer" message does not.
  const char *message;  // "{dir}" stands for the directory
};

// Builds the table of documents that must be refused. To add a case, break one rule at a time:
// parsing stops at the first error, so a second mistake in the same document would not be tested.
// In the fork case with attributes x and y, just x is reported.
std::vector<ErrorCase> error_cases() {
  // Covers the common form: one top-level document called main.conf that fails with the FAILED
  // name. The document is taken by value because most cases build it with busconfig(), and it is
  // then moved into the file list.
  auto single = [](const char *what, std::string doc, const char *message) {
    // The fields are filled by position, so their order must match the members of ErrorCase. The
    // two char pointers are kept as they are, which works because the callers pass string
    // literals.
    return ErrorCase{what, {{"main.conf", std::move(doc)}}, true, FAILED, message};
  };
  // Some pairs mark a boundary. 2147483648 is one more than a 32-bit int can hold and is refused
  // for auth_timeout, and 0x80000000 is the same number in hexadecimal for reply_timeout. A number
  // too big for a long is reported as unparsable instead. "Default" and "TRUE" are refused because
  // values are case-sensitive. A file that includes itself through "./a.conf" is still recognized
  // as circular, and the message quotes the path as it was spelled.
  return {
      // Where elements may stand.
      single("unknown root", "<config/>", "Unknown element <config> at root of configuration file"),
      single("attribute on busconfig", "<busconfig a=\"1\"/>",
             "Attribute \"a\" is invalid on <busconfig> element in this context"),
      single("busconfig inside busconfig", busconfig("<busconfig/>"),
             "Element <busconfig> not allowed inside <busconfig> in configuration file"),
      single("allow at top level", busconfig("<allow own=\"a\"/>"),
             "Element <allow> not allowed inside <busconfig> in configuration file"),
      single("associate at top level", busconfig("<associate own=\"a\" context=\"b\"/>"),
             "Element <associate> not allowed inside <busconfig> in configuration file"),
      single("unknown element", busconfig("<frobnicate/>"),
             "Element <frobnicate> not allowed inside <busconfig> in configuration file"),
      single("none element", busconfig("<none/>"),
             "Element <none> not allowed inside <busconfig> in configuration file"),
      single("listen in policy", busconfig("<policy context=\"default\"><listen>x</listen></policy>"),
             "Element <listen> not allowed inside <policy> in configuration file"),
      single("allow in selinux", busconfig("<selinux><allow own=\"a\"/></selinux>"),
             "Element <allow> not allowed inside <selinux> in configuration file"),
      single("element inside user", busconfig("<user><fork/></user>"), "Element <fork> is not allowed in this context"),
      single("element inside allow", busconfig("<policy context=\"default\"><allow own=\"a\"><deny own=\"b\"/></allow></policy>"),
             "Element <deny> is not allowed in this context"),
      single("element inside associate",
             busconfig("<selinux><associate own=\"a\" context=\"b\"><fork/></associate></selinux>"),
             "Element <fork> is not allowed in this context"),

      // Attributes.
      single("attribute on fork", busconfig("<fork x=\"1\" y=\"2\"/>"),
             "Attribute \"x\" is invalid on <fork> element in this context"),
      single("attribute on listen", "<busconfig><listen how=\"x\">unix:path=/x</listen></busconfig>",
             "Attribute \"how\" is invalid on <listen> element in this context"),
      single("unknown include attribute", busconfig("<include optional=\"yes\">x</include>"),
             "Attribute \"optional\" is invalid on <include> element in this context"),
      single("ignore_missing value", busconfig("<include ignore_missing=\"true\">x</include>"),
             "ignore_missing attribute must have value \"yes\" or \"no\""),
      single("if_selinux_enabled value", busconfig("<include if_selinux_enabled=\"1\">x</include>"),
             "if_selinux_enabled attribute must have value \"yes\" or \"no\""),
      single("selinux_root_relative value", busconfig("<include selinux_root_relative=\"\">x</include>"),
             "selinux_root_relative attribute must have value \"yes\" or \"no\""),
      single("selinux root relative include", busconfig("<include selinux_root_relative=\"yes\">x.conf</include>"),
             "Could not determine SELinux policy root for relative inclusion"),
      single("limit without name", busconfig("<limit>5</limit>"), "<limit> element must have a \"name\" attribute"),
      single("limit with other attribute", busconfig("<limit name=\"auth_timeout\" value=\"5\">5</limit>"),
             "Attribute \"value\" is invalid on <limit> element in this context"),
      single("associate without context", busconfig("<selinux><associate own=\"a\"/></selinux>"),
             "Element <associate> must have attributes own=\"<servicename>\" and context=\"<selinux context>\""),
      single("associate with other attribute", busconfig("<selinux><associate own=\"a\" ctx=\"b\"/></selinux>"),
             "Attribute \"ctx\" is invalid on <associate> element in this context"),

      // Text content.
      single("text in busconfig", busconfig("hello"),
             "No text content expected inside XML element busconfig in configuration file"),
      single("text in fork", busconfig("<fork> x </fork>"),
             "No text content expected inside XML element fork in configuration file"),
      single("text in policy", busconfig("<policy context=\"default\">x</policy>"),
             "No text content expected inside XML element policy in configuration file"),
      single("text in allow", busconfig("<policy context=\"default\"><allow own=\"a\">x</allow></policy>"),
             "No text content expected inside XML element allow in configuration file"),
      single("text in selinux", busconfig("<selinux>x</selinux>"),
             "No text content expected inside XML element selinux in configuration file"),
      single("empty user", busconfig("<user></user>"), "XML element <user> was expected to have content inside it"),
      single("empty type", busconfig("<type/>"), "XML element <type> was expected to have content inside it"),
      single("empty listen", "<busconfig><listen/></busconfig>",
             "XML element <listen> was expected to have content inside it"),
      single("empty auth", busconfig("<auth/>"), "XML element <auth> was expected to have content inside it"),
      single("empty pidfile", busconfig("<pidfile/>"), "XML element <pidfile> was expected to have content inside it"),
      single("empty servicedir", busconfig("<servicedir/>"),
             "XML element <servicedir> was expected to have content inside it"),
      single("empty servicehelper", busconfig("<servicehelper/>"),
             "XML element <servicehelper> was expected to have content inside it"),
      single("empty include", busconfig("<include/>"), "XML element <include> was expected to have content inside it"),
      single("empty includedir", busconfig("<includedir/>"),
             "XML element <includedir> was expected to have content inside it"),
      single("empty limit", busconfig("<limit name=\"auth_timeout\"/>"),
             "XML element <limit> was expected to have content inside it"),
      single("no listen at top level", "<busconfig><user>x</user></busconfig>",
             "Configuration file needs one or more <listen> elements giving addresses"),

      // Limits.
      single("negative limit", busconfig("<limit name=\"max_message_size\">-1</limit>"),
             "<limit name=\"max_message_size\"> must be a positive number\n"),
      single("limit not a number", busconfig("<limit name=\"max_message_size\">abc</limit>"),
             "<limit name=\"max_message_size\"> element has invalid value (could not parse as integer)"),
      single("limit blank", busconfig("<limit name=\"max_message_size\"> </limit>"),
             "<limit name=\"max_message_size\"> element has invalid value (could not parse as integer)"),
      single("limit overflowing a long", busconfig("<limit name=\"max_message_size\">99999999999999999999</limit>"),
             "<limit name=\"max_message_size\"> element has invalid value (could not parse as integer)"),
      single("32-bit limit too large", busconfig("<limit name=\"auth_timeout\">2147483648</limit>"),
             "<limit name=\"auth_timeout\"> value is too large\n"),
      single("reply timeout too large", busconfig("<limit name=\"reply_timeout\">0x80000000</limit>"),
             "<limit name=\"reply_timeout\"> value is too large\n"),
      single("negative reply timeout", busconfig("<limit name=\"reply_timeout\">-1</limit>"),
             "<limit name=\"reply_timeout\"> must be a positive number\n"),
      single("unknown limit", busconfig("<limit name=\"foo\">1</limit>"), "There is no limit called \"foo\"\n"),
      single("limit by field name", busconfig("<limit name=\"activation_timeout\">1</limit>"),
             "There is no limit called \"activation_timeout\"\n"),

      // <policy>.
      single("policy without attribute", busconfig("<policy/>"),
             "<policy> element must have exactly one of (context|user|group|at_console) attributes"),
      single("policy with two attributes", busconfig("<policy context=\"default\" user=\"root\"/>"),
             "<policy> element must have exactly one of (context|user|group|at_console) attributes"),
      single("policy unknown attribute", busconfig("<policy uid=\"0\"/>"),
             "Attribute \"uid\" is invalid on <policy> element in this context"),
      single("policy repeated attribute", busconfig("<policy context=\"default\" context=\"mandatory\"/>"),
             "Error in file {dir}/main.conf, line 1, column 70: duplicate attribute\n"),
      single("policy bad context", busconfig("<policy context=\"Default\"/>"),
             "context attribute on <policy> must have the value \"default\" or \"mandatory\", not \"Default\""),
      single("policy bad at_console", busconfig("<policy at_console=\"yes\"/>"),
             "Unknown value \"yes\" for at_console in message bus configuration file"),

      // <allow> and <deny>.
      single("rule without attributes", busconfig("<policy context=\"default\"><allow/></policy>"),
             "Element <allow> must have one or more attributes"),
      single("rule with only log", busconfig("<policy context=\"default\"><deny log=\"true\"/></policy>"),
             "Element <deny> must have one or more attributes"),
      single("rule unknown attribute", busconfig("<policy context=\"default\"><allow send_name=\"a\"/></policy>"),
             "Attribute \"send_name\" is invalid on <allow> element in this context"),
      single("send member alone", busconfig("<policy context=\"default\"><allow send_member=\"Hello\"/></policy>"),
             "On element <allow>, if you specify a member you must specify an interface or a path. Keep in mind that "
             "not all messages have an interface field."),
      single("send member wildcard alone", busconfig("<policy context=\"default\"><allow send_member=\"*\"/></policy>"),
             "On element <allow>, if you specify a member you must specify an interface or a path. Keep in mind that "
             "not all messages have an interface field."),
      single("receive member alone",
             busconfig("<policy context=\"default\"><deny receive_member=\"M\" receive_sender=\"a\"/></policy>"),
             "On element <deny>, if you specify a member you must specify an interface or a path. Keep in mind that "
             "not all messages have an interface field."),
      single("send_interface with own", busconfig("<policy context=\"default\"><allow send_interface=\"a.b\" own=\"c\"/></policy>"),
             "Invalid combination of attributes on element <allow>"),
      single("send_interface with send_error",
             busconfig("<policy context=\"default\"><allow send_interface=\"a.b\" send_error=\"c.d\"/></policy>"),
             "Invalid combination of attributes on element <allow>"),
      single("send_destination with receive_sender",
             busconfig("<policy context=\"default\"><allow send_destination=\"a\" receive_sender=\"b\"/></policy>"),
             "Invalid combination of attributes on element <allow>"),
      single("send_requested_reply with user",
             busconfig("<policy context=\"default\"><allow send_requested_reply=\"true\" user=\"root\"/></policy>"),
             "Invalid combination of attributes on element <allow>"),
      single("receive_interface with receive_error",
             busconfig("<policy context=\"default\"><deny receive_interface=\"a.b\" receive_error=\"c.d\"/></policy>"),
             "Invalid combination of attributes on element <deny>"),
      single("eavesdrop with own", busconfig("<policy context=\"default\"><deny eavesdrop=\"true\" own=\"a\"/></policy>"),
             "Invalid combination of attributes on element <deny>"),
      single("own with own_prefix", busconfig("<policy context=\"default\"><allow own=\"a\" own_prefix=\"b\"/></policy>"),
             "Invalid combination of attributes on element <allow>"),
      single("own_prefix with group", busconfig("<policy context=\"default\"><allow own_prefix=\"a\" group=\"root\"/></policy>"),
             "Invalid combination of attributes on element <allow>"),
      single("user with group", busconfig("<policy context=\"default\"><allow user=\"root\" group=\"root\"/></policy>"),
             "Invalid combination of attributes on element <allow>"),
      single("bad send_type", busconfig("<policy context=\"default\"><allow send_type=\"call\"/></policy>"),
             "Bad message type \"call\""),
      single("bad receive_type", busconfig("<policy context=\"default\"><allow receive_type=\"Signal\"/></policy>"),
             "Bad message type \"Signal\""),
      single("bad eavesdrop", busconfig("<policy context=\"default\"><allow eavesdrop=\"yes\"/></policy>"),
             "Bad value \"yes\" for eavesdrop attribute, must be true or false"),
      single("bad eavesdrop on a send rule",
             busconfig("<policy context=\"default\"><allow send_destination=\"a\" eavesdrop=\"1\"/></policy>"),
             "Bad value \"1\" for eavesdrop attribute, must be true or false"),
      single("bad send_requested_reply",
             busconfig("<policy context=\"default\"><allow send_destination=\"a\" send_requested_reply=\"no\"/></policy>"),
             "Bad value \"no\" for send_requested_reply attribute, must be true or false"),
      single("bad receive_requested_reply",
             busconfig("<policy context=\"default\"><allow receive_requested_reply=\"TRUE\"/></policy>"),
             "Bad value \"TRUE\" for receive_requested_reply attribute, must be true or false"),
      single("user rule per user", busconfig("<policy user=\"root\"><allow user=\"*\"/></policy>"),
             "<allow> rule cannot be per-user because it has bus-global semantics"),
      single("group rule per user", busconfig("<policy user=\"0\"><deny group=\"*\"/></policy>"),
             "<deny> rule cannot be per-user because it has bus-global semantics"),
      single("user rule per group", busconfig("<policy group=\"root\"><deny user=\"root\"/></policy>"),
             "<deny> rule cannot be per-group because it has bus-global semantics"),

      // Invalid XML: expat's message with its line and column.
      single("not well-formed", "<busconfig>\n  <listen>x</listen\n</busconfig>\n",
             "Error in file {dir}/main.conf, line 3, column 0: not well-formed (invalid token)\n"),
      single("mismatched tag", "<busconfig><listen>x</user></busconfig>",
             "Error in file {dir}/main.conf, line 1, column 22: mismatched tag\n"),
      single("unclosed element", "<busconfig><listen>x</listen>",
             "Error in file {dir}/main.conf, line 1, column 29: no element found\n"),
      single("empty file", "", "Error in file {dir}/main.conf, line 1, column 0: no element found\n"),
      single("invalid UTF-8 despite a latin-1 declaration",
             "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<busconfig><user>\xe9</user></busconfig>",
             "Error in file {dir}/main.conf, line 2, column 17: not well-formed (invalid token)\n"),
      single("undefined entity", busconfig("<user>&nobody;</user>"),
             "Error in file {dir}/main.conf, line 1, column 50: undefined entity\n"),

      // Including files.
      {"missing include",
       {{"main.conf", busconfig("<include>missing.conf</include>")}},
       true,
       FILE_NOT_FOUND,
       "Failed to open \"{dir}/missing.conf\": No such file or directory"},
      {"malformed include despite ignore_missing",
       {{"main.conf", busconfig("<include ignore_missing=\"yes\">bad.conf</include>")}, {"bad.conf", "<busconfig>"}},
       true,
       FAILED,
       "Error in file {dir}/bad.conf, line 1, column 11: no element found\n"},
      {"grammar error in an included file",
       {{"main.conf", busconfig("<include>a.conf</include>")}, {"a.conf", "<busconfig><fork/><limit name=\"x\">1</limit></busconfig>"}},
       true,
       FAILED,
       "There is no limit called \"x\"\n"},
      {"file including itself",
       {{"main.conf", busconfig("<include>main.conf</include>")}},
       true,
       FAILED,
       "Circular inclusion of file '{dir}/main.conf'"},
      {"two files including each other",
       {{"main.conf", busconfig("<include>a.conf</include>")},
        {"a.conf", "<busconfig><include>b.conf</include></busconfig>"},
        {"b.conf", "<busconfig><include>a.conf</include></busconfig>"}},
       true,
       FAILED,
       "Circular inclusion of file '{dir}/a.conf'"},
      {"file including itself by another spelling",
       {{"main.conf", busconfig("<include>a.conf</include>")},
        {"a.conf", "<busconfig><include>./a.conf</include></busconfig>"}},
       true,
       FAILED,
       "Circular inclusion of file '{dir}/./a.conf'"},
      {"missing includedir",
       {{"main.conf", busconfig("<includedir>nothere</includedir>")}},
       true,
       FILE_NOT_FOUND,
       "Failed to read directory \"{dir}/nothere\": No such file or directory"},
  };
}

// Runs each case in its own directory and requires no parser, the right error name and the right
// message. EXPECT is used throughout, so one wrong case does not hide the results of the cases
// after it.
TEST(ConfigParserLoad, DocumentsThatFailGiveTheirExactError) {
  for (const ErrorCase &c : error_cases()) {
    SCOPED_TRACE(c.what);
    // The copy on disk lives for one iteration, so files of one case cannot be picked up by the
    // include elements of the next.
    Files files(c.files);
    // Only the first file is loaded directly. The others are reached through include or
    // includedir, if the document refers to them.
    LoadResult result = load_path(files.path(c.files[0].first), c.toplevel);
    EXPECT_EQ(result.parser, nullptr);
    EXPECT_EQ(result.error_name, c.error_name);
    // The message is expanded with this case's directory. The temporary path is part of the text
    // for expat errors and for files that cannot be opened.
    EXPECT_EQ(result.error_message, files.local(c.message));
  }
}

// ---------------------------------------------------------------------------
// Documents that load, with everything they set.

struct ResultCase {
  // Printed when the case fails, and worded as the behaviour that the case pins down.
  const char *what;
  std::vector<std::pair<std::string, std::string>> files;  // the first is loaded
  // True in all cases but the one that loads an empty busconfig element. There it is false, which
  // shows that the demand for a listen address applies to top-level files.
  bool toplevel;
  // The complete output of summarize(), so a setting that appears without being asked for fails
  // the case just like a missing one. Each item ends in a newline, and an empty string means that
  // nothing differs from a fresh parser.
  const char *summary;  // "{dir}" stands for the directory
};

// Builds the table of documents that must load. The merge cases follow one value through several
// files: reply_timeout is 5 in the main file, the included file makes it 7, and a later limit in
// the main file makes it 6, which is the expected result. auth_timeout goes from 1 to 2 and stays
// there, as nothing after the include sets it again.
std::vector<ResultCase> result_cases() {
  // The counterpart of the helper in error_cases(), without an error name. Cases with several
  // files, or with toplevel false, are written out as full initializers.
  auto single = [](const char *what, std::string doc, const char *summary) {
    return ResultCase{what, {{"main.conf", std::move(doc)}}, true, summary};
  };
  // Limit values are read with C's prefixes and trailing text is ignored: "0x1000" gives 4096,
  // "010" gives 8, " 12abc" gives 12 and "+2" gives 2. In send and receive rules reply defaults to
  // 1 for allow and 0 for deny, unless the requested_reply attribute sets it. Paths of servicedir
  // and servicehelper are resolved against the directory of the file that contains them, so "rel"
  // in sub/a.conf becomes {dir}/sub/rel, while a relative pidfile is left alone.
  return {
      single("minimal", "<busconfig><listen>unix:path=/tmp/x</listen></busconfig>", "listen=[unix:path=/tmp/x]\n"),
      {"no listen in an included-file load", {{"main.conf", "<busconfig/>"}}, false, ""},
      single("doctype and comments are accepted",
             "<!DOCTYPE busconfig PUBLIC \"-//x//DTD//EN\" \"http://example.invalid/busconfig.dtd\">\n"
             "<!-- a comment --><busconfig><?pi data?><listen>a</listen><!-- c --></busconfig>",
             "listen=[a]\n"),
      single("blanks around text are kept", "<busconfig>\n  <listen> unix:path=/tmp/x </listen>\n</busconfig>\n",
             "listen=[ unix:path=/tmp/x ]\n"),
      single("text split by a comment reaches the element in one piece",
             "<busconfig><listen>unix:<!-- c -->path=/x</listen></busconfig>", "listen=[unix:path=/x]\n"),
      single("entities and CDATA are decoded", "<busconfig><listen>a&amp;b<![CDATA[<c>]]>&#x41;</listen></busconfig>",
             "listen=[a&b<c>A]\n"),
      single("every simple element",
             busconfig("<user>kestuser</user><type>system</type><fork/><syslog/><keep_umask/><allow_anonymous/>"
                       "<pidfile>run/kest.pid</pidfile><auth>EXTERNAL</auth><auth>ANONYMOUS</auth>"
                       "<listen>tcp:host=localhost</listen><servicehelper>helper</servicehelper>"
                       "<servicehelper>/usr/libexec/helper</servicehelper>"),
             "user=kestuser\ntype=system\npidfile=run/kest.pid\nservicehelper=/usr/libexec/helper\n"
             "listen=[unix:path=/tmp/x]\nlisten=[tcp:host=localhost]\nauth=EXTERNAL\nauth=ANONYMOUS\n"
             "fork\nsyslog\nkeep_umask\nallow_anonymous\n"),
      single("last user wins", busconfig("<user>a</user><user>b</user><type>x</type><type>session</type>"),
             "user=b\ntype=session\nlisten=[unix:path=/tmp/x]\n"),
      single("relative paths are resolved against the file's directory",
             busconfig("<servicedir>services</servicedir><servicedir>/abs</servicedir>"
                       "<servicedir>services</servicedir><servicehelper>bin/helper</servicehelper>"),
             "servicehelper={dir}/bin/helper\nlisten=[unix:path=/tmp/x]\nservicedir={dir}/services\n"
             "servicedir=/abs\n"),
      single("limits: bases, trailing text, zero, the last value",
             busconfig("<limit name=\"max_message_size\">0x1000</limit>"
                       "<limit name=\"max_incoming_bytes\">010</limit>"
                       "<limit name=\"max_outgoing_bytes\"> 12abc</limit>"
                       "<limit name=\"max_completed_connections\">0</limit>"
                       "<limit name=\"auth_timeout\">1</limit><limit name=\"auth_timeout\">+2</limit>"
                       "<limit name=\"max_incoming_unix_fds\">2147483648</limit>"
                       "<limit name=\"reply_timeout\">2147483647</limit>"),
             "listen=[unix:path=/tmp/x]\nlimit max_incoming_bytes=8\nlimit max_incoming_unix_fds=2147483648\n"
             "limit max_outgoing_bytes=12\nlimit max_message_size=4096\nlimit auth_timeout=2\n"
             "limit max_completed_connections=0\nlimit reply_timeout=2147483647\n"),
      single("every limit by its configuration name",
             busconfig("<limit name=\"max_incoming_bytes\">1</limit><limit name=\"max_incoming_unix_fds\">2</limit>"
                       "<limit name=\"max_outgoing_bytes\">3</limit><limit name=\"max_outgoing_unix_fds\">4</limit>"
                       "<limit name=\"max_message_size\">5</limit><limit name=\"max_message_unix_fds\">6</limit>"
                       "<limit name=\"service_start_timeout\">7</limit><limit name=\"auth_timeout\">8</limit>"
                       "<limit name=\"max_completed_connections\">9</limit>"
                       "<limit name=\"max_incomplete_connections\">10</limit>"
                       "<limit name=\"max_connections_per_user\">11</limit>"
                       "<limit name=\"max_pending_service_starts\">12</limit>"
                       "<limit name=\"max_names_per_connection\">13</limit>"
                       "<limit name=\"max_match_rules_per_connection\">14</limit>"
                       "<limit name=\"max_replies_per_connection\">15</limit>"
                       "<limit name=\"reply_timeout\">16</limit>"
                       "<limit name=\"max_incoming_bytes_per_user\">17</limit>"),
             "listen=[unix:path=/tmp/x]\nlimit max_incoming_bytes=1\nlimit max_incoming_unix_fds=2\n"
             "limit max_outgoing_bytes=3\nlimit max_outgoing_unix_fds=4\nlimit max_message_size=5\n"
             "limit max_message_unix_fds=6\nlimit activation_timeout=7\nlimit auth_timeout=8\n"
             "limit max_completed_connections=9\nlimit max_incomplete_connections=10\n"
             "limit max_connections_per_user=11\nlimit max_pending_activations=12\n"
             "limit max_services_per_connection=13\nlimit max_match_rules_per_connection=14\n"
             "limit max_replies_per_connection=15\nlimit reply_timeout=16\nlimit max_incoming_bytes_per_user=17\n"),
      single("policy contexts",
             busconfig("<policy context=\"default\"><allow own=\"a\"/></policy>"
                       "<policy context=\"mandatory\"><deny own=\"b\"/></policy>"
                       "<policy user=\"root\"><allow own=\"c\"/></policy>"
                       "<policy user=\"0\"><deny own=\"d\"/></policy>"
                       "<policy group=\"root\"><allow own=\"e\"/></policy>"
                       "<policy at_console=\"true\"><allow own=\"f\"/></policy>"
                       "<policy at_console=\"false\"><deny own=\"g\"/></policy>"
                       "<policy context=\"default\"><deny own=\"h\"/></policy>"),
             "listen=[unix:path=/tmp/x]\ndefault: allow own a prefix=0\ndefault: deny own h prefix=0\n"
             "mandatory: deny own b prefix=0\nuid 0: allow own c prefix=0\nuid 0: deny own d prefix=0\n"
             "gid 0: allow own e prefix=0\nconsole: allow own f prefix=0\nnot console: deny own g prefix=0\n"),
      single("unknown user or group policies are dropped",
             busconfig(std::string("<policy user=\"") + NO_SUCH_USER + "\"><allow own=\"a\"/></policy><policy group=\"" +
                       NO_SUCH_GROUP + "\"><allow user=\"root\"/></policy>"),
             "listen=[unix:path=/tmp/x]\n"),
      single("send rules",
             busconfig("<policy context=\"default\">"
                       "<allow send_member=\"Hello\" send_path=\"/a\"/>"
                       "<allow send_interface=\"i.j\" send_member=\"M\" send_type=\"method_call\" log=\"true\"/>"
                       "<deny send_destination=\"x.y\" eavesdrop=\"true\"/>"
                       "<deny send_error=\"e.f\" send_requested_reply=\"true\" log=\"yes\"/>"
                       "<allow send_type=\"signal\" send_requested_reply=\"false\" eavesdrop=\"false\"/>"
                       "<allow send_type=\"method_return\" receive_path=\"/ignored\" receive_type=\"error\"/>"
                       "<deny send_type=\"*\" send_interface=\"*\" send_path=\"*\"/>"
                       "<allow send_destination=\"*\" send_error=\"*\" send_type=\"error\"/>"
                       "</policy>"),
             "listen=[unix:path=/tmp/x]\n"
             "default: allow send type=0 path=/a iface=- member=Hello error=- dest=- eavesdrop=0 reply=1 log=0\n"
             "default: allow send type=1 path=- iface=i.j member=M error=- dest=- eavesdrop=0 reply=1 log=1\n"
             "default: deny send type=0 path=- iface=- member=- error=- dest=x.y eavesdrop=1 reply=0 log=0\n"
             "default: deny send type=0 path=- iface=- member=- error=e.f dest=- eavesdrop=0 reply=1 log=0\n"
             "default: allow send type=4 path=- iface=- member=- error=- dest=- eavesdrop=0 reply=0 log=0\n"
             "default: allow send type=2 path=- iface=- member=- error=- dest=- eavesdrop=0 reply=1 log=0\n"
             "default: deny send type=0 path=- iface=- member=- error=- dest=- eavesdrop=0 reply=0 log=0\n"
             "default: allow send type=3 path=- iface=- member=- error=- dest=- eavesdrop=0 reply=1 log=0\n"),
      single("receive rules",
             busconfig("<policy context=\"mandatory\">"
                       "<deny eavesdrop=\"true\"/>"
                       "<allow receive_sender=\"a.b\" receive_interface=\"i.j\" receive_member=\"M\" log=\"true\"/>"
                       "<allow receive_type=\"error\" receive_error=\"e.f\" receive_requested_reply=\"false\"/>"
                       "<deny receive_path=\"/p\" receive_member=\"M\" receive_sender=\"*\" eavesdrop=\"false\"/>"
                       "<allow receive_sender=\"s\" own=\"ignored\"/>"
                       "</policy>"),
             "listen=[unix:path=/tmp/x]\n"
             "mandatory: deny receive type=0 path=- iface=- member=- error=- origin=- eavesdrop=1 reply=0\n"
             "mandatory: allow receive type=0 path=- iface=i.j member=M error=- origin=a.b eavesdrop=0 reply=1\n"
             "mandatory: allow receive type=3 path=- iface=- member=- error=e.f origin=- eavesdrop=0 reply=0\n"
             "mandatory: deny receive type=0 path=/p iface=- member=M error=- origin=- eavesdrop=0 reply=0\n"
             "mandatory: allow receive type=0 path=- iface=- member=- error=- origin=s eavesdrop=0 reply=1\n"),
      single("own, user and group rules",
             busconfig(std::string("<policy context=\"default\">"
                                   "<allow own=\"*\"/><deny own=\"a.b\"/><allow own_prefix=\"c.d\"/>"
                                   "<allow own_prefix=\"*\"/><allow user=\"*\"/><deny user=\"root\"/>"
                                   "<allow group=\"*\"/><deny group=\"root\"/>"
                                   "<allow user=\"") + NO_SUCH_USER + "\"/><allow group=\"" + NO_SUCH_GROUP +
                       "\"/></policy>"),
             "listen=[unix:path=/tmp/x]\ndefault: allow own - prefix=0\ndefault: deny own a.b prefix=0\n"
             "default: allow own c.d prefix=1\ndefault: allow own * prefix=1\ndefault: allow user *\n"
             "default: deny user 0\ndefault: allow group *\ndefault: deny group 0\n"),
      single("per-user and per-console policies take non-global rules",
             busconfig("<policy user=\"root\"><allow send_destination=\"a\"/><deny receive_sender=\"b\"/></policy>"
                       "<policy at_console=\"true\"><allow user=\"*\"/></policy>"),
             "listen=[unix:path=/tmp/x]\n"
             "uid 0: allow send type=0 path=- iface=- member=- error=- dest=a eavesdrop=0 reply=1 log=0\n"
             "uid 0: deny receive type=0 path=- iface=- member=- error=- origin=b eavesdrop=0 reply=0\n"
             "console: allow user *\n"),
      single("rules of an ignored policy are checked but dropped",
             busconfig(std::string("<policy user=\"") + NO_SUCH_USER + "\"><allow user=\"*\"/></policy>"),
             "listen=[unix:path=/tmp/x]\n"),
      single("selinux associations, the last one for a name wins",
             busconfig("<selinux><associate own=\"a.b\" context=\"c1\"/><associate own=\"x\" context=\"c2\"/>"
                       "<associate own=\"a.b\" context=\"c3\"/></selinux>"),
             "listen=[unix:path=/tmp/x]\nassociate a.b=c3\nassociate x=c2\n"),
      single("if_selinux_enabled includes nothing",
             busconfig("<include if_selinux_enabled=\"yes\">missing.conf</include>"
                       "<include if_selinux_enabled=\"yes\" selinux_root_relative=\"yes\">x</include>"),
             "listen=[unix:path=/tmp/x]\n"),

      // Included files and the merge order.
      {"missing include with ignore_missing",
       {{"main.conf", busconfig("<include ignore_missing=\"yes\">missing.conf</include><user>u</user>")}},
       true,
       "user=u\nlisten=[unix:path=/tmp/x]\n"},
      {"an included file's values replace earlier ones, later ones replace them",
       {{"main.conf",
         "<busconfig><user>top1</user><type>t1</type><listen>first</listen><auth>A</auth><servicedir>/s1</servicedir>"
         "<limit name=\"auth_timeout\">1</limit><limit name=\"reply_timeout\">5</limit>"
         "<include>sub/a.conf</include>"
         "<listen>last</listen><limit name=\"reply_timeout\">6</limit><pidfile>p2</pidfile></busconfig>"},
        {"sub/", ""},
        {"sub/a.conf",
         "<busconfig><user>inc</user><pidfile>p1</pidfile><servicehelper>h</servicehelper><listen>middle</listen>"
         "<auth>B</auth><servicedir>/s1</servicedir><servicedir>rel</servicedir>"
         "<limit name=\"auth_timeout\">2</limit><limit name=\"reply_timeout\">7</limit>"
         "<limit name=\"max_message_size\">3</limit></busconfig>"}},
       true,
       "user=inc\ntype=t1\npidfile=p2\nservicehelper={dir}/sub/h\nlisten=[first]\nlisten=[middle]\nlisten=[last]\n"
       "auth=A\nauth=B\nservicedir=/s1\nservicedir={dir}/sub/rel\nlimit max_message_size=3\nlimit auth_timeout=2\n"
       "limit reply_timeout=6\n"},
      {"a user after the include wins",
       {{"main.conf", busconfig("<user>a</user><include>a.conf</include><user>c</user>")},
        {"a.conf", "<busconfig><user>b</user></busconfig>"}},
       true,
       "user=c\nlisten=[unix:path=/tmp/x]\n"},
      {"an included file sees the limits set so far",
       {{"main.conf", busconfig("<limit name=\"auth_timeout\">5</limit><include>a.conf</include>")},
        {"a.conf", "<busconfig><limit name=\"max_message_size\">9</limit></busconfig>"}},
       true,
       "listen=[unix:path=/tmp/x]\nlimit max_message_size=9\nlimit auth_timeout=5\n"},
      {"included policy rules follow the including file's, in document order",
       {{"main.conf",
         busconfig("<policy context=\"default\"><deny own=\"a\"/></policy><include>a.conf</include>"
                   "<policy context=\"default\"><allow own=\"c\"/></policy>"
                   "<selinux><associate own=\"n\" context=\"top\"/></selinux>")},
        {"a.conf",
         "<busconfig><policy context=\"default\"><allow own=\"b\"/></policy>"
         "<policy user=\"root\"><allow own=\"u\"/></policy><policy at_console=\"false\"><deny own=\"f\"/></policy>"
         "<policy context=\"mandatory\"><deny own=\"m\"/></policy><policy group=\"root\"><deny own=\"g\"/></policy>"
         "<selinux><associate own=\"n\" context=\"inc\"/><associate own=\"o\" context=\"inc\"/></selinux>"
         "</busconfig>"}},
       true,
       "listen=[unix:path=/tmp/x]\ndefault: deny own a prefix=0\ndefault: allow own b prefix=0\n"
       "default: allow own c prefix=0\nmandatory: deny own m prefix=0\nuid 0: allow own u prefix=0\n"
       "gid 0: deny own g prefix=0\nnot console: deny own f prefix=0\nassociate n=top\nassociate o=inc\n"},
      {"fork and keep_umask carry over, syslog and allow_anonymous do not",
       {{"main.conf", busconfig("<include>a.conf</include>")},
        {"a.conf", "<busconfig><fork/><keep_umask/><syslog/><allow_anonymous/></busconfig>"}},
       true,
       "listen=[unix:path=/tmp/x]\nfork\nkeep_umask\n"},
      {"an included file may give the only listen",
       {{"main.conf", "<busconfig><include>a.conf</include></busconfig>"},
        {"a.conf", "<busconfig><listen>from-include</listen></busconfig>"}},
       true,
       "listen=[from-include]\n"},
      {"the same file included twice in a row is no circle",
       {{"main.conf", busconfig("<include>a.conf</include><include>a.conf</include>")},
        {"a.conf", "<busconfig><auth>X</auth></busconfig>"}},
       true,
       "listen=[unix:path=/tmp/x]\nauth=X\nauth=X\n"},
      {"includedir reads only .conf files and records the directory",
       {{"main.conf", busconfig("<includedir>d</includedir>")},
        {"d/", ""},
        {"d/a.conf", "<busconfig><auth>FROM_A</auth></busconfig>"},
        {"d/b.conf.bak", "<busconfig><auth>FROM_BAK</auth></busconfig>"},
        {"d/readme", "not xml"},
        {"d/sub.conf/", ""}},
       true,
       "listen=[unix:path=/tmp/x]\nauth=FROM_A\nconfdir={dir}/d\n"},
      {"a malformed or circular file in an includedir is skipped",
       {{"main.conf", busconfig("<includedir>d</includedir><user>u</user>")},
        {"d/", ""},
        {"d/bad.conf", "<busconfig><fork/>"},
        {"d/loop.conf", "<busconfig><fork/><includedir>.</includedir></busconfig>"}},
       true,
       // loop.conf itself loads; only its inclusion of itself (by another
       // name) and bad.conf are skipped.
       "user=u\nlisten=[unix:path=/tmp/x]\nconfdir={dir}/d/.\nconfdir={dir}/d\nfork\n"},
      {"conf_dirs of included files are merged",
       {{"main.conf", busconfig("<include>a.conf</include>")},
        {"a.conf", "<busconfig><includedir>e</includedir></busconfig>"},
        {"e/", ""}},
       true,
       "listen=[unix:path=/tmp/x]\nconfdir={dir}/e\n"},
  };
}

// Compares the whole summary, so each case also checks that the settings it does not mention kept
// their defaults.
TEST(ConfigParserLoad, DocumentsThatLoadGiveTheirSettings) {
  for (const ResultCase &c : result_cases()) {
    SCOPED_TRACE(c.what);
    Files files(c.files);
    LoadResult result = load_path(files.path(c.files[0].first), c.toplevel);
    // A failed load has to stop here, since the next line uses the parser. This leaves the test
    // function, so cases later in the table do not run until this one loads.
    ASSERT_NE(result.parser, nullptr) << result.error_name << ": " << result.error_message;
    // summarize() takes the policy and the association table out of the parser, which is fine as
    // the parser is dropped at the end of the iteration.
    EXPECT_EQ(summarize(result.parser.get()), files.local(c.summary));
  }
}

// Checks the numbers one by one against the parser itself. describe_limits() cannot do this job,
// because it reports differences from its own copy of the defaults. The last part tests how the
// per-user byte limit is derived when it is not configured.
TEST(ConfigParserLoad, FreshParserHasTheDefaultLimits) {
  Files files(FileList{{"main.conf", "<busconfig><listen>x</listen></busconfig>"}});
  LoadResult result = load_path(files.path("main.conf"));
  ASSERT_NE(result.parser, nullptr);
  BusLimits l;
  bus_config_parser_get_limits(result.parser.get(), &l);
  // The limits in bytes are counted over whole connections, while max_message_size below applies
  // to one message and is therefore smaller: 33554432 against 133169152.
  EXPECT_EQ(l.max_incoming_bytes, 133169152);
  EXPECT_EQ(l.max_incoming_unix_fds, 4096);
  EXPECT_EQ(l.max_outgoing_bytes, 133169152);
  EXPECT_EQ(l.max_outgoing_unix_fds, 4096);
  EXPECT_EQ(l.max_message_size, 33554432);
  EXPECT_EQ(l.max_message_unix_fds, 1024);
  EXPECT_EQ(l.activation_timeout, 25000);
  EXPECT_EQ(l.auth_timeout, 30000);
  EXPECT_EQ(l.max_completed_connections, 2048);
  EXPECT_EQ(l.max_incomplete_connections, 64);
  EXPECT_EQ(l.max_connections_per_user, 256);
  EXPECT_EQ(l.max_pending_activations, 512);
  EXPECT_EQ(l.max_services_per_connection, 512);
  EXPECT_EQ(l.max_match_rules_per_connection, 512);
  EXPECT_EQ(l.max_replies_per_connection, 8192);
  // A negative value cannot come from a document, since a reply_timeout of -1 is refused as not
  // positive. Seeing -1 therefore means that the limit was left unset.
  EXPECT_EQ(l.reply_timeout, -1);
  // Unset, the per-user limit follows the per-connection one.
  EXPECT_EQ(l.max_incoming_bytes_per_user, 0);
  // With the per-user value at zero, the function returns four times the per-connection limit: 4 *
  // 133169152 = 532676608.
  EXPECT_EQ(bus_limits_get_max_incoming_bytes_per_user(&l), 4L * 133169152);
  // The derived value is computed on each call and not stored, so changing the per-connection
  // limit changes the result at once: 1000 gives 4000.
  l.max_incoming_bytes = 1000;
  EXPECT_EQ(bus_limits_get_max_incoming_bytes_per_user(&l), 4000);
  // Four times this value does not fit in a long. The result must stop at LONG_MAX, as a wrapped
  // product could turn into a small or negative limit.
  l.max_incoming_bytes = LONG_MAX / 2;
  EXPECT_EQ(bus_limits_get_max_incoming_bytes_per_user(&l), LONG_MAX);
  // A configured value is returned unchanged, even though the per-connection limit is still
  // LONG_MAX / 2 and so far larger.
  l.max_incoming_bytes_per_user = 5;
  EXPECT_EQ(bus_limits_get_max_incoming_bytes_per_user(&l), 5);
}

// The directory exists but the file does not, so the failure comes from opening the file. The
// message quotes the path exactly as it was passed in, followed by the system's error text.
TEST(ConfigParserLoad, MissingTopLevelFileIsFileNotFound) {
  TempDir dir;
  LoadResult result = load_path(dir.file("absent.conf"));
  EXPECT_EQ(result.error_name, FILE_NOT_FOUND);
  EXPECT_EQ(result.error_message, "Failed to open \"" + dir.file("absent.conf") + "\": No such file or directory");
}

// The shipped system bus lets clients in only by their socket
// credentials: no cookie files of other users to read, no anonymous peers.
TEST(ConfigParserLoad, ShippedSystemConfigurationAllowsOnlyExternal) {
  // The path is formed by joining adjacent string literals, so KEST_TEST_BINARY_DIR must be a
  // literal. The file is read from the build directory and must have been generated there before
  // the test runs.
  LoadResult result = load_path(KEST_TEST_BINARY_DIR "/config/system.conf");
  ASSERT_NE(result.parser, nullptr) << result.error_message;
  // The whole list is compared, so an additional mechanism, a repeated one or an empty list fails
  // the test. It includes whatever system.conf pulls in from other files.
  EXPECT_EQ(string_list(bus_config_parser_get_mechanisms(result.parser.get())),
            std::vector<std::string>{"EXTERNAL"});
}

// Dropping a rule does not fail the load, so the warning on stderr is the administrator's only
// hint. The test covers the four places where an unknown name can stand: a user or group on the
// policy element, and a user or group on a rule.
TEST(ConfigParserLoad, UnknownNamesWarnAndDropTheirRules) {
  Files files(FileList{{"main.conf",
                busconfig(std::string("<policy user=\"") + NO_SUCH_USER + "\"><allow own=\"a\"/></policy>" +
                          "<policy group=\"" + NO_SUCH_GROUP + "\"/>" + "<policy context=\"default\"><deny user=\"" +
                          NO_SUCH_USER + "\"/><deny group=\"" + NO_SUCH_GROUP + "\"/></policy>")}});
  // The load and the release of its parser both happen inside the lambda, so output from either of
  // them ends up in the captured text.
  std::string err = kest_test::capture_stderr([&] {
    LoadResult result = load_path(files.path("main.conf"));
    EXPECT_NE(result.parser, nullptr) << result.error_message;
  });
  // An unknown name on a policy and one on a rule are worded differently: the first ends in "in
  // message bus configuration file", the second names the element, as in "on element <deny>".
  // Searching for substrings leaves room for other output in between.
  EXPECT_THAT(err, HasSubstr(std::string("Unknown username \"") + NO_SUCH_USER +
                             "\" in message bus configuration file\n"));
  EXPECT_THAT(err, HasSubstr(std::string("Unknown group \"") + NO_SUCH_GROUP +
                             "\" in message bus configuration file\n"));
  EXPECT_THAT(err, HasSubstr(std::string("Unknown username \"") + NO_SUCH_USER + "\" on element <deny>\n"));
  EXPECT_THAT(err, HasSubstr(std::string("Unknown group \"") + NO_SUCH_GROUP + "\" on element <deny>\n"));
}

// An error in a file named by include fails the whole load, while a file found through includedir
// is skipped. The log line is then the only sign, so it must carry both the parser's error and the
// path.
TEST(ConfigParserLoad, SkippedIncludedirFileIsLogged) {
  // The "d/" entry comes before "d/bad.conf", because the directory must exist before the file is
  // written.
  Files files(FileList{{"main.conf", busconfig("<includedir>d</includedir>")}, {"d/", ""}, {"d/bad.conf", "<busconfig>"}});
  std::string err = kest_test::capture_stderr([&] {
    LoadResult result = load_path(files.path("main.conf"));
    EXPECT_NE(result.parser, nullptr) << result.error_message;
  });
  // Column 11 is the end of the eleven characters of "<busconfig>", where the input stops. The
  // parser's message keeps its final newline, so a line break stands before the closing quote.
  EXPECT_THAT(err, HasSubstr(files.local("Encountered error 'Error in file {dir}/d/bad.conf, line 1, column 11: no "
                                         "element found\n' while parsing '{dir}/d/bad.conf'")));
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Remembers the previous state and then applies the new one. A null value removes the variable
  // for the scope instead of setting it, which matters because unset and empty can be treated
  // differently.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    // getenv() returns a pointer into the environment that a later setenv() may invalidate. The
    // old value is therefore copied into old_ before anything is changed.
    const char *old = getenv(name);
    // Keeps "was not set" apart from "was set to an empty string", as old_ is empty in both cases.
    had_ = old != nullptr;
    if (had_)
      old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Puts back the old value or removes the variable. Objects in one scope are destroyed in reverse
  // order, so two of them for the same variable would still end with the state found at the start.
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  // An owned copy, since the destructor needs the name after the caller's string may have gone.
  std::string name_;
  std::string old_;
  bool had_;
};

// Keeps the first occurrence of each string and drops later ones, so {"a", "b", "a"} becomes {"a",
// "b"}. The linear search in the output is enough for the handful of directories used here.
std::vector<std::string> unique_in_order(const std::vector<std::string> &dirs) {
  std::vector<std::string> out;
  for (const std::string &d : dirs)
    if (std::find(out.begin(), out.end(), d) == out.end())
      out.push_back(d);
  return out;
}

// Covers the directories taken from the environment, the fixed ones, and the rule that a directory
// already in the list is not added again, whether it came from a servicedir element or from an
// earlier standard list.
TEST(ConfigParserLoad, StandardServiceDirectoriesAreAddedOnceEach) {
  // Both variables must be set before the load, as the standard directories are worked out while
  // the document is parsed. Fixed values also keep the result independent of the environment the
  // tests run in.
  ScopedEnv data_home("XDG_DATA_HOME", "/xdg/home");
  // The string holds an entry with blanks around it, an empty entry and a repeated one. It adds
  // /xdg/a once; the blanks are removed, so /xdg/b is recognized as the directory that the
  // servicedir element already gave.
  ScopedEnv data_dirs("XDG_DATA_DIRS", "/xdg/a: /xdg/b ::/xdg/a");
  // The explicit directory stands first and keeps its place at the head of the list. The second
  // standard_session_servicedirs element must not change anything.
  Files files(FileList{{"main.conf", busconfig("<servicedir>/xdg/b/kest-1/services</servicedir>"
                                       "<standard_session_servicedirs/><standard_system_servicedirs/>"
                                       "<standard_session_servicedirs/>")}});
  LoadResult result = load_path(files.path("main.conf"));
  ASSERT_NE(result.parser, nullptr) << result.error_message;
  // KEST_DATADIR depends on how the build was configured and may equal /usr/share or
  // /usr/local/share. Two of the entries would then be the same, so the expected list goes through
  // the same first-one-wins rule as the parser's.
  std::vector<std::string> expected = unique_in_order({
      "/xdg/b/kest-1/services",
      "/xdg/home/kest-1/services",
      "/xdg/a/kest-1/services",
      std::string(KEST_DATADIR) + "/kest-1/services",
      "/usr/local/share/kest-1/system-services",
      "/usr/share/kest-1/system-services",
      std::string(KEST_DATADIR) + "/kest-1/system-services",
      "/lib/kest-1/system-services",
  });
  EXPECT_EQ(string_list(bus_config_parser_get_service_dirs(result.parser.get())), expected);
}

// ---------------------------------------------------------------------------
// The parser operations called directly, for the events the XML parser
// never produces on its own.

struct DirectParser {
  // Owns the parser on which the methods below act. Events are passed on as given, so a test can
  // send a sequence that expat would reject before the parser saw it.
  ParserPtr parser;
  // Creates a parser with /etc as its base directory and no document. Errors in creation are
  // recorded by EXPECT, because a constructor cannot use a fatal assertion.
  explicit DirectParser(bool toplevel = true) {
    ScopedString basedir("/etc");
    parser.reset(bus_config_parser_new(basedir.get(), toplevel, nullptr));
    EXPECT_NE(parser, nullptr);
  }
  // Takes attributes as a flat list of names and values, so {"context", "default"} is one
  // attribute. The parser wants two parallel arrays, as expat's handlers do not supply them in
  // this form, and the list is split here.
  bool start(const char *name, std::vector<const char *> attrs, KestError *error) {
    std::vector<const char *> names, values;
    // The condition i + 1 < size() keeps the value access in range and skips a last name without a
    // value. Writing it this way also works for an empty list, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < attrs.size(); i += 2) {
      names.push_back(attrs[i]);
      values.push_back(attrs[i + 1]);
    }
    // Both arrays end in a null pointer, which is how their length is conveyed. An element without
    // attributes passes two arrays that hold nothing but that null.
    names.push_back(nullptr);
    values.push_back(nullptr);
    // The vectors are local, so the arrays are valid during this call and no longer.
    return bus_config_parser_start_element(parser.get(), name, names.data(), values.data(), error);
  }
  // Reports an end tag for the given name, whether or not it fits the element that is open.
  bool end(const char *name, KestError *error) { return bus_config_parser_end_element(parser.get(), name, error); }
  // Wraps the text in a string object that lasts for the call. Text is passed in one piece,
  // matching how the loader delivers it even when a comment splits it in the document.
  bool text(const char *text, KestError *error) {
    ScopedString content(text);
    return bus_config_parser_content(parser.get(), content.get(), error);
  }
};

// Each block uses a parser and an error of its own, so a failure in one block cannot influence the
// next.
TEST(ConfigParserDirect, EventsOutOfOrderFail) {
  {
    // An end tag arrives before anything was opened. The parser must report this rather than take
    // an element off an empty stack.
    DirectParser p;
    ScopedError error;
    EXPECT_FALSE(p.end("busconfig", &error));
    EXPECT_EQ(error.message(), "XML parser ended element with no element on the stack");
  }
  {
    // Text arrives before the root element, so there is no element whose rules could decide
    // whether text is permitted.
    DirectParser p;
    ScopedError error;
    EXPECT_FALSE(p.text("x", &error));
    EXPECT_EQ(error.message(), "Text content outside of any XML element in configuration file");
  }
  {
    DirectParser p;
    ScopedError error;
    // The opening events are asserted, because the failure tested below is meaningful only when
    // both elements are really on the stack.
    ASSERT_TRUE(p.start("busconfig", {}, &error));
    ASSERT_TRUE(p.start("user", {}, &error));
    // Ends the outer element while the inner one is still open. The message names both, the one
    // that was ended and the one on top of the stack.
    EXPECT_FALSE(p.end("busconfig", &error));
    EXPECT_EQ(error.message(), "XML element <busconfig> ended but topmost element on the stack was <user>");
  }
  {
    DirectParser p;
    ScopedError error;
    ASSERT_TRUE(p.start("busconfig", {}, &error));
    ASSERT_TRUE(p.start("policy", {"context", "default"}, &error));
    // The document ends with two elements open, and the message names the innermost one, policy,
    // rather than busconfig.
    EXPECT_FALSE(bus_config_parser_finished(p.parser.get(), &error));
    EXPECT_EQ(error.name(), FAILED);
    EXPECT_EQ(error.message(), "Element <policy> was not closed in configuration file");
  }
  {
    // With toplevel false an empty busconfig element is complete. A top-level parser would object
    // to the missing listen element, so this block shows that a proper end without one succeeds
    // for included files.
    DirectParser p(false);
    ScopedError error;
    ASSERT_TRUE(p.start("busconfig", {}, &error));
    ASSERT_TRUE(p.end("busconfig", &error));
    EXPECT_TRUE(bus_config_parser_finished(p.parser.get(), &error));
  }
  {
    DirectParser p;
    ScopedError error;
    ASSERT_TRUE(p.start("busconfig", {}, &error));
    // In a real document expat reports a repeated attribute first, as the repeated policy
    // attribute in error_cases() shows. The parser's own check can be reached only by passing the
    // attributes directly.
    EXPECT_FALSE(p.start("limit", {"name", "a", "name", "b"}, &error));
    EXPECT_EQ(error.message(), "Attribute \"name\" repeated twice on the same <limit> element");
  }
}

// Checks the lookup in both directions, along with the numeric values of the types.
TEST(ConfigParserDirect, ElementNamesAndTypesMapBothWays) {
  // The position in the table matters: entry i must have the value i + 1. A new element type
  // belongs at the end, both here and in the enumeration, unless the existing numbers are meant to
  // shift.
  const std::vector<std::pair<const char *, ElementType>> table = {
      {"busconfig", ELEMENT_BUSCONFIG},
      {"include", ELEMENT_INCLUDE},
      {"user", ELEMENT_USER},
      {"listen", ELEMENT_LISTEN},
      {"auth", ELEMENT_AUTH},
      {"policy", ELEMENT_POLICY},
      {"limit", ELEMENT_LIMIT},
      {"allow", ELEMENT_ALLOW},
      {"deny", ELEMENT_DENY},
      {"fork", ELEMENT_FORK},
      {"pidfile", ELEMENT_PIDFILE},
      {"servicedir", ELEMENT_SERVICEDIR},
      {"servicehelper", ELEMENT_SERVICEHELPER},
      {"includedir", ELEMENT_INCLUDEDIR},
      {"type", ELEMENT_CONFIGTYPE},
      {"selinux", ELEMENT_SELINUX},
      {"associate", ELEMENT_ASSOCIATE},
      {"standard_session_servicedirs", ELEMENT_STANDARD_SESSION_SERVICEDIRS},
      {"standard_system_servicedirs", ELEMENT_STANDARD_SYSTEM_SERVICEDIRS},
      {"keep_umask", ELEMENT_KEEP_UMASK},
      {"syslog", ELEMENT_SYSLOG},
      {"allow_anonymous", ELEMENT_ALLOW_ANONYMOUS},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    const auto &[name, type] = table[i];
    // Compared as ints so that the position can be checked. For example, busconfig is entry 0 with
    // value 1, and allow_anonymous is entry 21 with value 22.
    EXPECT_EQ(static_cast<int>(type), static_cast<int>(i + 1)) << name;
    EXPECT_EQ(bus_config_parser_element_name_to_type(name), type) << name;
    // The returned name is compared by content, since it need not be the same pointer as the
    // literal in the table.
    EXPECT_STREQ(bus_config_parser_element_type_to_name(type), name);
  }
  EXPECT_EQ(bus_config_parser_element_name_to_type("none"), ELEMENT_NONE);
  EXPECT_EQ(bus_config_parser_element_name_to_type("Busconfig"), ELEMENT_NONE);
  EXPECT_EQ(bus_config_parser_element_type_to_name(ELEMENT_NONE), nullptr);
  // The table ends at 22, so 23 is the first value past it. Such a value must yield null and not a
  // read beyond the known names.
  EXPECT_EQ(bus_config_parser_element_type_to_name(static_cast<ElementType>(23)), nullptr);
}

// The bus keeps the policy and the table after it has finished with the parser, so both must
// remain valid on their own. The test destroys the parser first and reads the stolen objects
// afterwards.
TEST(ConfigParserDirect, StolenPolicyAndTableOutliveTheParser) {
  Files files(FileList{{"main.conf", busconfig("<policy context=\"default\"><allow own=\"a\"/></policy>"
                                       "<selinux><associate own=\"a\" context=\"c\"/></selinux>")}});
  LoadResult result = load_path(files.path("main.conf"));
  ASSERT_NE(result.parser, nullptr);
  BusPolicy *policy = bus_config_parser_steal_policy(result.parser.get());
  KestHashTable *table = bus_config_parser_steal_service_context_table(result.parser.get());
  ASSERT_NE(policy, nullptr);
  ASSERT_NE(table, nullptr);
  // After a steal the parser no longer holds the object. A second call must return null, because a
  // second owner would release the same object twice.
  EXPECT_EQ(bus_config_parser_steal_policy(result.parser.get()), nullptr);
  EXPECT_EQ(bus_config_parser_steal_service_context_table(result.parser.get()), nullptr);
  // Drops the test's reference to the parser. Had the parser kept ownership of either object, the
  // reads below would touch freed memory.
  result.parser.reset();
  // The length is asserted first, so that the next line can rely on there being a first element.
  ASSERT_EQ(_kest_list_get_length(&policy->default_rules), 1);
  EXPECT_EQ(describe_rule(static_cast<const BusPolicyRule *>(_kest_list_get_first(&policy->default_rules))),
            "allow own a prefix=0");
  // The lookup returns the stored context, which shows that the strings in the table do not belong
  // to the parser either.
  EXPECT_STREQ(static_cast<const char *>(_kest_hash_table_lookup_string(table, "a")), "c");
  // The test became the owner of both objects by stealing them, so it has to release them itself.
  bus_policy_unref(policy);
  _kest_hash_table_unref(table);
}

// ---------------------------------------------------------------------------
// Running out of memory.

const char REALISTIC_MAIN[] =
    "<!DOCTYPE busconfig PUBLIC \"-//x//DTD//EN\" \"http://example.invalid/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>system</type>\n"
    "  <user>root</user>\n"
    "  <fork/>\n"
    "  <pidfile>/tmp/kest-test.pid</pidfile>\n"
    "  <listen>unix:path=/tmp/kest-test-socket</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <servicedir>services</servicedir>\n"
    "  <standard_system_servicedirs/>\n"
    "  <servicehelper>helper</servicehelper>\n"
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <deny own=\"*\"/>\n"
    "    <deny send_type=\"method_call\"/>\n"
    "    <allow send_destination=\"org.example.A\" send_interface=\"org.example.A\" send_member=\"Get\"/>\n"
    "    <allow receive_type=\"signal\" receive_sender=\"org.example.A\"/>\n"
    "  </policy>\n"
    "  <policy user=\"root\">\n"
    "    <allow own_prefix=\"org.example\"/>\n"
    "  </policy>\n"
    "  <include ignore_missing=\"yes\">missing.conf</include>\n"
    "  <include>local.conf</include>\n"
    "  <includedir>conf.d</includedir>\n"
    "  <selinux><associate own=\"org.example.A\" context=\"ctx\"/></selinux>\n"
    "  <limit name=\"auth_timeout\">5000</limit>\n"
    "</busconfig>\n";

// Reached through the include element of the main document. It carries mandatory, per-group and
// console rules, an association, a limit and a second address, so memory also runs out while each
// of these is being merged into the parent.
const char REALISTIC_LOCAL[] =
    "<busconfig>\n"
    "  <policy context=\"mandatory\"><deny send_destination=\"org.example.B\" eavesdrop=\"true\"/></policy>\n"
    "  <policy group=\"root\"><allow send_destination=\"org.example.B\"/></policy>\n"
    "  <policy at_console=\"true\"><allow own=\"org.example.C\"/></policy>\n"
    "  <selinux><associate own=\"org.example.B\" context=\"ctx2\"/></selinux>\n"
    "  <limit name=\"max_message_size\">65536</limit>\n"
    "  <listen>tcp:host=127.0.0.1</listen>\n"
    "</busconfig>\n";

// Reached through includedir, where a file with a configuration error is skipped. An allocation
// failure in it must fail the load all the same, or the rules of this file would be missing
// without notice.
const char REALISTIC_DROPIN[] =
    "<busconfig>\n"
    "  <servicedir>/tmp/kest-test-dropin-services</servicedir>\n"
    "  <policy context=\"default\"><allow send_destination=\"org.example.D\"/></policy>\n"
    "</busconfig>\n";

// Loads files/main.conf with each of its allocations failing in turn.
void sweep_load(const Files &files) {
  // Built before the sweep starts, so the allocation of the path itself is not among those that
  // are made to fail.
  ScopedString path(files.path("main.conf"));

  // A first load fills the caches that live on (the user database).
  std::string expected;
  {
    // The same load provides the reference summary. The inner scope releases this parser before
    // the sweep begins, so it does not count as memory still in use.
    LoadResult first = load_path(files.path("main.conf"));
    ASSERT_NE(first.parser, nullptr) << first.error_message;
    expected = summarize(first.parser.get());
  }

  // Shared by the two lambdas: run stores the parser here and cleanup checks and releases it.
  BusConfigParser *loaded = nullptr;
  kest_test::AllocSweep sweep;
  // One attempt at the load, returning true when it succeeded and false when it ran out of memory.
  // Since it is repeated with different failures, it must leave nothing behind from a failed
  // attempt.
  sweep.run = [&] {
    KestError error = KEST_ERROR_INIT;
    // Calls the loader directly and not through load_path(), whose own string would be allocated
    // again on each attempt.
    loaded = bus_config_load(path.get(), true, nullptr, &error);
    if (loaded == nullptr) {
      // With a good document, lack of memory is the only acceptable reason to fail. Another name,
      // such as a missing file or a syntax error, would mean that an allocation failure was
      // mistaken for something else on the way.
      EXPECT_STREQ(error.name, NO_MEMORY) << error.message;
      // The error is freed on the failure path, so its message does not appear as a leak of the
      // loader.
      kest_error_free(&error);
      return false;
    }
    EXPECT_FALSE(kest_error_is_set(&error));
    return true;
  };
  // Compares a loaded parser with the reference. This catches an allocation failure that was
  // swallowed, where the load succeeds but a rule, a path or a whole drop-in file is missing.
  sweep.cleanup = [&] {
    // The pointer is null after a failed attempt, and it is reset after the release, so calling
    // this again does no harm.
    if (loaded != nullptr) {
      EXPECT_EQ(summarize(loaded), expected);
      bus_config_parser_unref(loaded);
      loaded = nullptr;
    }
  };
  // Demanding more than 50 guards against a sweep that ends almost at once and would pass without
  // having tested much. A document passed to sweep_load() must be large enough to meet this.
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 50);
}

TEST(ConfigParserMemory, EveryAllocationFailureReportsNoMemoryAndLeaksNothing) {
  // missing.conf is mentioned in the main document but is not created on purpose, so the path that
  // ignores a missing include is part of the sweep. The conf.d/ entry must precede the file inside
  // it.
  Files files(FileList{{"main.conf", REALISTIC_MAIN},
                       {"local.conf", REALISTIC_LOCAL},
                       {"conf.d/", ""},
                       {"conf.d/dropin.conf", REALISTIC_DROPIN}});
  sweep_load(files);
}

// Looking up a name that is not cached allocates; running out of memory
// there must not pass for an unknown name that silently drops rules.
TEST(ConfigParserMemory, LookupOfUnknownNamesFailsWhenMemoryRunsOut) {
  // Unknown names appear on a policy and on a rule, for users and for groups. The final deny
  // own="c" is the one rule that survives, so the reference summary still has a rule whose loss
  // would be noticed.
  Files files(FileList{
      {"main.conf", busconfig(std::string("<policy user=\"") + NO_SUCH_USER + "\"><allow own=\"a\"/></policy>" +
                              "<policy group=\"" + NO_SUCH_GROUP + "\"><allow own=\"b\"/></policy>" +
                              "<policy context=\"default\"><deny user=\"" + NO_SUCH_USER + "\"/>" +
                              "<deny group=\"" + NO_SUCH_GROUP + "\"/><deny own=\"c\"/></policy>")}});
  // Attempts that get as far as an unknown name print its warning again. Capturing stderr keeps
  // the repeated text out of the test output, and the returned string is not needed.
  kest_test::capture_stderr([&] { sweep_load(files); });
}

}  // namespace
