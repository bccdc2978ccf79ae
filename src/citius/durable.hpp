#pragma once

// New files are made durable (their data and their folder entry on disk) on a background
// thread, so that the disk works while the caller waits for the portal's next answer. A
// caller reports a file only once its Durability says it is on disk.

#include <future>
#include <string>

#include "citius/error.hpp"

namespace citius {

// Whether a new file has reached the disk, once the background flush is done.
class Durability {
 public:
  // A file that is on disk already.
  Durability() = default;

  // Waits until the file and its folder entry are on disk. Fails with UnexpectedResponse
  // "failed to persist temp file: ..." when either cannot be flushed; the file is removed then.
  Result<void> wait() const;

  // Not part of what a saved file is: any two compare equal.
  bool operator==(const Durability&) const { return true; }

 private:
  friend Durability make_durable(int file, int folder, std::string name);
  explicit Durability(std::shared_future<Result<void>> done) : done_(std::move(done)) {}

  std::shared_future<Result<void>> done_;
};

// Takes over `file` (a new file, written whole) and `folder` (the folder that holds it under
// `name`): flushes the file, closes it and flushes the folder, on the background thread (at
// once on the caller's when no thread can be had). On failure the file is removed.
Durability make_durable(int file, int folder, std::string name);

}  // namespace citius
