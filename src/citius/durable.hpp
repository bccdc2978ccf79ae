#pragma once

// New files are never seen incomplete under their name. A file is written under no name of
// its own (an unnamed file in its folder, or a hidden name there where the file system has no
// unnamed files); once it is whole, a background thread flushes it to the disk, gives it its
// name and flushes the folder, so that the disk works while the caller waits for the portal's
// next answer. A caller reports a file only once its Durability says it is on disk under its
// name. Killed at any moment, the program leaves no partial file under a name it gives.

#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include "citius/error.hpp"

namespace citius {

// Whether a new file has reached the disk under its name, once the background work is done.
class Durability {
 public:
  // A file that is on disk already.
  Durability() = default;

  // Waits until the file is on disk under its name, its folder entry included. Fails with
  // UnexpectedResponse "failed to persist temp file: ..." when it cannot be flushed or named;
  // nothing of the file stays in the folder then.
  Result<void> wait() const;

  // Not part of what a saved file is: any two compare equal.
  bool operator==(const Durability&) const { return true; }

 private:
  friend class NewFile;
  explicit Durability(std::shared_future<Result<void>> done) : done_(std::move(done)) {}

  std::shared_future<Result<void>> done_;
};

// How a new file waits for its name while it is written.
enum class Staging {
  // An unnamed file in the folder; where the file system refuses those, a hidden name.
  Unnamed,
  // A hidden name in the folder ("." and the name's prefix), as on file systems without
  // unnamed files; removed again unless the file gets its name.
  Hidden,
};

// A new file being written in a folder, without its name yet. Let go of before keep(), it
// leaves nothing behind. Mode 0600.
class NewFile {
 public:
  // Makes the folder (and missing parents) and starts a file that will be named `prefix`, six
  // random ASCII letters or digits, and `suffix`. Fails with UnexpectedResponse "failed to
  // create attachments dir: ..." or "failed to create temp file: ...".
  static Result<NewFile> create(const std::filesystem::path& dir, std::string prefix,
                                std::string suffix, Staging staging = Staging::Unnamed);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Appends bytes. Fails with UnexpectedResponse "failed to write temp file: ...".
  Result<void> write(std::string_view bytes);

  // Takes the file, written whole: its path under a name that no file of the folder has, and
  // when it is on disk under that name (flushed and named in the background; a name taken
  // meanwhile is never replaced: the file fails then). Fails with UnexpectedResponse "failed to
  // create temp file: ..." when no free name can be drawn; nothing stays then.
  Result<std::pair<std::filesystem::path, Durability>> keep() &&;

 private:
  NewFile(std::filesystem::path dir, int folder, int file, std::string hidden, std::string prefix,
          std::string suffix);

  std::filesystem::path dir_;
  int folder_ = -1;     // the folder, opened once: every name is made relative to it
  int file_ = -1;       // the file being written
  std::string hidden_;  // the file's hidden name; empty while it has no name at all
  std::string prefix_;
  std::string suffix_;
};

}  // namespace citius
