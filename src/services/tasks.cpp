#include "services/tasks.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace dossarim::services {
namespace {

// A worker with nothing to do for this long ends; the next busy moment starts it again.
constexpr auto kIdleWorkerLifetime = std::chrono::seconds(30);

class WorkerPool {
 public:
  // Queues `task` and makes sure a worker will take it. False when the task is refused: it
  // then stays in `task`.
  bool submit(std::move_only_function<void()>& task, bool admitted) noexcept {
    const std::lock_guard lock(mutex_);
    if (!admitted && queue_.size() >= kMaxQueuedTasks) return false;
    try {
      queue_.push_back(std::move(task));
    } catch (...) {
      return false;  // nothing was moved
    }
    if (idle_ >= queue_.size()) {
      wakeup_.notify_one();
      return true;
    }
    if (workers_ < kMaxWorkers && start_worker()) return true;
    if (workers_ > 0) return true;  // a busy worker takes it when done
    // No worker exists and none can be started: nobody would ever run it.
    task = std::move(queue_.back());
    queue_.pop_back();
    return false;
  }

 private:
  // Called with mutex_ held.
  bool start_worker() noexcept {
    try {
      std::thread([this] { work(); }).detach();
    } catch (...) {
      return false;  // out of threads or memory: the queue waits for the workers there are
    }
    ++workers_;
    return true;
  }

  void work() noexcept {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      const bool got =
          wakeup_.wait_for(lock, kIdleWorkerLifetime, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --workers_;
        return;
      }
      std::move_only_function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task settles its own reply; what it throws must not end the process.
      }
      task = nullptr;  // its captures are released outside the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
};

// Never destroyed: detached workers may still wait on it while the process ends.
WorkerPool& pool() {
  alignas(WorkerPool) static std::byte storage[sizeof(WorkerPool)];
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): built in place, never destroyed
  static WorkerPool* const instance = ::new (storage) WorkerPool;
  return *instance;
}

}  // namespace

bool run_task(std::move_only_function<void()> task) noexcept {
  return pool().submit(task, false);
}

void run_admitted_task(std::move_only_function<void()> task) noexcept {
  if (pool().submit(task, true)) return;
  try {
    task();
  } catch (...) {
    // As on a worker: the task settles its own reply.
  }
}

}  // namespace dossarim::services
