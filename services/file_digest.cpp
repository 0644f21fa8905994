#include "services/file_digest.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/fatal_signals.hpp"

namespace installer {
namespace {

// Blocks large enough that handing them over costs little next to hashing them.
constexpr std::size_t kBlockBytes = 1 << 20;
// What may wait for the hash: a few blocks, so the hash never holds up a
// transfer that is briefly faster, and memory stays small.
constexpr std::size_t kMostWaitingBytes = 8 * kBlockBytes;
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

}  // namespace installer
