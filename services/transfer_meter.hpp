#pragma once
// The transfer rate a download reports beside its progress.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace installer {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point monotonic_now();

// The transfer rate in bytes per millisecond, truncated and times 1024, over
// windows of at least 500 ms of elapsed time; the figure holds between windows
// while bytes keep coming, and falls to what arrived once a whole window has
// passed without any.
class TransferMeter {
 public:
  static constexpr std::uint64_t kWindowMs = 500;

  // The first window opens now; `written_before`: bytes of the body already on
  // disk from an earlier download that this one continues.
  explicit TransferMeter(MonotonicClock clock, std::uint64_t written_before = 0);

  // Counts `bytes` just written; answers the rate figure to report with them.
  std::uint64_t record(std::uint64_t bytes);
  // A look at the clock between pieces: when no piece has come for a whole
  // window, the window closes on what it holds, and the new figure is
  // answered if it differs from the one last reported.
  std::optional<std::uint64_t> idle();
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  void close_window();

  MonotonicClock clock_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  // Below the window before each addition, so a sum with any elapsed time fits.
  std::uint64_t window_ms_ = 0;
  std::uint64_t rate_ = 0;
  std::uint64_t total_bytes_;
};

}  // namespace installer
