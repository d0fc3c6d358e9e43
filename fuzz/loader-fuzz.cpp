// Fuzzes the message loader with arbitrary bytes fed in pieces of varying
// size.  Input layout:
//   byte 0: bits 0-1 the number of descriptors handed over before the
//           first piece, bits 2-7 the largest piece size (0 means 1);
//   byte 1: seed of the piece sizes;
//   the rest: the received stream.
// Checks: the loader never fails without running out of memory; what
// comes out is exactly a prefix of the stream cut into messages, each of
// which marshals back to its bytes and demarshals again; every message
// holds as many descriptors as it declares; once corrupted, the loader
// yields nothing more and keeps its reason; nothing leaks (blocks and
// descriptors).
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "kest/foundation/fault-injection.h"
#include "kest/kest-memory.h"
#include "kest/kest-message.h"
#include "kest/wire/marshal-basic.h"
#include "kest/message/message-loader.h"
#include "kest/message/message.h"

namespace {

void require(bool condition) {
  if (!condition)
    __builtin_trap();
}

int null_fd() {
  static int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd;
}

void hand_over_fds(KestMessageLoader *loader, int n, std::vector<int> *given) {
  int *area;
  unsigned room;
  require(_kest_message_loader_get_unix_fds(loader, &area, &room));
  int stored = 0;
  for (; stored < n && unsigned(stored) < room; ++stored) {
    area[stored] = dup(null_fd());
    require(area[stored] >= 0);
    given->push_back(area[stored]);
  }
  _kest_message_loader_return_unix_fds(loader, area, unsigned(stored));
}

// Exercises a received message and checks that it is what was cut off.
void check_message(KestMessage *message, const uint8_t *expected, size_t available, size_t *consumed) {
  char *wire = nullptr;
  int len = 0;
  require(kest_message_marshal(message, &wire, &len));
  require(size_t(len) <= available);
  require(memcmp(wire, expected, size_t(len)) == 0);
  *consumed += size_t(len);

  uint32_t declared = 0;
  _kest_header_get_field_basic(&message->header, KEST_HEADER_FIELD_UNIX_FDS, KEST_TYPE_UINT32, &declared);
  require(declared == message->n_unix_fds);

  // Without its descriptors a message that declares some is refused.
  KestError error = KEST_ERROR_INIT;
  KestMessage *again = kest_message_demarshal(wire, len, &error);
  require((again != nullptr) == (declared == 0));
  require((again == nullptr) == bool(kest_error_is_set(&error)));
  if (again != nullptr)
    kest_message_unref(again);
  kest_error_free(&error);
  kest_free(wire);

  // Readers of a received message.
  kest_message_get_path(message);
  kest_message_get_interface(message);
  kest_message_get_member(message);
  kest_message_get_destination(message);
  kest_message_get_sender(message);
  kest_message_get_reply_serial(message);
  char **path = nullptr;
  if (kest_message_get_path_decomposed(message, &path))
    kest_free_string_array(path);
  if (kest_set_error_from_message(&error, message))
    kest_error_free(&error);
  _kest_message_byteswap(message);
  require(_kest_header_get_byte_order(&message->header) == KEST_HOST_BYTE_ORDER);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 65536)
    return 0;
  const int initial_fds = data[0] & 3;
  const size_t max_piece = (data[0] >> 2) == 0 ? 1 : size_t(data[0] >> 2) * 16;
  uint32_t seed = data[1] * 2654435761u + 1;
  const uint8_t *stream = data + 2;
  const size_t stream_len = size - 2;

  // The cache registers its shutdown callback once, on first use.
  kest_message_unref(kest_message_new(KEST_MESSAGE_TYPE_SIGNAL));
  _kest_message_cache_flush();
  long blocks_before = _kest_fault_live_blocks();
  std::vector<int> given;

  KestMessageLoader *loader = _kest_message_loader_new();
  require(loader != nullptr);
  hand_over_fds(loader, initial_fds, &given);

  size_t fed = 0, consumed = 0;
  bool corrupted = false;
  KestValidity reason = KEST_VALID;
  while (fed < stream_len) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 8) % max_piece;
    if (piece > stream_len - fed)
      piece = stream_len - fed;
    KestString *buffer;
    _kest_message_loader_get_buffer(loader, &buffer);
    require(_kest_string_append_len(buffer, reinterpret_cast<const char *>(stream + fed), int(piece)));
    _kest_message_loader_return_buffer(loader, buffer, int(piece));
    fed += piece;
    // Now and then more descriptors arrive with a read (a few at most, to
    // stay far from the process's descriptor limit).
    if ((seed >> 20) % 7 == 0 && loader->n_unix_fds < 16)
      hand_over_fds(loader, 1, &given);

    require(_kest_message_loader_queue_messages(loader));
    while (KestMessage *message = _kest_message_loader_pop_message(loader)) {
      require(!corrupted);
      check_message(message, stream + consumed, fed - consumed, &consumed);
      kest_message_unref(message);
    }
    if (_kest_message_loader_get_is_corrupted(loader)) {
      KestValidity now = _kest_message_loader_get_corruption_reason(loader);
      require(now > KEST_VALID);
      require(!corrupted || now == reason);
      corrupted = true;
      reason = now;
    } else {
      require(_kest_message_loader_get_corruption_reason(loader) == KEST_VALID);
      // Whatever is not consumed is still buffered: in the buffer, and the
      // body of a large message in a buffer of its own while it is read.
      size_t buffered = size_t(_kest_string_get_length(&loader->data));
      if (loader->body_len_wanted >= 0)
        buffered += size_t(_kest_string_get_length(&loader->body));
      require(buffered == fed - consumed);
    }
  }

  _kest_message_loader_unref(loader);
  _kest_message_cache_flush();
  require(_kest_fault_live_blocks() == blocks_before);
  for (int fd : given)
    require(fcntl(fd, F_GETFD) == -1);
  return 0;
}
