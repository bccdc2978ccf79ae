#pragma once

#include <memory>
#include <vector>

#include "services/service.hpp"

namespace dossarim::shell {

// The services' types that this part of the shell works with.
using services::Service;

// The shell's own services, bound to the window and the bridge:
//   event    listen, unlisten, emit, emit_to
//   app      name, version, identifier, shell_version, bundle_type,
//            supports_multiple_windows, register_listener, remove_listener
//   window   the read-only queries (title, sizes, positions, scale factor, states, monitors,
//            theme, ...) and internal_toggle_maximize
//   webview  get_all_webviews, webview_position, webview_size, internal_toggle_devtools
// Each runs on the main thread and answers at once. The builder adds them itself.
std::vector<std::shared_ptr<Service>> make_core_services();

// The "process" service (exit {"code"?: integer}, restart), registered like any plugin.
std::shared_ptr<Service> make_process_service();

}  // namespace dossarim::shell
