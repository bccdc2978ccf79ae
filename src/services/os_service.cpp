/*
 * Answers the "os" group's commands. Each call to handle runs uname once, picks one fact by
 * command name and passes it to the responder as a value or an error. The version reads VERSION_ID
 * from the settings' os-release file and falls back to the kernel release. The locale reads the
 * settings' environment lookup, and the settings are only read after construction.
 */
#include "services/os_service.hpp"

#include <sys/utsname.h>

#include <fstream>

namespace dossarim::services {

std::string bcp47_locale(std::string_view posix) {
  // Drops the codeset and modifier, so "pt_PT.UTF-8@euro" becomes "pt_PT"; a name that is only a
  // suffix, like ".UTF-8", becomes empty and yields an empty tag.
  posix = posix.substr(0, posix.find_first_of(".@"));
  if (posix.empty() || posix == "C" || posix == "POSIX") return {};
  std::string tag(posix);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

namespace {

std::string os_release_version(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID="; matching quotes at both ends are then stripped, so
    // VERSION_ID="12" gives 12, while a single unmatched quote is kept.
    std::string value = line.substr(11);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  // An unreadable file or one without the key yields empty text, which handle takes as the signal
  // to use the kernel release.
  return {};
}

class OsService : public Service {
 public:
  explicit OsService(OsServiceSettings settings) : s_(std::move(settings)) {}
  std::string_view group() const override { return "os"; }

  void handle(std::string_view name, const Request&, Responder respond) override {
    utsname info{};
    // Runs for every command, even those that do not need it; only arch fails when uname fails,
    // and version then falls back to empty text.
    bool have_uname = ::uname(&info) == 0;
    if (name == "arch") {
      respond(have_uname ? Outcome(Json(info.machine)) : std::unexpected(Json("machine unknown")));
    } else if (name == "exe_extension") {
      respond(Json(""));
    } else if (name == "family") {
      respond(Json("unix"));
    } else if (name == "os_type" || name == "platform") {
      respond(Json("linux"));
    } else if (name == "locale") {
      respond(locale());
    } else if (name == "version") {
      std::string version = os_release_version(s_.os_release);
      if (version.empty() && have_uname) version = info.release;
      respond(Json(version));
    } else {
      respond(std::unexpected(Json("unknown command " + std::string(name))));
    }
  }

 private:
  Json locale() const {
    // The first variable that is set and non-empty decides; later ones are not consulted even when
    // it maps to null, so LC_ALL=C gives null whatever LANG holds.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = s_.env(variable);
      if (!value || *value == '\0') continue;
      std::string tag = bcp47_locale(value);
      return tag.empty() ? Json(nullptr) : Json(tag);
    }
    return nullptr;
  }

  OsServiceSettings s_;
};

}  // namespace

std::unique_ptr<Service> make_os_service(OsServiceSettings settings) {
  return std::make_unique<OsService>(std::move(settings));
}

}  // namespace dossarim::services
