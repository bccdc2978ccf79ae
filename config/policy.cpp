#include "config/policy.hpp"

#include <glib.h>

#include <memory>
#include <optional>

namespace dossarim::config {
namespace {

// TEMPORARY(policy): stands in for the compiled-in access policy and its `decide` until that
// lands; switch access_policy() to it then. Until then: every command is granted to the
// window "main" for pages of the front-end and development origins (compared on parsed
// scheme, host and port), and refused for everything else; no scopes.
struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::unique_ptr<GUri, decltype(&g_uri_unref)> owner(uri, g_uri_unref);
  const char* host = g_uri_get_host(uri);
  if (host == nullptr || g_uri_get_userinfo(uri) != nullptr) return std::nullopt;
  Origin origin{g_uri_get_scheme(uri), host, g_uri_get_port(uri)};
  if (origin.port == -1) origin.port = origin.scheme == "https" ? 443 : 80;
  return origin;
}

}  // namespace

std::expected<shell::AccessCheck, std::string> access_policy(const std::string& frontend_url,
                                                             const std::string& dev_url) {
  auto frontend = origin_of(frontend_url);
  auto dev = origin_of(dev_url);
  if (!frontend || !dev) return std::unexpected(std::string("invalid origin in the policy"));
  return shell::AccessCheck(
      [frontend = *frontend, dev = *dev](
          std::string_view, const shell::Caller& caller) -> std::optional<shell::CallScopes> {
        if (caller.window_label != shell::kMainLabel || caller.local) return std::nullopt;
        auto origin = origin_of(caller.url);
        if (!origin || (*origin != frontend && *origin != dev)) return std::nullopt;
        return shell::CallScopes{};
      });
}

}  // namespace dossarim::config
