#pragma once

// The "fs" group: file access for the page inside the scopes its grants carry.
//
// Every path is made absolute (against the folder its "baseDir" option names, else the working
// folder), normalised and resolved through symbolic links before it is matched against the
// call's scopes; the file acted on is that resolved one, opened below a directory handle that
// is verified to be the checked folder and without following a final symbolic link. A path
// outside the scopes is refused with "forbidden path: " followed by the path as given.
// Argument shapes: see docs/bridge.md, "Plugin services".

#include <memory>
#include <string_view>

#include "services/folder_watch.hpp"
#include "services/folders.hpp"
#include "services/resources.hpp"
#include "services/service.hpp"

namespace dossarim::services {

// The event that `watch` reports changes with:
// {"id": <watch rid>, "type": "create"|"modify"|"remove"|"rename"|"attributes", "paths": [...]}.
// Changes are gathered for the watch's "delayMs" (else a short default window) and identical
// ones merged; past the bounds of WatchLimits a watch reports one "modify" of its watched
// paths instead (see folder_watch.hpp).
inline constexpr std::string_view kFsWatchEvent = "fs-watch";

struct FsServiceSettings {
  Folders folders;                           // resolves "baseDir" and the scopes' variables
  std::shared_ptr<ResourceTable> resources;  // open files, line readers and watches
  EventEmitter emit;                         // receives kFsWatchEvent
  WatchLimits watch_limits = {};             // bounds of every watch together
};

// Makes the "fs" service. Watches deliver their events on the main context of the thread
// that called `watch` (the GTK main thread in the program). Files the page writes never get
// an execute or set-id bit: "mode" is masked to 0666 for files, and an existing file written
// through `write_file`, `write_text_file`, `create` or `copy_file` loses those bits.
std::unique_ptr<Service> make_fs_service(FsServiceSettings settings);

}  // namespace dossarim::services
