#pragma once
// File and pipe calls whose form differs between the systems POSIX leaves
// open; each platform folder defines them.

#include <sys/stat.h>

#include <ctime>

namespace installer::platform {

// A pipe whose two ends close on exec, made in one step so that no program
// started meanwhile inherits them: 0, or the errno.
int open_pipe(int (&ends)[2]);

// Tells the system that `fd` will be read once from start to end. Only a hint:
// nothing fails when the system takes no notice.
void expect_sequential_read(int fd);

// The last change to the file's content, and to the file at all.
timespec modification_time(const struct stat& info);
timespec change_time(const struct stat& info);

// Makes `first` name what `second` named and the other way round, in one step
// that no crash or power cut can split; both lie on one volume. 0, or the
// errno: EINVAL, ENOSYS or ENOTSUP where the system or the file system cannot.
int exchange_paths(const char* first, const char* second);

}  // namespace installer::platform
