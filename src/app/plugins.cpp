/*
 * Wires the services into the shell builder and provides LateEmitter, whose emitter callbacks can
 * be handed to services before the application exists. The callbacks share one mutex-guarded Slot;
 * run() binds the built application into it afterwards, and events sent before then are dropped.
 * add_plugins resolves the user's folders first, then shares one resource table among the updater,
 * file-system, store and resources services.
 */
#include "app/plugins.hpp"

#include <mutex>

#include "config/access_policy.hpp"
#include "config/config.hpp"
#include "services/folders.hpp"
#include "services/fs_service.hpp"
#include "services/opener_service.hpp"
#include "services/os_service.hpp"
#include "services/path_service.hpp"
#include "services/resources.hpp"
#include "services/store_service.hpp"
#include "services/tasks.hpp"
#include "services/unsupported_service.hpp"
#include "services/updater_service.hpp"
#include "services/upload_service.hpp"
#include "shell/core_services.hpp"

namespace dossarim::app {

struct LateEmitter::Slot {
  std::mutex mutex;
  // Weak, so the emitters held by services do not keep the application alive.
  std::weak_ptr<shell::AppHandle> app;
};

LateEmitter::LateEmitter() : slot_(std::make_shared<Slot>()) {}

void LateEmitter::bind(std::weak_ptr<shell::AppHandle> app) {
  std::lock_guard lock(slot_->mutex);
  slot_->app = std::move(app);
}

services::EventEmitter LateEmitter::emitter() {
  // Each callback holds its own reference to the slot, so it keeps working after the LateEmitter
  // is gone.
  return [slot = slot_](std::string_view event, const services::Json& payload) {
    std::shared_ptr<shell::AppHandle> app;
    {
      std::lock_guard lock(slot->mutex);
      app = slot->app.lock();
    }
    // The strong reference is taken under the lock and the emit runs outside it; when the
    // application is unbound or already destroyed, the event is silently dropped.
    if (app) app->emit(event, payload);
  };
}

std::expected<void, std::string> add_plugins(shell::Builder& builder, LateEmitter& emitter) {
  auto folders = services::Folders::resolve(config::kIdentifier);
  if (!folders) return std::unexpected(folders.error());
  auto resources = std::make_shared<services::ResourceTable>();
  // The updater's settings come from the configuration's plugin section.
  auto updater = services::updater_settings_from_config(config::updater_settings());
  if (!updater) return std::unexpected(updater.error());
  updater->resources = resources;
  updater->emit = emitter.emitter();
  updater->run = services::run_task;
  // Transfers may touch only what the file-system service's global scope admits.
  services::UploadServiceSettings upload;
  upload.folders = *folders;
  // The opener below reuses this same scope for revealing items.
  upload.file_scope = services::file_scope_of(config::fs_global_scope());
  upload.emit = emitter.emitter();
  upload.run = services::run_task;

  // The registration list, in start-up order.
  builder.plugin(shell::make_process_service());
  builder.plugin(services::make_updater_service(std::move(*updater)));
  // Items are revealed only inside the application's folders.
  builder.plugin(services::make_opener_service(
      {*folders, services::make_desktop_launcher(), upload.file_scope}));
  builder.plugin(services::make_os_service());
  builder.plugin(services::make_fs_service({*folders, resources, emitter.emitter()}));
  // Moved only after the opener has copied upload.file_scope above; moving earlier would hand the
  // opener a moved-from value.
  builder.plugin(services::make_upload_service(std::move(upload)));
  builder.plugin(services::make_store_service({folders->app, resources}));

  // Shell core groups.
  builder.plugin(services::make_path_service(*folders));
  builder.plugin(services::make_resources_service(resources));
  for (std::string_view group : services::kUnsupportedGroups) {
    builder.plugin(services::make_unsupported_service(std::string(group)));
  }
  return {};
}

}  // namespace dossarim::app
