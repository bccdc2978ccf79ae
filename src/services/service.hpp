#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The running window application. The services here never look inside it; the window shell's
// own services are handed it once, at set-up.
namespace dossarim::shell {
class AppHandle;
}  // namespace dossarim::shell

namespace dossarim::services {

// Ordered: replies and events keep their keys in the order they were written.
using Json = nlohmann::ordered_json;

// The outcome that settles one page request: a success value or a failure value
// (failures are JSON strings unless a service documents otherwise).
using Outcome = std::expected<Json, Json>;

// Settles a request exactly once. Safe to call from any thread; the bridge hands the
// reply to the main thread itself.
using Responder = std::function<void(Outcome)>;

// Who made a request.
struct Caller {
  std::string window_label;   // "main"
  std::string webview_label;  // "main"
  std::string url;            // the top frame's current URL (empty for local content)
  bool local = false;         // content served by the shell itself
};

// One scope entry of a grant, e.g. {"path": "$APPCACHE/citius/**"} or {"url": "mailto:*"}.
using ScopeEntry = Json;

// The scope entries that the matching grants give a call, plus the group's global scope.
struct CallScopes {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

// One request of the page after the access check allowed it.
struct Request {
  std::string command;  // "plugin:fs|read_file", "citius_sync", ...
  Json args;            // the JSON object of arguments
  Caller caller;
  CallScopes scopes;  // joined command scopes and global scope for this call
};

// What a service command's body gives: its reply, or the failure message for the page.
using ServiceResult = std::expected<Json, std::string>;

// Runs a command's body and settles `respond` with its reply or failure message; an
// exception the body throws becomes the failure message.
template <typename Body>
void respond_with(const Responder& respond, Body&& body) {
  ServiceResult result;
  try {
    result = std::forward<Body>(body)();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  respond(result ? Outcome(std::move(*result)) : std::unexpected(Json(result.error())));
}

// Sends an event to every listener of the page; callable from any thread.
using EventEmitter = std::function<void(std::string_view event, const Json& payload)>;

// A group of plugin commands, "plugin:<group>|<name>".
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view group() const = 0;
  // The service's own set-up, once, on the main thread, while the application is built
  // (before the window exists). The handle gives the application folders, the context and
  // the event emitter and stays valid for the service's life.
  virtual void setup(shell::AppHandle& /*app*/) {}
  // Handles "plugin:<group>|<name>"; must settle `respond` exactly once (possibly later,
  // from another thread).
  virtual void handle(std::string_view name, const Request& request, Responder respond) = 0;
};

// The failure value of a command that nothing handles: "Command <name> not found".
inline Json command_not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace dossarim::services
