#pragma once

// The "updater" group: self-update from the signed release manifest.
//
//   check                 fetches the manifest from the endpoints (in order, the first that
//                         answers with a valid manifest wins) and offers the release when its
//                         version is newer than the running program's
//   download              streams the offered package into a file beside the program (never
//                         into memory), reporting progress; a package larger than the bound
//                         is refused, one that announces such a length before its body
//   install               verifies that file's minisign signature against the configured
//                         public key and that it is a program for this machine, then renames
//                         it over the program file
//   download_and_install  both
//
// The program file is replaced only after the signature (and its trusted comment) verified
// and the package's header showed an ELF program for this machine's processor (and an
// AppImage when the program is one): an unsigned, tampered or wrongly signed package, or one
// of another kind, is refused, dropped, and the program file stays as it was. The package file
// lies in the program's folder, without a name while the file system allows that; it is
// flushed and renamed over the program, so the old file is intact on every failure. Once the
// program file was replaced (by an install, or by anything else while the program runs), a
// download or install fails with "the program has been updated: restart it to finish the
// update".
//
// The manifest: {"version": "1.2.3", "notes": text, "pub_date": RFC 3339 text,
//                "platforms": {"linux-x86_64": {"url": https URL, "signature": text}}}
// where the signature is the ".minisig" file of the package, as text or in base64.
// Argument shapes and events: see docs/bridge.md, "Plugin services".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/http_transfer.hpp"
#include "services/resources.hpp"
#include "services/service.hpp"
#include "services/task_runner.hpp"

namespace dossarim::services {

// The event that download progress goes out with; its payload is one of
//   {"rid": <update rid>, "event": "Started", "data": {"contentLength": <bytes or null>}}
//   {"rid": <update rid>, "event": "Progress", "data": {"chunkLength": <bytes>}}
//   {"rid": <update rid>, "event": "Finished"}
inline constexpr std::string_view kUpdaterDownloadEvent = "updater-download";

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release manifest URLs (https)
  std::string pubkey;                  // minisign public key (see minisign.hpp for the forms)
  std::string current_version;         // empty: the program's version
  std::string target;                  // platform key of the manifest; empty: this platform's
  // The file that an install replaces; empty: the running program ($APPIMAGE when the
  // program runs as an AppImage, else the executable's own file).
  std::filesystem::path program;
  TransferSettings transfer;                     // https only; verification always on
  std::uint64_t max_package_bytes = 1ull << 30;  // larger packages are refused
  std::shared_ptr<ResourceTable> resources;      // holds the offered updates
  EventEmitter emit;                             // receives kUpdaterDownloadEvent
  TaskRunner run = run_on_new_thread;            // where the network work runs
};

// The settings that the configuration's "updater" plugin entry gives:
// {"endpoints": [URL, ...], "pubkey": text}, with the development build's extra trusted
// authority (development_ca_file()). Fails when the entry has another shape.
std::expected<UpdaterSettings, std::string> updater_settings_from_config(const Json& entry);

// The manifest's key for this platform: "linux-" followed by the processor architecture
// ("x86_64", "aarch64", "i686", "armv7").
std::string current_platform_key();

// The version of this program ("0.4.0").
std::string_view program_version();

// Makes the "updater" service. Commands answer from the settings' runner, never block the
// calling thread.
std::unique_ptr<Service> make_updater_service(UpdaterSettings settings);

}  // namespace dossarim::services
