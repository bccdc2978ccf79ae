#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/event_sink.hpp"
#include "services/paths.hpp"
#include "services/service.hpp"
#include "shell/bridge_message.hpp"
#include "shell/context.hpp"
#include "shell/router.hpp"

struct _GtkWindow;
struct _WebKitWebView;

namespace dossarim::shell {

// The services' types that this part of the shell works with.
using services::AppPaths;
using services::Json;
using services::Service;

class EventHub;
class Window;

// The running application as commands and services see it. Methods marked "any thread"
// may be called from worker threads; the rest belong to the main thread.
class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  ~AppHandle();
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  // The context the application was built from (any thread; read-only).
  const Context& context() const { return context_; }
  // The application folders (any thread).
  const AppPaths& paths() const { return paths_; }

  // Sends `payload` to every listener of `event` in the page, serialized once (any thread).
  void emit(std::string_view event, const Json& payload);
  // The core's event sink, backed by the same listeners (any thread).
  common::EventSink& event_sink() { return *sink_; }

  // The managed state of type T registered with the builder; null when none.
  template <typename T>
  std::shared_ptr<T> state() const {
    const auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Ends the event loop; the process then ends with `code` (any thread).
  void exit(int code);
  // Ends the event loop and starts the program again (any thread).
  void restart();

  // The window "main", or null before it exists and after it closed (main thread).
  Window* main_window() const { return window_.get(); }
  // The listeners of the page (main thread for listen/unlisten; emit from any thread).
  EventHub& events() { return *hub_; }

  // The launch key, which only opens the bridge of a new document (main thread).
  const std::string& bridge_launch_key() const { return bridge_key_; }
  // The keys of the current document's bridge; none until the document opened it, and none
  // again once another document replaced it (main thread).
  const std::optional<DocumentKeys>& bridge_document() const { return document_keys_; }

 private:
  friend class Builder;
  friend class Application;
  struct Gtk;
  AppHandle(Context context, AppPaths paths);
  static void on_activate(void* gtk_application, void* self);
  // Makes the configured windows, then runs the setup hook.
  void activate();
  // Turns one script message of the page into a routed request; drops it without the key.
  void receive(void* js_value, void* script_message_reply);
  // A new document replaced the page: its listeners and keys are forgotten.
  void forget_document();
  // Delivers one event to the page of the window "main".
  void deliver_event(const std::string& event, const std::string& targets,
                     const std::string& payload);

  Context context_;
  AppPaths paths_;
  std::shared_ptr<EventHub> hub_;
  std::unique_ptr<common::EventSink> sink_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::unique_ptr<Router> router_;
  std::vector<std::shared_ptr<Service>> services_;
  std::function<std::expected<void, std::string>(AppHandle&)> setup_hook_;
  std::unique_ptr<Window> window_;
  std::string bridge_key_;                     // per launch; opens each new document's bridge
  std::optional<DocumentKeys> document_keys_;  // the current document's, once it opened
  std::vector<std::string> bridge_origins_;    // pages of these origins get the bridge
  std::string delivery_script_;
  std::unique_ptr<Gtk> gtk_;
  int exit_code_ = 0;
  bool restart_ = false;
  std::string fatal_;
};

// What the event loop left behind.
struct RunOutcome {
  int exit_code = 0;
  bool restart = false;
  std::string fatal;  // non-empty when the setup hook failed; the exit code is then 101
};

// A built application: the GTK application object with its services and state.
class Application {
 public:
  ~Application();
  Application(Application&&) = default;
  // Runs the event loop on the calling (main) thread until it ends.
  RunOutcome run();
  std::shared_ptr<AppHandle> handle() const { return app_; }

 private:
  friend class Builder;
  explicit Application(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  std::shared_ptr<AppHandle> app_;
};

using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;

// Assembles an application: services, managed state, command handler and setup hook.
class Builder {
 public:
  // Adds a service; its group must not be taken already (the shell's own groups are
  // event, app, window, webview and process).
  Builder& plugin(std::shared_ptr<Service> service);
  // Registers one managed value of type T, handed to commands by shared reference.
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    states_[std::type_index(typeid(T))] = std::move(value);
    return *this;
  }
  // The handler of the application's own commands (bare names).
  Builder& invoke_handler(CommandHandler handler);
  // Called once on the main thread when the loop is ready and the windows exist.
  Builder& setup(SetupHook hook);

  // Opens the display, resolves the application folders, makes the GTK application and
  // sets every service up. Fails with a description when any of that fails.
  std::expected<Application, std::string> build(Context context);

 private:
  std::vector<std::shared_ptr<Service>> services_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  CommandHandler handler_;
  SetupHook setup_;
};

}  // namespace dossarim::shell
