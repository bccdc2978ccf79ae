#pragma once

// Semantic versions (major.minor.patch[-pre-release][+build]) and their precedence, for
// telling whether a release is newer than the running program.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dossarim::services::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
  std::string build;             // build metadata; no part of the precedence
};

// Parses a version; one leading "v" is allowed ("v1.2.3"). Numeric parts and numeric
// pre-release identifiers have no leading zeros. Fails with "invalid version: <text>".
std::expected<Version, std::string> parse(std::string_view text);

// Precedence: numbers first, then a pre-release below its release, identifiers compared one
// by one (numeric ones as numbers and below alphanumeric ones, a shorter list below a longer
// one with the same start). Build metadata is ignored.
std::strong_ordering compare(const Version& a, const Version& b);

// The version written out again (without a leading "v").
std::string to_string(const Version& version);

}  // namespace dossarim::services::semver
