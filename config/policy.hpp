#pragma once

#include <expected>
#include <string>

#include "shell/context.hpp"

namespace dossarim::config {

// The access check that the shell runs before every request: the compiled-in access policy
// (build_access_policy) behind the shell's `decide`, giving the scopes of the matching grants.
// Fails when a pattern of the policy does not parse.
std::expected<shell::AccessCheck, std::string> access_policy();

}  // namespace dossarim::config
