#include "citius/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace citius {

namespace {

struct Job {
  int file;
  int folder;
  std::string name;
  std::promise<Result<void>> done;
};

// Flushes the folder `folder` refers to (which may be an O_PATH descriptor); 0 or the errno.
// A folder that may be written but not read cannot be opened to be flushed: its new names
// reach the disk with the file system's own writeback then.
int flush_folder(int folder) {
  const int readable = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return errno == EACCES ? 0 : errno;
  const int error = ::fsync(readable) == 0 ? 0 : errno;
  ::close(readable);
  return error;
}

// fsync and close of each file of a batch, then one fsync of each folder they are in (which
// makes every name created in it before durable); a file whose flush failed is removed.
void flush(std::vector<Job>& batch) {
  std::vector<int> errors(batch.size(), 0);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (::fsync(batch[i].file) != 0) {
      errors[i] = errno;
    } else {
      // On disk now: its pages need not stay in the cache, where a sync of a gigabyte of
      // documents would push out everything else (the page reads the file later, if at all).
      (void)::posix_fadvise(batch[i].file, 0, 0, POSIX_FADV_DONTNEED);
    }
    if (::close(batch[i].file) != 0 && errors[i] == 0) errors[i] = errno;
  }
  std::set<std::pair<dev_t, ino_t>> synced_folders;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (errors[i] != 0) continue;
    struct stat folder {};
    if (::fstat(batch[i].folder, &folder) != 0) {
      errors[i] = errno;
    } else if (!synced_folders.contains({folder.st_dev, folder.st_ino})) {
      if (const int error = flush_folder(batch[i].folder); error != 0) {
        errors[i] = error;
      } else {
        synced_folders.insert({folder.st_dev, folder.st_ino});
      }
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (errors[i] == 0) {
      batch[i].done.set_value({});
    } else {
      ::unlinkat(batch[i].folder, batch[i].name.c_str(), 0);
      batch[i].done.set_value(std::unexpected(
          CitiusError{CitiusErrorCode::UnexpectedResponse,
                      std::string("failed to persist temp file: ") + std::strerror(errors[i])}));
    }
    ::close(batch[i].folder);
  }
}

// One background thread of the process that runs the jobs handed to it, in order, taking
// all those waiting at once as a batch. Made once and never destroyed: the thread keeps
// running until the process ends (a job still waiting then was never needed).
template <typename Job>
class BatchThread {
 public:
  explicit BatchThread(void (*run_batch)(std::vector<Job>&)) : run_batch_(run_batch) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {  // NOLINT(bugprone-empty-catch): without a thread, jobs run at once
    }
  }
  ~BatchThread() = delete;
  BatchThread(const BatchThread&) = delete;
  BatchThread& operator=(const BatchThread&) = delete;

  void submit(Job job) {
    std::unique_lock lock(mutex_);
    // A child made by fork() has no copy of the thread: it runs its jobs itself.
    if (!thread_.joinable() || ::getpid() != owner_) {
      lock.unlock();
      std::vector<Job> alone;
      alone.push_back(std::move(job));
      run_batch_(alone);
      return;
    }
    queue_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      std::vector<Job> batch = std::exchange(queue_, {});
      lock.unlock();
      run_batch_(batch);
      lock.lock();
    }
  }

  void (*run_batch_)(std::vector<Job>&);
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job> queue_;
  pid_t owner_ = ::getpid();  // the process the thread runs in
  std::thread thread_;
};

// The thread that flushes new files.
BatchThread<Job>& flusher() {
  static auto* const thread =
      new BatchThread<Job>(flush);  // NOLINT(cppcoreguidelines-owning-memory)
  return *thread;
}

using Task = std::move_only_function<void()>;

void run_tasks(std::vector<Task>& batch) {
  for (Task& task : batch) task();
}

// The thread for short file work done ahead of need; apart from the flusher, whose fsyncs
// may take long.
BatchThread<Task>& file_worker() {
  static auto* const thread =
      new BatchThread<Task>(run_tasks);  // NOLINT(cppcoreguidelines-owning-memory)
  return *thread;
}

}  // namespace

Result<void> Durability::wait() const {
  if (!done_.valid()) return {};
  return done_.get();
}

Durability make_durable(int file, int folder, std::string name) {
  Job job{file, folder, std::move(name), {}};
  std::shared_future<Result<void>> done = job.done.get_future().share();
  flusher().submit(std::move(job));
  return Durability(std::move(done));
}

void run_in_background(std::move_only_function<void()> task) {
  file_worker().submit(std::move(task));
}

}  // namespace citius
