/*
 * Decides from a clock and a count whether a broken-off download continues, and after what pause.
 */
#include "services/continuation_budget.hpp"

#include <thread>
#include <utility>

namespace installer {

void pause_this_thread(std::chrono::milliseconds length) { std::this_thread::sleep_for(length); }

ContinuationBudget::ContinuationBudget(MonotonicClock clock) : clock_(std::move(clock)) {}

std::optional<std::chrono::milliseconds> ContinuationBudget::next(bool progressed) {
  const auto now = clock_();
  if (progressed && (!window_start_ || now - *window_start_ >= kWindow)) {
    window_start_ = now;
    used_ = 0;
  }
  if (!window_start_ || used_ >= kMost) return std::nullopt;
  const std::chrono::milliseconds pause = kFirstPause * (1 << used_);
  // Pauses run 1, 2 and 4 s: a break at 57 s with two used would resume at 61 s, so it is refused
  // uncounted.
  if (now + pause - *window_start_ > kWindow) return std::nullopt;
  ++used_;
  return pause;
}

}  // namespace installer
