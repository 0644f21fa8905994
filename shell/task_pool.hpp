#pragma once
// The shell's asynchronous runtime: worker threads running queued tasks. Long
// commands run here so the main thread keeps answering.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace installer {

// The installer's pool for asynchronous commands; the benchmarks run with the same.
inline constexpr unsigned kWorkerThreads = 4;

// Whether a task may wait for a worker. The page's requests may stall for as
// long as their servers do, so their lane adds a worker whenever none is free.
enum class PoolGrowth { fixed, on_demand };

class TaskPool {
 public:
  explicit TaskPool(unsigned workers, PoolGrowth growth = PoolGrowth::fixed);
  ~TaskPool();  // finishes queued tasks, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);

 private:
  void work();

  const PoolGrowth growth_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::size_t idle_ = 0;  // workers waiting for a task
  std::vector<std::thread> threads_;
};

// The runtime's two lanes. The installation's commands have one of their own:
// however many of the page's requests stall, a download, a verification or an
// installation never waits behind them.
struct TaskLanes {
  TaskPool commands{kWorkerThreads};
  TaskPool page{kWorkerThreads, PoolGrowth::on_demand};
};

}  // namespace installer
