#include "services/opener_service.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "services/checked_path.hpp"
#include "services/document_types.hpp"
#include "services/opener_url.hpp"
#include "services/scope.hpp"
#include "services/service_args.hpp"

namespace dossarim::services {
namespace {

namespace fs = std::filesystem;
using Result = ServiceResult;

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
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!ok)
    return std::unexpected(error ? std::string(error->message) : "cannot open " + std::string(uri));
  return {};
}

std::string file_uri(const fs::path& path) {
  std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
  std::unique_ptr<char, GFree> uri(g_file_get_uri(file.get()));
  return uri ? std::string(uri.get()) : std::string();
}

class DesktopLauncher : public Launcher {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    return launch_uri(url.c_str());
  }

  std::expected<void, std::string> open_path(const fs::path& path,
                                             const std::string& content_type) override {
    std::unique_ptr<GAppInfo, GObjectUnref> app(
        g_app_info_get_default_for_type(content_type.c_str(), FALSE));
    if (!app) return std::unexpected("No application is registered as handling this file");
    std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
    GList files{file.get(), nullptr, nullptr};
    GError* raw = nullptr;
    gboolean ok = g_app_info_launch(app.get(), &files, nullptr, &raw);
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!ok)
      return std::unexpected(error ? std::string(error->message) : "cannot open " + path.string());
    return {};
  }

  std::expected<void, std::string> reveal(const std::vector<fs::path>& paths) override {
    if (paths.empty()) return {};
    if (show_items(paths)) return {};
    return launch_uri(file_uri(paths.front().parent_path()).c_str());
  }

 private:
  static bool show_items(const std::vector<fs::path>& paths) {
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!bus) return false;
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& path : paths) g_variant_builder_add(&uris, "s", file_uri(path).c_str());
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    error.reset(raw);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }
};

// The content types whose default handlers run what the file holds: programs, scripts,
// launchers, installers and packages. JSON is data, although the shared MIME database files
// it under JavaScript.
bool runs_code(const std::string& type) {
  static constexpr std::array kRunnable = {
      "application/x-executable",  // ELF programs, AppImages and every script language
      "application/x-sharedlib",
      "application/x-pie-executable",
      "application/x-desktop",
      "application/x-ms-dos-executable",
      "application/vnd.microsoft.portable-executable",
      "application/x-msi",
      "application/x-ms-shortcut",
      "application/x-java-archive",
      "application/x-java-jnlp-file",
      "application/vnd.flatpak",
      "application/vnd.flatpak.ref",
      "application/vnd.flatpak.repo",
      "application/vnd.debian.binary-package",
      "application/x-rpm",
  };
  if (g_content_type_is_a(type.c_str(), "application/json")) return false;
  return std::ranges::any_of(
      kRunnable, [&](const char* kind) { return g_content_type_is_a(type.c_str(), kind); });
}

std::string guessed_type(const char* name, std::string_view data, gboolean* uncertain = nullptr) {
  std::unique_ptr<char, GFree> type(g_content_type_guess(
      name, reinterpret_cast<const guchar*>(data.data()), data.size(), uncertain));
  return type ? std::string(type.get()) : std::string("application/octet-stream");
}

std::string lowered(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  return text;
}

