#include "app/plugins.hpp"

#include <mutex>

#include "config/access_policy.hpp"
#include "config/config.hpp"
#include "shell/core_services.hpp"
#include "shell/folders.hpp"
#include "shell/fs_service.hpp"
#include "shell/opener_service.hpp"
#include "shell/os_service.hpp"
#include "shell/path_service.hpp"
#include "shell/resources.hpp"
#include "shell/store_service.hpp"
#include "shell/tasks.hpp"
#include "shell/unsupported_service.hpp"
#include "shell/updater_service.hpp"
#include "shell/upload_service.hpp"

namespace dossarim::app {

struct LateEmitter::Slot {
  std::mutex mutex;
  std::weak_ptr<shell::AppHandle> app;
};

LateEmitter::LateEmitter() : slot_(std::make_shared<Slot>()) {}

void LateEmitter::bind(std::weak_ptr<shell::AppHandle> app) {
  std::lock_guard lock(slot_->mutex);
  slot_->app = std::move(app);
}

shell::EventEmitter LateEmitter::emitter() {
  return [slot = slot_](std::string_view event, const shell::Json& payload) {
    std::shared_ptr<shell::AppHandle> app;
    {
      std::lock_guard lock(slot->mutex);
      app = slot->app.lock();
    }
    if (app) app->emit(event, payload);
  };
}

std::expected<void, std::string> add_plugins(shell::Builder& builder, LateEmitter& emitter) {
  auto folders = shell::Folders::resolve(config::kIdentifier);
  if (!folders) return std::unexpected(folders.error());
  auto resources = std::make_shared<shell::ResourceTable>();
  // The updater's settings come from the configuration's plugin section.
  auto updater = shell::updater_settings_from_config(config::updater_settings());
  if (!updater) return std::unexpected(updater.error());
  updater->resources = resources;
  updater->emit = emitter.emitter();
  updater->run = shell::run_task;
  // Transfers may touch only what the file-system service's global scope admits.
  shell::UploadServiceSettings upload;
  upload.folders = *folders;
  upload.file_scope = shell::file_scope_of(config::fs_global_scope());
  upload.emit = emitter.emitter();
  upload.run = shell::run_task;

  // The registration list, in start-up order.
  builder.plugin(shell::make_process_service());
  builder.plugin(shell::make_updater_service(std::move(*updater)));
  // Items are revealed only inside the application's folders.
  builder.plugin(
      shell::make_opener_service({*folders, shell::make_desktop_launcher(), upload.file_scope}));
  builder.plugin(shell::make_os_service());
  builder.plugin(shell::make_fs_service({*folders, resources, emitter.emitter()}));
  builder.plugin(shell::make_upload_service(std::move(upload)));
  builder.plugin(shell::make_store_service({folders->app, resources}));

  // Shell core groups.
  builder.plugin(shell::make_path_service(*folders));
  builder.plugin(shell::make_resources_service(resources));
  for (std::string_view group : shell::kUnsupportedGroups) {
    builder.plugin(shell::make_unsupported_service(std::string(group)));
  }
  return {};
}

}  // namespace dossarim::app
