#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace dossarim::config {

inline constexpr std::string_view kProductName = "Dossarim";
inline constexpr std::string_view kVersion = "0.4.0";
// Names the application's folders.
inline constexpr std::string_view kIdentifier = "tech.tolvane.dossarim";
inline constexpr std::string_view kDevUrl = "http://localhost:3001/";

// The shell context: configuration, package information, the (empty) asset table, the
// default window icon and the access policy. Fails with the parser's description when a
// built-in value (a URL, the version) does not parse.
std::expected<shell::Context, std::string> generated_context(
    std::map<std::string, std::vector<std::uint8_t>> assets = {});

// Parses major.minor.patch[-pre][+build] (no leading zeros, numeric parts only).
std::expected<shell::SemVer, std::string> parse_semver(std::string_view text);

// Parses an absolute http(s) URL with a host; gives it in its normal written form.
std::expected<std::string, std::string> parse_url(std::string_view text);

// The application's window "main" as configured.
shell::WindowConfig main_window();

// The updater's settings: {"endpoints": [manifest URL], "pubkey": key}.
services::Json updater_settings();

}  // namespace dossarim::config
