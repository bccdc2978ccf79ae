#pragma once

// The process's own peak resident memory (kB): the high-water mark of its address space
// (VmHWM), -1 when it cannot be read. ru_maxrss will not do for a child made by posix_spawn:
// it shares its parent's memory until it runs its program, and the kernel carries that peak
// over, so it would report the parent's size at the time of the spawn whenever that is larger.

#include <fstream>
#include <string>

inline long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}
