#pragma once

// The "upload" group: HTTP(S) transfer of a file with progress events.
//
//   upload    sends a file as the request body (POST, or PUT), replies the response text
//   download  fetches a URL into a file (written beside it and renamed into place when
//             complete, so a failed download leaves no partial file and keeps an old one)
//
// File paths are checked exactly as the "fs" group checks them: made absolute, normalised,
// resolved through symbolic links and matched against the file-system scope (the "fs"
// group's global scope joined with the call's own scopes); the file acted on is the checked
// one. A path outside: "forbidden path: <path as given>".
// Argument shapes: see docs/bridge.md, "Plugin services".

#include <memory>
#include <string_view>

#include "services/access_policy.hpp"
#include "services/folders.hpp"
#include "services/http_transfer.hpp"
#include "services/service.hpp"
#include "services/task_runner.hpp"

namespace dossarim::services {

// Progress of `upload` and of `download`; the payload of both is
//   {"id": <the call's "id" argument or null>, "progress": <bytes since the previous event>,
//    "progressTotal": <bytes so far>, "total": <bytes expected, 0 while unknown>}
inline constexpr std::string_view kUploadProgressEvent = "upload-progress";
inline constexpr std::string_view kDownloadProgressEvent = "download-progress";

struct UploadServiceSettings {
  Folders folders;        // the scopes' variables
  CallScopes file_scope;  // where transferred files may lie (see file_scope_of)
  TransferSettings transfer = [] {
    TransferSettings t;
    t.schemes = AllowedSchemes::HttpAndHttps;
    return t;
  }();
  EventEmitter emit;
  TaskRunner run = run_on_new_thread;
};

// The file-system scope of the policy: the "fs" group's global scope.
CallScopes file_scope_of(const ResolvedPolicy& policy);
// The same, from the file system's global scope itself.
CallScopes file_scope_of(const Scope& fs_global);

// Makes the "upload" service. Transfers run on the settings' runner and answer from there.
std::unique_ptr<Service> make_upload_service(UploadServiceSettings settings);

}  // namespace dossarim::services
