// Whole-file reading and atomic saving; apart so that every file the
// library writes is replaced, never half written.
#include "kest/platform/file-io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/foundation/diagnostics.h"
#include "kest/platform/fd-io.h"
#include "kest/platform/random.h"
#include "kest/foundation/string-buffer.h"
#include "kest/platform/system-errors.h"

namespace {

// Reads are done in pieces of at most this size.
constexpr int READ_CHUNK = 65536;

const char *text(const KestString *s) { return _kest_string_get_const_data(s); }

void set_oom(KestError *error) { kest_set_error_const(error, KEST_ERROR_NO_MEMORY, _kest_no_memory_message); }

bool write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool _kest_file_get_contents(KestString *str, const KestString *filename, KestError *error) {
  const char *name = text(filename);
  // O_NONBLOCK keeps a FIFO in place of the file from blocking the open;
  // it has no effect on regular files, the only ones read.
  int fd;
  do {
    fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to open \"%s\": %s", name, _kest_strerror(saved));
    return false;
  }

  struct stat sb;
  if (fstat(fd, &sb) < 0) {
    int saved = errno;
    close(fd);
    kest_set_error(error, _kest_error_from_errno(saved), "Failed to stat \"%s\": %s", name, _kest_strerror(saved));
    return false;
  }
  if (static_cast<unsigned long>(sb.st_size) > KEST_MAX_FILE_CONTENTS) {
    close(fd);
    kest_set_error(error, KEST_ERROR_FAILED, "File size %lu of \"%s\" is too large.",
                   static_cast<unsigned long>(sb.st_size), name);
    return false;
  }
  // Some file systems report directories as empty; they are refused all
  // the same.
  if ((sb.st_size > 0 || S_ISDIR(sb.st_mode)) && !S_ISREG(sb.st_mode)) {
    close(fd);
    kest_set_error(error, KEST_ERROR_FAILED, "\"%s\" is not a regular file", name);
    return false;
  }

  int orig_len = _kest_string_get_length(str);
  int remaining = static_cast<int>(sb.st_size);
  while (remaining > 0) {
    errno = 0;
    int n = _kest_read(fd, str, remaining < READ_CHUNK ? remaining : READ_CHUNK);
    if (n <= 0) {
      int saved = errno;
      close(fd);
      (void)_kest_string_set_length(str, orig_len);
      if (n < 0 && saved == ENOMEM)
        set_oom(error);
      else
        kest_set_error(error, _kest_error_from_errno(saved), "Error reading \"%s\": %s", name,
                       n == 0 ? "unexpected end of file" : _kest_strerror(saved));
      return false;
    }
    remaining -= n;
  }
  close(fd);
  return true;
}

bool _kest_string_save_to_file(const KestString *str, const KestString *filename, bool world_readable,
                               KestError *error) {
  const char *final_name = text(filename);
  KestString tmp;
  if (!_kest_string_init(&tmp)) {
    set_oom(error);
    return false;
  }
  if (!_kest_string_append(&tmp, final_name) || !_kest_string_append_byte(&tmp, '.') ||
      !_kest_generate_random_ascii(&tmp, 8)) {
    _kest_string_free(&tmp);
    set_oom(error);
    return false;
  }
  const char *tmp_name = text(&tmp);

  mode_t mode = world_readable ? 0644 : 0600;
  int fd = open(tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Could not create %s: %s", tmp_name, _kest_strerror(saved));
    _kest_string_free(&tmp);
    return false;
  }

  // From here on every failure removes the temporary file.
  int saved = 0;
  if (world_readable && fchmod(fd, 0644) < 0) {
    saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Could not chmod %s: %s", tmp_name, _kest_strerror(saved));
  } else if (!write_all(fd, text(str), static_cast<size_t>(_kest_string_get_length(str)))) {
    saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Could not write to %s: %s", tmp_name,
                   _kest_strerror(saved));
  } else if (fsync(fd) < 0) {
    saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Could not synchronize file %s: %s", tmp_name,
                   _kest_strerror(saved));
  }
  if (saved != 0) {
    close(fd);
    unlink(tmp_name);
    _kest_string_free(&tmp);
    return false;
  }
  if (close(fd) < 0) {
    saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Could not close file %s: %s", tmp_name,
                   _kest_strerror(saved));
    unlink(tmp_name);
    _kest_string_free(&tmp);
    return false;
  }
  if (rename(tmp_name, final_name) < 0) {
    saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "Could not rename %s to %s: %s", tmp_name, final_name,
                   _kest_strerror(saved));
    unlink(tmp_name);
    _kest_string_free(&tmp);
    return false;
  }
  _kest_string_free(&tmp);
  return true;
}

bool _kest_make_file_world_readable(const KestString *filename, KestError *error) {
  const char *name = text(filename);
  if (chmod(name, 0644) < 0) {
    kest_set_error(error, KEST_ERROR_FAILED, "Could not change permissions of file %s: %s\n", name,
                   _kest_strerror(errno));
    return false;
  }
  return true;
}

bool _kest_create_file_exclusively(const KestString *filename, KestError *error) {
  const char *name = text(filename);
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    kest_set_error(error, KEST_ERROR_FAILED, "Could not create file %s: %s\n", name, _kest_strerror(errno));
    return false;
  }
  if (close(fd) < 0) {
    kest_set_error(error, KEST_ERROR_FAILED, "Could not close file %s: %s\n", name, _kest_strerror(errno));
    unlink(name);
    return false;
  }
  return true;
}

bool _kest_delete_file(const KestString *filename, KestError *error) {
  const char *name = text(filename);
  if (unlink(name) < 0) {
    kest_set_error(error, KEST_ERROR_FAILED, "Failed to delete file %s: %s\n", name, _kest_strerror(errno));
    return false;
  }
  return true;
}

bool _kest_file_exists(const char *file) { return access(file, F_OK) == 0; }

bool _kest_stat(const KestString *filename, KestStat *statbuf, KestError *error) {
  struct stat sb;
  if (stat(text(filename), &sb) < 0) {
    int saved = errno;
    kest_set_error(error, _kest_error_from_errno(saved), "%s", _kest_strerror(saved));
    return false;
  }
  statbuf->mode = sb.st_mode;
  statbuf->nlink = sb.st_nlink;
  statbuf->uid = sb.st_uid;
  statbuf->gid = sb.st_gid;
  statbuf->size = static_cast<unsigned long>(sb.st_size);
  statbuf->atime = static_cast<unsigned long>(sb.st_atime);
  statbuf->mtime = static_cast<unsigned long>(sb.st_mtime);
  statbuf->ctime = static_cast<unsigned long>(sb.st_ctime);
  return true;
}
