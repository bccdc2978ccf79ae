#pragma once

#include <expected>
#include <string>

#include "shell/context.hpp"

namespace dossarim::config {

// The access check that the shell runs before every request, built from the compiled-in
// policy for the given front-end and development URLs. Fails when a pattern does not parse.
std::expected<shell::AccessCheck, std::string> access_policy(const std::string& frontend_url,
                                                             const std::string& dev_url);

}  // namespace dossarim::config
