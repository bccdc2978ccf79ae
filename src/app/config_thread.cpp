/*
 * Runs a single job on its own pthread with a fixed stack size and blocks until it finishes,
 * turning any pthread failure into an error string.
 */
#include "app/config_thread.hpp"

#include <pthread.h>

#include <cstring>

namespace dossarim::app {
namespace {

std::string cannot_start(int error) {
  return std::string("unable to create thread with 8MiB stack: ") + std::strerror(error);
}

// The pointer refers to the caller's job parameter, which stays alive because run_on_config_thread
// joins before returning.
void* run_job(void* data) {
  auto* job = static_cast<std::move_only_function<void()>*>(data);
  // Named from inside, so the name is in place before any of the job runs.
  (void)pthread_setname_np(pthread_self(), kConfigThreadName);  // a courtesy to debuggers
  (*job)();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_config_thread(std::move_only_function<void()> job) {
  pthread_attr_t attr;
  if (int error = pthread_attr_init(&attr); error != 0) return std::unexpected(cannot_start(error));
  // Destroys the attribute object on every return path once init has succeeded.
  struct AttrOwner {
    pthread_attr_t* attr;
    ~AttrOwner() { pthread_attr_destroy(attr); }
  } attr_owner{&attr};
  if (int error = pthread_attr_setstacksize(&attr, kConfigThreadStackBytes); error != 0) {
    return std::unexpected(cannot_start(error));
  }
  pthread_t thread;
  if (int error = pthread_create(&thread, &attr, run_job, &job); error != 0) {
    return std::unexpected(cannot_start(error));
  }
  // Joining makes the call synchronous: the job's effects are complete when this returns.
  if (int error = pthread_join(thread, nullptr); error != 0) {
    return std::unexpected(std::string("configuration thread lost: ") + std::strerror(error));
  }
  return {};
}

}  // namespace dossarim::app
