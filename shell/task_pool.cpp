/*
 * Runs posted tasks on worker threads that share one queue under one mutex; destruction lets them
 * empty the queue before joining them.
 */
#include "shell/task_pool.hpp"

#include "platform/fatal_signals.hpp"

namespace installer {

TaskPool::TaskPool(unsigned workers, PoolGrowth growth) : growth_(growth) {
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Tasks queued before this one have claimed idle workers already.
    if (growth_ == PoolGrowth::on_demand && tasks_.size() > idle_) {
      threads_.emplace_back([this] { work(); });
    }
  }
  wake_.notify_one();
}

void TaskPool::work() {
  platform::give_thread_signal_stack();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      // Waking to an empty queue means stopping; tasks still queued run first.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs unlocked, so a task may post another.
    task();
  }
}

}  // namespace installer
