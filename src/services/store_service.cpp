#include "services/store_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "services/bounded_json.hpp"
#include "services/checked_path.hpp"
#include "services/scope.hpp"
#include "services/service_args.hpp"
#include "services/unique_fd.hpp"

namespace dossarim::services {

namespace fs = std::filesystem;

std::expected<void, std::string> write_file_atomically(const fs::path& file,
                                                       std::string_view content) {
  auto fail = [&](std::string_view step, int err) {
    return std::unexpected("cannot save " + file.string() + ": " + std::string(step) + ": " +
                           std::generic_category().message(err));
  };
  // Every step acts below the verified folder: a folder swapped for a link is never followed.
  auto dir = make_dirs_verified(file.parent_path());
  if (!dir) return fail("open folder", dir.error());
  const std::string name = file.filename().string();
  std::string temp;
  UniqueFd fd;
  std::random_device random;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = "." + name + "." + std::to_string(random());
    fd.reset(::openat(dir->get(), temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return fail("create temporary file", errno);
  }
  if (!fd) return fail("create temporary file", EEXIST);
  auto discard = [&](std::string_view step, int err) {
    fd.reset();
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return fail(step, err);
  };
  if (auto ok = write_all(fd.get(), content); !ok) return discard("write", ok.error());
  if (::fsync(fd.get()) != 0) return discard("flush", errno);
  if (::close(fd.release()) != 0) return discard("close", errno);
  if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) {
    return discard("rename", errno);
  }
  // The handle is O_PATH, which cannot be flushed; the folder is opened below it to flush the
  // rename.
  UniqueFd folder(::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || ::fsync(folder.get()) != 0) return fail("flush folder", errno);
  return {};
}

namespace {

using Result = ServiceResult;

// The text a store is saved as: one member a line, each value written compactly. Indenting
// the values too would repeat the indent on every line of a value, so a deeply nested one
// would make the file many times larger than its own text.
std::string store_text(const Json& data) {
  std::string text = "{";
  for (const auto& [name, value] : data.get_ref<const Json::object_t&>()) {
    text += text.size() == 1 ? "\n  " : ",\n  ";
    text += Json(name).dump();
    text += ": ";
    text += value.dump();
  }
  text += text.size() == 1 ? "}" : "\n}";
  return text;
}

// "64 MiB", or the number of bytes for a bound that is not a whole number of MiB.
std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Reads `fd` to its end; fails with EFBIG once it holds more than `limit` bytes.
std::expected<std::string, int> read_at_most(int fd, std::size_t limit) {
  std::string text;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(errno);
  if (static_cast<std::uintmax_t>(status.st_size) > limit) return std::unexpected(EFBIG);
  text.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(EFBIG);
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// What one store may hold.
struct StoreBounds {
  std::size_t max_bytes;
  JsonLimits limits;
};

class Store : public Resource {
 public:
  Store(fs::path file, Json defaults, bool auto_save, StoreBounds bounds)
      : file_(std::move(file)),
        defaults_(std::move(defaults)),
        auto_save_(auto_save),
        bounds_(bounds) {}

  const fs::path& file() const { return file_; }

  // Reads the file; a missing file gives the defaults. A file that is not a JSON object, or
  // holds more than a store may, is an error and is left as it is. The file is opened below
  // its verified folder without following a link, so a link placed later (as the file or as a
  // folder) is never read.
  std::expected<void, std::string> reload() {
    std::lock_guard lock(mutex_);
    auto fd = open_for_read(file_);
    if (!fd && fd.error() == ENOENT) {
      data_ = defaults_;
      return {};
    }
    auto text = fd ? read_at_most(fd->get(), bounds_.max_bytes)
                   : std::expected<std::string, int>(std::unexpected(fd.error()));
    if (!text && text.error() == EFBIG) {
      return std::unexpected("store " + file_.string() + " is larger than " +
                             size_text(bounds_.max_bytes));
    }
    if (!text) {
      return std::unexpected("cannot read store " + file_.string() + ": " +
                             std::generic_category().message(text.error()));
    }
    // Any program (the page included, through the fs group) can write this file: it is read
    // within the bounds of a page message, so no later copy or save of a value can exhaust a
    // stack, and the store never holds more than a message could.
    auto parsed = parse_json_bounded(*text, bounds_.limits);
    if (!parsed && parsed.error() != JsonFault::NotJson) {
      return std::unexpected("store " + file_.string() + " " +
                             describe(parsed.error(), bounds_.limits));
    }
    if (!parsed || !parsed->is_object()) {
      return std::unexpected("store " + file_.string() + " is not a JSON object");
    }
    data_ = std::move(*parsed);
    return {};
  }

  void reset_to_defaults() {
    std::lock_guard lock(mutex_);
    data_ = defaults_;
  }

  // Sets `key` to `value` and saves when autoSave is on; a value with which the store would
  // hold more than it may is refused, and the store is left as it was.
  Result set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    auto& members = data_.get_ref<Json::object_t&>();
    std::optional<Json> previous;
    if (auto found = members.find(key); found != members.end()) {
      previous = std::exchange(found->second, std::move(value));
    } else {
      members.emplace(key, std::move(value));
    }
    std::string text = store_text(data_);
    if (auto full = over_bounds(text); !full.empty()) {
      if (previous) {
        members.find(key)->second = std::move(*previous);
      } else {
        members.erase(key);
      }
      return std::unexpected("cannot set " + key + ": store " + file_.string() + " would " + full);
    }
    if (auto_save_) {
      if (auto ok = write_file_atomically(file_, text); !ok) return std::unexpected(ok.error());
    }
    return nullptr;
  }

  // Runs `change` (which must not add to the data) on the data and saves when autoSave is on.
  template <typename F>
  Result mutate(F&& change) {
    std::lock_guard lock(mutex_);
    Json reply = change(data_);
    if (auto_save_) {
      if (auto ok = write(); !ok) return std::unexpected(ok.error());
    }
    return reply;
  }

  template <typename F>
  Json read(F&& look) const {
    std::lock_guard lock(mutex_);
    return look(data_);
  }

  Result save() {
    std::lock_guard lock(mutex_);
    if (auto ok = write(); !ok) return std::unexpected(ok.error());
    return nullptr;
  }

 private:
  // What the data would pass with `text` as its saved text: empty when nothing, else "be
  // larger than ...", "hold more than ..." or "have more than ...".
  std::string over_bounds(std::string_view text) const {
    if (text.size() > bounds_.max_bytes) return "be larger than " + size_text(bounds_.max_bytes);
    if (data_.size() > bounds_.limits.members) {
      return "have more than " + std::to_string(bounds_.limits.members) + " members";
    }
    if (json_nodes(data_) > bounds_.limits.nodes) {
      return "hold more than " + std::to_string(bounds_.limits.nodes) + " nodes";
    }
    return {};
  }

  // Saves the data; never writes a file the store could not read back.
  std::expected<void, std::string> write() const {
    const std::string text = store_text(data_);
    if (auto full = over_bounds(text); !full.empty()) {
      return std::unexpected("cannot save " + file_.string() + ": the store would " + full);
    }
    return write_file_atomically(file_, text);
  }

  mutable std::mutex mutex_;
  fs::path file_;
  Json defaults_;
  Json data_ = Json::object();
  bool auto_save_;
  StoreBounds bounds_;
};

class StoreService : public Service {
 public:
  explicit StoreService(StoreServiceSettings settings) : s_(std::move(settings)) {}
  std::string_view group() const override { return "store"; }

