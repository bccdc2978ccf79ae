#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "services/task_runner.hpp"

namespace dossarim::services {

// The shell's worker pool: at most kMaxWorkers threads, started as work arrives; beyond them
// at most kMaxQueuedTasks tasks wait for a free worker, and any more are refused (their
// commands fail with kTooManyTasks).
inline constexpr std::size_t kMaxWorkers = 64;
inline constexpr std::size_t kMaxQueuedTasks = 1024;

// Starts `task` on the worker pool, creating the pool on first use; returns at once. False
// when the task was refused (the queue is full, or no worker exists and none can be
// started): the task is then destroyed without running. Never throws.
bool run_task(std::move_only_function<void()> task) noexcept;

// Starts `task` on the worker pool and never refuses it: for work that has been admitted
// already (a command that was handed the client lock). When no worker exists and none can
// be started, it runs on the calling thread. Never throws out of the pool.
void run_admitted_task(std::move_only_function<void()> task) noexcept;

}  // namespace dossarim::services
