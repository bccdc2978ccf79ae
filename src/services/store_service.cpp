#include "services/store_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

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
using Ordered = nlohmann::ordered_json;

class Store : public Resource {
 public:
  Store(fs::path file, Ordered defaults, bool auto_save)
      : file_(std::move(file)), defaults_(std::move(defaults)), auto_save_(auto_save) {}

  const fs::path& file() const { return file_; }

  // Reads the file; a missing file gives the defaults. A file that is not a JSON object is
  // an error and is left as it is. The file is opened below its verified folder without
  // following a link, so a link placed later (as the file or as a folder) is never read.
  std::expected<void, std::string> reload() {
    std::lock_guard lock(mutex_);
    auto fd = open_for_read(file_);
    if (!fd && fd.error() == ENOENT) {
      data_ = defaults_;
      return {};
    }
    std::expected<std::string, int> text =
        fd ? read_all(fd->get()) : std::expected<std::string, int>(std::unexpected(fd.error()));
    if (!text) {
      return std::unexpected("cannot read store " + file_.string() + ": " +
                             std::generic_category().message(text.error()));
    }
    // Any program (the page included, through the fs group) can write this file: its nesting
    // is bounded before it is read into the store's own (ordered) tree, so no later copy or
    // save of a value can exhaust a stack.
    if (auto checked = parse_json_bounded(*text);
        !checked && checked.error() != JsonFault::NotJson) {
      return std::unexpected("store " + file_.string() + " " + describe(checked.error()));
    }
    Ordered parsed = Ordered::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return std::unexpected("store " + file_.string() + " is not a JSON object");
    }
    data_ = std::move(parsed);
    return {};
  }

  void reset_to_defaults() {
    std::lock_guard lock(mutex_);
    data_ = defaults_;
  }

  // Runs `change` on the data and saves when autoSave is on.
  template <typename F>
  Result mutate(F&& change) {
    std::lock_guard lock(mutex_);
    Json reply = change(data_);
    if (auto_save_) {
      if (auto ok = write_file_atomically(file_, data_.dump(2)); !ok)
        return std::unexpected(ok.error());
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
    if (auto ok = write_file_atomically(file_, data_.dump(2)); !ok)
      return std::unexpected(ok.error());
    return nullptr;
  }

 private:
  mutable std::mutex mutex_;
  fs::path file_;
  Ordered defaults_;
  Ordered data_ = Ordered::object();
  bool auto_save_;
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

    auto store =
        std::make_shared<Store>(*file, defaults ? Ordered(*defaults) : Ordered::object(), saving);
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
      return store->mutate([&](Ordered& d) {
        d[*k] = Ordered(a["value"]);
        return Json(nullptr);
      });
    }
    if (name == "get" || name == "has") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      return store->read([&](const Ordered& d) {
        auto it = d.find(*k);
        bool found = it != d.end();
        if (name == "has") return Json(found);
        return Json::array({found ? Json(*it) : Json(nullptr), found});
      });
    }
    if (name == "delete") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      return store->mutate([&](Ordered& d) { return Json(d.erase(*k) > 0); });
    }
    if (name == "clear") {
      return store->mutate([](Ordered& d) {
        d = Ordered::object();
        return Json(nullptr);
      });
    }
    if (name == "reset") {
      store->reset_to_defaults();
      return store->mutate([](Ordered&) { return Json(nullptr); });
    }
    if (name == "keys" || name == "values" || name == "entries" || name == "length") {
      return store->read([&](const Ordered& d) {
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
