/*
 * Turns the built-in constants and build-setting macros into the shell context. parse_semver and
 * parse_url check the version and the two front-end addresses, and main_window and
 * updater_settings supply fixed pieces. generated_context puts these together with the default
 * icon and the access check from access_policy(). It stops at the first value that fails to parse
 * and returns that parser's message, so no partial context is ever returned. GLib objects are held
 * in unique_ptr with small deleters, so every early return releases them.
 */
#include "config/config.hpp"

#include <glib.h>

#include <charconv>
#include <memory>

#include "config/default_icon.hpp"
#include "config/policy.hpp"

namespace dossarim::config {
namespace {

// unique_ptr never calls its deleter on null, so this frees only a URI that g_uri_parse actually
// returned.
struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
// Likewise runs only when g_uri_parse filled in an error.
struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};

// Reads one numeric part of a version and rejects empty text, non-digits, trailing characters,
// values beyond 64 bits and leading zeros other than a lone zero, so "07" fails while "0" passes;
// the message quotes the whole version, not the part.
std::expected<std::uint64_t, std::string> parse_number(std::string_view part,
                                                       std::string_view whole) {
  std::uint64_t value = 0;
  const auto* end = part.data() + part.size();
  const auto [ptr, ec] = std::from_chars(part.data(), end, value);
  if (part.empty() || ec != std::errc() || ptr != end || (part.size() > 1 && part[0] == '0')) {
    return std::unexpected("invalid version \"" + std::string(whole) + "\"");
  }
  return value;
}

}  // namespace

// The build part is cut at the first '+' before the pre-release is cut at the first '-', so a dash
// after the '+' stays in the build: "1.2.3-rc.1+b-5" gives build "b-5", pre "rc.1" and core
// "1.2.3".
std::expected<shell::SemVer, std::string> parse_semver(std::string_view text) {
  shell::SemVer version;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (version.build.empty())
      return std::unexpected("invalid version \"" + std::string(text) + "\"");
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (version.pre.empty())
      return std::unexpected("invalid version \"" + std::string(text) + "\"");
  }
  const auto dot1 = core.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  // Fewer than two dots fails here; a third dot reaches patch as e.g. "3.4", which parse_number
  // rejects because the dot is left unread.
  if (dot2 == std::string_view::npos) {
    return std::unexpected("invalid version \"" + std::string(text) + "\"");
  }
  auto major = parse_number(core.substr(0, dot1), text);
  auto minor = parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), text);
  auto patch = parse_number(core.substr(dot2 + 1), text);
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::expected<std::string, std::string> parse_url(std::string_view text) {
  const std::string owned(text);
  GError* raw_error = nullptr;
  std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, &raw_error));
  std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  // On failure g_uri_parse fills in the error, whose message is appended.
  if (!uri) return std::unexpected("invalid URL \"" + owned + "\": " + error->message);
  const std::string scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if ((scheme != "http" && scheme != "https") || host == nullptr || *host == '\0') {
    return std::unexpected("invalid URL \"" + owned + "\": not an http(s) address with a host");
  }
  std::unique_ptr<char, decltype(&g_free)> written(g_uri_to_string(uri.get()), g_free);
  std::string result(written.get());
  if (*g_uri_get_path(uri.get()) == '\0') result += "/";
  return result;
}

shell::WindowConfig main_window() {
  shell::WindowConfig window;
  window.label = "main";
  window.create = true;
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 1440;
  window.height = 900;
  window.center = false;
  window.resizable = true;
  window.decorations = true;
  window.drag_drop_enabled = false;
  window.devtools = true;  // only development builds carry the inspector
  return window;
}

services::Json updater_settings() {
  return services::Json{{"endpoints", services::Json::array({DOSSARIM_UPDATER_ENDPOINT_SETTING})},
                        {"pubkey", DOSSARIM_UPDATER_PUBKEY_SETTING}};
}

std::expected<shell::Context, std::string> generated_context(
    std::map<std::string, std::vector<std::uint8_t>> assets) {
  shell::AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);  // also names the application folders
  config.windows.push_back(main_window());

  // Both addresses are stored in the written form parse_url returns, not as given.
  auto dev_url = parse_url(kDevUrl);
  if (!dev_url) return std::unexpected(dev_url.error());
  config.dev_url = *dev_url;
  auto frontend = parse_url(DOSSARIM_FRONTEND_ORIGIN_SETTING);
  if (!frontend) return std::unexpected(frontend.error());
  config.frontend_url = *frontend;

  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.plugins = services::Json::object();
  config.plugins["updater"] = updater_settings();

  shell::Context context;
  context.config = std::move(config);
  context.assets = std::move(assets);

  // The version is parsed after the URLs, so a bad version is reported only when both URLs parsed.
  auto version = parse_semver(kVersion);
  if (!version) return std::unexpected(version.error());
  context.package = shell::PackageInfo{std::string(kProductName), *version, "you",
                                       "The Dossarim desktop application.", "app"};
  context.default_icon = default_window_icon();

  // Built last; its failure text is the policy parser's description, passed through unchanged.
  auto access = access_policy();
  if (!access) return std::unexpected(access.error());
  context.access = std::move(*access);
  return context;
}

}  // namespace dossarim::config
