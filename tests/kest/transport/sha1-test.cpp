// SHA-1: the published test vectors, agreement with the system's sha1sum
// on random inputs fed in random pieces, and out-of-memory handling.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kest/transport/sha1.h"
#include "kest/foundation/string-buffer.h"
#include "tests/support/alloc-sweep.h"
#include "tests/support/child-process.h"

namespace {

// Hashes each message by two routes, the streaming context (init, any number of updates, final)
// and the string form that appends hex digits to a KestString, and turns both results into
// lower-case hex so they compare directly. The expected digests are either literals or the listing
// of a child process that hashes the same bytes from files. The last two tests turn to the string
// form's handling of its output: what it appends after and what it leaves when an allocation
// fails.
std::string to_hex(const unsigned char *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Digest of `data` fed to one context in the pieces given by `cuts`
// (piece sizes; whatever is left after them goes in last).
std::string digest_in_pieces(const std::string &data, const std::vector<size_t> &cuts) {
  KestSHA1Context context;
  _kest_sha1_init(&context);
  size_t at = 0;
  for (size_t cut : cuts) {
    // The clamp lets the cuts add up to more than the data. With 10 bytes and cuts {7, 7} the
    // updates get 7, 3 and then, after the loop, 0 bytes.
    size_t n = std::min(cut, data.size() - at);
    _kest_sha1_update(&context, data.data() + at, n);
    at += n;
  }
  // Runs even when nothing is left, so a zero-length update must leave the digest alone. With no
  // cuts at all this single call takes the whole message.
  _kest_sha1_update(&context, data.data() + at, data.size() - at);
  unsigned char digest[KEST_SHA1_DIGEST_LENGTH];
  _kest_sha1_final(&context, digest);
  return to_hex(digest, sizeof(digest));
}

std::string digest_hex_of_string(const std::string &data) {
  KestString in, out;
  _kest_string_init_const_len(&in, data.data(), static_cast<int>(data.size()));
  EXPECT_TRUE(_kest_string_init(&out));
  EXPECT_TRUE(_kest_sha1_compute_hex(&in, &out));
  std::string result(_kest_string_get_const_data(&out), static_cast<size_t>(_kest_string_get_length(&out)));
  _kest_string_free(&out);
  return result;
}

// Runs the system's sha1sum on `files` and returns its standard output;
// every wait is bounded.
std::string run_sha1sum(const std::vector<std::string> &files) {
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return "";
  }
  // The pointers lead into the strings of `files`, so the vector must stay alive and unchanged
  // until the child has called execvp. The closing null pointer ends the list.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>("sha1sum"));
  for (const std::string &f : files)
    argv.push_back(const_cast<char *>(f.c_str()));
  argv.push_back(nullptr);

  pid_t pid = kest_test::fork_child([&] {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execvp("sha1sum", argv.data());
    // Reached when execvp fails; the parent's status check then reports the run as failed.
    return 127;
  });
  // The parent has to drop its own write end before reading: while a writer is left, the pipe
  // shows no end of file and read_all would run into its time limit.
  close(out[1]);
  std::string text;
  // The output is drained before the child is waited for. The other way round, a child that filled
  // the pipe would block in its write and not exit.
  EXPECT_TRUE(kest_test::read_all(out[0], 30000, &text)) << "sha1sum did not finish";
  close(out[0]);
  int status = -1;
  EXPECT_TRUE(kest_test::wait_child(pid, 30000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sha1sum failed, status " << status;
  return text;
}

TEST(Sha1Test, PublishedVectors) {
  struct Case {
    const char *name;
    std::string message;
    const char *digest;
  };
  const Case cases[] = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
       "klmnopqrlmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {"one million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(digest_hex_of_string(c.message), c.digest);
    EXPECT_EQ(digest_in_pieces(c.message, {}), c.digest);
    // One byte at a time exercises the partial-block path on every byte.
    if (c.message.size() < 1000) {
      EXPECT_EQ(digest_in_pieces(c.message, std::vector<size_t>(c.message.size(), 1)), c.digest);
    }
  }

  // The million 'a' fed as 1000 pieces of 1000 bytes, none block-aligned.
  EXPECT_EQ(digest_in_pieces(std::string(1000000, 'a'), std::vector<size_t>(1000, 1000)),
            "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1Test, AgreesWithSha1sumOnRandomInputsFedInRandomPieces) {
  // The fixed seed makes the data and the cuts the same on each run, so a failing length can be
  // reproduced.
  std::mt19937 rng(20261220);
  std::vector<size_t> lengths;
  // The run from 0 to 200 passes the points where padding changes shape: 55 bytes plus the marker
  // byte and the 8-byte length make exactly one 64-byte block, while 56 bytes need a second one.
  // The long lengths repeat those remainders.
  for (size_t n = 0; n <= 200; ++n)
    lengths.push_back(n);
  for (size_t n : {255u, 256u, 1000u, 4095u, 4096u, 65536u + 55u, 65536u + 56u, 1048576u + 63u})
    lengths.push_back(n);

  kest_test::TempDir dir;
  std::vector<std::string> inputs, files;
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::string data(lengths[i], '\0');
    for (char &ch : data)
      ch = static_cast<char>(rng() & 0xff);
    std::string file = dir.file("in" + std::to_string(i));
    ASSERT_TRUE(kest_test::write_file(file, data));
    inputs.push_back(data);
    files.push_back(file);
  }

  std::string listing = run_sha1sum(files);
  std::vector<std::string> expected;
  size_t at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos)
      end = listing.size();
    // A line starts with the digest, 40 hex digits for 20 bytes, followed by the file name, which
    // is dropped. Lines come in argument order, so expected[i] belongs to inputs[i].
    expected.push_back(listing.substr(at, 40));
    at = end + 1;
  }
  ASSERT_EQ(expected.size(), inputs.size()) << listing;

  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "length " << inputs[i].size());
    EXPECT_EQ(digest_hex_of_string(inputs[i]), expected[i]);
    for (int round = 0; round < 3; ++round) {
      std::vector<size_t> cuts;
      size_t total = 0;
      // An empty input gets no cuts. The last piece may overshoot the end, which digest_in_pieces
      // clamps.
      while (total < inputs[i].size()) {
        // Mostly small pieces, some zero, some longer than a block.
        size_t piece = (rng() % 4 == 0) ? rng() % 200 : rng() % 70;
        cuts.push_back(piece);
        total += piece;
      }
      EXPECT_EQ(digest_in_pieces(inputs[i], cuts), expected[i]);
    }
  }
}

