// Checking and byte-order conversion of marshalled values: a 64 KiB body
// of signature a(isd), a 1 KiB body of mixed types, and the untrusted
// loading of a typical header.  Throughput is reported in bytes per second
// of body (or header) processed.
#include <benchmark/benchmark.h>
#include <string.h>

#include "kest/wire/header.h"
#include "kest/wire/marshal-recursive.h"
#include "kest/foundation/string-buffer.h"
#include "kest/wire/validate.h"

namespace {

// A body built with the type writer, in little-endian order.
struct Body {
  // Set up from a constant string, so the destructor releases just data.
  KestString signature;
  KestString data;
  // Tells whether data could be initialised; the benchmarks test it before they call a builder.
  bool ok = false;

  explicit Body(const char *sig) {
    _kest_string_init_const(&signature, sig);
    ok = _kest_string_init(&data);
  }
  ~Body() { _kest_string_free(&data); }
};

bool write_string(KestTypeWriter *w, int type, const char *text) {
  // The writer takes the address of the value, which for string types means the address of the
  // char pointer, here that of the parameter.
  return _kest_type_writer_write_basic(w, type, &text);
}

// a(isd) with elements of 32 bytes until the body reaches 64 KiB.
bool build_array_body(Body *body) {
  KestTypeWriter w, array, s;
  // Writes values alone: the types come from the signature already in the body, and nothing is
  // added to it.
  _kest_type_writer_init_values_only(&w, KEST_LITTLE_ENDIAN, &body->signature, 0, &body->data, 0);
  // Index 1 skips the 'a', so the element type is read from "(isd)".
  if (!_kest_type_writer_recurse(&w, KEST_TYPE_ARRAY, &body->signature, 1, &array))
    return false;
  // An element is 4 bytes of integer, 4 of string length, 11 of text with its nul, 5 of padding
  // and 8 of double, 32 in all. The last one added starts below 65504, so the body stays under 64
  // KiB.
  for (int32_t i = 0; _kest_string_get_length(&body->data) < 65536 - 32; ++i) {
    double d = i * 0.5;
    // Each struct is closed before the next is opened, since the array writer continues from where
    // the struct writer ended. The first failure leaves a partial body, which the caller drops.
    if (!_kest_type_writer_recurse(&array, KEST_TYPE_STRUCT, nullptr, 0, &s) ||
        !_kest_type_writer_write_basic(&s, KEST_TYPE_INT32, &i) || !write_string(&s, KEST_TYPE_STRING, "item-12345") ||
        !_kest_type_writer_write_basic(&s, KEST_TYPE_DOUBLE, &d) || !_kest_type_writer_unrecurse(&array, &s))
      return false;
  }
  return _kest_type_writer_unrecurse(&w, &array);
}

// Bytes, integers of every size, strings, paths, a dictionary of variants
// and a boolean array, repeated up to about 1 KiB.
constexpr char kMixedElement[] = "(ynqiuxtdsoga{sv}ab)";

bool build_mixed_body(Body *body) {
  KestTypeWriter w, array;
  _kest_type_writer_init_values_only(&w, KEST_LITTLE_ENDIAN, &body->signature, 0, &body->data, 0);
  if (!_kest_type_writer_recurse(&w, KEST_TYPE_ARRAY, &body->signature, 1, &array))
    return false;
  KestString variant_sig;
  // Writers for containers need the signature of what they hold: "u" for the variant's content,
  // "b" and "{sv}" for the array elements.
  _kest_string_init_const(&variant_sig, "u");
  KestString bool_sig;
  _kest_string_init_const(&bool_sig, "b");
  KestString dict_sig;
  _kest_string_init_const(&dict_sig, "{sv}");
  // Whole elements, as many as fit in 1 KiB.
  int element_size = 0;
  // The size is 0 at first, so one element is written before anything has been measured. If an
  // element then measures 128 bytes, a body of 900 bytes gets no further one, because 1028 exceeds
  // 1024.
  while (_kest_string_get_length(&body->data) + element_size <= 1024) {
    int before = _kest_string_get_length(&body->data);
    KestTypeWriter s, dict, entry, var, bools;
    // The variables have the width of the wire type, whatever their sign. Booleans are passed as
    // 32-bit values holding 0 or 1, not as bool.
    unsigned char y = 7;
    uint16_t n = 1, q = 2;
    uint32_t i = 3, u = 4, b0 = 0, b1 = 1;
    uint64_t x = 5, t = 6;
    double d = 7.5;
    // The writes follow the letters of the signature one by one, so changing one means changing
    // the other. Inner writers are closed first: variant, dictionary entry, dictionary, and at the
    // end the struct.
    bool ok = _kest_type_writer_recurse(&array, KEST_TYPE_STRUCT, nullptr, 0, &s) &&
              _kest_type_writer_write_basic(&s, KEST_TYPE_BYTE, &y) &&
              _kest_type_writer_write_basic(&s, KEST_TYPE_INT16, &n) &&
              _kest_type_writer_write_basic(&s, KEST_TYPE_UINT16, &q) &&
              _kest_type_writer_write_basic(&s, KEST_TYPE_INT32, &i) &&
              _kest_type_writer_write_basic(&s, KEST_TYPE_UINT32, &u) &&
              _kest_type_writer_write_basic(&s, KEST_TYPE_INT64, &x) &&
              _kest_type_writer_write_basic(&s, KEST_TYPE_UINT64, &t) &&
              _kest_type_writer_write_basic(&s, KEST_TYPE_DOUBLE, &d) &&
              write_string(&s, KEST_TYPE_STRING, "a string value") &&
              write_string(&s, KEST_TYPE_OBJECT_PATH, "/org/example/Object") &&
              write_string(&s, KEST_TYPE_SIGNATURE, "a{sv}") &&
              _kest_type_writer_recurse(&s, KEST_TYPE_ARRAY, &dict_sig, 0, &dict) &&
              _kest_type_writer_recurse(&dict, KEST_TYPE_DICT_ENTRY, nullptr, 0, &entry) &&
              write_string(&entry, KEST_TYPE_STRING, "key") &&
              _kest_type_writer_recurse(&entry, KEST_TYPE_VARIANT, &variant_sig, 0, &var) &&
              _kest_type_writer_write_basic(&var, KEST_TYPE_UINT32, &u) && _kest_type_writer_unrecurse(&entry, &var) &&
              _kest_type_writer_unrecurse(&dict, &entry) && _kest_type_writer_unrecurse(&s, &dict) &&
              _kest_type_writer_recurse(&s, KEST_TYPE_ARRAY, &bool_sig, 0, &bools) &&
              _kest_type_writer_write_basic(&bools, KEST_TYPE_BOOLEAN, &b0) &&
              _kest_type_writer_write_basic(&bools, KEST_TYPE_BOOLEAN, &b1) && _kest_type_writer_unrecurse(&s, &bools) &&
              _kest_type_writer_unrecurse(&array, &s);
    if (!ok)
      return false;
    // Measured from the written data, so it includes the padding an element needs.
    element_size = _kest_string_get_length(&body->data) - before;
  }
  return _kest_type_writer_unrecurse(&w, &array);
}

void validate(benchmark::State &state, Body &body) {
  int len = _kest_string_get_length(&body.data);
  // Checks the body once before timing, because a body rejected early would make the validator
  // look fast.
  if (_kest_validate_body_with_reason(&body.signature, 0, KEST_LITTLE_ENDIAN, nullptr, &body.data, 0, len) !=
      KEST_VALID) {
    state.SkipWithError("body does not validate");
    return;
  }
  for (auto _ : state) {
    KestValidity v =
        _kest_validate_body_with_reason(&body.signature, 0, KEST_LITTLE_ENDIAN, nullptr, &body.data, 0, len);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * len);
  // Reports the real length, since the builders stop somewhat short of the round sizes in the
  // benchmark names.
  state.counters["body_bytes"] = len;
}

// Each iteration converts the body to the other order (alternating).
void byteswap(benchmark::State &state, Body &body) {
  int len = _kest_string_get_length(&body.data);
  int order = KEST_LITTLE_ENDIAN;
  for (auto _ : state) {
    // The conversion works in place and reads lengths inside the body in the order it is told.
    // order must therefore describe the data as it is now: little to big in the first round, big
    // to little in the second.
    int other = order == KEST_LITTLE_ENDIAN ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN;
    _kest_marshal_byteswap(&body.signature, 0, order, other, &body.data, 0);
    order = other;
    // Makes the compiler treat the converted bytes as used, so the work is not dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * len);
  state.counters["body_bytes"] = len;
}

void BM_ValidateArrayOfStructs64K(benchmark::State &state) {
  Body body("a(isd)");
  if (!body.ok || !build_array_body(&body)) {
    state.SkipWithError("building the body failed");
    return;
  }
  validate(state, body);
}
BENCHMARK(BM_ValidateArrayOfStructs64K);

void BM_ByteswapArrayOfStructs64K(benchmark::State &state) {
  Body body("a(isd)");
  if (!body.ok || !build_array_body(&body)) {
    state.SkipWithError("building the body failed");
    return;
  }
  byteswap(state, body);
}
BENCHMARK(BM_ByteswapArrayOfStructs64K);

void BM_ValidateMixed1K(benchmark::State &state) {
  // Must match the value sequence in build_mixed_body, which takes its types from this string.
  Body body("a(ynqiuxtdsoga{sv}ab)");
  if (!body.ok || !build_mixed_body(&body)) {
    state.SkipWithError("building the body failed");
    return;
  }
  validate(state, body);
}
BENCHMARK(BM_ValidateMixed1K);

void BM_ByteswapMixed1K(benchmark::State &state) {
  Body body("a(ynqiuxtdsoga{sv}ab)");
  if (!body.ok || !build_mixed_body(&body)) {
    state.SkipWithError("building the body failed");
    return;
  }
  byteswap(state, body);
}
BENCHMARK(BM_ByteswapMixed1K);

// Inspection and untrusted loading of a signal header with five fields.
void BM_LoadUntrustedHeader(benchmark::State &state) {
  KestHeader built;
  if (!_kest_header_init(&built) ||
      !_kest_header_create(&built, KEST_LITTLE_ENDIAN, KEST_MESSAGE_TYPE_SIGNAL, "org.example.Dest",
                           "/org/example/Object", "org.example.Interface", "Changed", nullptr)) {
    state.SkipWithError("building the header failed");
    return;
  }
  const char *sig = "a{sv}";
  const char *sender = ":1.42";
  // These fields lengthen the header, so they are added before its length is taken below.
  _kest_header_set_field_basic(&built, KEST_HEADER_FIELD_SIGNATURE, KEST_TYPE_SIGNATURE, &sig);
  _kest_header_set_field_basic(&built, KEST_HEADER_FIELD_SENDER, KEST_TYPE_STRING, &sender);
  _kest_header_set_serial(&built, 1);
  // One header object serves all iterations; the reinit at the end of each round readies it for
  // the next load without an init and free per round.
  KestHeader header;
  _kest_header_init(&header);
  // Covers the header alone, as no body is appended.
  int len = _kest_string_get_length(&built.data);
  for (auto _ : state) {
    KestValidity validity;
    int order, fields_len, header_len, body_len;
    // The first call finds the byte order and the lengths that the second one needs. The && keeps
    // the load from running with unset values when the first call fails.
    bool ok = _kest_header_have_message_untrusted(KEST_MAXIMUM_MESSAGE_LENGTH, &validity, &order, &fields_len,
                                                  &header_len, &body_len, &built.data, 0, len) &&
              _kest_header_load(&header, KEST_VALIDATION_MODE_DATA_IS_UNTRUSTED, &validity, order, fields_len,
                                header_len, body_len, &built.data, 0, len);
    if (!ok) {
      // After an error is reported the loop must be left by hand; the frees below still run.
      state.SkipWithError("header does not load");
      break;
    }
    _kest_header_reinit(&header);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * len);
  _kest_header_free(&header);
  _kest_header_free(&built);
}
BENCHMARK(BM_LoadUntrustedHeader);

}  // namespace