// The first bytes of a file, which content sniffing looks at.
std::string head_of(int fd) {
  std::string head(4096, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

class OpenerService : public Service {
 public:
  explicit OpenerService(OpenerServiceSettings settings) : s_(std::move(settings)) {}
  std::string_view group() const override { return "opener"; }

  void handle(std::string_view name, const Request& request, Responder respond) override {
    respond_with(respond, [&]() -> Result {
      if (name == "open_url") return open_url(request);
      if (name == "open_path") return open_path(request);
      if (name == "reveal_item_in_dir") return reveal(request);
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
    const std::string refused = "Not allowed to open url " + *url;
    auto normal = normalise_url_to_open(*url);
    if (!normal) {
      switch (normal.error()) {
        case UrlRefusal::ControlOrSpace:
          return std::unexpected(refused + ": it holds a control character or white space");
        case UrlRefusal::MailAttachment:
          return std::unexpected(refused + ": mail links that attach files are not opened");
        case UrlRefusal::Malformed:
          return std::unexpected(refused);
      }
    }
    if (!url_in_scope(r.scopes, *normal)) return std::unexpected(refused);
    if (auto ok = no_program_choice(r); !ok) return std::unexpected(ok.error());
    if (auto ok = s_.launcher->open_url(*normal); !ok) return std::unexpected(ok.error());
    return nullptr;
  }

  Result open_path(const Request& r) {
    auto path = args::text(r.args, "path");
    if (!path) return std::unexpected(path.error());
    auto resolved = resolve_for_access(*path);
    if (!resolved || !PathScope(r.scopes, s_.folders).allows(*resolved)) {
      return std::unexpected("Not allowed to open path " + *path);
    }
    if (auto ok = no_program_choice(r); !ok) return std::unexpected(ok.error());
    auto type = content_type_to_open(*resolved, *path);
    if (!type) return std::unexpected(type.error());
    if (auto ok = s_.launcher->open_path(*resolved, *type); !ok) return std::unexpected(ok.error());
    return nullptr;
  }

  // The content type the desktop would open the checked file as, read from the file itself
  // (opened below its verified folder, never through a final link). Only documents are
  // opened: programs and launchers are refused by permission bits, by name and by content,
  // and so is every other file that is not a document by both its name and its content.
  static std::expected<std::string, std::string> content_type_to_open(const fs::path& resolved,
                                                                      const std::string& given) {
    std::string refused = "Not allowed to open path " + given;
    auto failed = [&](int err) -> std::string {
      if (err == ENOENT || err == ENOTDIR) return "no such file: " + given;
      if (err == ELOOP) return refused;  // a link appeared after the check
      return "cannot open " + given + ": " + std::generic_category().message(err);
    };
    auto place = place_of(resolved);
    if (!place) return std::unexpected(failed(place.error()));
    auto fd = open_at(*place, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(failed(fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(failed(errno));
    if (S_ISDIR(st.st_mode)) return std::string("inode/directory");
    if (!S_ISREG(st.st_mode)) return std::unexpected(refused + ": it is not a file or a folder");
    if ((st.st_mode & 0111) != 0) return std::unexpected(refused + ": it is an executable file");
    if (lowered(place->name).ends_with(".desktop")) {
      return std::unexpected(refused + ": it is a desktop launcher");
    }
    const std::string head = head_of(fd->get());
    gboolean uncertain = FALSE;
    TypeGuesses guesses;
    guesses.by_name = guessed_type(place->name.c_str(), {}, &uncertain);
    guesses.by_content = head.empty() ? std::string() : guessed_type(nullptr, head);
    guesses.opened_as =
        uncertain && !head.empty() ? guessed_type(place->name.c_str(), head) : guesses.by_name;
    for (const auto& type : {guesses.by_name, guesses.by_content, guesses.opened_as}) {
      if (!type.empty() && runs_code(type)) {
        return std::unexpected(refused + ": files of type " + type + " can run programs");
      }
    }
    if (auto ok = check_document(guesses, fd->get()); !ok) {
      return std::unexpected(refused + ": " + ok.error());
    }
    return guesses.opened_as;
  }

  Result reveal(const Request& r) {
    std::vector<std::string> given;
    if (r.args.contains("paths")) {
      auto list = args::texts(r.args, "paths");
      if (!list) return std::unexpected(list.error());
      given = *list;
    } else {
      auto one = args::text(r.args, "path");
      if (!one) return std::unexpected(one.error());
      given.push_back(*one);
    }
    // Only the application's folders: a refusal reads the same whether or not the path
    // exists, so no page learns what lies outside them.
    CallScopes scopes = r.scopes;
    scopes.allow.insert(scopes.allow.end(), s_.app_folders.allow.begin(),
                        s_.app_folders.allow.end());
    scopes.deny.insert(scopes.deny.end(), s_.app_folders.deny.begin(), s_.app_folders.deny.end());
    const PathScope scope(scopes, s_.folders);
    std::vector<fs::path> items;
    for (const auto& path : given) {
      if (!fs::path(path).is_absolute()) return std::unexpected("path must be absolute: " + path);
      auto resolved = resolve_for_access(path);
      if (!resolved || !scope.allows(*resolved)) {
        return std::unexpected("Not allowed to open path " + path);
      }
      std::error_code ec;
      if (!fs::exists(*resolved, ec)) return std::unexpected("no such file: " + path);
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
  if (!settings.launcher) settings.launcher = make_desktop_launcher();
  return std::make_unique<OpenerService>(std::move(settings));
}

}  // namespace dossarim::services
