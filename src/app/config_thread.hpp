#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace dossarim::app {

// The thread that builds the shell context at start-up: its name and its stack.
inline constexpr const char* kConfigThreadName = "config";
inline constexpr std::size_t kConfigThreadStackBytes = 8 * 1024 * 1024;

// Runs `job` on a new thread named kConfigThreadName (named before the job starts) with a
// stack of kConfigThreadStackBytes, and waits until it has ended. Fails with "unable to create
// thread with 8MiB stack: <system error>" when the thread cannot be started.
std::expected<void, std::string> run_on_config_thread(std::move_only_function<void()> job);

}  // namespace dossarim::app
