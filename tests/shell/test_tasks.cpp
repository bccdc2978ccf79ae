// The worker pool: tasks that wait for a lock held elsewhere never keep other tasks from
// starting, however many of them there are.
#include "shell/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

TEST(WorkerPool, AnyNumberOfWaitingTasksLeavesRoomForOthers) {
  // More waiting tasks than the pool would ever start for ordinary work.
  constexpr int kWaiting = 150;
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::atomic<int> waiting{0};
  std::latch all_done(kWaiting);
  for (int i = 0; i < kWaiting; ++i) {
    dossarim::shell::run_waiting_task([&, release] {
      ++waiting;
      release.wait();
      all_done.count_down();
    });
  }

  // An ordinary task still starts while they wait ...
  std::promise<void> ran;
  auto ran_future = ran.get_future();
  dossarim::shell::run_task([&ran] { ran.set_value(); });
  const bool started = ran_future.wait_for(30s) == std::future_status::ready;
  // ... and each waiting task has a worker of its own (none is queued behind the others).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (waiting.load() < kWaiting && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const int waiting_at_once = waiting.load();

  release_promise.set_value();
  all_done.wait();
  EXPECT_TRUE(started);
  EXPECT_EQ(waiting_at_once, kWaiting);
}

TEST(WorkerPool, OrdinaryTasksAllRunEvenBeyondThePoolLimit) {
  constexpr int kTasks = 500;
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) dossarim::shell::run_task([&done] { done.count_down(); });
  done.wait();
  SUCCEED();
}
