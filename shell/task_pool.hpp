#pragma once
// The shell's asynchronous runtime: a fixed set of worker threads running
// queued tasks. Long commands run here so the main thread keeps answering.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace installer {

// The installer's pool for asynchronous commands; the benchmarks run with the same.
inline constexpr unsigned kWorkerThreads = 4;

class TaskPool {
 public:
  explicit TaskPool(unsigned workers);
  ~TaskPool();  // finishes queued tasks, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace installer