  void handle(std::string_view name, const Request& request, Responder respond) override {
    respond_with(respond, [&] { return run(name, request.args); });
  }

 private:
  // The store file a page path names: relative to the data folder and inside it.
  std::expected<fs::path, std::string> store_file(const std::string& given) const {
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(s_.paths.data, ec);
    if (ec) folder = s_.paths.data;
    auto resolved = resolve_for_access(given, folder);
    if (!resolved || !resolved->string().starts_with(folder.string() + "/")) {
      return std::unexpected("forbidden path: " + given);
    }
    return *resolved;
  }

  std::shared_ptr<Store> loaded(const fs::path& file, std::uint32_t* rid) {
    auto it = by_file_.find(file);
    if (it == by_file_.end()) return nullptr;
    auto store = s_.resources->get<Store>(it->second);
    if (!store) {
      by_file_.erase(it);  // closed through the resources group
      return nullptr;
    }
    *rid = it->second;
    return store;
  }

  Result load(const Json& a, bool only_existing) {
    auto given = args::text(a, "path");
    if (!given) return std::unexpected(given.error());
    auto file = store_file(*given);
    if (!file) return std::unexpected(file.error());
    std::lock_guard lock(mutex_);
    std::uint32_t rid = 0;
    if (loaded(*file, &rid)) return rid;
    if (only_existing) return nullptr;

    const Json* defaults = args::option(a, "defaults");
    if (defaults && !defaults->is_object())
      return std::unexpected("argument `options.defaults` must be an object");
    const Json* auto_save = args::option(a, "autoSave");
    bool saving = !auto_save || !auto_save->is_boolean() || auto_save->get<bool>();
    auto create_new = args::flag(a, "createNew", false);
    if (!create_new) return std::unexpected(create_new.error());

    auto store = std::make_shared<Store>(*file, defaults ? *defaults : Json::object(), saving,
                                         StoreBounds{s_.max_bytes, s_.limits});
    if (*create_new) {
      store->reset_to_defaults();
    } else if (auto ok = store->reload(); !ok) {
      return std::unexpected(ok.error());
    }
    rid = s_.resources->add(store);
    by_file_[*file] = rid;
    return rid;
  }

