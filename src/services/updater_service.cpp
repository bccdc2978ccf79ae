#include "services/updater_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include "services/checked_path.hpp"
#include "services/minisign.hpp"
#include "services/program_header.hpp"
#include "services/semver.hpp"
#include "services/service_args.hpp"

#ifndef DOSSARIM_APP_VERSION_SETTING
#define DOSSARIM_APP_VERSION_SETTING "0.4.0"
#endif

namespace dossarim::services {
namespace {

namespace fs = std::filesystem;
using Result = ServiceResult;

constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kManifestTimeout{30'000};
constexpr std::string_view kRestartNeeded =
    "the program has been updated: restart it to finish the update";

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

std::string not_writable(const fs::path& folder, int err) {
  return "the program's folder " + folder.string() + " is not writable (" + errno_text(err) +
         "); install the update through the system's package manager";
}

bool is_permission_error(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

// A downloaded package: a file in the program's folder, so that it can take the program's
// place by a rename. The file has no name while the folder's file system allows that, so it
// vanishes with its descriptor; otherwise it has a hidden name of its own, removed with it.
class PackageFile {
 public:
  // Makes an empty package file beside `program` (its verified folder and name). Fails with
  // the reason, in words.
  static std::expected<std::unique_ptr<PackageFile>, std::string> create(const fs::path& program) {
    auto place = place_of(program);
    if (!place)
      return std::unexpected("cannot open the program's folder: " + errno_text(place.error()));
    auto file = std::unique_ptr<PackageFile>(new PackageFile(std::move(*place), program));
    file->fd_.reset(::openat(file->place_.dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file->fd_) return file;
    if (is_permission_error(errno)) return std::unexpected(not_writable(file->folder(), errno));
    // No unnamed files on this file system: a fresh hidden name instead.
    if (auto named = file->give_name(O_RDWR | O_CREAT); !named)
      return std::unexpected(named.error());
    return file;
  }

  ~PackageFile() { drop_name(); }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  int fd() const { return fd_.get(); }
  fs::path folder() const { return program_.parent_path(); }

  // The package's first bytes.
  std::expected<std::string, std::string> header() const {
    return first_bytes(fd_.get(), "the package");
  }

  // The first bytes of the program file that the package would replace.
  std::expected<std::string, std::string> program_header() const {
    auto program = open_at(place_, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!program)
      return std::unexpected("cannot read " + program_.string() + ": " +
                             errno_text(program.error()));
    return first_bytes(program->get(), program_.string());
  }

  // Puts the verified package in the program's place: the program's permission bits,
  // flushed, then renamed over the program. On failure the program is untouched.
  std::expected<void, std::string> replace_program() {
    struct stat st {};
    if (::fstatat(place_.dir.get(), place_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected("cannot read " + program_.string() + ": " + errno_text(errno));
    }
    if (::fchmod(fd_.get(), st.st_mode & 07777) != 0) return failed("cannot set permissions");
    if (::fsync(fd_.get()) != 0) return failed("cannot flush the new program");
    if (name_.empty()) {
      if (auto linked = link_unnamed(); !linked) return linked;
    }
    if (::renameat(place_.dir.get(), name_.c_str(), place_.dir.get(), place_.name.c_str()) != 0) {
      if (is_permission_error(errno)) return std::unexpected(not_writable(folder(), errno));
      return failed("cannot replace " + program_.string());
    }
    name_.clear();  // the name is the program's now
    // The rename is done; a failed flush of the folder only risks the old file coming back
    // after a crash, which leaves a working program either way. (A path handle cannot be
    // flushed, so the folder is opened again.)
    UniqueFd folder_fd(::openat(place_.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd) (void)::fsync(folder_fd.get());
    return {};
  }

 private:
  PackageFile(Place place, fs::path program)
      : place_(std::move(place)), program_(std::move(program)) {}

  std::unexpected<std::string> failed(const std::string& step) const {
    return std::unexpected(step + ": " + errno_text(errno));
  }

  static std::expected<std::string, std::string> first_bytes(int fd, const std::string& what) {
    std::string bytes(kProgramHeaderSize, '\0');
    ssize_t n;
    do {
      n = ::pread(fd, bytes.data(), bytes.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected("cannot read " + what + ": " + errno_text(errno));
    bytes.resize(static_cast<size_t>(n));
    return bytes;
  }

  // Opens (O_CREAT) or links (linker) the file under a fresh hidden name beside the program.
  std::expected<void, std::string> give_name(int flags) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = "." + place_.name + ".update-" + std::to_string(random());
      if (flags != 0) {
        fd_.reset(::openat(place_.dir.get(), name.c_str(), flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600));
        if (fd_) {
          name_ = std::move(name);
          return {};
        }
      } else {
        // An unnamed file is linked through its /proc entry (linkat with AT_EMPTY_PATH would
        // need a capability).
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        if (::linkat(AT_FDCWD, self.c_str(), place_.dir.get(), name.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
          name_ = std::move(name);
          return {};
        }
      }
      if (errno == EEXIST) continue;
      if (is_permission_error(errno)) return std::unexpected(not_writable(folder(), errno));
      return failed("cannot write in " + folder().string());
    }
    return std::unexpected("cannot make a temporary file in " + folder().string());
  }

  std::expected<void, std::string> link_unnamed() { return give_name(0); }

  void drop_name() {
    if (!name_.empty()) ::unlinkat(place_.dir.get(), name_.c_str(), 0);
    name_.clear();
  }

  Place place_;       // the program's verified folder and its name there
  fs::path program_;  // for messages
  UniqueFd fd_;       // the package, open for reading and writing
  std::string name_;  // its hidden name beside the program; empty while it has none
};

// One release that `check` offered, kept under its resource id until the page closes it.
class Update : public Resource {
 public:
  std::string version;
  std::string url;
  std::string signature;
  // Held through a download or an install of this update, one at a time.
  std::mutex busy;
  std::unique_ptr<PackageFile> package;  // the downloaded package; null before a download
};

struct Offer {
  Json manifest;
  std::string version;
  std::string url;
  std::string signature;
};

std::optional<std::string> text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// What the commands of one updater share.
struct UpdaterState {
  explicit UpdaterState(UpdaterSettings s) : settings(std::move(s)) {}
  const UpdaterSettings settings;
  // Set once an install replaced the program file: this process still runs the old program,
  // and another update would start from a file that is no longer its own.
  std::atomic<bool> program_replaced = false;
  // Held from the last look at program_replaced through the replacement, so that of two
  // updates installed at once only the first replaces the program.
  std::mutex installing;
};

class UpdaterService : public Service {
 public:
  explicit UpdaterService(UpdaterSettings settings)
      : s_(std::make_shared<UpdaterState>(std::move(settings))) {}
  std::string_view group() const override { return "updater"; }

  void handle(std::string_view name, const Request& request, Responder respond) override {
    using Handler = Result (*)(UpdaterState&, const Json&);
    static const std::map<std::string_view, Handler> handlers = {
        {"check", &check},
        {"download", &download},
        {"download_and_install", &download_and_install},
        {"install", &install},
    };
    auto it = handlers.find(name);
    if (it == handlers.end()) {
      respond(std::unexpected(Json("unknown command " + std::string(name))));
      return;
    }
    run_or_refuse(s_->settings.run, respond,
                  [state = s_, handler = it->second, args = request.args, respond]() mutable {
                    respond_with(respond, [&] { return handler(*state, args); });
                  });
  }

 private:
  // ---- check ----

  static Result check(UpdaterState& state, const Json& args) {
    const UpdaterSettings& s = state.settings;
    auto headers = args::headers(args, "headers");
    if (!headers) return std::unexpected(headers.error());
    TransferSettings transfer = s.transfer;
    transfer.schemes = AllowedSchemes::HttpsOnly;
    transfer.total_timeout = kManifestTimeout;
    if (auto it = args.find("timeout"); it != args.end() && !it->is_null()) {
      auto ms = args::as_unsigned(*it);
      if (!ms || *ms == 0) return std::unexpected("argument `timeout` must be a positive number");
      transfer.total_timeout = std::chrono::milliseconds(std::min<std::uint64_t>(*ms, 3'600'000));
    }
    auto current = semver::parse(current_version(s));
    if (!current) return std::unexpected(current.error());

    if (s.endpoints.empty()) return std::unexpected("no release endpoint is configured");
    std::string last_error;
    for (const auto& endpoint : s.endpoints) {
      auto offer = fetch_offer(s, transfer, *headers, endpoint, *current);
      if (!offer) {
        last_error = offer.error();
        continue;
      }
      if (!*offer) return nullptr;  // nothing newer
      return remember(s, **offer);
    }
    return std::unexpected("no valid release manifest could be fetched: " + last_error);
  }

  static std::string current_version(const UpdaterSettings& s) {
    return s.current_version.empty() ? std::string(program_version()) : s.current_version;
  }

  // The release that `endpoint` describes when it is newer than `current`; nullopt when it is
  // not. Fails when the manifest cannot be fetched or read, or a newer release has no
  // package for this platform.
  static std::expected<std::optional<Offer>, std::string> fetch_offer(
      const UpdaterSettings& s, const TransferSettings& transfer, const HttpHeaders& headers,
      const std::string& endpoint, const semver::Version& current) {
    HttpExchange exchange;
    exchange.url = endpoint;
    exchange.headers = headers;
    exchange.max_body = kMaxManifestBytes;
    auto response = http_transfer(transfer, exchange);
    if (!response) return std::unexpected(response.error());
    if (response->status != 200) {
      return std::unexpected(url_origin(endpoint) + " answered with status " +
                             std::to_string(response->status));
    }
    Json manifest = Json::parse(response->body, nullptr, false);
    const auto invalid = [](std::string why) {
      return std::unexpected("invalid release manifest: " + why);
    };
    if (!manifest.is_object()) return invalid("not a JSON object");
    auto version_text = text_member(manifest, "version");
    if (!version_text) return invalid("no version");
    auto version = semver::parse(*version_text);
    if (!version) return invalid(version.error());
    if (semver::compare(*version, current) != std::strong_ordering::greater) return std::nullopt;

    const std::string target = s.target.empty() ? current_platform_key() : s.target;
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) return invalid("no platforms");
    auto entry = platforms->find(target);
    if (entry == platforms->end() || !entry->is_object()) {
      return std::unexpected("the release " + *version_text + " has no package for " + target);
    }
    auto url = text_member(*entry, "url");
    auto signature = text_member(*entry, "signature");
    if (!url || !signature) return invalid("the " + target + " entry lacks url or signature");
    if (!url->starts_with("https://")) {
      return std::unexpected("the release's package address is not https");
    }
    return Offer{std::move(manifest), *version_text, *url, *signature};
  }

  static Result remember(const UpdaterSettings& s, const Offer& offer) {
    auto update = std::make_shared<Update>();
    update->version = offer.version;
    update->url = offer.url;
    update->signature = offer.signature;
    const auto rid = s.resources->add(update);
    auto text_or_null = [&](const char* key) -> Json {
      auto value = text_member(offer.manifest, key);
      return value ? Json(*value) : Json(nullptr);
    };
    return Json{{"rid", rid},
                {"currentVersion", current_version(s)},
                {"version", offer.version},
                {"date", text_or_null("pub_date")},
                {"body", text_or_null("notes")},
                {"rawJson", offer.manifest}};
  }

  // ---- download and install ----

  static std::expected<std::pair<std::uint32_t, std::shared_ptr<Update>>, std::string> update_of(
      const UpdaterSettings& s, const Json& args) {
    auto rid = args::rid(args);
    if (!rid) return std::unexpected(rid.error());
    auto update = s.resources->get<Update>(*rid);
    if (!update) return std::unexpected("unknown resource id " + std::to_string(*rid));
    return std::pair{*rid, std::move(update)};
  }

  static Result download(UpdaterState& state, const Json& args) {
    return fetch_then_maybe_install(state, args, false);
  }

  static Result install(UpdaterState& state, const Json& args) {
    auto found = update_of(state.settings, args);
    if (!found) return std::unexpected(found.error());
    auto& update = found->second;
    std::lock_guard lock(update->busy);
    if (!update->package) return std::unexpected("the update has not been downloaded");
    if (auto ok = verify_and_replace(state, *update); !ok) return std::unexpected(ok.error());
    return nullptr;
  }

  static Result download_and_install(UpdaterState& state, const Json& args) {
    return fetch_then_maybe_install(state, args, true);
  }

  static Result fetch_then_maybe_install(UpdaterState& state, const Json& args, bool install) {
    const UpdaterSettings& s = state.settings;
    auto headers = args::headers(args, "headers");
    if (!headers) return std::unexpected(headers.error());
    auto found = update_of(s, args);
    if (!found) return std::unexpected(found.error());
    auto& [rid, update] = *found;
    std::lock_guard lock(update->busy);
    if (restart_needed(state)) return std::unexpected(std::string(kRestartNeeded));
    if (auto ok = fetch_package(s, rid, *update, *headers); !ok) return std::unexpected(ok.error());
    if (install) {
      if (auto ok = verify_and_replace(state, *update); !ok) return std::unexpected(ok.error());
    }
    return nullptr;
  }

  // Whether the program file is no longer the one this process runs: an install of this
  // process replaced it, or something else did (the running program's link then names a
  // deleted file). Only a restart makes the new program the running one.
  static bool restart_needed(const UpdaterState& state) {
    if (state.program_replaced) return true;
    std::error_code ec;
    const fs::path target = fs::read_symlink(configured_program(state.settings), ec);
    return !ec && target.native().ends_with(" (deleted)");
  }

  static void emit(const UpdaterSettings& s, Json payload) {
    if (s.emit) s.emit(kUpdaterDownloadEvent, payload);
  }

  // Streams the package into a new file beside the program; it replaces the update's
  // previous download only once complete. Packages beyond max_package_bytes are refused (an
  // announced length at once).
  static std::expected<void, std::string> fetch_package(const UpdaterSettings& s, std::uint32_t rid,
                                                        Update& update,
                                                        const HttpHeaders& headers) {
    const auto failed = [](const std::string& why) {
      return std::unexpected("cannot download the update: " + why);
    };
    auto program = program_file(s);
    if (!program) return failed(program.error());
    auto file = PackageFile::create(*program);
    if (!file) return failed(file.error());

    bool started = false;
    HttpExchange exchange;
    exchange.url = update.url;
    exchange.headers = headers;
    exchange.max_length = s.max_package_bytes;
    exchange.sink = [&](std::string_view piece) -> std::expected<void, std::string> {
      if (auto ok = write_all((*file)->fd(), piece); !ok) {
        return std::unexpected("cannot write the package in " + (*file)->folder().string() + ": " +
                               errno_text(ok.error()));
      }
      return {};
    };
    exchange.progress = [&](const TransferProgress& p) {
      if (!started) {
        started = true;
        emit(s, {{"rid", rid},
                 {"event", "Started"},
                 {"data", {{"contentLength", p.total ? Json(*p.total) : Json(nullptr)}}}});
      }
      if (p.chunk > 0) {
        emit(s, {{"rid", rid}, {"event", "Progress"}, {"data", {{"chunkLength", p.chunk}}}});
      }
    };
    TransferSettings transfer = s.transfer;
    transfer.schemes = AllowedSchemes::HttpsOnly;
    auto response = http_transfer(transfer, exchange);
    if (!response) return failed(response.error());
    if (response->status != 200) {
      return failed(url_origin(update.url) + " answered with status " +
                    std::to_string(response->status));
    }
    emit(s, {{"rid", rid}, {"event", "Finished"}});
    update.package = std::move(*file);
    return {};
  }

  // Verifies the downloaded package from its file, then puts it in the program's place. A
  // refused package is dropped (a new download is needed), and so is one that comes after
  // the program was replaced; the program is untouched on every failure.
  static std::expected<void, std::string> verify_and_replace(UpdaterState& state, Update& update) {
    std::lock_guard installing(state.installing);
    if (restart_needed(state)) {
      update.package.reset();
      return std::unexpected(std::string(kRestartNeeded));
    }
    const auto refused = [&update](const std::string& why) {
      update.package.reset();
      return std::unexpected("the update was refused: " + why);
    };
    auto key = minisign::parse_public_key(state.settings.pubkey);
    if (!key) return refused(key.error());
    if (auto ok = minisign::verify_file(*key, update.signature, update.package->fd()); !ok) {
      return refused(ok.error());
    }
    if (auto ok = runs_in_place(*update.package); !ok) return refused(ok.error());
    if (auto ok = update.package->replace_program(); !ok) {
      return std::unexpected("cannot install the update: " + ok.error());
    }
    state.program_replaced = true;
    update.package.reset();
    return {};
  }

  // Whether the package is a program that runs here, of the kind it replaces: an ELF program
  // for this processor, and an AppImage when the program is one (a bare program in an
  // AppImage's place would lack the libraries the AppImage carried).
  static std::expected<void, std::string> runs_in_place(const PackageFile& package) {
    auto header = package.header();
    if (!header) return std::unexpected(header.error());
    const auto not_a_program = [](const std::string& why) {
      return std::unexpected("the package is not a program for " + current_platform_key() + ": " +
                             why);
    };
    if (auto ok = check_runs_here(*header); !ok) return not_a_program(ok.error());
    auto program = package.program_header();
    if (!program) return std::unexpected(program.error());
    if (is_appimage(*program) && !is_appimage(*header)) {
      return not_a_program("it is not an AppImage, as the program it would replace is");
    }
    return {};
  }

  // The file an install replaces, as configured: $APPIMAGE when the program runs as an
  // AppImage (the running executable is then a file inside its mounted image), else the
  // running executable's own file.
  static fs::path configured_program(const UpdaterSettings& s) {
    if (!s.program.empty()) return s.program;
    const char* appimage = std::getenv("APPIMAGE");
    return appimage && *appimage ? fs::path(appimage) : fs::path("/proc/self/exe");
  }

  // The file an install replaces, with its links resolved.
  static std::expected<fs::path, std::string> program_file(const UpdaterSettings& s) {
    const fs::path program = configured_program(s);
    std::error_code ec;
    fs::path resolved = fs::canonical(program, ec);
    if (ec) return std::unexpected("the program file " + program.string() + " is not found");
    if (!fs::is_regular_file(resolved, ec)) {
      return std::unexpected("the program file " + resolved.string() + " is not a regular file");
    }
    return resolved;
  }

  std::shared_ptr<UpdaterState> s_;
};

}  // namespace

std::expected<UpdaterSettings, std::string> updater_settings_from_config(const Json& entry) {
  UpdaterSettings settings;
  if (!entry.is_object()) return std::unexpected("the updater settings are not an object");
  auto endpoints = args::texts(entry, "endpoints");
  if (!endpoints) return std::unexpected("updater settings: " + endpoints.error());
  settings.endpoints = std::move(*endpoints);
  auto pubkey = args::optional_text(entry, "pubkey");
  if (!pubkey) return std::unexpected("updater settings: " + pubkey.error());
  settings.pubkey = pubkey->value_or("");
  // Development builds trust the local test servers' authority, as the portal client does.
  settings.transfer.extra_ca_file = development_ca_file();
  return settings;
}

std::string current_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

std::string_view program_version() {
  return DOSSARIM_APP_VERSION_SETTING;
}

std::unique_ptr<Service> make_updater_service(UpdaterSettings settings) {
  if (!settings.resources) settings.resources = std::make_shared<ResourceTable>();
  if (!settings.run) settings.run = run_on_new_thread;
  return std::make_unique<UpdaterService>(std::move(settings));
}

}  // namespace dossarim::services
