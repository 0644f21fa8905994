/*
 * Keeps at most four file digests under one mutex: note() replaces by device and inode alone, so a
 * file has one entry, while of() compares the whole identity, so a file changed since then finds
 * none.
 */
#include "services/written_digests.hpp"

#include <algorithm>
#include <utility>

#include "platform/files.hpp"

namespace installer {
namespace {

// The files of a few downloads at most are checked after them.
constexpr std::size_t kNotedFiles = 4;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& info) {
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, platform::modification_time(info),
                      platform::change_time(info)};
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

void WrittenDigests::note(WrittenDigest written) {
  std::lock_guard lock(mutex_);
  std::erase_if(notes_, [&](const WrittenDigest& note) {
    return note.identity.device == written.identity.device &&
           note.identity.inode == written.identity.inode;
  });
  // The erasure comes first so that a rewritten file frees its own slot: with four notes, noting
  // one of those files again leaves three, and no other file's note is dropped.
  if (notes_.size() == kNotedFiles) notes_.erase(notes_.begin());
  notes_.push_back(std::move(written));
}

std::optional<std::string> WrittenDigests::of(const FileIdentity& identity) const {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(notes_.begin(), notes_.end(), [&](const WrittenDigest& note) {
    return note.identity == identity;
  });
  if (found == notes_.end()) return std::nullopt;
  return found->digest;
}

}  // namespace installer