  Result run(std::string_view name, const Json& a) {
    if (name == "load") return load(a, false);
    if (name == "get_store") return load(a, true);
    auto rid = args::rid(a);
    if (!rid) return std::unexpected(rid.error());
    auto store = s_.resources->get<Store>(*rid);
    if (!store) return std::unexpected("unknown resource id " + std::to_string(*rid));

    auto key = [&]() { return args::text(a, "key"); };
    if (name == "set") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      if (!a.contains("value")) return std::unexpected("missing required argument `value`");
      return store->set(*k, a["value"]);
    }
    if (name == "get" || name == "has") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      return store->read([&](const Json& d) {
        auto it = d.find(*k);
        bool found = it != d.end();
        if (name == "has") return Json(found);
        return Json::array({found ? Json(*it) : Json(nullptr), found});
      });
    }
    if (name == "delete") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      return store->mutate([&](Json& d) { return Json(d.erase(*k) > 0); });
    }
    if (name == "clear") {
      return store->mutate([](Json& d) {
        d = Json::object();
        return Json(nullptr);
      });
    }
    if (name == "reset") {
      store->reset_to_defaults();
      return store->mutate([](Json&) { return Json(nullptr); });
    }
    if (name == "keys" || name == "values" || name == "entries" || name == "length") {
      return store->read([&](const Json& d) {
        if (name == "length") return Json(d.size());
        Json out = Json::array();
        for (auto it = d.begin(); it != d.end(); ++it) {
          if (name == "keys") out.push_back(it.key());
          if (name == "values") out.push_back(Json(it.value()));
          if (name == "entries") out.push_back(Json::array({it.key(), Json(it.value())}));
        }
        return out;
      });
    }
    if (name == "save") return store->save();
    if (name == "reload") {
      if (auto ok = store->reload(); !ok) return std::unexpected(ok.error());
      return nullptr;
    }
    return std::unexpected("unknown command " + std::string(name));
  }

  StoreServiceSettings s_;
  std::mutex mutex_;  // guards by_file_ and makes load atomic per file
  std::map<fs::path, std::uint32_t> by_file_;
};

}  // namespace

std::unique_ptr<Service> make_store_service(StoreServiceSettings settings) {
  if (!settings.resources) settings.resources = std::make_shared<ResourceTable>();
  return std::make_unique<StoreService>(std::move(settings));
}

}  // namespace dossarim::services
