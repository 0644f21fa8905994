#pragma once
// The shell's asynchronous runtime: worker threads running queued tasks. Long
// commands run here so the main thread keeps answering.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace installer {

// The installer's pool for asynchronous commands; the benchmarks run with the same.
inline constexpr unsigned kWorkerThreads = 4;

// How a pool may grow beyond its own workers: one more whenever a task finds
// none free, up to `max_workers` in all (later tasks wait in the queue), and
// each one added ends once it has waited `idle_timeout` for a task.
struct PoolGrowth {
  unsigned max_workers;
  std::chrono::milliseconds idle_timeout;
};

// The page's requests may stall for as long as their servers do, and a page
// that keeps sending them must not make the host hold a thread for each: 16
// stalled requests still leave the lane free for the rest, and more wait.
inline constexpr PoolGrowth kPageLaneGrowth{16, std::chrono::seconds(10)};

class TaskPool {
 public:
  explicit TaskPool(unsigned workers, std::optional<PoolGrowth> growth = std::nullopt);
  ~TaskPool();  // finishes queued tasks, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);

 private:
  void add_worker(bool stays);  // with mutex_ held
  void work(bool stays);
  void join_ended();  // with mutex_ held

  const std::optional<PoolGrowth> growth_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::size_t idle_ = 0;  // workers waiting for a task
  std::map<std::thread::id, std::thread> threads_;
  // Added workers that ended when idle, to be joined by the next post (or the
  // destructor): a thread cannot join itself.
  std::vector<std::thread> ended_;
};

// The runtime's two lanes. The installation's commands have one of their own:
// however many of the page's requests stall, a download, a verification or an
// installation never waits behind them.
struct TaskLanes {
  TaskPool commands{kWorkerThreads};
  TaskPool page{kWorkerThreads, kPageLaneGrowth};
};

}  // namespace installer
