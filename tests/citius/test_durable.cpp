/*
 * Checks NewFile, which writes a new file in pieces under a placeholder and gives it its final
 * name only when keep() is called. keep() returns the chosen path along with a handle whose wait()
 * reports whether the file reached disk. Both staging modes are run: an unnamed file, and a hidden
 * ".part" name. The file must end up as the only entry in the directory, with its full contents
 * and owner-only permissions, while a file dropped before keep() leaves no trace.
 */
#include "citius/durable.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "support/temp_dir.hpp"

using citius::NewFile;
using citius::Staging;
using testing_support::TempDir;

namespace {

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Way {
  const char* name;
  Staging staging;
  const char* shown_while_written;  // the pattern of the one name seen meanwhile; none: nullptr
};

// Both ways a file waits for its name: unnamed, and under a hidden name as on file systems
// that make no unnamed files.
const Way kWays[] = {
    {"unnamed", Staging::Unnamed, nullptr},
    {"hidden name", Staging::Hidden, "\\.citius-7-0-[A-Za-z0-9]{6}\\.part"},
};

}  // namespace

TEST(NewFile, IsNamedOnlyOnceWholeAndOnDisk) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    TempDir temp;
    // The directory does not exist beforehand, so create() has to make it.
    const auto dir = temp.path() / "cache" / "citius";
    auto file = NewFile::create(dir, "citius-7-0-", ".pdf", way.staging);
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(file->write("%PDF-1.7\nfirst half\n"));

    // While the file is being written, the unnamed mode shows nothing and the hidden mode shows
    // exactly one .part name.
    const std::set<std::string> meanwhile = names_in(dir);
    if (way.shown_while_written == nullptr) {
      EXPECT_TRUE(meanwhile.empty());
    } else {
      ASSERT_EQ(meanwhile.size(), 1u);
      EXPECT_TRUE(std::regex_match(*meanwhile.begin(), std::regex(way.shown_while_written)))
          << *meanwhile.begin();
    }

    ASSERT_TRUE(file->write("second half\n%%EOF\n"));
    // keep() is called on an rvalue, so the NewFile is used up by it.
    auto kept = std::move(*file).keep();
    ASSERT_TRUE(kept) << kept.error().message;
    auto& [path, durable] = *kept;
    const auto on_disk = durable.wait();
    ASSERT_TRUE(on_disk) << on_disk.error().message;

    EXPECT_EQ(path.parent_path(), dir);
    EXPECT_TRUE(
        std::regex_match(path.filename().string(), std::regex("citius-7-0-[A-Za-z0-9]{6}\\.pdf")))
        << path;
    EXPECT_EQ(names_in(dir), std::set<std::string>{path.filename().string()});
    EXPECT_EQ(read_file(path), "%PDF-1.7\nfirst half\nsecond half\n%%EOF\n");
    // Only the permission bits are compared, and they must be exactly owner read and write.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST(NewFile, LetGoOfBeforeItIsKeptLeavesNothing) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    TempDir temp;
    {
      auto file = NewFile::create(temp.path(), "citius-7-0-", ".pdf", way.staging);
      ASSERT_TRUE(file) << file.error().message;
      // 64 KiB is written before the NewFile goes out of scope without being kept.
      ASSERT_TRUE(file->write(std::string(64 * 1024, 'x')));
    }
    EXPECT_TRUE(names_in(temp.path()).empty());
  }
}