TEST(Sha1Test, HexDigestAppendsAndHashesOnlyTheString) {
  // Bytes past the string's length (and an embedded NUL) must not be
  // confused with the data.
  const char raw[] = "ab\0c-trailing";
  KestString in, out;
  // Length 4 covers 'a', 'b', the NUL and 'c'. Code that stopped at the NUL or read on into
  // "-trailing" would give another digest.
  _kest_string_init_const_len(&in, raw, 4);
  ASSERT_TRUE(_kest_string_init(&out));
  ASSERT_TRUE(_kest_string_append(&out, "prefix:"));
  ASSERT_TRUE(_kest_sha1_compute_hex(&in, &out));
  std::string expected = "prefix:" + digest_in_pieces(std::string(raw, 4), {});
  EXPECT_EQ(std::string(_kest_string_get_const_data(&out)), expected);
  // 7 characters of "prefix:" plus 40 hex digits.
  EXPECT_EQ(_kest_string_get_length(&out), 47);
  _kest_string_free(&out);

  // Feeding a window of a string through the string form.
  KestString whole;
  _kest_string_init_const(&whole, "xxabcyy");
  KestSHA1Context context;
  _kest_sha1_init(&context);
  // Start 2 and length 3 pick "abc" out of "xxabcyy", so the published digest of "abc" is
  // expected.
  _kest_sha1_update_string(&context, &whole, 2, 3);
  unsigned char digest[KEST_SHA1_DIGEST_LENGTH];
  _kest_sha1_final(&context, digest);
  EXPECT_EQ(to_hex(digest, sizeof(digest)), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1Test, HexDigestOutOfMemoryLeavesOutputUnchanged) {
  KestString in, out;
  _kest_string_init_const(&in, "a cookie line to hash:with:colons");
  ASSERT_TRUE(_kest_string_init(&out));
  ASSERT_TRUE(_kest_string_append(&out, "kept"));
  kest_test::AllocSweep sweep;
  sweep.run = [&] { return _kest_sha1_compute_hex(&in, &out); };
  sweep.check_unchanged = [&] { EXPECT_TRUE(_kest_string_equal_c_str(&out, "kept")); };
  // Cuts off whatever a run appended, back to the 4 characters of "kept", so that each run starts
  // from the same text.
  sweep.cleanup = [&] { _kest_string_set_length(&out, 4); };
  EXPECT_GT(kest_test::run_alloc_sweep(sweep), 0);
  _kest_string_free(&out);
}

}  // namespace
