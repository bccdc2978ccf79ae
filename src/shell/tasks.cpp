#include "shell/tasks.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace dossarim::shell {
namespace {

// Workers running ordinary tasks beyond this many queue further tasks instead of starting a
// thread each. Workers running waiting tasks are not counted.
constexpr std::size_t kMaxWorkers = 64;

class WorkerPool {
 public:
  void submit(std::move_only_function<void()> task, bool waiting) {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(task), waiting});
    // Every waiting task may end up blocked, so one always gets a thread when no worker is
    // idle; ordinary tasks get one while the workers not held by waiting tasks are few.
    const bool busy = queue_.size() > idle_;
    if (busy && (waiting || workers_.size() - running_waiting_ < kMaxWorkers)) {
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
        if (task.waiting) ++running_waiting_;
      }
      task.run();
      if (task.waiting) {
        std::lock_guard lock(mutex_);
        --running_waiting_;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wakeup_;
  std::deque<Task> queue_;
  std::size_t idle_ = 0;
  std::size_t running_waiting_ = 0;    // workers running a waiting task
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
