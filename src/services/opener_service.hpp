#pragma once

// The "opener" group: hands links and files to the desktop's default handlers.
//
// `open_url` opens only a URL that, parsed strictly and put in its normal form, the call's "url"
// scope entries admit (else "Not allowed to open url <url>"); the handler receives that normal
// form. A URL holding control characters or white space other than inner blanks, or a mailto
// link that names a file to attach, is refused with the reason after that message. `open_path`
// opens only a path that, resolved like a file-system path, the call's "path" entries admit
// (else "Not allowed to open path <path>"), and only a folder or a document (see
// document_types.hpp), by its name and by its content: never a program or launcher (a file with
// an execute permission bit, a ".desktop" file, a file whose content type runs code) nor any
// other file (the reason follows the same message). `reveal_item_in_dir` shows only items
// inside the application's folders and refuses every other path with "Not allowed to open path
// <path>", whether or not it exists. Nothing is ever run through a shell command line.
// Argument shapes: see docs/bridge.md, "Plugin services".

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "services/folders.hpp"
#include "services/service.hpp"

namespace dossarim::services {

// What actually opens things; tests give a recording one.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens `url` with the default handler of its scheme.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Opens the file or folder at the absolute `path` with the default handler of
  // `content_type` (decided from the checked file, so a file swapped in later cannot pick
  // another handler).
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path,
                                                     const std::string& content_type) = 0;
  // Shows the items in the file manager (falls back to opening the first item's folder).
  virtual std::expected<void, std::string> reveal(
      const std::vector<std::filesystem::path>& paths) = 0;
};

// The desktop's launcher: GIO default handlers and the FileManager1 D-Bus interface.
std::shared_ptr<Launcher> make_desktop_launcher();

struct OpenerServiceSettings {
  Folders folders;                     // resolves the scopes' variables
  std::shared_ptr<Launcher> launcher;  // make_desktop_launcher() in the program
  // Where `reveal_item_in_dir` may show items: the application's folders, that is the file
  // system's global scope (file_scope_of(config::fs_global_scope()) in the program). Joined
  // with the call's own scopes; empty, it admits nothing.
  CallScopes app_folders;
};

std::unique_ptr<Service> make_opener_service(OpenerServiceSettings settings);

}  // namespace dossarim::services
