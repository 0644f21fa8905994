/*
 * Thin wrappers over Linux calls; where a call can fail and the caller is told, -1 with errno
 * becomes a returned errno, with 0 for success.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace installer::platform {

int open_pipe(int (&ends)[2]) { return ::pipe2(ends, O_CLOEXEC) == 0 ? 0 : errno; }

void expect_sequential_read(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

timespec modification_time(const struct stat& info) { return info.st_mtim; }

timespec change_time(const struct stat& info) { return info.st_ctim; }

int exchange_paths(const char* first, const char* second) {
  return ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

namespace {

// Opens `path` read-only, runs `flush` on it and closes it: 0, or the errno.
int flush_with(const char* path, int (*flush)(int)) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // Taken before close, which may set errno itself.
  const int error = flush(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

}  // namespace

// syncfs flushes the whole file system its descriptor lies on, so a read-only one on the path is
// enough.
int flush_volume(const char* path) { return flush_with(path, ::syncfs); }

int flush_folder(const char* path) { return flush_with(path, ::fsync); }

}  // namespace installer::platform
