// A service for the kest-ctl tests: connects to the bus at argv[1], owns
// the name argv[2], prints "ready" and a line feed, and then answers
// Introspect for a small fixed object tree and org.example.Echo.Echo by
// replying with exactly the arguments of the call.  Ends when the bus goes
// away.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kest/kest-bus.h"
#include "kest/kest-connection-handlers.h"
#include "kest/kest-connection.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"

namespace {

// answer() puts this text in front of the root node of each Introspect reply. The line feed at its
// end keeps the node tag on a line of its own.
const char kDoctype[] =
    "<!DOCTYPE node PUBLIC \"-//ostrel//DTD KEST Object Introspection 1.0//EN\"\n"
    "\"http://www.ostrel.org/standards/kest/1.0/introspect.dtd\">\n";

// Goes unchanged into the reply for /org/example/Calc, ahead of its child nodes. It mixes several
// shapes: methods without arguments, a signal argument without a name, and annotations on both an
// interface and a method.
const char kCalcInterfaces[] =
    "  <interface name=\"org.example.Calc\">\n"
    "    <annotation name=\"org.example.Version\" value=\"2\"/>\n"
    "    <method name=\"Add\">\n"
    "      <arg name=\"a\" type=\"i\" direction=\"in\"/>\n"
    "      <arg name=\"b\" type=\"i\" direction=\"in\"/>\n"
    "      <arg name=\"sum\" type=\"i\" direction=\"out\"/>\n"
    "      <annotation name=\"org.example.Deprecated\" value=\"true\"/>\n"
    "    </method>\n"
    "    <method name=\"Reset\"/>\n"
    "    <signal name=\"Changed\">\n"
    "      <arg name=\"name\" type=\"s\"/>\n"
    "      <arg type=\"v\"/>\n"
    "    </signal>\n"
    "    <property name=\"Count\" type=\"u\" access=\"read\"/>\n"
    "  </interface>\n"
    "  <interface name=\"org.example.Echo\">\n"
    "    <method name=\"Echo\"/>\n"
    "  </interface>\n";

// Every object and its children; only /org/example/Calc has interfaces.
const std::map<std::string, std::vector<std::string>> kTree = {
    {"/", {"org"}},
    {"/org", {"example"}},
    {"/org/example", {"Calc", "Other"}},
    {"/org/example/Calc", {"Sub"}},
    {"/org/example/Calc/Sub", {}},
    {"/org/example/Other", {}},
};

// Copies every value from `from` (a reader) to `to` (a writer).
bool copy_values(KestMessageIter *from, KestMessageIter *to) {
  // KEST_TYPE_INVALID marks the end of the current level, so the same loop serves the argument
  // list and the inside of each container. The step to the next value comes after a container's
  // contents were copied through sub-iterators.
  for (int type; (type = kest_message_iter_get_arg_type(from)) != KEST_TYPE_INVALID; kest_message_iter_next(from)) {
    if (type == KEST_TYPE_ARRAY || type == KEST_TYPE_STRUCT || type == KEST_TYPE_VARIANT ||
        type == KEST_TYPE_DICT_ENTRY) {
      KestMessageIter sub_from;
      KestMessageIter sub_to;
      kest_message_iter_recurse(from, &sub_from);
      char *signature = nullptr;
      // Only arrays and variants are opened with a signature; for a struct or dict entry it stays
      // null.
      if (type == KEST_TYPE_ARRAY || type == KEST_TYPE_VARIANT)
        signature = kest_message_iter_get_signature(&sub_from);
      if (type == KEST_TYPE_ARRAY) {
        // The element type, also for an empty array.
        char *whole = kest_message_iter_get_signature(from);
        kest_free(signature);
        // Dropping the leading "a" of the array's own signature leaves the element type: "a{sv}"
        // gives "{sv}" and "aai" gives "ai".
        signature = strdup(whole + 1);
        kest_free(whole);
      }
      // The order matters: the sub-writer exists only once the container is open, and the
      // container is closed after its contents are complete. The first failure stops the chain.
      bool ok = kest_message_iter_open_container(to, type, signature, &sub_to) && copy_values(&sub_from, &sub_to) &&
                kest_message_iter_close_container(to, &sub_to);
      // The array's signature came from strdup and the others from the library, so each goes back
      // to its own allocator.
      if (type == KEST_TYPE_ARRAY)
        free(signature);
      else
        kest_free(signature);
      // Tested only now so that the signature is released on failure too.
      if (!ok)
        return false;
    } else {
      // One buffer with room for any basic value; the type code passed along with it tells both
      // calls how to read it.
      union {
        uint64_t u64;
        double d;
        const char *s;
        int fd;
      } value{};
      kest_message_iter_get_basic(from, &value);
      if (!kest_message_iter_append_basic(to, type, &value))
        return false;
    }
  }
  return true;
}

// Builds the reply to one method call, either a return or an error. The caller owns the result and
// must unref it.
KestMessage *answer(KestMessage *call) {
  const char *path = kest_message_get_path(call);
  if (kest_message_is_method_call(call, "org.ostrel.Kest.Introspectable", "Introspect")) {
    auto it = kTree.find(path);
    // A path such as /org/nothing ends here, while a leaf such as /org/example/Other is found and
    // yields a node without children.
    if (it == kTree.end())
      return kest_message_new_error(call, "org.example.Error.NoObject", "no such object");
    std::string xml = std::string(kDoctype) + "<node>\n";
    if (strcmp(path, "/org/example/Calc") == 0)
      xml += kCalcInterfaces;
    for (const std::string &child : it->second)
      xml += "  <node name=\"" + child + "\"/>\n";
    xml += "</node>\n";
    KestMessage *reply = kest_message_new_method_return(call);
    // The append call takes the address of a string pointer, so the pointer needs a variable of
    // its own.
    const char *text = xml.c_str();
    kest_message_append_args(reply, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID);
    return reply;
  }
  // The path is not looked at here, so Echo is answered on any object path.
  if (kest_message_is_method_call(call, "org.example.Echo", "Echo")) {
    KestMessage *reply = kest_message_new_method_return(call);
    KestMessageIter from;
    KestMessageIter to;
    kest_message_iter_init_append(reply, &to);
    // When the call yields no iterator, nothing is copied and the empty reply is sent as it is.
    if (kest_message_iter_init(call, &from) && !copy_values(&from, &to)) {
      // A partly filled reply is dropped, so the caller gets an error rather than some of its
      // arguments.
      kest_message_unref(reply);
      return kest_message_new_error(call, "org.example.Error.Copy", "cannot copy the arguments");
    }
    return reply;
  }
  return kest_message_new_error(call, "org.example.Error.Unknown", "no such method");
}

KestHandlerResult filter(KestConnection *connection, KestMessage *message, void *) {
  // main() turns off the connection's own exit on disconnect, which leaves it to this branch to
  // end the program with status 0.
  if (kest_message_is_signal(message, "org.ostrel.Kest.Local", "Disconnected"))
    exit(0);
  if (kest_message_get_type(message) != KEST_MESSAGE_TYPE_METHOD_CALL)
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  KestMessage *reply = answer(message);
  kest_connection_send(connection, reply, nullptr);
  // Releases the reference that answer() handed over, once the message has been sent.
  kest_message_unref(reply);
  return KEST_HANDLER_RESULT_HANDLED;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ADDRESS NAME\n", argv[0]);
    return 2;
  }
  KestError error;
  kest_error_init(&error);
  KestConnection *connection = kest_connection_open_private(argv[1], &error);
  // Each step needs the one before it, and the first failure skips the rest. A name reply other
  // than 1 also counts as failure; if it sets no error message, the fallback text is printed.
  if (connection == nullptr || !kest_bus_register(connection, &error) ||
      kest_bus_request_name(connection, argv[2], 0, &error) != 1) {
    fprintf(stderr, "%s\n", error.message != nullptr ? error.message : "cannot own the name");
    return 1;
  }
  kest_connection_set_exit_on_disconnect(connection, KEST_FALSE);
  // Installed before "ready" is printed, so a test that waits for that line finds its calls
  // answered.
  kest_connection_add_filter(connection, filter, nullptr, nullptr);
  printf("ready\n");
  // Standard output to a pipe is buffered, and without the flush a waiting test would not see the
  // line while the loop below runs.
  fflush(stdout);
  while (kest_connection_read_write_dispatch(connection, -1)) {
  }
  return 0;
}
