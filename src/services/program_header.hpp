#pragma once

// What the updater reads in a file's first bytes before it lets the file take the program's
// place: that it is a program this machine runs, and of the same kind as the one it replaces.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace dossarim::services {

// How many of a file's first bytes the checks below read.
inline constexpr std::size_t kProgramHeaderSize = 64;

// Succeeds when `header` (a file's first bytes) starts an ELF executable, position-independent
// or not, of this build's word size, byte order and processor. Fails with why not, in words
// ("it is built for aarch64").
std::expected<void, std::string> check_runs_here(std::string_view header);

// Whether `header` starts an AppImage (an ELF file marked "AI", 2 in its identification).
bool is_appimage(std::string_view header);

}  // namespace dossarim::services
