/*
 * Runs test code in forked children, collects their output through pipes, and manages temporary
 * files. output_of_child() ties the process helpers together: it forks, reads the pipe to its end
 * and then reaps the child. Time limits are deadlines on the monotonic clock, so interrupted or
 * partial steps do not extend them.
 */
#include "tests/support/child-process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace kest_test {

namespace {

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Uses lstat(), so a symbolic link to a directory is unlinked itself and its target is left alone.
void remove_tree(const std::string &path) {
  struct stat sb;
  if (lstat(path.c_str(), &sb) != 0)
    return;
  if (S_ISDIR(sb.st_mode)) {
    // A test may have taken away the directory's permissions; without them its entries could not
    // be listed or removed.
    chmod(path.c_str(), 0700);
    if (DIR *d = opendir(path.c_str())) {
      while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
          remove_tree(path + "/" + name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

pid_t fork_child(const std::function<int()> &body) {
  // Text still buffered at the fork would exist in both processes and could be printed twice if
  // the child flushes.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0)
    _exit(body());
  return pid;
}

// Polls every 2 ms; a waitpid() result of 0 means the child still runs. *status is written only
// when true is returned.
bool wait_child(pid_t pid, int timeout_ms, int *status) {
  long deadline = now_ms() + timeout_ms;
  int st = 0;
  while (true) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (status != nullptr)
        *status = st;
      return true;
    }
    if (r < 0 && errno != EINTR)
      return false;
    if (now_ms() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie is left; blocking is fine because SIGKILL cannot
      // be caught.
      waitpid(pid, &st, 0);
      return false;
    }
    usleep(2000);
  }
}

std::string output_of_child(int fd, const std::function<int()> &body, int *status, int timeout_ms) {
  int fds[2];
  if (pipe(fds) != 0)
    return "pipe failed";
  pid_t pid = fork_child([&] {
    close(fds[0]);
    dup2(fds[1], fd);
    close(fds[1]);
    return body();
  });
  // While the parent held a write end, read_all() would never see end of file.
  close(fds[1]);
  std::string text;
  // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
  // would never exit. The read and the wait each get the full timeout_ms.
  read_all(fds[0], timeout_ms, &text);
  close(fds[0]);
  wait_child(pid, timeout_ms, status);
  return text;
}

bool read_all(int fd, int timeout_ms, std::string *out) {
  long deadline = now_ms() + timeout_ms;
  char buf[4096];
  while (true) {
    // Recomputed on each pass, so a writer that trickles bytes cannot stretch the total time.
    long left = deadline - now_ms();
    if (left <= 0)
      return false;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

void write_text(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

Pipe::Pipe() { EXPECT_EQ(pipe(fds), 0); }

Pipe::~Pipe() {
  close_read();
  close_write();
}

void Pipe::close_read() {
  if (fds[0] >= 0)
    close(fds[0]);
  // The -1 marks the end as closed, so the destructor cannot close a descriptor number that has
  // since been reused.
  fds[0] = -1;
}

void Pipe::close_write() {
  if (fds[1] >= 0)
    close(fds[1]);
  fds[1] = -1;
}

std::string Pipe::read_all(int timeout_ms) {
  std::string out;
  // The qualification is needed because the member read_all() hides the free function.
  EXPECT_TRUE(kest_test::read_all(r(), timeout_ms, &out)) << "no end of file within the time limit";
  return out;
}

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kest-test-XXXXXX";
  // mkdtemp() replaces the XXXXXX in place, so it needs a writable, null-terminated buffer. If it
  // fails, path_ stays empty and the destructor removes nothing.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr)
    path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty())
    remove_tree(path_);
}

std::string TempDir::file(const std::string &name) const { return path_ + "/" + name; }

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  if (DIR *d = opendir(path_.c_str())) {
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool write_file(const std::string &path, const std::string &contents) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr)
    return false;
  bool ok = fwrite(contents.data(), 1, contents.size(), f) == contents.size();
  // fclose() runs first so the file is closed even after a short write; it also reports errors
  // that appear only when buffered data is flushed.
  return fclose(f) == 0 && ok;
}

bool read_file(const std::string &path, std::string *contents) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return false;
  contents->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    contents->append(buf, n);
  fclose(f);
  return true;
}

}  // namespace kest_test
