#pragma once
// What native code sends to the page, queued from any thread in the order it
// was posted, and when the window layer should hand it over. Channel messages
// queued together reach the page as one batch, and a stream of them is handed
// over at most once a frame: every hand-over costs the web process a turn of
// its script engine, so a long download costs as many as it lasts frames, not
// as many as it has pieces. Other work (settling a page call) is handed over
// at once, with every message queued before it: a page that awaits its calls
// one after another would otherwise wait a frame for each. Nothing is dropped
// or reordered.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace installer {

class OutboxQueue {
 public:
  using Clock = std::chrono::steady_clock;
  struct ChannelMessage {
    std::uint32_t channel;
    std::string json;
  };
  using Task = std::function<void()>;
  using Item = std::variant<ChannelMessage, Task>;

  // One display frame at 60 Hz: the page cannot show progress any faster.
  static constexpr std::chrono::milliseconds kFrame{16};

  // Queues `item`. When the caller must schedule a hand-over, how long from
  // now it should run; nothing when one already scheduled will take the item
  // soon enough.
  std::optional<std::chrono::milliseconds> push(Item item, Clock::time_point now);
  // Everything queued, in order, for a hand-over that begins at `now`.
  std::deque<Item> take(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::deque<Item> items_;
  // Set only while items wait: a hand-over is scheduled, and whether it runs at once.
  bool scheduled_ = false;
  bool scheduled_at_once_ = false;
  Clock::time_point last_hand_over_{};
};

}  // namespace installer
