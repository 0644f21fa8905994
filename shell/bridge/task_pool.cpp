#include "shell/bridge/task_pool.hpp"

#include "platform/fatal_signals.hpp"

namespace installer {

TaskPool::TaskPool(unsigned workers, std::optional<PoolGrowth> growth) : growth_(growth) {
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < workers; ++i) add_worker(/*stays=*/true);
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // From here on no worker takes itself out of the map.
  for (auto& [id, thread] : threads_) thread.join();
  join_ended();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    join_ended();
    tasks_.push_back(std::move(task));
    // Tasks queued before this one have claimed idle workers already.
    if (growth_ && tasks_.size() > idle_ && threads_.size() < growth_->max_workers) {
      add_worker(/*stays=*/false);
    }
  }
  wake_.notify_one();
}

void TaskPool::add_worker(bool stays) {
  std::thread thread([this, stays] { work(stays); });
  const auto id = thread.get_id();
  threads_.emplace(id, std::move(thread));
}

void TaskPool::join_ended() {
  for (auto& thread : ended_) thread.join();
  ended_.clear();
}

void TaskPool::work(bool stays) {
  platform::give_thread_signal_stack();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      const auto ready = [this] { return stopping_ || !tasks_.empty(); };
      bool idled_out = false;
      if (stays) {
        wake_.wait(lock, ready);
      } else {
        idled_out = !wake_.wait_for(lock, growth_->idle_timeout, ready);
      }
      --idle_;
      if (tasks_.empty()) {
        // The destructor joins whatever is left in the map; an added worker
        // that ends on its own hands its thread over to the next post.
        if (idled_out) {
          auto self = threads_.find(std::this_thread::get_id());
          ended_.push_back(std::move(self->second));
          threads_.erase(self);
        }
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace installer
