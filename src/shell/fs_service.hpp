#pragma once

// The "fs" group: file access for the page inside the scopes its grants carry.
//
// Every path is made absolute (against the folder its "baseDir" option names, else the working
// folder), normalised and resolved through symbolic links before it is matched against the
// call's scopes; the file acted on is that resolved one, opened below a directory handle that
// is verified to be the checked folder and without following a final symbolic link. A path
// outside the scopes is refused with "forbidden path: " followed by the path as given.
// Argument shapes: see README.md, "Plugin services".

#include <memory>
#include <string_view>

#include "shell/paths.hpp"
#include "shell/resources.hpp"
#include "shell/service.hpp"

namespace dossarim::shell {

// The event that `watch` reports changes with:
// {"id": <watch rid>, "type": "create"|"modify"|"remove"|"rename"|"attributes", "paths": [...]}.
inline constexpr std::string_view kFsWatchEvent = "fs-watch";

struct FsServiceSettings {
  AppPaths paths;                            // resolves "baseDir" and the scopes' variables
  std::shared_ptr<ResourceTable> resources;  // open files, line readers and watches
  EventEmitter emit;                         // receives kFsWatchEvent
};

// Makes the "fs" service. Watches deliver their events on the main context of the thread
// that called `watch` (the GTK main thread in the program).
std::unique_ptr<Service> make_fs_service(FsServiceSettings settings);

}  // namespace dossarim::shell
