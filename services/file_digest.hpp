#pragma once
// SHA-512 as a stream, on the caller's thread or on one of its own.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>

namespace installer {

// A SHA-512 computation fed piece by piece.
class Sha512 {
 public:
  Sha512();
  // False when the library failed; the digest is then unusable.
  bool update(std::string_view bytes);
  // The raw 64-byte digest, or nothing when any step failed.
  std::optional<std::string> finish();

 private:
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
  bool ok_ = false;
};

// Hashes what it is given on a thread of its own, so that the hash costs the
// caller a copy, not the computation. A bounded amount waits at any time: a
// caller faster than the hash waits for it rather than filling memory. The
// blocks go round between the two threads: memory fresh from the system for
// every block costs a page fault per page, more than the copy itself.
class BackgroundSha512 {
 public:
  BackgroundSha512();
  ~BackgroundSha512();
  BackgroundSha512(const BackgroundSha512&) = delete;
  BackgroundSha512& operator=(const BackgroundSha512&) = delete;

  void add(std::string_view bytes);
  // Waits for everything given so far; the raw digest, or nothing on failure.
  std::optional<std::string> finish();

 private:
  void hash_blocks();
  void hand_over();

  std::string gathering_;  // the caller's side: fills up to a block
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> blocks_;
  std::vector<std::string> spare_blocks_;  // hashed, emptied, their memory kept
  std::size_t waiting_bytes_ = 0;
  bool closed_ = false;
  Sha512 sha512_;  // the hashing thread's alone until it has ended
  bool hash_ok_ = true;
  std::thread thread_;
};

}  // namespace installer
