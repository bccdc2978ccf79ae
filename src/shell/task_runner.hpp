#pragma once

#include <functional>
#include <thread>

namespace dossarim::shell {

// Starts a task away from the calling thread and returns at once. Services that wait on the
// network take one, so the program can hand them its worker pool.
using TaskRunner = std::function<void(std::move_only_function<void()>)>;

// A runner that starts one detached thread per task.
inline void run_on_new_thread(std::move_only_function<void()> task) {
  std::thread(std::move(task)).detach();
}

}  // namespace dossarim::shell
