#include "shell/tasks.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace dossarim::shell {
namespace {

// Ordinary tasks beyond this many (queued or running) wait for one of them to end instead of
// starting a thread each. Waiting tasks are not counted.
constexpr std::size_t kMaxOrdinaryTasks = 64;

class WorkerPool {
 public:
  void submit(std::move_only_function<void()> task, bool waiting) {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(task), waiting});
    if (!waiting) ++ordinary_;
    // Every task submitted while no worker is free brings a worker of its own, so a waiting
    // task never depends on another waiting task ending; only ordinary tasks beyond the
    // limit wait for ordinary ones to end.
    const bool busy = queue_.size() > idle_;
    if (busy && (waiting || ordinary_ <= kMaxOrdinaryTasks)) {
      workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    } else {
      wakeup_.notify_one();
    }
  }

  ~WorkerPool() {
    for (auto& worker : workers_) worker.request_stop();
    // jthread joins on destruction.
  }

 private:
  struct Task {
    std::move_only_function<void()> run;
    bool waiting = false;
  };

  void work(std::stop_token stop) {
    while (true) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        const bool got = wakeup_.wait(lock, stop, [this] { return !queue_.empty(); });
        --idle_;
        if (!got) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task.run();
      if (!task.waiting) {
        std::lock_guard lock(mutex_);
        --ordinary_;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wakeup_;
  std::deque<Task> queue_;
  std::size_t idle_ = 0;
  std::size_t ordinary_ = 0;           // ordinary tasks queued or running
  std::vector<std::jthread> workers_;  // last member: stopped and joined first
};

WorkerPool& pool() {
  static WorkerPool instance;
  return instance;
}

}  // namespace

void run_task(std::move_only_function<void()> task) {
  pool().submit(std::move(task), false);
}

void run_waiting_task(std::move_only_function<void()> task) {
  pool().submit(std::move(task), true);
}

}  // namespace dossarim::shell
