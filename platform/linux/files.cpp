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

}  // namespace installer::platform
