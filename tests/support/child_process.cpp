/*
 * Starts a test child with posix_spawn, optionally sending its stdout to a pipe or a file and its
 * stderr to a file. The child's environment is the parent's, minus overridden or unset names, plus
 * the overrides. A ChildProcess then reads piped output line by line against a deadline, waits for
 * the exit code, and can stop the child. Its state is the pid, the pipe's read end, buffered
 * unread output and a cached exit status. The destructor kills a child that was never reaped.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

// The parent's environment, copied into the child's.
extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// The variable name is the text before the first '=', or the whole entry if there is none. An
// overridden name is dropped here so it is not duplicated. A pattern ending in '*' matches by
// prefix, so "LC_*" drops LC_ALL.
bool left_out(std::string_view entry, const SpawnOptions& options) {
  const std::string_view name = entry.substr(0, entry.find('='));
  for (const auto& [set, value] : options.env) {
    if (name == set) return true;
  }
  return std::ranges::any_of(options.unset, [&](const std::string& pattern) {
    if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
    return name == pattern;
  });
}

// Kept parent entries come first, in their original order, followed by the overrides.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!left_out(*e, options)) out.emplace_back(*e);
  }
  for (const auto& [name, value] : options.env) out.push_back(name + "=" + value);
  return out;
}

// A normal exit gives its exit code, and death by a signal gives 128 plus the signal, so SIGKILL
// (9) gives 137. Any other status gives -1.
int decoded(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// File actions of posix_spawn, released on every path.
struct FileActions {
  // Destroyed in the destructor, so every early return releases it.
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected("no program given");
  int pipe_fds[2] = {-1, -1};
  FileActions files;
  if (options.pipe_stdout) {
    // Both ends get O_CLOEXEC. The dup2 onto stdout makes a copy without that flag, so the child
    // keeps only its stdout.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
    posix_spawn_file_actions_adddup2(&files.actions, pipe_fds[1], STDOUT_FILENO);
  } else if (options.stdout_file) {
    posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, options.stdout_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (options.stderr_file) {
    posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, options.stderr_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }

  // posix_spawn takes non-const char pointers, so argv is copied into strings that stay alive
  // until it returns.
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a usable path.
  const int failed = posix_spawn(&pid, argv[0], &files.actions, nullptr, argv.data(), envp.data());
  // The parent closes its write end whether or not the spawn succeeded, so reads see end-of-file
  // once the child's copy closes.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (failed != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    // posix_spawn returns the error number instead of setting errno.
    return std::unexpected("cannot start " + args[0] + ": " + std::strerror(failed));
  }
  return ChildProcess(pid, pipe_fds[0]);
}

// The moved-from object is left with pid and fd set to -1, so its destructor neither kills nor
// closes anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      pending_(std::move(other.pending_)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  // A child whose status is already cached is not signalled.
  if (pid_ > 0 && !status_) stop(SIGKILL);
  if (out_ >= 0) ::close(out_);
}

// A complete buffered line is returned first, without its newline, even after the pipe has closed.
// A trailing fragment with no newline stays in pending_ and is never returned. Every poll shares
// one deadline.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{out_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    // Interrupted calls retry with the time that is left.
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End-of-file or an error closes the pipe. The loop then returns any buffered line, or
    // std::nullopt.
    if (got <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

// Checks at least once, even with a zero limit, then polls every 20 ms. A timeout caches nothing,
// so a later call can wait again. A waitpid error caches -1.
std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decoded(status);
      return status_;
    }
    if (done < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sends the signal and waits up to 10 s, then sends SIGKILL and waits again. The result is the
// decoded status, so a child ended by SIGTERM (15) gives 143.
int ChildProcess::stop(int signal) {
  if (status_) return *status_;
  ::kill(pid_, signal);
  if (auto status = wait_for_exit(std::chrono::seconds(10))) return *status;
  ::kill(pid_, SIGKILL);
  return *wait_for_exit(std::chrono::hours(1));
}

}  // namespace testing_support
