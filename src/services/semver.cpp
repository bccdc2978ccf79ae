/*
 * Parses version text by taking it apart from the right: build metadata after the first '+', then
 * pre-release identifiers after the first '-' of what remains, then exactly three dot-separated
 * numbers. compare ranks parsed versions by those numbers and then by the pre-release lists.
 * to_string joins the fields back together. The character and leading-zero helpers serve both
 * parsing and comparison.
 */
#include "services/semver.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace dossarim::services::semver {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, is_digit);
}

std::optional<std::uint64_t> number(std::string_view text) {
  // "0" passes and "01" fails; from_chars then refuses values above 2^64-1, such as
  // "18446744073709551616".
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Always yields at least one part: "a..b" gives "a", "", "b", and empty text gives one empty part,
// which valid_identifiers then rejects.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool valid_identifiers(const std::vector<std::string_view>& parts, bool numeric_rule) {
  return std::ranges::all_of(parts, [&](std::string_view part) {
    if (part.empty() || !std::ranges::all_of(part, is_identifier_char)) return false;
    // The numeric rule applies only to pre-release identifiers, so "1.0.0-rc.01" fails while the
    // build "+001" passes.
    return !numeric_rule || !all_digits(part) || number(part).has_value();
  });
}

}  // namespace

std::expected<Version, std::string> parse(std::string_view text) {
  const auto invalid = [&] { return std::unexpected("invalid version: " + std::string(text)); };
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  Version version;
  // Build metadata is split off first because it may contain '-': "1.0.0+build-5" keeps "build-5"
  // as build rather than treating it as a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const auto build = rest.substr(plus + 1);
    if (!valid_identifiers(split(build, '.'), false)) return invalid();
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    // Only the first dash splits; "1.0.0-alpha-1" yields the single identifier "alpha-1", since
    // '-' is an identifier character.
    const auto pre = split(rest.substr(dash + 1), '.');
    if (!valid_identifiers(pre, true)) return invalid();
    for (auto part : pre) version.pre.emplace_back(part);
    rest = rest.substr(0, dash);
  }
  const auto numbers = split(rest, '.');
  if (numbers.size() != 3) return invalid();
  auto major = number(numbers[0]), minor = number(numbers[1]), patch = number(numbers[2]);
  if (!major || !minor || !patch) return invalid();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const auto n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool x_numeric = all_digits(x), y_numeric = all_digits(y);
    if (x_numeric && y_numeric) {
      // Equal-length digit strings without leading zeros compare as numbers; longer is larger.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      // Equal-length digit strings compare lexicographically in the same order as their values:
      // "12" < "19".
      if (auto c = x <=> y; c != 0) return c;
    } else if (x_numeric != y_numeric) {
      return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // When every shared identifier is equal, length decides: "alpha" ranks below "alpha.1" (1 < 2),
  // and equal lists compare equal.
  return a.pre.size() <=> b.pre.size();
}

std::string to_string(const Version& version) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                    std::to_string(version.patch);
  // The first identifier follows '-' and the rest follow '.': pre {"rc", "1"} gives "1.2.3-rc.1".
  for (std::size_t i = 0; i < version.pre.size(); ++i) out += (i == 0 ? "-" : ".") + version.pre[i];
  if (!version.build.empty()) out += "+" + version.build;
  return out;
}

}  // namespace dossarim::services::semver
