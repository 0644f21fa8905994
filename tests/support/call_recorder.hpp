#pragma once
// Records how page calls were settled, from any thread, for tests that drive
// the dispatcher or the router without a page.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/bridge/bridge.hpp"

namespace installer::test_support {

struct Settled {
  bool ok;
  std::string payload;  // JSON text of the result, or the error text
};

class CallRecorder {
 public:
  // A generous guard so a broken build fails instead of hanging; no test measures time.
  static constexpr auto kGuard = std::chrono::seconds(30);

  // A responder that records into this recorder, which must outlive it.
  std::shared_ptr<Responder> responder() {
    return std::make_shared<Responder>(
        [this](bool ok, std::string payload) { record(ok, std::move(payload)); });
  }

  void record(bool ok, std::string payload) {
    std::lock_guard lock(mutex_);
    entries_.push_back(Settled{ok, std::move(payload)});
    changed_.notify_all();
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  std::vector<Settled> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

  // Waits, bounded by kGuard, until `count` answers have arrived.
  bool wait_for(std::size_t count = 1) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return entries_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Settled> entries_;
};

}  // namespace installer::test_support
