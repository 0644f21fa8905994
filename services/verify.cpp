#include "services/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/file_descriptor.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "services/base64.hpp"
#include "services/file_digest.hpp"

namespace installer {
namespace {

// Large reads keep the system-call overhead well below the cost of the hash itself.
constexpr std::size_t kBlockSize = 1 << 20;

// The raw SHA-512 digest of everything `fd` yields, or nothing on a read error.
std::optional<std::string> sha512_of(int fd) {
  Sha512 sha512;
  const int error = read_blocks(fd, UINT64_MAX, kBlockSize,
                                [&sha512](std::string_view block) { return sha512.update(block); });
  if (error != 0) return std::nullopt;
  return sha512.finish();
}

}  // namespace

std::optional<std::string> package_digest(const std::string& filepath,
                                          const WrittenDigests& written) {
  if (has_nul(filepath)) return std::nullopt;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const FileDescriptor file(::open(filepath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  // Only regular files have an end to read to; a device or FIFO could hold a worker forever.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // The package a download has just written was hashed as it arrived.
  if (auto noted = written.of(FileIdentity::of(info))) return noted;
  platform::expect_sequential_read(file.get());
  return sha512_of(file.get());
}

bool verify_file(const std::string& filepath, const std::string& sha512,
                 const WrittenDigests& written) {
  const auto digest = package_digest(filepath, written);
  return digest && base64_encode(*digest) == sha512;
}

}  // namespace installer
