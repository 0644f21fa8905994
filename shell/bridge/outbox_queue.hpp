#pragma once
// What native code sends to the page, queued from any thread in the order it
// was posted, and when the window layer should hand it over. Channel messages
// queued together reach the page as one batch, and a stream of them is handed
// over at most once a frame: every hand-over costs the web process a turn of
// its script engine, so a long download costs as many as it lasts frames, not
// as many as it has pieces. Other work (settling a page call) is handed over
// at once, with every message queued before it: a page that awaits its calls
// one after another would otherwise wait a frame for each. A hand-over takes
// at most about kHandOverBytes of messages; the rest follows on the next turn
// of the main loop, so that a stream of large messages (a response body in
// pieces) never holds other answers up for long; and a worker that streams
// waits while a hand-over's worth is queued, so the queue never holds much
// more (nor does an answer queued behind it wait long). Nothing is dropped or
// reordered.

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  // Handing messages to the page costs the main thread about 5 to 12 ms a
  // MiB (copying and converting them for the web process: 0.2 to 0.5 s for
  // the 43 MiB of Base64 of a 32 MiB response, on two busy cores), and a
  // hand-over is one turn of the main loop.
  static constexpr std::size_t kHandOverBytes = 1024 * 1024;

  struct HandOver {
    std::deque<Item> items;
    // Items are left for the next hand-over, which the caller schedules at once.
    bool more = false;
  };

  // Queues `item`. When the caller must schedule a hand-over, how long from
  // now it should run; nothing when one already scheduled will take the item
  // soon enough.
  std::optional<std::chrono::milliseconds> push(Item item, Clock::time_point now);
  // What is queued, in order, for a hand-over that begins at `now`: all of
  // it, or as far as kHandOverBytes of messages reach (always one item).
  HandOver take(Clock::time_point now);
  // Returns once fewer than kHandOverBytes of messages wait. Never on the
  // thread that hands over: only a hand-over makes room.
  void wait_for_room();

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Item> items_;
  std::size_t queued_bytes_ = 0;  // of the messages in items_
  // Set only while items wait: a hand-over is scheduled, and whether it runs at once.
  bool scheduled_ = false;
  bool scheduled_at_once_ = false;
  Clock::time_point last_hand_over_{};
};

}  // namespace installer
