#include "citius/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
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

// The one background thread of the process that flushes new files, in batches.
class Flusher {
 public:
  // Made once and never destroyed: the thread keeps running until the process ends (a
  // document still waiting then was never reported).
  static Flusher& instance() {
    static Flusher* const flusher = new Flusher;  // NOLINT(cppcoreguidelines-owning-memory)
    return *flusher;
  }

  std::shared_future<Result<void>> submit(Job job) {
    std::shared_future<Result<void>> done = job.done.get_future().share();
    std::unique_lock lock(mutex_);
    // A child made by fork() has no copy of the thread: it flushes its files itself.
    if (!thread_.joinable() || ::getpid() != owner_) {
      lock.unlock();
      std::vector<Job> alone;
      alone.push_back(std::move(job));
      flush(alone);
      return done;
    }
    queue_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
    return done;
  }

  ~Flusher() = delete;
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

 private:
  Flusher() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {  // NOLINT(bugprone-empty-catch): without a thread, files flush at once
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      std::vector<Job> batch = std::exchange(queue_, {});
      lock.unlock();
      flush(batch);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job> queue_;
  pid_t owner_ = ::getpid();  // the process the thread runs in
  std::thread thread_;
};

}  // namespace

Result<void> Durability::wait() const {
  if (!done_.valid()) return {};
  return done_.get();
}

Durability make_durable(int file, int folder, std::string name) {
  return Durability(Flusher::instance().submit(Job{file, folder, std::move(name), {}}));
}

}  // namespace citius
