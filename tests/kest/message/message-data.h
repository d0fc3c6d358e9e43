// Test helpers for messages: owning pointers, hand-appended arguments,
// conversion to the other byte order, the wire form, and descriptors
// whose identity can be checked after they were duplicated or moved.
#ifndef KEST_TESTS_KEST_MESSAGE_DATA_H
#define KEST_TESTS_KEST_MESSAGE_DATA_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kest/wire/header.h"
#include "kest/kest-message.h"
#include "kest/wire/marshal-basic.h"
#include "kest/message/message.h"

namespace kest_test {

struct MessageUnref {
  void operator()(KestMessage *message) const {
    if (message != nullptr)
      kest_message_unref(message);
  }
};
using MessagePtr = std::unique_ptr<KestMessage, MessageUnref>;

using Bytes = std::vector<uint8_t>;

// Appends one basic value to the body, in the message's byte order, and
// its type code to the SIGNATURE field.
inline void append_arg(KestMessage *message, int type, const void *value) {
  int order = _kest_header_get_byte_order(&message->header);
  ASSERT_TRUE(_kest_marshal_write_basic(&message->body, _kest_string_get_length(&message->body), type, value, order,
                                        nullptr));
  std::string signature = kest_message_get_signature(message);
  signature.push_back(char(type));
  const char *text = signature.c_str();
  ASSERT_TRUE(_kest_header_set_field_basic(&message->header, KEST_HEADER_FIELD_SIGNATURE, KEST_TYPE_SIGNATURE, &text));
}

inline void append_string(KestMessage *message, const char *text) { append_arg(message, KEST_TYPE_STRING, &text); }

inline void append_uint32(KestMessage *message, uint32_t value) { append_arg(message, KEST_TYPE_UINT32, &value); }

inline void set_unix_fds_field(KestMessage *message, uint32_t n) {
  ASSERT_TRUE(_kest_header_set_field_basic(&message->header, KEST_HEADER_FIELD_UNIX_FDS, KEST_TYPE_UINT32, &n));
}

// Converts header and body to the given byte order.
inline void to_byte_order(KestMessage *message, int order) {
  int old_order = _kest_header_get_byte_order(&message->header);
  if (old_order == order)
    return;
  std::string signature = kest_message_get_signature(message);
  KestString sig;
  _kest_string_init_const(&sig, signature.c_str());
  _kest_marshal_byteswap(&sig, 0, old_order, order, &message->body, 0);
  _kest_header_byteswap(&message->header, order);
}

// The message as it is sent (kest_message_marshal).
inline Bytes marshal(KestMessage *message) {
  char *data = nullptr;
  int len = 0;
  EXPECT_TRUE(kest_message_marshal(message, &data, &len));
  Bytes bytes(data, data + len);
  kest_free(data);
  return bytes;
}

// A method call with serial 1, ready to be sent.
inline MessagePtr sendable_call(const char *member = "M", uint32_t serial = 1) {
  MessagePtr message(kest_message_new_method_call(nullptr, "/a", nullptr, member));
  EXPECT_NE(message, nullptr);
  if (message)
    kest_message_set_serial(message.get(), serial);
  return message;
}

inline uint32_t read_u32(const Bytes &bytes, size_t pos) {
  uint32_t v = 0;
  if (bytes[0] == KEST_LITTLE_ENDIAN) {
    for (int i = 3; i >= 0; --i)
      v = (v << 8) | bytes[pos + i];
  } else {
    for (int i = 0; i < 4; ++i)
      v = (v << 8) | bytes[pos + i];
  }
  return v;
}

inline void write_u32(Bytes &bytes, size_t pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    int shift = bytes[0] == KEST_LITTLE_ENDIAN ? 8 * i : 8 * (3 - i);
    bytes[pos + i] = uint8_t(v >> shift);
  }
}

// A descriptor of its own pipe (the read end; the write end is closed),
// so that its inode tells it apart from every other descriptor.
inline int new_pipe_fd() {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return -1;
  }
  close(fds[1]);
  return fds[0];
}

inline bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

inline ino_t inode_of(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return 0;
  return st.st_ino;
}

}  // namespace kest_test

#endif
