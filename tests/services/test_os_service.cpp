#include "services/os_service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "services/unsupported_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace dossarim::services;

std::string shown(const Outcome& o) {
  return o ? "ok " + o->dump() : "error " + o.error().dump();
}

Outcome call(Service& service, const std::string& name) {
  std::optional<Outcome> outcome;
  service.handle(
      name, Request{"plugin:" + std::string(service.group()) + "|" + name, Json::object(), {}, {}},
      [&](Outcome o) { outcome = std::move(o); });
  return outcome.value();
}

TEST(OsService, AnswersTheFactsOfThisSystem) {
  testing_support::TempDir tmp;
  std::ofstream(tmp.path() / "os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
  auto service =
      make_os_service({[](const char* name) -> const char* {
                         return std::string_view(name) == "LANG" ? "pt_PT.UTF-8" : nullptr;
                       },
                       tmp.path() / "os-release"});
  EXPECT_EQ(shown(call(*service, "family")), R"(ok "unix")");
  EXPECT_EQ(shown(call(*service, "os_type")), R"(ok "linux")");
  EXPECT_EQ(shown(call(*service, "platform")), R"(ok "linux")");
  EXPECT_EQ(shown(call(*service, "exe_extension")), R"(ok "")");
  EXPECT_EQ(shown(call(*service, "locale")), R"(ok "pt-PT")");
  EXPECT_EQ(shown(call(*service, "version")), R"(ok "12")");
  auto arch = call(*service, "arch");
  ASSERT_TRUE(arch);
  EXPECT_FALSE(arch->get<std::string>().empty());
  EXPECT_FALSE(call(*service, "hostname"));
}

TEST(OsService, LocaleTagsFromPosixNames) {
  struct Row {
    const char* posix;
    const char* tag;
  } rows[] = {{"pt_PT.UTF-8", "pt-PT"},
              {"en_GB.UTF-8@euro", "en-GB"},
              {"pt", "pt"},
              {"C", ""},
              {"POSIX", ""},
              {"C.UTF-8", ""},
              {"", ""}};
  for (const auto& row : rows) EXPECT_EQ(bcp47_locale(row.posix), row.tag) << row.posix;
}

TEST(OsService, LocaleFollowsPosixPrecedenceAndMayBeNull) {
  std::map<std::string, std::string> env = {
      {"LC_ALL", ""}, {"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "pt_PT.UTF-8"}};
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto service = make_os_service({lookup, "/nonexistent"});
  EXPECT_EQ(shown(call(*service, "locale")), R"(ok "en-US")");
  env = {{"LANG", "C"}};
  EXPECT_EQ(shown(call(*service, "locale")), "ok null");
  EXPECT_TRUE(call(*service, "version"));  // falls back to the kernel release
}

TEST(UnsupportedService, NamesTheCommandInItsError) {
  for (auto group : kUnsupportedGroups) {
    auto service = make_unsupported_service(std::string(group));
    EXPECT_EQ(service->group(), group);
    EXPECT_EQ(shown(call(*service, "new")),
              shown(std::unexpected(Json("plugin:" + std::string(group) +
                                         "|new is not supported on this platform"))));
  }
}

}  // namespace
