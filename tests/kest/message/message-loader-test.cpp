// Tests of the message loader: framing of a byte stream fed in any
// pieces, descriptors handed out in arrival order, limits, corruption that
// stays final, and retrying after allocation failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kest/foundation/fault-injection.h"
#include "kest/message/message-loader.h"
#include "kest/message/message.h"
#include "tests/kest/message/message-data.h"
#include "tests/support/alloc-sweep.h"

namespace {

using kest_test::Bytes;
using kest_test::MessagePtr;

// Feeds wire bytes and pipe descriptors to a message loader and compares what comes out with what
// went in. Data enters through feed and feed_fds, which borrow the loader's buffer or descriptor
// area and give it back; queueing then turns complete messages into a queue that pop_all empties.
// Queueing returns true even for a corrupt stream, so corruption is asked for separately.
// Descriptors must be fed before the queueing that meets the message declaring them. The fixture
// near the end repeats this with allocations made to fail, then retries on the same loader.
struct LoaderUnref {
  void operator()(KestMessageLoader *loader) const { _kest_message_loader_unref(loader); }
};
using LoaderPtr = std::unique_ptr<KestMessageLoader, LoaderUnref>;

// A null loader is recorded as a test failure but still returned, since EXPECT does not leave the
// function; the unique_ptr then holds null and never calls its deleter.
LoaderPtr new_loader() {
  KestMessageLoader *loader = _kest_message_loader_new();
  EXPECT_NE(loader, nullptr);
  return LoaderPtr(loader);
}

// Appends bytes the way a transport does after a read.
void feed(KestMessageLoader *loader, const uint8_t *data, size_t len) {
  KestString *buffer;
  _kest_message_loader_get_buffer(loader, &buffer);
  EXPECT_TRUE(loader->buffer_outstanding);
  ASSERT_TRUE(_kest_string_append_len(buffer, reinterpret_cast<const char *>(data), int(len)));
  // The count handed back is the number of bytes just appended, not the length of the buffer,
  // which may still hold an incomplete message from an earlier read.
  _kest_message_loader_return_buffer(loader, buffer, int(len));
  EXPECT_FALSE(loader->buffer_outstanding);
}

void feed(KestMessageLoader *loader, const Bytes &bytes) { feed(loader, bytes.data(), bytes.size()); }

// Hands descriptors to the loader as a read with descriptors does.
void feed_fds(KestMessageLoader *loader, const std::vector<int> &fds) {
  int *area;
  unsigned room;
  // The area points into the loader's own array, just past the descriptors it already holds, and
  // room is how many more fit under the maximum.
  ASSERT_TRUE(_kest_message_loader_get_unix_fds(loader, &area, &room));
  ASSERT_GE(room, fds.size());
  for (size_t i = 0; i < fds.size(); ++i)
    area[i] = fds[i];
  // From here the loader owns the descriptors: it passes them on to messages or closes them when
  // it is destroyed, so callers keep the numbers just for comparison.
  _kest_message_loader_return_unix_fds(loader, area, unsigned(fds.size()));
  EXPECT_FALSE(loader->unix_fds_outstanding);
}

// Takes over the popped references, so dropping the returned vector releases the messages and with
// them the descriptors they carry. The order is that of the queue, and an empty queue gives an
// empty vector.
std::vector<MessagePtr> pop_all(KestMessageLoader *loader) {
  std::vector<MessagePtr> messages;
  while (KestMessage *m = _kest_message_loader_pop_message(loader))
    messages.emplace_back(m);
  return messages;
}

// The wire form of a call named `member` with serial `serial`, one string
// argument and a declared descriptor count.
Bytes call_bytes(const char *member, uint32_t serial, uint32_t n_fds = 0, int order = KEST_HOST_BYTE_ORDER) {
  MessagePtr m = kest_test::sendable_call(member, serial);
  kest_test::append_string(m.get(), member);
  if (n_fds > 0)
    kest_test::set_unix_fds_field(m.get(), n_fds);
  // Conversion comes after the argument and the field have been added, so the whole message is in
  // one byte order when it is marshalled.
  kest_test::to_byte_order(m.get(), order);
  return kest_test::marshal(m.get());
}

// Descriptors are compared by the inode of their pipe, which tells which pipe a message got
// without relying on the descriptor number.
std::vector<ino_t> inodes(KestMessage *m) {
  std::vector<ino_t> result;
  for (unsigned i = 0; i < m->n_unix_fds; ++i)
    result.push_back(kest_test::inode_of(m->unix_fds[i]));
  return result;
}

// Framing ----------------------------------------------------------------------

TEST(MessageLoader, OneByteAtATimeYieldsTheMessageOnItsLastByte) {
  for (int order : {KEST_LITTLE_ENDIAN, KEST_BIG_ENDIAN}) {
    SCOPED_TRACE(char(order));
    Bytes wire = call_bytes("Method", 3, 0, order);
    LoaderPtr loader = new_loader();
    for (size_t i = 0; i < wire.size(); ++i) {
      feed(loader.get(), &wire[i], 1);
      ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
      ASSERT_FALSE(_kest_message_loader_get_is_corrupted(loader.get()));
      // The last byte is left out of this check, because that is when the message has to appear.
      if (i + 1 < wire.size()) {
        ASSERT_EQ(_kest_message_loader_peek_message(loader.get()), nullptr) << "after byte " << i;
      }
    }
    KestMessage *peeked = _kest_message_loader_peek_message(loader.get());
    ASSERT_NE(peeked, nullptr);
    MessagePtr m(_kest_message_loader_pop_message(loader.get()));
    // Peeking leaves the message in the queue, so the pop that follows must return the same
    // object, and a second pop must find nothing.
    EXPECT_EQ(m.get(), peeked);
    EXPECT_EQ(_kest_message_loader_pop_message(loader.get()), nullptr);
    EXPECT_EQ(kest_test::marshal(m.get()), wire);
    EXPECT_FALSE(m->locked);
    EXPECT_EQ(_kest_header_get_byte_order(&m->header), order);
    // The bytes of a loaded message leave the receive buffer; otherwise they would be framed a
    // second time at the next queueing.
    EXPECT_EQ(_kest_string_get_length(&loader->data), 0);
  }
}

// The very first 'x' is already an impossible byte order, yet with 15 bytes the loader gives no
// verdict. The sixteenth completes the fixed part of the header and brings the error out.
TEST(MessageLoader, NothingIsInspectedBeforeSixteenBytes) {
  LoaderPtr loader = new_loader();
  Bytes garbage(15, 'x');
  feed(loader.get(), garbage);
  ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
  EXPECT_FALSE(_kest_message_loader_get_is_corrupted(loader.get()));
  feed(loader.get(), Bytes{'x'});
  // The call itself succeeds on a corrupt stream; a false result is kept for lack of memory, which
  // can be retried.
  ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
  EXPECT_TRUE(_kest_message_loader_get_is_corrupted(loader.get()));
  EXPECT_EQ(_kest_message_loader_get_corruption_reason(loader.get()), KEST_INVALID_BAD_BYTE_ORDER);
}

TEST(MessageLoader, SeveralMessagesInOneReadAreQueuedInOrder) {
  Bytes stream;
  const char *members[] = {"One", "Two", "Three"};
  for (uint32_t i = 0; i < 3; ++i) {
    // The middle message is big-endian between two little-endian ones, so the byte order has to be
    // taken from each message and not carried over from the one before.
    Bytes b = call_bytes(members[i], i + 1, 0, i == 1 ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  Bytes partial = call_bytes("Four", 4);
  // Twenty bytes are past the 16 the loader needs to look at a message but short of the whole, so
  // the lengths are known and the message still has to wait.
  stream.insert(stream.end(), partial.begin(), partial.begin() + 20);

  LoaderPtr loader = new_loader();
  feed(loader.get(), stream);
  ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
  std::vector<MessagePtr> got = pop_all(loader.get());
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(kest_message_get_member(got[i].get()), members[i]);
    EXPECT_EQ(kest_message_get_serial(got[i].get()), uint32_t(i + 1));
  }
  // The incomplete fourth stays buffered.
  EXPECT_EQ(_kest_string_get_length(&loader->data), 20);
  // Only the remainder is fed; the message comes out whole just if the 20 buffered bytes were kept
  // and the new ones were joined on after them.
  feed(loader.get(), Bytes(partial.begin() + 20, partial.end()));
  ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
  MessagePtr fourth(_kest_message_loader_pop_message(loader.get()));
  ASSERT_NE(fourth, nullptr);
  EXPECT_STREQ(kest_message_get_member(fourth.get()), "Four");
}

// Bodies of every length modulo 8 put the following messages at every
// offset of the receive buffer; each is still read as it was sent, in
// either byte order.
TEST(MessageLoader, MessagesAtAnyOffsetInOneReadAreLoaded) {
  Bytes stream;
  std::vector<Bytes> wires;
  std::string member;
  for (uint32_t i = 0; i < 16; ++i) {
    // The name grows by a letter each round and is also the string argument, so the body takes 4
    // bytes of length, the letters and a NUL: 6 bytes for "A", 7 for "AB", up to 21 for all 16
    // letters. That passes through every remainder modulo 8.
    member += char('A' + i);
    wires.push_back(call_bytes(member.c_str(), i + 1, 0, i % 3 == 1 ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN));
    stream.insert(stream.end(), wires.back().begin(), wires.back().end());
  }
  LoaderPtr loader = new_loader();
  feed(loader.get(), stream);
  ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
  EXPECT_FALSE(_kest_message_loader_get_is_corrupted(loader.get()));
  std::vector<MessagePtr> got = pop_all(loader.get());
  ASSERT_EQ(got.size(), wires.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(kest_test::marshal(got[i].get()), wires[i]) << "message " << i;
  EXPECT_EQ(_kest_string_get_length(&loader->data), 0);
}

TEST(MessageLoader, PoppedLinkCanBePutBack) {
  Bytes stream = call_bytes("A", 1);
  Bytes second = call_bytes("B", 2);
  stream.insert(stream.end(), second.begin(), second.end());
  LoaderPtr loader = new_loader();
  feed(loader.get(), stream);
  ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
  // The popped link leaves the queue together with its message, so peeking now shows "B". The link
  // is the caller's until it is put back.
  KestList *link = _kest_message_loader_pop_message_link(loader.get());
  ASSERT_NE(link, nullptr);
  EXPECT_STREQ(kest_message_get_member(static_cast<KestMessage *>(link->data)), "A");
  EXPECT_STREQ(kest_message_get_member(_kest_message_loader_peek_message(loader.get())), "B");
  // Putting back inserts at the front, not the end, which restores the original order: "A" comes
  // out before "B" again.
  _kest_message_loader_putback_message_link(loader.get(), link);
  std::vector<MessagePtr> got = pop_all(loader.get());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_STREQ(kest_message_get_member(got[0].get()), "A");
  EXPECT_STREQ(kest_message_get_member(got[1].get()), "B");
}

TEST(MessageLoader, BufferIsCompactedAfterALargeMessage) {
  MessagePtr big = kest_test::sendable_call();
  std::string text(100000, 'a');
  kest_test::append_string(big.get(), text.c_str());
  Bytes wire = kest_test::marshal(big.get());
  Bytes small = call_bytes("S", 2);
  // Ten bytes of the next message are too few to be inspected, so they must survive while the
  // space of the large message before them is given up.
  wire.insert(wire.end(), small.begin(), small.begin() + 10);
  LoaderPtr loader = new_loader();
  feed(loader.get(), wire);
  ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
  EXPECT_EQ(pop_all(loader.get()).size(), 1u);
  EXPECT_EQ(_kest_string_get_length(&loader->data), 10);
  // The capacity is checked as well as the length: at most 10 + 2048 + 64 = 2122 bytes may stay
  // allocated after more than 100000 were held.
  EXPECT_LE(_kest_string_real(&loader->data)->allocated, 10 + 2048 + 64);
}

// The wire form of a call with one string argument of `size` bytes.
Bytes large_call_bytes(uint32_t serial, size_t size, char fill = 'a') {
  MessagePtr m = kest_test::sendable_call("Large", serial);
  std::string text(size, fill);
  kest_test::append_string(m.get(), text.c_str());
  return kest_test::marshal(m.get());
}

// Feeds `stream` in the pieces that `cuts` (offsets, ascending) make,
// queueing after each; returns the messages in their wire forms.
std::vector<Bytes> load_in_pieces(KestMessageLoader *loader, const Bytes &stream, const std::vector<size_t> &cuts) {
  std::vector<Bytes> wires;
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  // The end of the stream is added as a last cut, so cuts {3, 7} on 10 bytes feed 0-3, 3-7 and
  // 7-10, and no cuts at all feed everything in one piece.
  ends.push_back(stream.size());
  for (size_t end : ends) {
    feed(loader, Bytes(stream.begin() + long(at), stream.begin() + long(end)));
    at = end;
    EXPECT_TRUE(_kest_message_loader_queue_messages(loader));
    // Popping after each piece keeps the queue empty between reads and releases the messages at
    // once; just their wire forms are collected.
    for (MessagePtr &m : pop_all(loader))
      wires.push_back(kest_test::marshal(m.get()));
  }
  return wires;
}

// A large body is read into a buffer of its own once its header is in;
// bytes read beyond it (the next messages) are framed as usual.
TEST(MessageLoader, LargeBodyIsReadOnItsOwnAndWhatFollowsItIsKept) {
  Bytes big = large_call_bytes(1, 200000);
  Bytes small = call_bytes("Small", 2);
  Bytes stream = big;
  stream.insert(stream.end(), small.begin(), small.end());
  stream.insert(stream.end(), big.begin(), big.end());
  // The body is one string: 4 bytes of length, 200000 letters and a NUL, 200005 in all. What
  // remains of the wire form is the header with its padding.
  int header_len = int(big.size()) - (4 + 200000 + 1);

  struct Case {
    const char *name;
    std::vector<size_t> cuts;
  };
  // The offset at which the second large message begins; cuts relative to it split that message's
  // header or body, so reading a body on its own is also tried after the loader has been through
  // it once.
  const size_t second = big.size() + small.size();
  const std::vector<Case> cases = {
      {"header alone first", {size_t(header_len), 70000, big.size() + 3, second + 100}},
      {"header with part of the body", {size_t(header_len) + 1000, big.size() - 1, second + 16}},
      {"body ends inside the next message", {100, big.size() + 20, second + 70000}},
      {"all at once", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LoaderPtr loader = new_loader();
    std::vector<Bytes> wires = load_in_pieces(loader.get(), stream, c.cuts);
    ASSERT_EQ(wires.size(), 3u);
    EXPECT_EQ(wires[0], big);
    EXPECT_EQ(wires[1], small);
    EXPECT_EQ(wires[2], big);
    EXPECT_EQ(_kest_string_get_length(&loader->data), 0);
    EXPECT_FALSE(_kest_message_loader_get_is_corrupted(loader.get()));
  }

  // While the body is read on its own, the buffer keeps just the header.
  LoaderPtr loader = new_loader();
  // Ten body bytes arrive along with the header. Queueing must move them over to the separate body
  // buffer, leaving exactly the header behind.
  feed(loader.get(), Bytes(big.begin(), big.begin() + header_len + 10));
  ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
  EXPECT_EQ(_kest_string_get_length(&loader->data), header_len);
  EXPECT_EQ(_kest_string_get_length(&loader->body), 10);
}

// A large body read on its own is checked as one in the buffer is.
TEST(MessageLoader, LargeBodyReadOnItsOwnIsValidatedAlike) {
  Bytes bad = large_call_bytes(1, 100000);
  bad[bad.size() - 1] = 'x';  // the string's terminating NUL
  LoaderPtr whole = new_loader();
  // Fed in one go, the damaged message gives the reason that the pieces further down have to
  // match.
  feed(whole.get(), bad);
  ASSERT_TRUE(_kest_message_loader_queue_messages(whole.get()));
  ASSERT_TRUE(_kest_message_loader_get_is_corrupted(whole.get()));

  LoaderPtr pieces = new_loader();
  // The cuts leave the body to arrive over several reads, with the damaged byte in the last one.
  // No message may come out, although the queueing calls still return true.
  EXPECT_TRUE(load_in_pieces(pieces.get(), bad, {100, 50000}).empty());
  EXPECT_TRUE(_kest_message_loader_get_is_corrupted(pieces.get()));
  EXPECT_EQ(_kest_message_loader_get_corruption_reason(pieces.get()),
            _kest_message_loader_get_corruption_reason(whole.get()));
}

// Limits --------------------------------------------------------------------------

TEST(MessageLoader, LimitsAreCappedAndOversizedMessagesDetectedEarly) {
  LoaderPtr loader = new_loader();
  EXPECT_EQ(_kest_message_loader_get_max_message_size(loader.get()), 134217728);
  EXPECT_EQ(_kest_message_loader_get_max_message_unix_fds(loader.get()), 1024);
  // One above the cap of 134217728 (2 to the power 27) is lowered to the cap rather than refused.
  // The descriptor maximum is treated the same way further down, with 33554432 as its cap.
  _kest_message_loader_set_max_message_size(loader.get(), 134217729);
  EXPECT_EQ(_kest_message_loader_get_max_message_size(loader.get()), 134217728);
  _kest_message_loader_set_max_message_size(loader.get(), 1L << 40);
  EXPECT_EQ(_kest_message_loader_get_max_message_size(loader.get()), 134217728);
  _kest_message_loader_set_max_message_unix_fds(loader.get(), 33554433);
  EXPECT_EQ(_kest_message_loader_get_max_message_unix_fds(loader.get()), 33554432);
  _kest_message_loader_set_max_message_unix_fds(loader.get(), 7);
  EXPECT_EQ(_kest_message_loader_get_max_message_unix_fds(loader.get()), 7);

  Bytes wire = call_bytes("M", 1);
  // The body length stands at offset 4, so subtracting it from the total gives the header's length
  // including its padding.
  const uint32_t header_len = uint32_t(wire.size()) - kest_test::read_u32(wire, 4);
  struct Case {
    const char *what;
    long max_size;
    uint32_t body_len;
    uint32_t fields_len;
    KestValidity want;
  } cases[] = {
      {"body above the absolute maximum", 134217728, 134217729, 0, KEST_INVALID_INSANE_BODY_LENGTH},
      {"body above a lowered maximum", 1000, 1001, 0, KEST_INVALID_INSANE_BODY_LENGTH},
      {"fields above the maximum", 1000, 0, 1001, KEST_INVALID_INSANE_FIELDS_ARRAY_LENGTH},
      {"header plus body above the maximum", 1000, 1000 - header_len + 1, 0, KEST_INVALID_MESSAGE_TOO_LONG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Nothing beyond the first 16 bytes is fed, so the loader must decide from the lengths alone,
    // without waiting for or storing an oversized message.
    Bytes first16(wire.begin(), wire.begin() + 16);
    // Zero in the table means that the length of the valid message is kept. In the last case a
    // header of, say, 120 bytes gets a body of 1000 - 120 + 1 = 881: neither length exceeds 1000,
    // but their sum is 1001.
    if (c.body_len != 0)
      kest_test::write_u32(first16, 4, c.body_len);
    if (c.fields_len != 0)
      kest_test::write_u32(first16, 12, c.fields_len);
    LoaderPtr l = new_loader();
    _kest_message_loader_set_max_message_size(l.get(), c.max_size);
    feed(l.get(), first16);
    ASSERT_TRUE(_kest_message_loader_queue_messages(l.get()));
    EXPECT_TRUE(_kest_message_loader_get_is_corrupted(l.get()));
    EXPECT_EQ(_kest_message_loader_get_corruption_reason(l.get()), c.want);
  }

  // Exactly at a lowered maximum is accepted.
  LoaderPtr exact = new_loader();
  // The limit equals the full wire length, header and body together, which shows that the
  // comparison is inclusive.
  _kest_message_loader_set_max_message_size(exact.get(), long(wire.size()));
  feed(exact.get(), wire);
  ASSERT_TRUE(_kest_message_loader_queue_messages(exact.get()));
  EXPECT_FALSE(_kest_message_loader_get_is_corrupted(exact.get()));
  EXPECT_EQ(pop_all(exact.get()).size(), 1u);
}

TEST(MessageLoader, DescriptorAreaIsTheFreePartOfTheMaximum) {
  LoaderPtr loader = new_loader();
  // With a maximum of 4 the first loan offers 4 places. After one descriptor is stored, the next
  // offers 3 and starts one place further on.
  _kest_message_loader_set_max_message_unix_fds(loader.get(), 4);
  int *area;
  unsigned room;
  ASSERT_TRUE(_kest_message_loader_get_unix_fds(loader.get(), &area, &room));
  EXPECT_EQ(room, 4u);
  EXPECT_TRUE(loader->unix_fds_outstanding);
  area[0] = kest_test::new_pipe_fd();
  _kest_message_loader_return_unix_fds(loader.get(), area, 1);
  ASSERT_TRUE(_kest_message_loader_get_unix_fds(loader.get(), &area, &room));
  EXPECT_EQ(room, 3u);
  EXPECT_EQ(area, loader->unix_fds + 1);
  // An area that was borrowed but not filled is returned with a count of 0, which ends the loan
  // and leaves the held descriptor alone.
  _kest_message_loader_return_unix_fds(loader.get(), area, 0);
  EXPECT_EQ(loader->n_unix_fds, 1u);
}

// Descriptors ---------------------------------------------------------------------

TEST(MessageLoader, DescriptorsAreHandedOutInArrivalOrder) {
  Bytes stream = call_bytes("One", 1, 1);
  Bytes b = call_bytes("Two", 2, 2);
  stream.insert(stream.end(), b.begin(), b.end());
  b = call_bytes("None", 3, 0);
  stream.insert(stream.end(), b.begin(), b.end());
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i)
    fds.push_back(kest_test::new_pipe_fd());
  // The inodes are noted while the test still knows the numbers to be open; afterwards the loader
  // and the messages own the descriptors.
  std::vector<ino_t> arrived;
  for (int fd : fds)
    arrived.push_back(kest_test::inode_of(fd));

  LoaderPtr loader = new_loader();
  feed_fds(loader.get(), fds);
  feed(loader.get(), stream);
  ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
  std::vector<MessagePtr> got = pop_all(loader.get());
  ASSERT_EQ(got.size(), 3u);
  // Four descriptors meet declared counts of 1, 2 and 0: the first message takes number 0, the
  // second 1 and 2, the third none, and number 3 stays with the loader.
  EXPECT_EQ(inodes(got[0].get()), (std::vector<ino_t>{arrived[0]}));
  EXPECT_EQ(inodes(got[1].get()), (std::vector<ino_t>{arrived[1], arrived[2]}));
  EXPECT_TRUE(inodes(got[2].get()).empty());
  EXPECT_FALSE(kest_message_contains_unix_fds(got[2].get()));
  ASSERT_EQ(loader->n_unix_fds, 1u);
  EXPECT_EQ(loader->unix_fds[0], fds[3]) << "the rest moves to the front";

  // The held descriptor goes to the next message that declares one.
  feed(loader.get(), call_bytes("Later", 4, 1));
  ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
  MessagePtr later(_kest_message_loader_pop_message(loader.get()));
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(inodes(later.get()), (std::vector<ino_t>{arrived[3]}));
  EXPECT_EQ(loader->n_unix_fds, 0u);

  // Releasing the messages closes their descriptors.
  got.clear();
  later.reset();
  // All four numbers must be closed, which shows that ownership passed wholly to the messages and
  // that the loader kept no open copy.
  for (int fd : fds)
    EXPECT_FALSE(kest_test::fd_is_open(fd));
}

TEST(MessageLoader, MissingDescriptorsCorruptTheStream) {
  LoaderPtr loader = new_loader();
  int fd = kest_test::new_pipe_fd();
  feed_fds(loader.get(), {fd});
  // The message declares two descriptors while one was delivered. This is corruption and not a
  // reason to wait, since descriptors are expected to be there by the time the message is
  // complete.
  feed(loader.get(), call_bytes("M", 1, 2));
  ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
  EXPECT_TRUE(_kest_message_loader_get_is_corrupted(loader.get()));
  EXPECT_EQ(_kest_message_loader_get_corruption_reason(loader.get()), KEST_INVALID_MISSING_UNIX_FDS);
  EXPECT_EQ(_kest_message_loader_peek_message(loader.get()), nullptr);
  // The refused message takes nothing: the one descriptor stays in the loader's array, so it still
  // has an owner that will close it.
  EXPECT_EQ(loader->n_unix_fds, 1u);
  // The loader closes what it still holds.
  loader.reset();
  EXPECT_FALSE(kest_test::fd_is_open(fd));
}

TEST(MessageLoader, UnrefReleasesQueuedMessagesAndTheirDescriptors) {
  LoaderPtr loader = new_loader();
  int fd = kest_test::new_pipe_fd();
  feed_fds(loader.get(), {fd});
  feed(loader.get(), call_bytes("M", 1, 1));
  ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
  ASSERT_NE(_kest_message_loader_peek_message(loader.get()), nullptr);
  KestMessageLoader *extra = _kest_message_loader_ref(loader.get());
  // Dropping the extra reference must not free the queue; the descriptor stays open until the last
  // reference goes with the reset.
  _kest_message_loader_unref(extra);
  EXPECT_TRUE(kest_test::fd_is_open(fd));
  loader.reset();
  EXPECT_FALSE(kest_test::fd_is_open(fd));
}

// Corruption -------------------------------------------------------------------------

TEST(MessageLoader, CorruptionIsReportedWithItsReasonAndIsFinal) {
  const Bytes good = call_bytes("Good", 1);
  const Bytes valid = call_bytes("Valid", 2);
  // Needed by the padding case, which sets the last header byte. It relies on the header of
  // "Valid" ending in at least one padding byte, so a different member name could turn that into
  // another defect.
  const size_t header_len = valid.size() - kest_test::read_u32(valid, 4);
  struct Case {
    const char *what;
    std::function<void(Bytes &)> damage;
    KestValidity want;
  } cases[] = {
      {"byte order", [](Bytes &b) { b[0] = 'x'; }, KEST_INVALID_BAD_BYTE_ORDER},
      {"protocol version", [](Bytes &b) { b[3] = 2; }, KEST_INVALID_BAD_PROTOCOL_VERSION},
      {"message type 0", [](Bytes &b) { b[1] = 0; }, KEST_INVALID_BAD_MESSAGE_TYPE},
      {"serial 0", [](Bytes &b) { kest_test::write_u32(b, 8, 0); }, KEST_INVALID_BAD_SERIAL},
      {"header padding", [&](Bytes &b) { b[header_len - 1] = 1; }, KEST_INVALID_ALIGNMENT_PADDING_NOT_NUL},
      {"string in the body without NUL", [](Bytes &b) { b.back() = 'z'; }, KEST_INVALID_STRING_MISSING_NUL},
      {"body longer than its values",
       [](Bytes &b) {
         // Four zero bytes are added and the declared length raised by four, so the framing still
         // fits. The error can be found only by comparing the body with the values its signature
         // describes.
         b.insert(b.end(), 4, 0);
         kest_test::write_u32(b, 4, kest_test::read_u32(b, 4) + 4);
       },
       KEST_INVALID_TOO_MUCH_DATA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = valid;
    c.damage(bad);
    // The damaged message sits between two valid ones: the first must still be delivered, while
    // the third must not, because the loader cannot resume once the stream is corrupt.
    Bytes stream = good;
    stream.insert(stream.end(), bad.begin(), bad.end());
    stream.insert(stream.end(), good.begin(), good.end());

    LoaderPtr loader = new_loader();
    feed(loader.get(), stream);
    ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
    EXPECT_TRUE(_kest_message_loader_get_is_corrupted(loader.get()));
    EXPECT_EQ(_kest_message_loader_get_corruption_reason(loader.get()), c.want);
    // A valid message after the defect never comes out, even when more
    // arrives.
    feed(loader.get(), good);
    ASSERT_TRUE(_kest_message_loader_queue_messages(loader.get()));
    std::vector<MessagePtr> got = pop_all(loader.get());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(kest_message_get_member(got[0].get()), "Good");
    // Feeding more data must not replace the first reason or clear it.
    EXPECT_EQ(_kest_message_loader_get_corruption_reason(loader.get()), c.want);
  }
}

// Allocation failures ------------------------------------------------------------------

class MessageLoaderAllocSweep : public testing::Test {
 protected:
  void SetUp() override {
    // Anything the first message ever made has to set up is done here, outside the sweeps. The
    // flush then drops the released message, so each test starts with an empty cache.
    kest_message_unref(kest_message_new(KEST_MESSAGE_TYPE_SIGNAL));
    _kest_message_cache_flush();
  }
  void TearDown() override { _kest_message_cache_flush(); }
  // Run once per stream shape. A failing ASSERT inside returns from this helper alone, so the
  // other shape is still tried.
  void large_body_in_pieces_survives_every_failure(bool small_first);
};

TEST_F(MessageLoaderAllocSweep, Creation) {
  KestMessageLoader *loader = nullptr;
  kest_test::AllocSweep s;
  // Room reserved at creation is optional.
  s.failure_may_be_absorbed = true;
  s.run = [&] {
    loader = _kest_message_loader_new();
    return loader != nullptr;
  };
  // Works with or without a loader, so it suits a run that failed as well as one that succeeded,
  // and it resets the pointer to keep a loader from being released twice.
  s.cleanup = [&] {
    if (loader != nullptr)
      _kest_message_loader_unref(loader);
    loader = nullptr;
  };
  EXPECT_GT(kest_test::run_alloc_sweep(s), 0);

  LoaderPtr l = new_loader();
  kest_test::AllocSweep grow;
  // The descriptor array is allocated on the first request for it, not at creation, so this call
  // can fail by itself on a loader that already exists.
  grow.run = [&] {
    int *area;
    unsigned room;
    return _kest_message_loader_get_unix_fds(l.get(), &area, &room);
  };
  grow.check_unchanged = [&] { EXPECT_EQ(l->n_unix_fds_allocated, 0u); };
  // The array is freed and its size zeroed so that the next run has to allocate again; otherwise
  // the request would be met from the array already there.
  grow.cleanup = [&] {
    kest_free(l->unix_fds);
    l->unix_fds = nullptr;
    l->n_unix_fds_allocated = 0;
  };
  EXPECT_GT(kest_test::run_alloc_sweep(grow), 0);
}

// Each failing queueing keeps the message's bytes and descriptors.
TEST_F(MessageLoaderAllocSweep, QueueingOneMessageKeepsItsBytesAndDescriptors) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached message available" : "empty cache");
    Bytes wire = call_bytes("Method", 5, 2);
    LoaderPtr loader = new_loader();
    int fds[2] = {kest_test::new_pipe_fd(), kest_test::new_pipe_fd()};
    feed_fds(loader.get(), {fds[0], fds[1]});
    feed(loader.get(), wire);
    // Puts the cache in a known state. Releasing a message leaves it in the cache for reuse, so
    // the two rounds cover loading into a new message object and into a reused one, which allocate
    // differently.
    auto prepare = [&] {
      _kest_message_cache_flush();
      if (cached)
        kest_message_unref(kest_message_new(KEST_MESSAGE_TYPE_SIGNAL));
    };
    prepare();
    kest_test::AllocSweep s;
    // The same loader serves the whole sweep: a failed run has to leave bytes and descriptors in
    // place, or the next run would have nothing to load.
    s.run = [&] { return _kest_message_loader_queue_messages(loader.get()); };
    s.check_unchanged = [&] {
      EXPECT_EQ(_kest_message_loader_peek_message(loader.get()), nullptr);
      EXPECT_FALSE(_kest_message_loader_get_is_corrupted(loader.get()));
      EXPECT_EQ(_kest_string_get_length(&loader->data), int(wire.size()));
      ASSERT_EQ(loader->n_unix_fds, 2u);
      EXPECT_EQ(loader->unix_fds[0], fds[0]);
      EXPECT_EQ(loader->unix_fds[1], fds[1]);
      EXPECT_TRUE(kest_test::fd_is_open(fds[0]));
      EXPECT_TRUE(kest_test::fd_is_open(fds[1]));
    };
    // Taken before the sweep, because the descriptors belong to the message once loading succeeds
    // and are closed with it.
    const std::vector<ino_t> arrived = {kest_test::inode_of(fds[0]), kest_test::inode_of(fds[1])};
    bool loaded = false;
    s.cleanup = [&] {
      if (KestMessage *m = _kest_message_loader_pop_message(loader.get())) {
        loaded = true;
        EXPECT_EQ(kest_test::marshal(m), wire);
        EXPECT_EQ(inodes(m), arrived);
        kest_message_unref(m);
      }
      prepare();
    };
    EXPECT_GT(kest_test::run_alloc_sweep(s), 0);
    // Without this the checks on a loaded message could be skipped unnoticed, as they run only
    // when one was popped.
    EXPECT_TRUE(loaded);
    loader.reset();
  }
}

// A failure anywhere in a stream of several messages, then a retry, gives
// exactly what a run without failure gives.
TEST_F(MessageLoaderAllocSweep, RetryAfterAnyFailureGivesTheSameMessages) {
  Bytes stream;
  // Descriptors declared by each message, four in total to match the four fed. The uneven counts
  // make a descriptor taken twice or lost after a failure show up in the messages that follow.
  std::vector<uint32_t> declared = {1, 0, 2, 1};
  for (size_t i = 0; i < declared.size(); ++i) {
    Bytes b = call_bytes(("M" + std::to_string(i)).c_str(), uint32_t(i + 1), declared[i],
                         i % 2 ? KEST_BIG_ENDIAN : KEST_LITTLE_ENDIAN);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  struct Result {
    std::vector<Bytes> wires;
    std::vector<std::vector<size_t>> fds;  // arrival indexes
  };
  // One run: fail allocation n (0: none), retry until done.
  auto run = [&](long n, bool *injected) {
    Result result;
    LoaderPtr loader = new_loader();
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i)
      fds.push_back(kest_test::new_pipe_fd());
    std::vector<ino_t> arrived;
    for (int fd : fds)
      arrived.push_back(kest_test::inode_of(fd));
    feed_fds(loader.get(), fds);
    feed(loader.get(), stream);
    // Armed after the feeding and disarmed right after the queueing, so just the allocations of
    // that one call are counted.
    _kest_fault_fail_nth_allocation(n, false);
    bool ok = _kest_message_loader_queue_messages(loader.get());
    *injected = _kest_fault_was_injected();
    _kest_fault_disarm();
    // Here an injected failure has to be reported by the call; it may not be swallowed.
    EXPECT_EQ(ok, !*injected);
    EXPECT_FALSE(_kest_message_loader_get_is_corrupted(loader.get()));
    if (!ok) {
      // The retry goes to the same loader with nothing fed again. Messages queued before the
      // failure stay queued and must not be loaded twice.
      EXPECT_TRUE(_kest_message_loader_queue_messages(loader.get()));
    }
    for (MessagePtr &m : pop_all(loader.get())) {
      result.wires.push_back(kest_test::marshal(m.get()));
      std::vector<size_t> got;
      // Each inode is turned into its arrival index. One that is not found gives 4, the size of
      // the list, which the reference never contains.
      for (ino_t ino : inodes(m.get()))
        got.push_back(size_t(std::find(arrived.begin(), arrived.end(), ino) - arrived.begin()));
      result.fds.push_back(got);
    }
    EXPECT_EQ(_kest_string_get_length(&loader->data), 0);
    return result;
  };
  bool injected = false;
  Result reference = run(0, &injected);
  ASSERT_EQ(reference.wires.size(), declared.size());
  EXPECT_EQ(reference.fds, (std::vector<std::vector<size_t>>{{0}, {}, {1, 2}, {3}}));
  // Fails the first allocation, then the second, and so on, until n exceeds the number the call
  // makes and nothing is injected. That last run ends the loop; the bound of 1000 stops a sweep
  // that never gets there.
  for (long n = 1; n < 1000; ++n) {
    SCOPED_TRACE(n);
    Result result = run(n, &injected);
    EXPECT_EQ(result.wires, reference.wires);
    EXPECT_EQ(result.fds, reference.fds);
    if (!injected)
      break;
  }
  EXPECT_FALSE(injected);
}

// A failure anywhere while a large body arrives in pieces, then a retry,
// gives exactly the messages a run without failure gives.  With a small
// message first, the large one is loaded into the released small one,
// from the cache, whose buffers share its object's block.
TEST_F(MessageLoaderAllocSweep, LargeBodyInPiecesSurvivesEveryFailure) {
  for (bool small_first : {false, true}) {
    SCOPED_TRACE(small_first ? "after a small message" : "first in the stream");
    large_body_in_pieces_survives_every_failure(small_first);
  }
}

void MessageLoaderAllocSweep::large_body_in_pieces_survives_every_failure(bool small_first) {
  // Drops messages that the previous shape left in the cache, so that "first in the stream" does
  // not begin with a reused one.
  _kest_message_cache_flush();
  Bytes big = large_call_bytes(1, 150000);
  Bytes small = call_bytes("Small", 2);
  Bytes stream = small_first ? small : Bytes();
  // Where the large message starts: 0, or the length of the small one when that comes first.
  size_t big_at = stream.size();
  stream.insert(stream.end(), big.begin(), big.end());
  stream.insert(stream.end(), small.begin(), small.end());
  // The first piece stops 200 bytes into the large message, the second inside its body, the third
  // 10 bytes into the small one behind it, and the last completes that.
  const std::vector<size_t> ends = {big_at + 200, big_at + 80000, big_at + big.size() + 10, stream.size()};
  // Fails allocation n of the queueing after piece `piece` (n 0: none);
  // true when a failure was injected.
  auto run = [&](size_t piece, long n, std::vector<Bytes> *wires) {
    LoaderPtr loader = new_loader();
    bool injected = false;
    size_t at = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
      feed(loader.get(), Bytes(stream.begin() + long(at), stream.begin() + long(ends[i])));
      at = ends[i];
      if (i == piece && n > 0)
        _kest_fault_fail_nth_allocation(n, false);
      bool ok = _kest_message_loader_queue_messages(loader.get());
      if (i == piece && n > 0) {
        injected = _kest_fault_was_injected();
        _kest_fault_disarm();
      }
      // Reading a body on its own is only an economy: without memory for
      // it the call still succeeds.
      if (!ok) {
        // Checked in one direction only: a failed call needs an injected failure, but an injected
        // failure need not fail the call.
        EXPECT_TRUE(i == piece && injected);
        EXPECT_TRUE(_kest_message_loader_queue_messages(loader.get()));
      }
      EXPECT_FALSE(_kest_message_loader_get_is_corrupted(loader.get()));
      // Emptying the queue within the loop releases a leading small message before the next piece
      // arrives, which makes it available for the large one to be loaded into.
      for (MessagePtr &m : pop_all(loader.get()))
        wires->push_back(kest_test::marshal(m.get()));
    }
    EXPECT_EQ(_kest_string_get_length(&loader->data), 0);
    return injected;
  };
  std::vector<Bytes> reference;
  run(0, 0, &reference);
  // The run without failure is itself compared with the messages sent, so the sweep does not
  // merely repeat a wrong result.
  ASSERT_EQ(reference, small_first ? (std::vector<Bytes>{small, big, small}) : (std::vector<Bytes>{big, small}));
  for (size_t piece = 0; piece < ends.size(); ++piece) {
    // Starts as true so that the loop is entered for every piece. If a piece makes 3 allocations,
    // n from 1 to 3 injects, n = 4 does not, and the loop moves on to the next piece.
    bool injected = true;
    for (long n = 1; n < 1000 && injected; ++n) {
      SCOPED_TRACE("piece " + std::to_string(piece) + ", allocation " + std::to_string(n));
      std::vector<Bytes> wires;
      injected = run(piece, n, &wires);
      EXPECT_EQ(wires, reference);
    }
    EXPECT_FALSE(injected);
  }
}

}  // namespace
