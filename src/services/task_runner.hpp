#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "services/service.hpp"

namespace dossarim::services {

// Starts a task away from the calling thread and returns at once: true when it was started,
// false when it was refused (the task is then destroyed without running). Never throws.
// Services that wait on the network take one, so the program can hand them its worker pool.
using TaskRunner = std::function<bool(std::move_only_function<void()>)>;

// The failure of a command whose task was refused.
inline constexpr std::string_view kTooManyTasks = "too many commands are running; try again later";

// A runner that starts one detached thread per task; false when no thread can be started.
inline bool run_on_new_thread(std::move_only_function<void()> task) noexcept {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// Starts `task` through `run`; when it is refused, `respond` fails with kTooManyTasks.
inline void run_or_refuse(const TaskRunner& run, const Responder& respond,
                          std::move_only_function<void()> task) {
  if (!run(std::move(task))) respond(std::unexpected(Json(std::string(kTooManyTasks))));
}

}  // namespace dossarim::services
