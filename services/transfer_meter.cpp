/*
 * Measures download speed by adding up bytes and elapsed time until a window is long enough, then
 * fixing a new rate; record does this as pieces arrive, idle when none do.
 */
#include "services/transfer_meter.hpp"

#include <algorithm>
#include <utility>

namespace installer {
namespace {

std::uint64_t whole_ms_between(std::chrono::steady_clock::time_point from,
                               std::chrono::steady_clock::time_point to) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
}

}  // namespace

std::chrono::steady_clock::time_point monotonic_now() { return std::chrono::steady_clock::now(); }

// clock_ is declared before window_start_, so it is ready when called here.
TransferMeter::TransferMeter(MonotonicClock clock, std::uint64_t written_before)
    : clock_(std::move(clock)), window_start_(clock_()), total_bytes_(written_before) {}

void TransferMeter::close_window() {
  // Callers close only at kWindowMs or more, so the divisor is never zero. 1,000,000 bytes in 600
  // ms give 1666 * 1024 = 1,705,984.
  rate_ = static_cast<std::uint64_t>(window_bytes_ / window_ms_) * 1024;
  window_bytes_ = 0;
  window_ms_ = 0;
}

std::uint64_t TransferMeter::record(std::uint64_t bytes) {
  const auto now = clock_();
  window_bytes_ += bytes;
  total_bytes_ += bytes;
  window_ms_ += whole_ms_between(window_start_, now);
  if (window_ms_ >= kWindowMs) close_window();
  window_start_ = now;
  return rate_;
}

std::optional<std::uint64_t> TransferMeter::idle() {
  const auto now = clock_();
  const std::uint64_t quiet_ms = whole_ms_between(window_start_, now);
  if (quiet_ms < kWindowMs) return std::nullopt;
  const std::uint64_t before = rate_;
  window_ms_ += quiet_ms;
  close_window();
  // Moved only when a window closes; otherwise repeated short looks would never add up to a quiet
  // window.
  window_start_ = now;
  if (rate_ == before) return std::nullopt;
  return rate_;
}

}  // namespace installer
