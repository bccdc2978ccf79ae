// The worker pool: a bounded number of threads, a bounded queue whose overflow is refused
// rather than thrown, and admitted tasks that always run, even when no thread can be made.
#include "services/tasks.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "support/threads.hpp"

using namespace std::chrono_literals;
using dossarim::services::kMaxQueuedTasks;
using dossarim::services::kMaxWorkers;
using dossarim::services::run_admitted_task;
using dossarim::services::run_task;
using testing_support::process_thread_count;

namespace {

// Waits until `done` holds, or fails the test after a generous guard against a hang.
template <typename Condition>
bool eventually(Condition done) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(WorkerPool, OrdinaryTasksAllRunEvenBeyondThePoolLimit) {
  constexpr int kTasks = 500;
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(run_task([&done] { done.count_down(); }));
  done.wait();
  SUCCEED();
}

// Every worker busy and the queue full: the next task is refused, admitted work still gets
// in, the thread count stays within the bound, and everything accepted runs once freed.
TEST(WorkerPool, BoundsItsThreadsAndRefusesBeyondItsQueue) {
  const int threads_before = process_thread_count();
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  auto blocked = [&, release] {
    ++started;
    release.wait();
    ++finished;
  };

  int accepted = 0;
  for (std::size_t i = 0; i < kMaxWorkers; ++i) accepted += run_task(blocked) ? 1 : 0;
  const bool all_started = eventually([&] { return started.load() == int(kMaxWorkers); });
  for (std::size_t i = 0; i < kMaxQueuedTasks; ++i) accepted += run_task(blocked) ? 1 : 0;
  std::atomic<bool> refused_ran{false};
  const bool refused = !run_task([&] { refused_ran = true; });
  std::atomic<bool> admitted_ran{false};
  run_admitted_task([&] { admitted_ran = true; });
  const int threads_during = process_thread_count();

  release_promise.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load() == accepted && admitted_ran.load(); }));
  EXPECT_TRUE(all_started);
  EXPECT_EQ(accepted, int(kMaxWorkers + kMaxQueuedTasks));
  EXPECT_TRUE(refused);
  EXPECT_FALSE(refused_ran.load());
  EXPECT_LE(threads_during - threads_before, int(kMaxWorkers));
  // The pool serves again once it has room.
  std::promise<void> ran;
  ASSERT_TRUE(run_task([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

// The child of the test below: with no thread to be had, nothing throws; ordinary tasks
// are refused and admitted ones run on the caller. Once one thread can be made, every task
// queues behind it and runs. Exits 0 when all of that held.
int run_without_threads() {
  // The process limit counts every thread of the user, and root is exempt from it: the
  // child becomes "nobody", whose only process it is. At first it may make no thread; its
  // hard limit allows it one more later.
  const rlim_t own_threads = static_cast<rlim_t>(process_thread_count());
  const rlimit none{own_threads, own_threads + 1};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 11;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
  bool ran = false;
  if (run_task([&ran] { ran = true; })) return 12;
  if (ran) return 13;
  run_admitted_task([&ran] { ran = true; });
  if (!ran) return 14;

  const rlimit one{own_threads + 1, own_threads + 1};
  if (::setrlimit(RLIMIT_NPROC, &one) != 0) return 15;
  constexpr int kTasks = 200;
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    if (!run_task([&done] { done.count_down(); })) return 16;
  }
  done.wait();
  return process_thread_count() <= static_cast<int>(own_threads) + 1 ? 0 : 17;
}

TEST(WorkerPool, NoThreadToBeHadIsARefusalNotACrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(run_without_threads()), ::testing::ExitedWithCode(0), "");
}
