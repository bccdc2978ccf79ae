/*
 * Implements the "path" group as text arithmetic on std::filesystem paths, except that resolve
 * reads the working folder and resolve_directory asks the Folders given at construction. handle
 * wraps run in respond_with, so each command yields a ServiceResult: a text or boolean, or an
 * error message. Commands are dispatched by name inside run, and those taking a single "path"
 * share one argument check and one normalised copy.
 */
#include "services/path_service.hpp"

#include <filesystem>
#include <system_error>

#include "services/service_args.hpp"

namespace dossarim::services {
namespace {

namespace fs = std::filesystem;
using Result = ServiceResult;

// Lexical normal form without a trailing separator; "." for an empty result.
std::string normal(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

class PathService : public Service {
 public:
  explicit PathService(Folders folders) : folders_(std::move(folders)) {}
  std::string_view group() const override { return "path"; }

  void handle(std::string_view name, const Request& request, Responder respond) override {
    respond_with(respond, [&] { return run(name, request.args); });
  }

 private:
  Result run(std::string_view name, const Json& a) const {
    if (name == "resolve_directory") return resolve_directory(a);
    if (name == "join" || name == "resolve") {
      auto parts = args::texts(a, "paths");
      if (!parts) return std::unexpected(parts.error());
      fs::path joined;
      if (name == "resolve") {
        std::error_code ec;
        // Starting from the working folder makes relative parts absolute; an absolute part
        // replaces everything joined before it, as operator/= does.
        joined = fs::current_path(ec);
        if (ec) return std::unexpected("working folder unknown: " + ec.message());
      }
      for (const auto& part : *parts) joined /= part;
      return normal(joined);
    }
    auto path_text = args::text(a, "path");
    if (!path_text) return std::unexpected(path_text.error());
    const fs::path path(*path_text);
    if (name == "normalize") return normal(path);
    if (name == "is_absolute") return path.is_absolute();
    // Normalising first makes "a/b/" give dirname "a" and basename "b" rather than an empty file
    // name.
    const fs::path tidy(normal(path));
    if (name == "dirname") {
      // A root such as "/" and a bare name such as "file" both fail, instead of returning "/" or
      // an empty text.
      if (!tidy.has_parent_path() || tidy == tidy.root_path()) {
        return std::unexpected("no parent folder: " + *path_text);
      }
      return tidy.parent_path().string();
    }
    if (name == "extname") {
      std::string ext = tidy.extension().string();
      // extension() of "a." is "." and of ".bashrc" is empty, so neither counts; "a.tar.gz" gives
      // "gz".
      if (ext.size() < 2) return std::unexpected("no extension: " + *path_text);
      return ext.substr(1);
    }
    if (name == "basename") {
      std::string base = tidy.filename().string();
      if (base.empty() || base == "." || base == "..")
        return std::unexpected("no file name: " + *path_text);
      auto ext = args::optional_text(a, "ext");
      if (!ext) return std::unexpected(ext.error());
      // The suffix is cut only when at least one character remains: "x.txt" with ext ".txt" gives
      // "x", but ".txt" with ext ".txt" stays ".txt".
      if (*ext && !(*ext)->empty() && base.size() > (*ext)->size() && base.ends_with(**ext)) {
        base.resize(base.size() - (*ext)->size());
      }
      return base;
    }
    return std::unexpected("unknown command " + std::string(name));
  }

  Result resolve_directory(const Json& a) const {
    auto number = args::unsigned_int(a, "directory");
    if (!number) return std::unexpected(number.error());
    // Clamping to 1000 keeps the cast to int from overflowing on a huge number.
    auto dir = folders_.directory(static_cast<int>(std::min<std::uint64_t>(*number, 1000)));
    if (!dir) return std::unexpected(dir.error());
    auto rest = args::optional_text(a, "path");
    if (!rest) return std::unexpected(rest.error());
    // Without a path the folder is returned as given; with one the joined result is normalised,
    // and an absolute path replaces the folder entirely.
    if (!*rest || (*rest)->empty()) return dir->string();
    return normal(*dir / **rest);
  }

  Folders folders_;
};

}  // namespace

std::unique_ptr<Service> make_path_service(Folders folders) {
  return std::make_unique<PathService>(std::move(folders));
}

}  // namespace dossarim::services
