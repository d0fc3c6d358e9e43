// Blocking calls and the bus methods several commands ask; apart so that
// every command calls the bus one way.
#include "ctl/bus-calls.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>

namespace ctl {

KestMessage *call_and_wait(KestConnection *connection, KestMessage *call, int timeout_ms, KestError *error) {
  KestMessage *reply = kest_connection_send_with_reply_and_block(connection, call, timeout_ms, error);
  kest_message_unref(call);
  return reply;
}

KestMessage *call_bus(KestConnection *connection, const char *interface, const char *method, const char *arg,
                      KestError *error) {
  KestMessage *call = kest_message_new_method_call(kBusName, kBusPath, interface, method);
  if (call == nullptr || (arg != nullptr && !kest_message_append_args(call, KEST_TYPE_STRING, &arg, KEST_TYPE_INVALID)))
    throw std::bad_alloc();
  return call_and_wait(connection, call, -1, error);
}

std::optional<std::vector<std::string>> bus_string_list(KestConnection *connection, const char *method,
                                                        const char *arg, KestError *error) {
  KestMessage *reply = call_bus(connection, kBusInterface, method, arg, error);
  if (reply == nullptr)
    return std::nullopt;
  char **names = nullptr;
  int n = 0;
  if (!kest_message_get_args(reply, error, KEST_TYPE_ARRAY, KEST_TYPE_STRING, &names, &n, KEST_TYPE_INVALID)) {
    kest_message_unref(reply);
    return std::nullopt;
  }
  std::vector<std::string> result(names, names + n);
  kest_free_string_array(names);
  kest_message_unref(reply);
  return result;
}

namespace {

template <typename T>
std::optional<T> bus_basic(KestConnection *connection, const char *method, const char *arg, int type,
                           KestError *error) {
  KestMessage *reply = call_bus(connection, kBusInterface, method, arg, error);
  if (reply == nullptr)
    return std::nullopt;
  T value{};
  bool ok = kest_message_get_args(reply, error, type, &value, KEST_TYPE_INVALID);
  std::optional<T> result;
  if (ok)
    result = value;
  kest_message_unref(reply);
  return result;
}

}  // namespace

std::optional<std::string> bus_string(KestConnection *connection, const char *method, const char *arg,
                                      KestError *error) {
  KestMessage *reply = call_bus(connection, kBusInterface, method, arg, error);
  if (reply == nullptr)
    return std::nullopt;
  const char *value = nullptr;
  std::optional<std::string> result;
  if (kest_message_get_args(reply, error, KEST_TYPE_STRING, &value, KEST_TYPE_INVALID))
    result = value;  // copied before the reply, which owns the text, goes
  kest_message_unref(reply);
  return result;
}

std::optional<uint32_t> bus_uint32(KestConnection *connection, const char *method, const char *arg,
                                   KestError *error) {
  return bus_basic<uint32_t>(connection, method, arg, KEST_TYPE_UINT32, error);
}

std::optional<std::string> introspect(KestConnection *connection, const char *name, const char *path,
                                      KestError *error) {
  KestMessage *call = kest_message_new_method_call(name, path, kIntrospectableInterface, "Introspect");
  if (call == nullptr)
    throw std::bad_alloc();
  KestMessage *reply = call_and_wait(connection, call, -1, error);
  if (reply == nullptr)
    return std::nullopt;
  const char *text = nullptr;
  std::optional<std::string> result;
  if (kest_message_get_args(reply, error, KEST_TYPE_STRING, &text, KEST_TYPE_INVALID))
    result = text;
  kest_message_unref(reply);
  return result;
}

namespace {

// ":1.23" -> (1, 23); anything else sorts by text.
std::tuple<unsigned long, unsigned long> unique_numbers(const std::string &name) {
  const char *p = name.c_str() + 1;
  char *end = nullptr;
  unsigned long major = strtoul(p, &end, 10);
  unsigned long minor = *end == '.' ? strtoul(end + 1, nullptr, 10) : 0;
  return {major, minor};
}

}  // namespace

bool name_order(const std::string &a, const std::string &b) {
  bool ua = !a.empty() && a[0] == ':';
  bool ub = !b.empty() && b[0] == ':';
  if (ua != ub)
    return ub;
  if (ua && unique_numbers(a) != unique_numbers(b))
    return unique_numbers(a) < unique_numbers(b);
  return a < b;
}

}  // namespace ctl
