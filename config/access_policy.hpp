#pragma once

// This program's access policy: the permission manifests and grants of the window "main",
// built from the constants in access_policy.cpp and the build settings.

#include <expected>
#include <string>
#include <string_view>

#include "services/access_policy.hpp"

namespace dossarim::config {

// The window that every grant covers.
inline constexpr std::string_view kMainWindow = "main";
// The development origin that every grant group also admits.
inline constexpr std::string_view kDevelopmentOrigin = "http://localhost:3001";
// The command that answers the window shell's own version (group "app").
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// The front-end origin (build setting), e.g. "https://app.dossarim.pt".
std::string_view frontend_origin();
// The public case-law site's origin (build setting), which `open_url` may open.
std::string_view case_law_origin();
// The file system's global scope: what every file command and every transferred file may
// touch (the same scope the resolved policy carries under "fs").
services::Scope fs_global_scope();

// Builds the manifests and the resolved policy from the built-in constants. Fails only when a
// window or URL pattern does not parse (a build-setting origin that is not an https origin),
// with the parser's description.
std::expected<services::AccessPolicy, std::string> build_access_policy();

// Whether the plain-http development server's pages get the grants of the front end.
enum class DevelopmentOrigin { Granted, NotGranted };
// Development builds grant it (they load it); release builds do not.
DevelopmentOrigin development_origin_for_this_build();
// build_access_policy() with the development origin's grants chosen explicitly.
std::expected<services::AccessPolicy, std::string> build_access_policy(
    DevelopmentOrigin development);

}  // namespace dossarim::config
