#include "config/policy.hpp"

#include <memory>

#include "config/access_policy.hpp"
#include "shell/acl.hpp"

namespace dossarim::config {

std::expected<shell::AccessCheck, std::string> access_policy() {
  auto policy = build_access_policy();
  if (!policy) return std::unexpected(policy.error());
  // The manifests and the resolved policy stay with the check for the life of the shell.
  auto shared = std::make_shared<const AccessPolicy>(std::move(*policy));
  return shell::AccessCheck(
      [shared](std::string_view command,
               const shell::Caller& caller) -> std::optional<shell::CallScopes> {
        auto decision = shell::decide(shared->resolved, command, caller);
        if (!decision) return std::nullopt;
        return shell::scopes_for(shared->resolved, command, *decision);
      });
}

}  // namespace dossarim::config
