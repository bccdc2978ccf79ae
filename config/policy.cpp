#include "config/policy.hpp"

#include <memory>

#include "config/access_policy.hpp"
#include "services/acl.hpp"

namespace dossarim::config {

namespace {

using services::AccessPolicy;

// Whether the application's own manifest declares `command`. The check guards what the
// system has; a name that is neither a plugin command nor one the manifest declares is no
// command at all, and goes on to the dispatcher, which answers that it was not found.
bool declared_by_the_application(const AccessPolicy& policy, std::string_view command) {
  const auto app = policy.manifests.find("__app-acl__");
  if (app == policy.manifests.end()) return false;
  for (const auto& [name, permission] : app->second.permissions) {
    for (const auto& declared : permission.commands_allowed) {
      if (declared == command) return true;
    }
    for (const auto& declared : permission.commands_denied) {
      if (declared == command) return true;
    }
  }
  return false;
}

bool is_plugin_command(std::string_view command) {
  return command.starts_with("plugin:");
}

}  // namespace

std::expected<shell::AccessCheck, std::string> access_policy() {
  auto policy = build_access_policy();
  if (!policy) return std::unexpected(policy.error());
  // The manifests and the resolved policy stay with the check for the life of the shell.
  auto shared = std::make_shared<const AccessPolicy>(std::move(*policy));
  return shell::AccessCheck(
      [shared](std::string_view command,
               const services::Caller& caller) -> std::optional<services::CallScopes> {
        if (!is_plugin_command(command) && !declared_by_the_application(*shared, command)) {
          return services::CallScopes{};
        }
        auto decision = services::decide(shared->resolved, command, caller);
        if (!decision) return std::nullopt;
        return services::scopes_for(shared->resolved, command, *decision);
      });
}

}  // namespace dossarim::config
