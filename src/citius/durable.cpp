#include "citius/durable.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace citius {

namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

CitiusError file_error(std::string_view step, int error) {
  return CitiusError{CitiusErrorCode::UnexpectedResponse,
                     std::string(step) + ": " + errno_text(error)};
}

// Six characters drawn uniformly from the ASCII letters and digits by the system's CSPRNG.
std::optional<std::string> random_name_part() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();  // rejection sampling bound
  std::string out;
  while (out.size() < 6) {
    std::array<unsigned char, 16> bytes{};
    const ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    for (ssize_t i = 0; i < got && out.size() < 6; ++i) {
      if (bytes[i] < kLimit) out += kAlphabet[bytes[i] % kAlphabet.size()];
    }
  }
  return out;
}

constexpr int kNameAttempts = 100;

// A name `prefix` + six random characters + `suffix` that `taken` refuses for none but EEXIST:
// the first one it accepts (0), or the errno that ended the search.
template <typename Take>
int draw_name(std::string_view prefix, std::string_view suffix, std::string& name, Take&& taken) {
  int error = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
    const auto random = random_name_part();
    if (!random) return errno;
    name = std::string(prefix) + *random + std::string(suffix);
    error = taken(name);
  }
  return error;
}

// ---- Flushing and naming, in the background --------------------------------------------

struct Job {
  int file;
  int folder;
  std::string hidden;  // the file's hidden name; empty when it has none
  std::string name;    // the name it gets once on disk
  std::promise<Result<void>> done;
};

// Gives an unnamed file its name: through its /proc entry, or by its descriptor where /proc
// is not mounted (which needs a privilege). Never replaces a file: EEXIST then. 0 or the errno.
int link_unnamed(const Job& job) {
  const std::string proc_path = "/proc/self/fd/" + std::to_string(job.file);
  if (::linkat(AT_FDCWD, proc_path.c_str(), job.folder, job.name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  const int error = errno;
  if (error != ENOENT) return error;
  if (::linkat(job.file, "", job.folder, job.name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return error;
}

// Moves a hidden name to the file's name, never over a file: a rename that refuses to replace,
// or where the file system has no such rename, a second link and the hidden one removed.
int rename_hidden(const Job& job) {
  if (::renameat2(job.folder, job.hidden.c_str(), job.folder, job.name.c_str(), RENAME_NOREPLACE) ==
      0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(job.folder, job.hidden.c_str(), job.folder, job.name.c_str(), 0) != 0) return errno;
  (void)::unlinkat(job.folder, job.hidden.c_str(), 0);
  return 0;
}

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

// For each file of a batch: fsync, its name, close; then one fsync of each folder they are
// in (which makes every name given in it before durable). A file that fails keeps no name.
void flush(std::vector<Job>& batch) {
  std::vector<int> errors(batch.size(), 0);
  std::vector<bool> named(batch.size(), false);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Job& job = batch[i];
    if (::fsync(job.file) != 0) {
      errors[i] = errno;
    } else {
      // On disk now: its pages need not stay in the cache, where a sync of a gigabyte of
      // documents would push out everything else (the page reads the file later, if at all).
      (void)::posix_fadvise(job.file, 0, 0, POSIX_FADV_DONTNEED);
      errors[i] = job.hidden.empty() ? link_unnamed(job) : rename_hidden(job);
      named[i] = errors[i] == 0;
    }
    if (::close(job.file) != 0 && errors[i] == 0) errors[i] = errno;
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
    Job& job = batch[i];
    if (errors[i] == 0) {
      job.done.set_value({});
    } else {
      // Only what this job made goes: its name, or its hidden name when it never got one.
      if (named[i]) {
        (void)::unlinkat(job.folder, job.name.c_str(), 0);
      } else if (!job.hidden.empty()) {
        (void)::unlinkat(job.folder, job.hidden.c_str(), 0);
      }
      job.done.set_value(std::unexpected(file_error("failed to persist temp file", errors[i])));
    }
    ::close(job.folder);
  }
}

// The one background thread of the process that flushes and names new files, in batches.
class Flusher {
 public:
  // Made once and never destroyed: the thread keeps running until the process ends (a
  // document still waiting then was never reported, and has no name).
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

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Whether a failure to make an unnamed file says the file system has none (EISDIR: a
// kernel that does not know O_TMPFILE reads it as O_DIRECTORY).
bool unnamed_files_refused(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

Result<void> Durability::wait() const {
  if (!done_.valid()) return {};
  return done_.get();
}

Result<NewFile> NewFile::create(const std::filesystem::path& dir, std::string prefix,
                                std::string suffix, Staging staging) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected_response("failed to create attachments dir: " + ec.message());

  // Everything below happens relative to the folder that was opened, so the file that is
  // named, or removed on failure, is in the folder that was made. O_PATH: making files in the
  // folder must not need the right to list it.
  const int folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::unexpected(file_error("failed to create attachments dir", errno));

  int file = -1;
  int error = 0;
  if (staging == Staging::Unnamed) {
    file = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (file < 0) error = errno;
  }
  std::string hidden;
  if (file < 0 && (staging == Staging::Hidden || unnamed_files_refused(error))) {
    error = draw_name("." + prefix, ".part", hidden, [&](const std::string& name) {
      file = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      0600);
      return file < 0 ? errno : 0;
    });
  }
  if (file < 0) {
    ::close(folder);
    return std::unexpected(file_error("failed to create temp file", error));
  }
  return NewFile(dir, folder, file, std::move(hidden), std::move(prefix), std::move(suffix));
}

NewFile::NewFile(std::filesystem::path dir, int folder, int file, std::string hidden,
                 std::string prefix, std::string suffix)
    : dir_(std::move(dir)),
      folder_(folder),
      file_(file),
      hidden_(std::move(hidden)),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)) {}

NewFile::NewFile(NewFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      folder_(std::exchange(other.folder_, -1)),
      file_(std::exchange(other.file_, -1)),
      hidden_(std::move(other.hidden_)),
      prefix_(std::move(other.prefix_)),
      suffix_(std::move(other.suffix_)) {}

NewFile::~NewFile() {
  if (file_ >= 0) {
    ::close(file_);
    // An unnamed file is gone with its descriptor; a hidden name is removed.
    if (!hidden_.empty()) (void)::unlinkat(folder_, hidden_.c_str(), 0);
  }
  if (folder_ >= 0) ::close(folder_);
}

Result<void> NewFile::write(std::string_view bytes) {
  if (write_all(file_, bytes)) return {};
  return std::unexpected(file_error("failed to write temp file", errno));
}

Result<std::pair<std::filesystem::path, Durability>> NewFile::keep() && {
  std::string name;
  const int error = draw_name(prefix_, suffix_, name, [&](const std::string& candidate) {
    struct stat existing {};
    if (::fstatat(folder_, candidate.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return errno == ENOENT ? 0 : errno;
  });
  if (error != 0) return std::unexpected(file_error("failed to create temp file", error));
  std::filesystem::path path = dir_ / name;
  Job job{std::exchange(file_, -1),
          std::exchange(folder_, -1),
          std::move(hidden_),
          std::move(name),
          {}};
  return std::pair{std::move(path), Durability(Flusher::instance().submit(std::move(job)))};
}

}  // namespace citius
