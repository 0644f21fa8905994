#include "services/file_digest.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/fatal_signals.hpp"
#include "platform/files.hpp"

namespace installer {
namespace {

// Blocks large enough that handing them over costs little next to hashing them.
constexpr std::size_t kBlockBytes = 1 << 20;
// What may wait for the hash: a few blocks, so the hash never holds up a
// transfer that is briefly faster, and memory stays small.
constexpr std::size_t kMostWaitingBytes = 8 * kBlockBytes;
// The files of a few downloads at most are checked after them.
constexpr std::size_t kRememberedFiles = 4;

struct Remembered {
  FileIdentity identity;
  std::string digest;
};

std::mutex remembered_mutex;
std::vector<Remembered> remembered;  // oldest first

}  // namespace

Sha512::Sha512() : context_(EVP_MD_CTX_new()) {
  ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha512(), nullptr) == 1;
}

bool Sha512::update(std::string_view bytes) {
  ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
  return ok_;
}

std::optional<std::string> Sha512::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return std::nullopt;
  ok_ = false;
  return std::string(reinterpret_cast<const char*>(digest), length);
}

BackgroundSha512::BackgroundSha512()
    : thread_([this] {
        platform::give_thread_signal_stack();
        hash_blocks();
      }) {
  gathering_.reserve(kBlockBytes);
}

BackgroundSha512::~BackgroundSha512() {
  if (!thread_.joinable()) return;  // finish() has ended the thread
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundSha512::add(std::string_view bytes) {
  while (!bytes.empty()) {
    // Blocks of exactly one size: a block that grew would take fresh memory.
    const std::string_view piece = bytes.substr(0, kBlockBytes - gathering_.size());
    gathering_.append(piece);
    bytes.remove_prefix(piece.size());
    if (gathering_.size() == kBlockBytes) hand_over();
  }
}

void BackgroundSha512::hand_over() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return waiting_bytes_ < kMostWaitingBytes; });
  waiting_bytes_ += gathering_.size();
  blocks_.push_back(std::move(gathering_));
  if (spare_blocks_.empty()) {
    gathering_ = std::string();
  } else {
    gathering_ = std::move(spare_blocks_.back());
    spare_blocks_.pop_back();
  }
  changed_.notify_all();
  lock.unlock();
  gathering_.reserve(kBlockBytes);
}

void BackgroundSha512::hash_blocks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closed_ || !blocks_.empty(); });
    if (blocks_.empty()) return;
    std::string block = std::move(blocks_.front());
    blocks_.pop_front();
    lock.unlock();
    const bool hashed = sha512_.update(block);
    lock.lock();
    hash_ok_ = hash_ok_ && hashed;
    waiting_bytes_ -= block.size();
    block.clear();
    spare_blocks_.push_back(std::move(block));
    changed_.notify_all();
  }
}

std::optional<std::string> BackgroundSha512::finish() {
  if (!gathering_.empty()) hand_over();
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  thread_.join();
  if (!hash_ok_) return std::nullopt;
  return sha512_.finish();
}

FileIdentity FileIdentity::of(const struct stat& info) {
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, platform::modification_time(info),
                      platform::change_time(info)};
}

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

void remember_digest(const FileIdentity& identity, std::string digest) {
  std::lock_guard lock(remembered_mutex);
  // A file rewritten in place keeps its device and inode: the older note goes.
  std::erase_if(remembered, [&](const Remembered& entry) {
    return entry.identity.device == identity.device && entry.identity.inode == identity.inode;
  });
  if (remembered.size() == kRememberedFiles) remembered.erase(remembered.begin());
  remembered.push_back(Remembered{identity, std::move(digest)});
}

std::optional<std::string> remembered_digest(const FileIdentity& identity) {
  std::lock_guard lock(remembered_mutex);
  const auto found =
      std::find_if(remembered.begin(), remembered.end(),
                   [&](const Remembered& entry) { return entry.identity == identity; });
  if (found == remembered.end()) return std::nullopt;
  return found->digest;
}

}  // namespace installer
