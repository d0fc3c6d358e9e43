/*
 * Each accepted connection is referenced, stored in ServerState and given serve as its object
 * handler before the loop starts to drive it. Messages for that path then reach serve, which
 * builds the reply and sends it on the connection the message came from. serve keeps nothing
 * between calls, so all connections can share one vtable.
 */
#include "bench/echo-server.h"

namespace kest_bench {

KestHandlerResult serve(KestConnection *connection, KestMessage *message, void *) {
  // Tested before the type check, which would otherwise report this signal as not handled.
  if (kest_message_is_signal(message, kEchoInterface, "Sink"))
    return KEST_HANDLER_RESULT_HANDLED;
  if (kest_message_get_type(message) != KEST_MESSAGE_TYPE_METHOD_CALL)
    return KEST_HANDLER_RESULT_NOT_YET_HANDLED;
  KestMessage *reply = kest_message_new_method_return(message);
  if (reply == nullptr)
    return KEST_HANDLER_RESULT_NEED_MEMORY;
  if (kest_message_has_member(message, "Echo")) {
    KestMessageIter in, elements, out, array;
    const unsigned char *bytes = nullptr;
    int n = 0;
    // A call without a leading array leaves n at 0 and is answered with an empty array.
    if (kest_message_iter_init(message, &in) && kest_message_iter_get_arg_type(&in) == KEST_TYPE_ARRAY) {
      kest_message_iter_recurse(&in, &elements);
      kest_message_iter_get_fixed_array(&elements, &bytes, &n);
    }
    kest_message_iter_init_append(reply, &out);
    kest_message_iter_open_container(&out, KEST_TYPE_ARRAY, "y", &array);
    kest_message_iter_append_fixed_array(&array, KEST_TYPE_BYTE, &bytes, n);
    kest_message_iter_close_container(&out, &array);
  }
  kest_connection_send(connection, reply, nullptr);
  kest_message_unref(reply);
  return KEST_HANDLER_RESULT_HANDLED;
}

const KestObjectPathVTable serve_vtable = {nullptr, serve, nullptr, nullptr, nullptr, nullptr};

void on_new_connection(KestServer *, KestConnection *connection, void *data) {
  auto *state = static_cast<ServerState *>(data);
  kest_connection_ref(connection);
  state->connections.push_back(connection);
  kest_connection_register_object_path(connection, kEchoPath, &serve_vtable, nullptr);
  state->loop.attach(connection);
}

}  // namespace kest_bench
