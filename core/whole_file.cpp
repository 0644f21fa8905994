/*
 * Appends blocks of up to 64 KiB until read reports the end, so a stated size is not consulted; on
 * a failure the part read so far is dropped.
 */
#include "core/whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace installer {

std::optional<std::string> read_whole_file(const std::string& path, int* error) {
  const auto failed = [error](int errnum) -> std::optional<std::string> {
    if (error != nullptr) *error = errnum;
    return std::nullopt;
  };
  // Non-blocking so that a FIFO in a file's place cannot hold the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(errno);
  std::string content;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count > 0) {
      content.append(buffer.data(), static_cast<std::size_t>(count));
    } else if (count == 0) {
      break;
    } else if (errno != EINTR) {
      // close may overwrite errno, so the cause is saved first. An interrupted read never gets
      // here: the loop tries it again.
      const int errnum = errno;
      ::close(fd);
      return failed(errnum);
    }
  }
  ::close(fd);
  return content;
}

}  // namespace installer
