#pragma once

// The "os" group: facts about the operating system, each command without arguments.
//   arch          -> machine name from uname, e.g. "x86_64", "aarch64"
//   exe_extension -> ""
//   family        -> "unix"
//   locale        -> BCP-47 tag from LC_ALL, LC_MESSAGES or LANG ("pt_PT.UTF-8" -> "pt-PT"),
//                    or null when none is set or it is "C"/"POSIX"
//   os_type       -> "linux"
//   platform      -> "linux"
//   version       -> VERSION_ID of os-release (e.g. "12"), else the kernel release

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "services/paths.hpp"
#include "services/service.hpp"

namespace dossarim::services {

struct OsServiceSettings {
  EnvLookup env = [](const char* name) { return std::getenv(name); };
  std::filesystem::path os_release = "/etc/os-release";
};

std::unique_ptr<Service> make_os_service(OsServiceSettings settings = {});

// The BCP-47 form of a POSIX locale name; empty for "C", "POSIX" or an empty name.
std::string bcp47_locale(std::string_view posix);

}  // namespace dossarim::services
