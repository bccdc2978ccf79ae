#pragma once

// The access check that every command request of the web content passes before it reaches the
// command dispatcher or a service, and the scopes that the allowed call then carries.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/access_policy.hpp"
#include "services/service.hpp"

namespace dossarim::services {

// The page that makes a request: content the shell serves itself, or a page with a URL.
struct CallingPage {
  bool local = false;
  std::string url;  // meaningful when !local

  static CallingPage local_content() { return {true, {}}; }
  static CallingPage remote(std::string url) { return {false, std::move(url)}; }
};

// The grants of the command that matched the caller, in list order.
using MatchedGrants = std::vector<Grant>;

// Allowed (the matching grants) or refused (the message the page receives).
using Decision = std::expected<MatchedGrants, std::string>;

// The refusal text for `command`: "Command <command> not allowed by ACL".
std::string refusal_message(std::string_view command);

// Decides one request: refused when the denied map names the command, when the allowed map
// does not, or when no grant matches the caller's page and window/webview labels. Pure: no I/O.
Decision decide(const ResolvedPolicy& policy, std::string_view command,
                std::string_view window_label, std::string_view webview_label,
                const CallingPage& page);

// Same, for the bridge's caller record.
Decision decide(const ResolvedPolicy& policy, std::string_view command, const Caller& caller);

// The group a command belongs to: "fs" for "plugin:fs|read_file"; empty for the application's
// own commands.
std::string_view command_group(std::string_view command);

// The scopes an allowed call carries: the allow and deny entries of the command scopes that
// the matching grants name (each once, in grant order), followed by the entries of the
// command group's global scope.
CallScopes scopes_for(const ResolvedPolicy& policy, std::string_view command,
                      const MatchedGrants& grants);

// The access check as the router takes it: decide, then scopes_for; nullopt when refused.
// The policy is shared read-only by every copy of the function.
std::function<std::optional<CallScopes>(std::string_view command, const Caller& caller)>
make_access_check(std::shared_ptr<const ResolvedPolicy> policy);

}  // namespace dossarim::services
