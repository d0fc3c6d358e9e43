// The introspection document of the bus object, built from the driver's
// method table: one argument line per complete type of each method's
// input and then its output signature.
#include "bus/common/bus-errors.h"
#include "bus/core/context.h"
#include "bus/driver/driver-internal.h"
#include "bus/driver/driver.h"
#include "kest/kest-memory.h"
#include "kest/kest-message-args.h"
#include "kest/kest-message.h"
#include "kest/kest-protocol.h"
#include "kest/kest-signature.h"
#include "kest/foundation/string-buffer.h"

namespace {

// Writes the XML by walking interface_handlers and the method table of each interface, so a method
// added to a table shows up without a change here. The text grows in one string passed down
// through the functions, and a failed append returns false up to the handler. The handler then
// reports out of memory and frees the partial text instead of sending it.
const char kDoctype[] =
    "<!DOCTYPE node PUBLIC \"-//ostrel//DTD KEST Object Introspection 1.0//EN\"\n"
    "\"http://www.ostrel.org/standards/kest/1.0/introspect.dtd\">\n";

// Writes one line per complete type, not per character: "sa{sv}" gives two, "s" and "a{sv}". An
// empty signature gives none, as the loop ends at once.
bool append_args(KestString *xml, const char *signature, const char *direction) {
  KestSignatureIter iter;
  kest_signature_iter_init(&iter, signature);
  while (kest_signature_iter_get_current_type(&iter) != KEST_TYPE_INVALID) {
    char *type = kest_signature_iter_get_signature(&iter);
    if (type == nullptr)
      return false;
    bool ok = _kest_string_append_printf(xml, "      <arg direction=\"%s\" type=\"%s\"/>\n", direction, type);
    // Freed before the result is checked, so a failed append does not leak it.
    kest_free(type);
    if (!ok)
      return false;
    if (!kest_signature_iter_next(&iter))
      break;
  }
  return true;
}

}  // namespace

// Appends to `xml`, which must be initialised, and does not clear it first; after a false return
// it holds an incomplete document.
bool bus_driver_generate_introspect_string(KestString *xml) {
  if (!_kest_string_append(xml, kDoctype) || !_kest_string_append(xml, "<node>\n"))
    return false;
  for (const InterfaceHandler *ih = interface_handlers; ih->name != nullptr; ih++) {
    if (!_kest_string_append_printf(xml, "  <interface name=\"%s\">\n", ih->name))
      return false;
    for (const MessageHandler *mh = ih->message_handlers; mh->name != nullptr; mh++) {
      if (!_kest_string_append_printf(xml, "    <method name=\"%s\">\n", mh->name) ||
          !append_args(xml, mh->in_args, "in") || !append_args(xml, mh->out_args, "out") ||
          !_kest_string_append(xml, "    </method>\n"))
        return false;
    }
    // Goes inside the interface element, after its methods, so the extra text must be a fragment
    // that fits there.
    if (ih->extra_introspection != nullptr && !_kest_string_append(xml, ih->extra_introspection))
      return false;
    if (!_kest_string_append(xml, "  </interface>\n"))
      return false;
  }
  return _kest_string_append(xml, "</node>\n");
}

bool bus_driver_handle_introspect(KestConnection *connection, BusTransaction *transaction, KestMessage *message,
                                  KestError *error) {
  KestString xml;
  if (!_kest_string_init(&xml)) {
    bus_set_oom(error);
    return false;
  }
  bool ok = bus_driver_generate_introspect_string(&xml);
  if (!ok)
    bus_set_oom(error);
  // Fetched after the last append, because growing the string can move its data. The buffer must
  // outlive the reply call, so it is freed below.
  const char *text = _kest_string_get_const_data(&xml);
  if (ok)
    ok = bus_driver_reply_basic(connection, transaction, message, KEST_TYPE_STRING, &text, error);
  _kest_string_free(&xml);
  return ok;
}
