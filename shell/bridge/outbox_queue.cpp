#include "shell/bridge/outbox_queue.hpp"

namespace installer {

std::optional<std::chrono::milliseconds> OutboxQueue::push(Item item, Clock::time_point now) {
  const bool at_once = std::holds_alternative<Task>(item);
  std::lock_guard lock(mutex_);
  if (const auto* message = std::get_if<ChannelMessage>(&item))
    queued_bytes_ += message->json.size();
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

OutboxQueue::HandOver OutboxQueue::take(Clock::time_point now) {
  HandOver hand_over;
  std::lock_guard lock(mutex_);
  // A hand-over overtaken by an earlier one finds nothing, and must not hold
  // back the next messages by a frame.
  if (items_.empty()) return hand_over;
  std::size_t bytes = 0;
  while (!items_.empty()) {
    const auto* message = std::get_if<ChannelMessage>(&items_.front());
    const std::size_t size = message ? message->json.size() : 0;
    if (!hand_over.items.empty() && bytes + size > kHandOverBytes) break;
    bytes += size;
    hand_over.items.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  queued_bytes_ -= bytes;
  room_.notify_all();
  hand_over.more = !items_.empty();
  scheduled_ = hand_over.more;
  scheduled_at_once_ = hand_over.more;
  last_hand_over_ = now;
  return hand_over;
}

void OutboxQueue::wait_for_room() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [this] { return queued_bytes_ < kHandOverBytes; });
}

}  // namespace installer
