#pragma once

#include <functional>

namespace dossarim::shell {

// Starts `task` on the shell's worker pool, creating the pool on first use; returns at once.
// The pool grows when every worker is busy, up to a limit on the tasks started this way;
// beyond it tasks queue until a worker is free.
void run_task(std::move_only_function<void()> task);

// Starts `task` like run_task, for a task that may wait without a time limit for a lock that
// another task holds (the client lock). Such tasks never count against the limit: however
// many of them wait, every other task still gets a worker at once.
void run_waiting_task(std::move_only_function<void()> task);

}  // namespace dossarim::shell
