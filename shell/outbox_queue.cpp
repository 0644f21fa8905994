#include "shell/outbox_queue.hpp"

namespace installer {

std::optional<std::chrono::milliseconds> OutboxQueue::push(Item item, Clock::time_point now) {
  const bool at_once = std::holds_alternative<Task>(item);
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
  if (scheduled_at_once_ || (scheduled_ && !at_once)) return std::nullopt;
  scheduled_ = true;
  scheduled_at_once_ = at_once;
  const auto since = now - last_hand_over_;
  if (at_once || since >= kFrame) return std::chrono::milliseconds::zero();
  // A quiet outbox hands over at once; right after a hand-over, what follows
  // waits for the rest of the frame and joins the same batch.
  return std::chrono::ceil<std::chrono::milliseconds>(kFrame - since);
}

std::deque<OutboxQueue::Item> OutboxQueue::take(Clock::time_point now) {
  std::deque<Item> items;
  std::lock_guard lock(mutex_);
  // A hand-over overtaken by an earlier one finds nothing, and must not hold
  // back the next messages by a frame.
  if (items_.empty()) return items;
  items.swap(items_);
  scheduled_ = false;
  scheduled_at_once_ = false;
  last_hand_over_ = now;
  return items;
}

}  // namespace installer
