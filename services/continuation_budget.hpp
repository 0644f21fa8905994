#pragma once
// How often a download that the network broke off carries on by itself.

#include <chrono>
#include <functional>
#include <optional>

#include "services/transfer_meter.hpp"

namespace installer {

// Waits on the calling thread; a download pauses with it before it continues.
using Pause = std::function<void(std::chrono::milliseconds)>;
void pause_this_thread(std::chrono::milliseconds length);

// At most kMost continuations within kWindow of the break that opened the
// window, each after a pause that doubles from kFirstPause. Only a break that
// followed progress opens a window, so a link that stays down runs out of
// continuations within the window, and one that keeps breaking after short
// stretches of progress runs out too; a link that breaks now and then is
// continued each time.
class ContinuationBudget {
 public:
  static constexpr int kMost = 3;
  static constexpr std::chrono::milliseconds kWindow{60'000};
  static constexpr std::chrono::milliseconds kFirstPause{1'000};

  explicit ContinuationBudget(MonotonicClock clock);

  // The pause before the next continuation, after an attempt that broke off
  // having written bytes (`progressed`) or not; nothing when none is left.
  std::optional<std::chrono::milliseconds> next(bool progressed);

 private:
  MonotonicClock clock_;
  std::optional<std::chrono::steady_clock::time_point> window_start_;
  int used_ = 0;
};

}  // namespace installer
