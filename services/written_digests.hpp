#pragma once
// The digests of files a download has just written, noted with the state each
// file was left in: checking the package that a download has just put on disk
// then needs no second read of it. The commands that write and that check
// packages share one set (see the command table).

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace installer {

// What tells one state of a file from another: device, inode, size, the time
// of the last change to its content, and the time of the last change to the
// file at all, which no caller can set back as it can the first.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileIdentity of(const struct stat& info);
  bool operator==(const FileIdentity& other) const;
};

// The raw SHA-512 digest of a file in the state `identity` describes.
struct WrittenDigest {
  FileIdentity identity;
  std::string digest;
};

// Safe to use from several threads at once.
class WrittenDigests {
 public:
  // A file rewritten in place replaces its older note; only the latest few
  // files are kept.
  void note(WrittenDigest written);
  // The digest noted for a file in exactly this state; nothing when the file
  // was never noted or has changed in any of its identity since.
  std::optional<std::string> of(const FileIdentity& identity) const;

 private:
  mutable std::mutex mutex_;
  std::vector<WrittenDigest> notes_;  // oldest first
};

}  // namespace installer
