#include "shell/router.hpp"

#include <atomic>

namespace dossarim::shell {
namespace {

using services::command_not_found;

// Shared by every copy of one request's responder.
class ReplySlot {
 public:
  explicit ReplySlot(std::function<void(Outcome)> deliver) : deliver_(std::move(deliver)) {}
  ~ReplySlot() {
    if (!settled_.exchange(true)) deliver_(std::unexpected(Json("command ended without a reply")));
  }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  void settle(Outcome outcome) {
    if (!settled_.exchange(true)) deliver_(std::move(outcome));
  }

 private:
  std::function<void(Outcome)> deliver_;
  std::atomic<bool> settled_{false};
};

}  // namespace

Responder settle_once(std::function<void(Outcome)> deliver) {
  auto slot = std::make_shared<ReplySlot>(std::move(deliver));
  return [slot](Outcome outcome) { slot->settle(std::move(outcome)); };
}

Json command_not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(
    std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) return std::nullopt;
  const auto rest = command.substr(kPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return std::pair{rest.substr(0, bar), rest.substr(bar + 1)};
}

Router::Router(AccessCheck access, CommandHandler handler)
    : access_(std::move(access)), handler_(std::move(handler)) {}

bool Router::add_service(std::shared_ptr<Service> service) {
  std::string group(service->group());
  return services_.emplace(std::move(group), std::move(service)).second;
}

void Router::route(std::string command, Json args, Caller caller, Responder respond,
                   std::shared_ptr<AppHandle> app) {
  // Nothing a service or handler throws may reach the caller (the window's message handler):
  // the request fails instead, through a copy of the responder, since the original may have
  // moved on by then.
  Responder settle;
  try {
    settle = respond;
    route_checked(std::move(command), std::move(args), std::move(caller), std::move(respond),
                  std::move(app));
  } catch (...) {
    try {
      (settle ? settle : respond)(std::unexpected(Json("the command failed unexpectedly")));
    } catch (...) {
      // Not even the failure could be sent: the responder's last copy answers when it goes.
    }
  }
}

void Router::route_checked(std::string command, Json args, Caller caller, Responder respond,
                           std::shared_ptr<AppHandle> app) {
  // The access check comes before anything else sees the request.
  std::optional<CallScopes> scopes = access_ ? access_(command, caller) : std::nullopt;
  if (!scopes) {
    respond(std::unexpected(command_not_allowed(command)));
    return;
  }

  Request request{std::move(command), std::move(args), std::move(caller), std::move(*scopes)};
  if (auto plugin = split_plugin_command(request.command)) {
    const auto service = services_.find(plugin->first);
    if (service == services_.end()) {
      respond(std::unexpected(command_not_found(request.command)));
      return;
    }
    // `request` outlives the call; services copy what they keep.
    service->second->handle(plugin->second, request, std::move(respond));
    return;
  }

  CommandRequest taken{std::move(request), std::move(respond), std::move(app)};
  if (handler_ && handler_(std::move(taken))) return;
  // Not taken: the handler left the request as it was.
  if (taken.respond) taken.respond(std::unexpected(command_not_found(taken.request.command)));
}

}  // namespace dossarim::shell
