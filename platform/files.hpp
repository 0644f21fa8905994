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

// Makes everything written to the volume that holds `path` reach the disk
// (syncfs: one call for a whole unpacked tree; macOS has no such call, and
// its port flushes each file and folder with F_FULLFSYNC instead). 0, or the
// errno.
int flush_volume(const char* path);

// Makes the names in folder `path` (added, removed, exchanged) reach the disk
// (fsync of the folder; F_FULLFSYNC on macOS). 0, or the errno.
int flush_folder(const char* path);

}  // namespace installer::platform
