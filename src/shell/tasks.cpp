#include "shell/tasks.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace dossarim::shell {
namespace {

// Workers beyond this many queue their tasks instead of starting a thread each.
constexpr std::size_t kMaxWorkers = 64;

class WorkerPool {
 public:
  void submit(std::move_only_function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && workers_.size() < kMaxWorkers) {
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
  void work(std::stop_token stop) {
    while (true) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        const bool got = wakeup_.wait(lock, stop, [this] { return !queue_.empty(); });
        --idle_;
        if (!got) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wakeup_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t idle_ = 0;
  std::vector<std::jthread> workers_;  // last member: stopped and joined first
};

WorkerPool& pool() {
  static WorkerPool instance;
  return instance;
}

}  // namespace

void run_task(std::move_only_function<void()> task) {
  pool().submit(std::move(task));
}

}  // namespace dossarim::shell
