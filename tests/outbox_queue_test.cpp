#include "shell/bridge/outbox_queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace installer {
namespace {

using std::chrono::milliseconds;
using Clock = OutboxQueue::Clock;

OutboxQueue::Item message(std::string text) {
  return OutboxQueue::ChannelMessage{1, std::move(text)};
}

// What a hand-over brings, messages by their text and tasks as "task".
std::vector<std::string> names(const std::deque<OutboxQueue::Item>& items) {
  std::vector<std::string> result;
  for (const auto& item : items) {
    const auto* text = std::get_if<OutboxQueue::ChannelMessage>(&item);
    result.push_back(text ? text->json : "task");
  }
  return result;
}

TEST(OutboxQueue, AQuietOutboxHandsOverAtOnceAndAStreamOnceAFrame) {
  OutboxQueue queue;
  const Clock::time_point start{milliseconds(1000)};
  EXPECT_EQ(queue.push(message("a"), start), milliseconds(0));
  // Already scheduled: the same hand-over takes it.
  EXPECT_EQ(queue.push(message("b"), start), std::nullopt);
  EXPECT_EQ(names(queue.take(start).items), (std::vector<std::string>{"a", "b"}));

  // Right after a hand-over, the next message waits out the frame.
  EXPECT_EQ(queue.push(message("c"), start + milliseconds(5)), milliseconds(11));
  EXPECT_EQ(queue.push(message("d"), start + milliseconds(9)), std::nullopt);
  EXPECT_EQ(names(queue.take(start + milliseconds(16)).items),
            (std::vector<std::string>{"c", "d"}));
  // A frame or more later it goes at once.
  EXPECT_EQ(queue.push(message("e"), start + milliseconds(40)), milliseconds(0));
}

TEST(OutboxQueue, AnAnswerGoesAtOnceWithTheMessagesBeforeIt) {
  OutboxQueue queue;
  const Clock::time_point start{milliseconds(1000)};
  queue.push(message("a"), start);
  queue.take(start);
  // A message waits for the frame; the answer behind it does not, and the
  // hand-over it asks for brings both, in order.
  EXPECT_EQ(queue.push(message("b"), start + milliseconds(1)), milliseconds(15));
  EXPECT_EQ(queue.push([] {}, start + milliseconds(2)), milliseconds(0));
  EXPECT_EQ(queue.push(message("c"), start + milliseconds(3)), std::nullopt);
  EXPECT_EQ(names(queue.take(start + milliseconds(3)).items),
            (std::vector<std::string>{"b", "task", "c"}));

  // The frame's hand-over, overtaken, finds nothing and holds nothing back.
  EXPECT_TRUE(queue.take(start + milliseconds(16)).items.empty());
  EXPECT_EQ(queue.push(message("d"), start + milliseconds(20)), milliseconds(0));

  // Answers one after another, each right after the last hand-over: none waits.
  for (int turn = 0; turn < 3; ++turn) {
    const auto now = start + milliseconds(40 + turn);
    queue.take(now);
    EXPECT_EQ(queue.push([] {}, now), milliseconds(0)) << "turn " << turn;
  }
}

TEST(OutboxQueue, LargeMessagesAreHandedOverAMiBATurnAndTheAnswerBehindThemLast) {
  OutboxQueue queue;
  const Clock::time_point start{milliseconds(1000)};
  const std::string quarter(OutboxQueue::kHandOverBytes / 4, 'q');
  const std::string whole(OutboxQueue::kHandOverBytes + 1, 'w');
  for (int i = 0; i < 6; ++i) queue.push(message(quarter), start);
  queue.push(message(whole), start);
  EXPECT_EQ(queue.push([] {}, start), milliseconds(0));

  auto first = queue.take(start);
  EXPECT_EQ(first.items.size(), 4u);
  EXPECT_TRUE(first.more);
  // Scheduled already, by whoever took the first part.
  EXPECT_EQ(queue.push(message("late"), start + milliseconds(1)), std::nullopt);
  auto second = queue.take(start + milliseconds(1));
  EXPECT_EQ(second.items.size(), 2u);
  EXPECT_TRUE(second.more);
  // One message above the limit still goes, alone.
  auto third = queue.take(start + milliseconds(2));
  EXPECT_EQ(names(third.items), (std::vector<std::string>{whole}));
  EXPECT_TRUE(third.more);
  auto last = queue.take(start + milliseconds(3));
  EXPECT_EQ(names(last.items), (std::vector<std::string>{"task", "late"}));
  EXPECT_FALSE(last.more);
  EXPECT_EQ(queue.push(message("next"), start + milliseconds(30)), milliseconds(0));
}

TEST(OutboxQueue, AStreamWaitsWhileAHandOversWorthIsQueued) {
  OutboxQueue queue;
  const Clock::time_point start{milliseconds(1000)};
  queue.wait_for_room();  // an empty queue has room
  queue.push(message(std::string(OutboxQueue::kHandOverBytes - 1, 'a')), start);
  queue.wait_for_room();
  queue.push(message("b"), start);
  auto waited = std::async(std::launch::async, [&] { queue.wait_for_room(); });
  EXPECT_EQ(waited.wait_for(milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(queue.take(start).items.size(), 2u);
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace installer
