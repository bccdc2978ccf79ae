#pragma once

// The "opener" group: hands links and files to the desktop's default handlers.
//
// `open_url` opens only a URL that the call's "url" scope entries admit (else "Not allowed to
// open url <url>"); `open_path` only a path that, resolved like a file-system path, the
// call's "path" entries admit (else "Not allowed to open path <path>"). Nothing is ever run
// through a shell command line. Argument shapes: see README.md, "Plugin services".

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/paths.hpp"
#include "shell/service.hpp"

namespace dossarim::shell {

// What actually opens things; tests give a recording one.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens `url` with the default handler of its scheme.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Opens the file or folder at the absolute `path` with the default handler of its type.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  // Shows the items in the file manager (falls back to opening the first item's folder).
  virtual std::expected<void, std::string> reveal(
      const std::vector<std::filesystem::path>& paths) = 0;
};

// The desktop's launcher: GIO default handlers and the FileManager1 D-Bus interface.
std::shared_ptr<Launcher> make_desktop_launcher();

struct OpenerServiceSettings {
  AppPaths paths;                      // resolves the scopes' variables
  std::shared_ptr<Launcher> launcher;  // make_desktop_launcher() in the program
};

std::unique_ptr<Service> make_opener_service(OpenerServiceSettings settings);

}  // namespace dossarim::shell
