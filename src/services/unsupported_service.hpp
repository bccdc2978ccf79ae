#pragma once

// A group whose commands have no meaning on this platform (the tray, native menus, native
// images). The policy still grants them; every command fails with
// "plugin:<group>|<command> is not supported on this platform".

#include <memory>
#include <string>
#include <string_view>

#include "services/service.hpp"

namespace dossarim::services {

// The groups this program answers with make_unsupported_service.
inline constexpr std::string_view kUnsupportedGroups[] = {"image", "menu", "tray"};

std::unique_ptr<Service> make_unsupported_service(std::string group);

}  // namespace dossarim::services
