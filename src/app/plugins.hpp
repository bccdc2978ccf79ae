#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace dossarim::app {

// Forwards events to the application once it exists (the file-system service is made before
// the application is built).
class LateEmitter {
 public:
  LateEmitter();
  void bind(std::weak_ptr<shell::AppHandle> app);
  services::EventEmitter emitter();

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// Adds the plugins in start-up order: process, updater, opener, os, fs, upload, store; then
// the shell core groups served by services of their own (path, resources, and the groups
// this platform answers as unsupported). Fails when the user's folders cannot be resolved.
std::expected<void, std::string> add_plugins(shell::Builder& builder, LateEmitter& emitter);

}  // namespace dossarim::app
