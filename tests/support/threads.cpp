/*
 * Scans the process status file for its "Threads:" line and parses the number after that
 * eight-character label.
 */
#include "support/threads.hpp"

#include <fstream>
#include <string>

namespace testing_support {

int process_thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace testing_support
