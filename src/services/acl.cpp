/*
 * Decides whether a page may invoke a command, and which file and link scopes that call carries.
 * decide refuses any command in the denied map, then keeps the allowed grants whose execution
 * context and window or webview labels fit the caller; if none is left, that is a refusal.
 * scopes_for merges the scope entries of those grants with the global scope of the command's
 * plugin group. make_access_check chains the two over one shared policy.
 */
#include "services/acl.hpp"

#include <algorithm>
#include <optional>

namespace dossarim::services {
namespace {

// The calling page as the grants see it: local, a parsed URL, or a URL that does not parse
// (which no remote grant matches).
struct PageView {
  bool local;
  std::optional<ParsedUrl> url;
};

// A remote page whose URL fails to parse keeps no URL, so context_matches refuses it for every
// remote grant.
PageView view_of(const CallingPage& page) {
  if (page.local) return {true, std::nullopt};
  auto parsed = parse_url(page.url);
  return {false, parsed ? std::optional<ParsedUrl>(*parsed) : std::nullopt};
}

bool context_matches(const ExecutionContext& context, const PageView& page) {
  if (std::holds_alternative<LocalContext>(context)) return page.local;
  if (page.local || !page.url) return false;
  return std::get<RemoteContext>(context).url.matches(*page.url);
}

bool labels_match(const Grant& grant, std::string_view window, std::string_view webview) {
  auto matches = [](const auto& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const auto& p) { return p.matches(label); });
  };
  // Either label is enough: a grant fits when any webview pattern matches the webview label or any
  // window pattern matches the window label. A grant with both lists empty never fits.
  return matches(grant.webviews, webview) || matches(grant.windows, window);
}

void append(std::vector<ScopeEntry>& to, const std::vector<ScopeValue>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

std::string refusal_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Decision decide(const ResolvedPolicy& policy, std::string_view command,
                std::string_view window_label, std::string_view webview_label,
                const CallingPage& page) {
  const std::string name(command);
  // A denial wins over every grant, whatever the page or labels.
  if (policy.denied.contains(name)) return std::unexpected(refusal_message(command));
  auto allowed = policy.allowed.find(name);
  if (allowed == policy.allowed.end()) return std::unexpected(refusal_message(command));

  const PageView view = view_of(page);
  MatchedGrants matched;
  for (const auto& grant : allowed->second) {
    if (context_matches(grant.context, view) && labels_match(grant, window_label, webview_label)) {
      matched.push_back(grant);
    }
  }
  if (matched.empty()) return std::unexpected(refusal_message(command));
  return matched;
}

Decision decide(const ResolvedPolicy& policy, std::string_view command, const Caller& caller) {
  auto page = caller.local ? CallingPage::local_content() : CallingPage::remote(caller.url);
  return decide(policy, command, caller.window_label, caller.webview_label, page);
}

// "plugin:fs|read_file" gives "fs"; a name without the prefix or without "|" gives an empty group,
// which then takes no global scope.
std::string_view command_group(std::string_view command) {
  constexpr std::string_view prefix = "plugin:";
  if (!command.starts_with(prefix)) return {};
  command.remove_prefix(prefix.size());
  size_t bar = command.find('|');
  return bar == std::string_view::npos ? std::string_view{} : command.substr(0, bar);
}

CallScopes scopes_for(const ResolvedPolicy& policy, std::string_view command,
                      const MatchedGrants& grants) {
  CallScopes scopes;
  std::vector<std::uint64_t> seen;
  for (const auto& grant : grants) {
    // Several grants may share one scope key; skipping keys already seen adds its entries once.
    // Grants without a scope add nothing.
    if (!grant.scope || std::ranges::find(seen, *grant.scope) != seen.end()) continue;
    seen.push_back(*grant.scope);
    auto scope = policy.command_scopes.find(*grant.scope);
    if (scope == policy.command_scopes.end()) continue;
    append(scopes.allow, scope->second.allow);
    append(scopes.deny, scope->second.deny);
  }
  auto group = command_group(command);
  // The lookup also runs for an empty group, but the condition then ignores its result.
  if (auto global = policy.global_scopes.find(std::string(group));
      !group.empty() && global != policy.global_scopes.end()) {
    append(scopes.allow, global->second.allow);
    append(scopes.deny, global->second.deny);
  }
  return scopes;
}

std::function<std::optional<CallScopes>(std::string_view, const Caller&)> make_access_check(
    std::shared_ptr<const ResolvedPolicy> policy) {
  return [policy = std::move(policy)](std::string_view command,
                                      const Caller& caller) -> std::optional<CallScopes> {
    // A refusal becomes nullopt and its message is dropped, so callers of the check see only
    // absence.
    auto grants = decide(*policy, command, caller);
    if (!grants) return std::nullopt;
    return scopes_for(*policy, command, *grants);
  };
}

}  // namespace dossarim::services
