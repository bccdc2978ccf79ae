#pragma once

// A program started by a test: its environment adjusted, its standard output read line by
// line through a pipe or sent to a file, and its end awaited with a time limit. A child that
// is still running when its owner goes is killed and reaped.
//
//   testing_support::SpawnOptions options;
//   options.argv = {"/path/to/program"};
//   options.pipe_stdout = true;
//   auto portal = testing_support::ChildProcess::spawn(options);
//   auto line = portal->read_line(10s);
//   portal->stop(SIGTERM);

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path (no PATH search)
  // Variables set for the child, replacing the test's own value of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables of the test's environment left out, by name or by prefix ending in "*".
  std::vector<std::string> unset;
  // Standard output: a pipe read with read_line(), else this file when given, else the test's.
  bool pipe_stdout = false;
  std::optional<std::filesystem::path> stdout_file;
  // Standard error: inherited when absent, else this file.
  std::optional<std::filesystem::path> stderr_file;
};

class ChildProcess {
 public:
  // Starts the program; fails with a message when it cannot be started.
  static std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The next line (without its newline) written on the child's standard output pipe;
  // absent when the child closed its output or `limit` passed first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Waits at most `limit` for the child to end: its exit status, 128 + the signal number
  // when a signal ended it, or absent when it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  // Sends `signal` and waits for the end (SIGKILL after 10 s); the status as wait_for_exit.
  int stop(int signal);

 private:
  ChildProcess(pid_t pid, int out) : pid_(pid), out_(out) {}

  pid_t pid_ = -1;
  int out_ = -1;         // read end of the stdout pipe, or -1
  std::string pending_;  // bytes read past the last line given out
  std::optional<int> status_;
};

}  // namespace testing_support
