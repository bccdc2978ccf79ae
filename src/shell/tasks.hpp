#pragma once

#include <functional>

namespace dossarim::shell {

// Starts `task` on the shell's worker pool, creating the pool on first use; returns at once.
// The pool grows when every worker is busy, so a task that waits (for the client lock, for
// the portal) never keeps a queued task from starting.
void run_task(std::move_only_function<void()> task);

}  // namespace dossarim::shell
