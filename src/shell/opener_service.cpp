/*
 * Implements the "opener" group: opening a URL, opening a path and revealing items in their
 * folder. Each request is checked against its grants and then handed to a Launcher. The default
 * DesktopLauncher opens things with GIO's default handler and asks the session's file manager over
 * D-Bus to show items, opening the first item's parent folder when that call fails. Results and
 * errors reach the page through respond_with, and a request naming a program with "with" is
 * refused.
 */
#include "shell/opener_service.hpp"

#include <gio/gio.h>

#include "shell/scope.hpp"
#include "shell/service_args.hpp"

namespace dossarim::shell {
namespace {

namespace fs = std::filesystem;
using Result = ServiceResult;

// Deleters that let unique_ptr release GLib objects, strings and errors on every return path.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

std::expected<void, std::string> launch_uri(const char* uri) {
  GError* raw = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &raw);
  // The error is owned even on success; on failure GLib's message is preferred over the generic
  // text.
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!ok)
    return std::unexpected(error ? std::string(error->message) : "cannot open " + std::string(uri));
  return {};
}

std::string file_uri(const fs::path& path) {
  std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
  std::unique_ptr<char, GFree> uri(g_file_get_uri(file.get()));
  // Gives an empty string when GLib returns no URI.
  return uri ? std::string(uri.get()) : std::string();
}

class DesktopLauncher : public Launcher {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    return launch_uri(url.c_str());
  }

  std::expected<void, std::string> open_path(const fs::path& path) override {
    return launch_uri(file_uri(path).c_str());
  }

  std::expected<void, std::string> reveal(const std::vector<fs::path>& paths) override {
    // An empty list succeeds without contacting anything.
    if (paths.empty()) return {};
    if (show_items(paths)) return {};
    // The fallback opens only the first item's parent folder, not every item's.
    return launch_uri(file_uri(paths.front().parent_path()).c_str());
  }

 private:
  static bool show_items(const std::vector<fs::path>& paths) {
    GError* raw = nullptr;
    // A bus connection failure just reports false, which makes reveal fall back to the folder.
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!bus) return false;
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& path : paths) g_variant_builder_add(&uris, "s", file_uri(path).c_str());
    raw = nullptr;
    // Blocking call with a 5000 ms timeout: the arguments are the item URIs and an empty startup
    // id.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    // Takes ownership of any new error so it is freed; the failure itself only yields false.
    error.reset(raw);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }
};

class OpenerService : public Service {
 public:
  explicit OpenerService(OpenerServiceSettings settings) : s_(std::move(settings)) {}
  std::string_view group() const override { return "opener"; }

  void handle(std::string_view name, const Request& request, Responder respond) override {
    respond_with(respond, [&]() -> Result {
      if (name == "open_url") return open_url(request);
      if (name == "open_path") return open_path(request);
      if (name == "reveal_item_in_dir") return reveal(request);
      // Unknown names fail with the command name.
      return std::unexpected("unknown command " + std::string(name));
    });
  }

 private:
  // Choosing the program ("with") would let the page pick what runs; only defaults are used.
  static std::expected<void, std::string> no_program_choice(const Request& r) {
    auto with = args::optional_text(r.args, "with");
    if (!with) return std::unexpected(with.error());
    if (*with) return std::unexpected("opening with a chosen program is not supported");
    return {};
  }

  Result open_url(const Request& r) {
    auto url = args::text(r.args, "url");
    if (!url) return std::unexpected(url.error());
    // The scope check runs before the "with" check, so an out-of-scope URL is refused even when it
    // names a program.
    if (!url_in_scope(r.scopes, *url)) return std::unexpected("Not allowed to open url " + *url);
    if (auto ok = no_program_choice(r); !ok) return std::unexpected(ok.error());
    if (auto ok = s_.launcher->open_url(*url); !ok) return std::unexpected(ok.error());
    return nullptr;
  }

  Result open_path(const Request& r) {
    auto path = args::text(r.args, "path");
    if (!path) return std::unexpected(path.error());
    // The path is resolved and then matched against the scopes with the configured folders; a path
    // that cannot be resolved is refused with the same message as a forbidden one.
    auto resolved = resolve_for_access(*path);
    if (!resolved || !PathScope(r.scopes, s_.folders).allows(*resolved)) {
      return std::unexpected("Not allowed to open path " + *path);
    }
    if (auto ok = no_program_choice(r); !ok) return std::unexpected(ok.error());
    std::error_code ec;
    // Existence is tested only after the scope check, so a forbidden path gets the same answer
    // whether or not it exists.
    if (!fs::exists(*resolved, ec)) return std::unexpected("no such file: " + *path);
    if (auto ok = s_.launcher->open_path(*resolved); !ok) return std::unexpected(ok.error());
    return nullptr;
  }

  Result reveal(const Request& r) {
    std::vector<std::string> given;
    // "paths" wins when both are given; otherwise a single "path" is required.
    if (r.args.contains("paths")) {
      auto list = args::texts(r.args, "paths");
      if (!list) return std::unexpected(list.error());
      given = *list;
    } else {
      auto one = args::text(r.args, "path");
      if (!one) return std::unexpected(one.error());
      given.push_back(*one);
    }
    std::vector<fs::path> items;
    for (const auto& path : given) {
      // Only absolute paths are accepted, and one bad entry fails the whole request before
      // anything is revealed.
      if (!fs::path(path).is_absolute()) return std::unexpected("path must be absolute: " + path);
      auto resolved = resolve_for_access(path);
      std::error_code ec;
      // A path that cannot be resolved is reported as missing, just like one that does not exist.
      if (!resolved || !fs::exists(*resolved, ec)) return std::unexpected("no such file: " + path);
      items.push_back(*resolved);
    }
    if (auto ok = s_.launcher->reveal(items); !ok) return std::unexpected(ok.error());
    return nullptr;
  }

  OpenerServiceSettings s_;
};

}  // namespace

std::shared_ptr<Launcher> make_desktop_launcher() {
  return std::make_shared<DesktopLauncher>();
}

std::unique_ptr<Service> make_opener_service(OpenerServiceSettings settings) {
  // Settings without a launcher get the desktop launcher.
  if (!settings.launcher) settings.launcher = make_desktop_launcher();
  return std::make_unique<OpenerService>(std::move(settings));
}

}  // namespace dossarim::shell
