#include "shell/bridge/task_pool.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace installer {
namespace {

using namespace std::chrono_literals;

// Threads of this process as the kernel counts them: a worker that ended
// leaves the list even before it is joined.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Tasks that hold their worker until let go, counting how many have started and ended.
class HeldTasks {
 public:
  std::function<void()> task() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      ++ended_;
      changed_.notify_all();
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_started(int count) {
    return wait([&] { return started_ >= count; });
  }
  bool wait_ended(int count) {
    return wait([&] { return ended_ >= count; });
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  template <typename Check>
  bool wait(Check check) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, check);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int ended_ = 0;
  bool released_ = false;
};

// Polls the kernel's count until it falls to `count`; no event says when a thread is gone.
bool threads_fall_to(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (thread_count() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(TaskPoolTest, AGrowingPoolStopsAtItsBoundQueuesTheRestAndLetsIdleWorkersGo) {
  constexpr unsigned kOwn = 2;
  constexpr unsigned kMax = 8;
  constexpr int kStalled = 200;
  HeldTasks held;
  {
    TaskPool pool(kOwn, PoolGrowth{kMax, 20ms});
    const std::size_t idle = thread_count();

    for (int i = 0; i < kStalled; ++i) pool.post(held.task());
    ASSERT_TRUE(held.wait_started(kMax));
    // Workers are added as tasks are posted: every post has returned, so the
    // pool is as large as it will get while they stall.
    EXPECT_LE(thread_count(), idle - kOwn + kMax);
    EXPECT_EQ(held.started(), static_cast<int>(kMax));

    held.release();
    ASSERT_TRUE(held.wait_ended(kStalled)) << "the queued tasks did not all run";
    EXPECT_TRUE(threads_fall_to(idle)) << thread_count() << " threads, " << idle << " when idle";

    // Workers that went are added again when needed.
    HeldTasks again;
    for (unsigned i = 0; i < kMax; ++i) pool.post(again.task());
    EXPECT_TRUE(again.wait_started(kMax));
    again.release();
    EXPECT_TRUE(again.wait_ended(kMax));
  }
}

TEST(TaskPoolTest, AFixedPoolRunsItsTasksOnItsOwnWorkers) {
  HeldTasks held;
  TaskPool pool(2);
  const std::size_t idle = thread_count();
  for (int i = 0; i < 5; ++i) pool.post(held.task());
  ASSERT_TRUE(held.wait_started(2));
  EXPECT_EQ(thread_count(), idle);
  EXPECT_EQ(held.started(), 2);
  held.release();
  EXPECT_TRUE(held.wait_ended(5));
}

}  // namespace
}  // namespace installer
