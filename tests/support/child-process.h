// Forked children and temporary directories for tests of process-level
// behaviour.  Every wait is bounded; a child that outlives its bound is
// killed by its pid.
#ifndef KEST_TESTS_SUPPORT_CHILD_PROCESS_H
#define KEST_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kest_test {

// Forks; the child runs `body` and leaves with _exit(its result).
pid_t fork_child(const std::function<int()> &body);

// Waits for `pid` (a child of this process) for at most `timeout_ms`.
// On timeout the child is killed and reaped, and false is returned.
bool wait_child(pid_t pid, int timeout_ms, int *status);

// Reads `fd` until end of file, for at most `timeout_ms`; false on timeout
// or read error (what was read so far is in *out).
bool read_all(int fd, int timeout_ms, std::string *out);

// Runs `body` in a child whose file descriptor `fd` (1 or 2) is a pipe;
// returns what it wrote there before it ended (read for at most
// `timeout_ms`), or "pipe failed".  Its wait status goes to *status when
// given.
std::string output_of_child(int fd, const std::function<int()> &body, int *status = nullptr,
                            int timeout_ms = 10000);

// Writes all of `text` (ignores failures: for reports from children).
void write_text(int fd, const std::string &text);

// A pipe whose ends still open are closed when the object goes.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe();  // a failure to make it fails the test
  ~Pipe();
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  int r() const { return fds[0]; }
  int w() const { return fds[1]; }
  void close_read();
  void close_write();
  // Reads the read end until end of file; fails the test when that does
  // not come within `timeout_ms`.
  std::string read_all(int timeout_ms = 10000);
};

// A directory under the system's temporary directory, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string &name) const;
  // The names in the directory, sorted, without "." and "..".
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// Writes `contents` to `path` (replacing it); false on failure.
bool write_file(const std::string &path, const std::string &contents);
// Reads all of `path` into *contents; false when it cannot be opened.
bool read_file(const std::string &path, std::string *contents);

}  // namespace kest_test

#endif
