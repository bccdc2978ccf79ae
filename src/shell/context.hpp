#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/service.hpp"

namespace dossarim::shell {

// The services' types that this part of the shell works with.
using services::Caller;
using services::CallScopes;
using services::Json;

// One window of the configuration. Defaults are the shell's own.
struct WindowConfig {
  std::string label = "main";
  bool create = true;  // made when the event loop is ready
  std::string url = "index.html";
  std::string title;
  double width = 800;  // logical pixels
  double height = 600;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool drag_drop_enabled = true;  // the shell's own drop events
  bool devtools = false;          // ask for the page inspector (dev builds only)
};

// A semantic version: major.minor.patch[-pre][+build].
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// A straight RGBA image (8 bits per channel) borrowed from the program's constant data.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::optional<std::string> dev_url;  // loaded instead of the front end by development builds
  std::string frontend_url;
  std::vector<std::string> bundle_icons;
  Json plugins = Json::object();  // plugin name -> its settings
};

// The decision for one request: the scopes that the matching grants give the call, or
// nullopt when no grant matches (the request is refused).
using AccessCheck =
    std::function<std::optional<CallScopes>(std::string_view command, const Caller& caller)>;

// Everything the shell is built from; made once at start-up and read-only afterwards.
struct Context {
  AppConfig config;
  PackageInfo package;
  std::map<std::string, std::vector<std::uint8_t>> assets;  // served pages; empty here
  Icon default_icon;
  AccessCheck access;
};

// The request's page-facing label pair: window "main" shows webview "main".
inline constexpr std::string_view kMainLabel = "main";

}  // namespace dossarim::shell
