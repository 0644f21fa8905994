#include "core/file_descriptor.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

namespace installer {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void FileDescriptor::reset(int fd) {
  close();
  fd_ = fd;
}

int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written =
        ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), SSIZE_MAX));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int read_blocks(int fd, std::uint64_t limit, std::size_t block_size,
                const std::function<bool(std::string_view)>& each) {
  const auto block = std::make_unique_for_overwrite<char[]>(block_size);
  while (limit > 0) {
    const ssize_t count = ::read(fd, block.get(), std::min<std::uint64_t>(block_size, limit));
    if (count == 0) return 0;
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    limit -= static_cast<std::uint64_t>(count);
    if (!each(std::string_view(block.get(), static_cast<std::size_t>(count)))) return ECANCELED;
  }
  return 0;
}

}  // namespace installer
