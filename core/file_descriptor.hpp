#pragma once
// An open file descriptor that closes itself, and the write loop every writer
// of a descriptor needs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace installer {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd);
  // Closes now, for a caller that must hear of a failed close (some file
  // systems report a failed write only there): 0, or the errno.
  int close();

 private:
  int fd_ = -1;
};

// Writes every byte, resuming after interruptions and short writes: 0, or the
// errno that stopped it (ENOSPC for a file that takes nothing more).
int write_all(int fd, std::string_view bytes);

// Reads `fd` from where it stands, in blocks of up to `block_size` bytes, to
// its end or until `limit` bytes have been read, and hands each block to
// `each`, which stops the reading by answering false: 0, the errno of a failed
// read, or ECANCELED when `each` stopped it.
int read_blocks(int fd, std::uint64_t limit, std::size_t block_size,
                const std::function<bool(std::string_view)>& each);

}  // namespace installer
