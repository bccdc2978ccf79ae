#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "services/service.hpp"
#include "shell/context.hpp"

namespace dossarim::shell {

// The services' types that this part of the shell works with.
using services::Caller;
using services::Json;
using services::Outcome;
using services::Request;
using services::Responder;
using services::Service;

class AppHandle;

// A request for an application command (a bare name such as "citius_sync").
struct CommandRequest {
  Request request;
  Responder respond;
  std::shared_ptr<AppHandle> app;  // the running application (null in router-only tests)
};

// Takes over a request it knows (true; it then settles `respond` exactly once) or leaves it
// untouched (false). Runs on the main thread and must return at once.
using CommandHandler = std::function<bool(CommandRequest&& request)>;

// Wraps `deliver` so that the request is settled exactly once: later calls are ignored, and
// when every copy is gone without a call the page still gets a failure.
Responder settle_once(std::function<void(Outcome)> deliver);

// The failure value of a refused request: "Command <name> not allowed by ACL".
Json command_not_allowed(std::string_view command);

// Splits "plugin:<group>|<name>"; nullopt for any other form.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(
    std::string_view command);

// Routes every page request: the access check first, then a service ("plugin:<group>|...")
// or the command handler; everything else is "Command <name> not found". Main thread only.
class Router {
 public:
  Router(AccessCheck access, CommandHandler handler);

  // Adds a service; a second service of the same group replaces nothing and is refused.
  bool add_service(std::shared_ptr<Service> service);

  // Settles `respond` exactly once, now or later. Never throws: a service or handler that
  // throws fails the request.
  void route(std::string command, Json args, Caller caller, Responder respond,
             std::shared_ptr<AppHandle> app = nullptr);

 private:
  void route_checked(std::string command, Json args, Caller caller, Responder respond,
                     std::shared_ptr<AppHandle> app);

  AccessCheck access_;
  CommandHandler handler_;
  std::map<std::string, std::shared_ptr<Service>, std::less<>> services_;
};

}  // namespace dossarim::shell
