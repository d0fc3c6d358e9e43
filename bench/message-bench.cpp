// Cost of the common message operations: creating and locking a method
// call (recycled through the message cache), marshalling, and
// demarshalling with full validation.
#include <benchmark/benchmark.h>

#include <string>

#include "kest/wire/header.h"
#include "kest/kest-memory.h"
#include "kest/kest-message.h"
#include "kest/wire/marshal-basic.h"
#include "kest/message/message.h"

namespace {

// A sendable method call of exactly `total` bytes (at least 64) whose
// single argument is a string (which validation checks for UTF-8).
KestMessage *message_of_size(int total) {
  // The short path and member, with no destination or interface, keep the header small enough to
  // leave room for text in a 64-byte message.
  KestMessage *m = kest_message_new_method_call(nullptr, "/a", nullptr, "M");
  kest_message_set_serial(m, 1);
  const char *signature = "s";
  _kest_header_set_field_basic(&m->header, KEST_HEADER_FIELD_SIGNATURE, KEST_TYPE_SIGNATURE, &signature);
  // The 5 bytes are the string's 4-byte length and its closing nul. If the header took 48 bytes, a
  // total of 64 would leave 11 characters: 48 + 4 + 11 + 1 = 64.
  int text_len = total - _kest_string_get_length(&m->header.data) - 5;
  // A total too small for the header gives an empty string, and the message then comes out larger
  // than requested.
  std::string text(text_len > 0 ? size_t(text_len) : 0, 'a');
  const char *value = text.c_str();
  _kest_marshal_write_basic(&m->body, 0, KEST_TYPE_STRING, &value, KEST_HOST_BYTE_ORDER, nullptr);
  return m;
}

void BM_MethodCallCreateAndLock(benchmark::State &state) {
  for (auto _ : state) {
    KestMessage *m = kest_message_new_method_call("org.example.Service", "/org/example/Object",
                                                  "org.example.Interface", "Method");
    // The serial has to be set before the lock, which finishes the message for sending.
    kest_message_set_serial(m, 1);
    kest_message_lock(m);
    benchmark::DoNotOptimize(m);
    kest_message_unref(m);
  }
}
BENCHMARK(BM_MethodCallCreateAndLock);

void BM_Marshal(benchmark::State &state) {
  KestMessage *m = message_of_size(int(state.range(0)));
  for (auto _ : state) {
    char *data;
    int len;
    kest_message_marshal(m, &data, &len);
    benchmark::DoNotOptimize(data);
    // Each call hands back a new buffer that the caller frees, so allocation and release are part
    // of the measured time.
    kest_free(data);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  kest_message_unref(m);
}
BENCHMARK(BM_Marshal)->Arg(64)->Arg(4096);

void BM_DemarshalValidated(benchmark::State &state) {
  KestMessage *m = message_of_size(int(state.range(0)));
  char *data;
  int len;
  kest_message_marshal(m, &data, &len);
  // The throughput below is computed from the requested size, so a message of another length would
  // give a wrong rate.
  if (len != state.range(0))
    state.SkipWithError("message size differs from the requested one");
  // The marshalled bytes are a separate buffer, so the source message can go before the loop
  // starts.
  kest_message_unref(m);
  for (auto _ : state) {
    KestMessage *back = kest_message_demarshal(data, len, nullptr);
    if (back == nullptr) {
      state.SkipWithError("demarshal failed");
      // Leaving the loop this way still reaches the kest_free at the end.
      break;
    }
    kest_message_unref(back);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  kest_free(data);
}
BENCHMARK(BM_DemarshalValidated)->Arg(64)->Arg(4096);

}  // namespace
