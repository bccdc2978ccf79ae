// The compiled-in configuration as the shell receives it from generated_context.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/access_policy.hpp"
#include "config/config.hpp"

namespace {

using namespace dossarim;

// This is built once on first use and shared by every test. value() gives no fallback if
// generating the context failed.
const shell::Context& context() {
  static const shell::Context built = config::generated_context().value();
  return built;
}

// Keys are returned in items() order, so comparing with a vector checks key order as well as the
// key set.
std::vector<std::string> keys(const services::Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

}  // namespace

TEST(GeneratedContext, CarriesTheIdentityAndThePackage) {
  const auto& c = context();
  EXPECT_EQ(c.config.product_name, "Dossarim");
  EXPECT_EQ(c.config.version, "0.4.0");
  EXPECT_EQ(c.config.identifier, "tech.tolvane.dossarim");
  EXPECT_EQ(c.package.name, "Dossarim");
  // The five SemVer fields are major, minor and patch, then empty pre-release and build strings.
  // This matches the fields parse_semver fills below.
  EXPECT_EQ(c.package.version, (shell::SemVer{0, 4, 0, "", ""}));
  EXPECT_EQ(c.package.authors, "you");
  EXPECT_FALSE(c.package.description.empty());
  EXPECT_EQ(c.package.package_name, "app");
  EXPECT_TRUE(c.assets.empty());
  EXPECT_TRUE(c.access);
}

TEST(GeneratedContext, HasTheOneWindowMain) {
  ASSERT_EQ(context().config.windows.size(), 1u);
  const shell::WindowConfig& w = context().config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Dossarim");
  EXPECT_EQ(w.width, 1440.0);
  EXPECT_EQ(w.height, 900.0);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top);
  EXPECT_TRUE(w.focus && w.visible && w.decorations);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_TRUE(w.devtools);
}

TEST(GeneratedContext, NamesTheFrontEndTheDevelopmentServerAndTheIcons) {
  const auto& c = context().config;
  EXPECT_EQ(c.dev_url, "http://localhost:3001/");
  // The frontend URL is the same origin the access policy grants to, with the root path added.
  EXPECT_EQ(c.frontend_url, std::string(config::frontend_origin()) + "/");
  EXPECT_TRUE(c.frontend_url.starts_with("https://")) << c.frontend_url;
  const std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png",
                                          "icons/128x128@2x.png", "icons/icon.icns",
                                          "icons/icon.ico"};
  EXPECT_EQ(c.bundle_icons, icons);
  // Each bundled icon must exist as a file under the source tree's config directory, so renaming
  // one without moving the file fails here.
  for (const auto& icon : icons) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(DOSSARIM_SOURCE_DIR) /
                                                 "config" / icon))
        << icon;
  }
  const shell::Icon& window_icon = context().default_icon;
  EXPECT_EQ(window_icon.width, 32u);
  EXPECT_EQ(window_icon.height, 32u);
  // The window icon is 32 × 32 pixels at four bytes per RGBA pixel: 32 × 32 × 4 = 4096.
  EXPECT_EQ(window_icon.rgba.size(), 4096u);
}

TEST(GeneratedContext, GivesOnlyTheUpdaterSettingsWithEndpointThenKey) {
  const services::Json& plugins = context().config.plugins;
  EXPECT_EQ(keys(plugins), std::vector<std::string>{"updater"});
  const services::Json& updater = plugins.at("updater");
  // The settings must list endpoints before pubkey, and the test name states this order as a
  // requirement.
  EXPECT_EQ(keys(updater), (std::vector<std::string>{"endpoints", "pubkey"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/releases/latest.json")) << endpoint;
  EXPECT_TRUE(updater["pubkey"].is_string());
}

TEST(GeneratedContext, ItsAccessCheckGuardsTheApplicationCommands) {
  const auto& access = context().access;
  const std::string front = context().config.frontend_url;
  // The same command is allowed for window main at the frontend URL. It is refused when only the
  // window labels differ, and also when only the origin differs.
  const services::Caller main{"main", "main", front, false};
  const services::Caller other_window{"settings", "settings", front, false};
  const services::Caller other_origin{"main", "main", "https://example.org/", false};
  for (const char* command : {"citius_sync", "citius_get_status", "plugin:fs|read_file"}) {
    EXPECT_TRUE(access(command, main)) << command;
    EXPECT_FALSE(access(command, other_window)) << command;
    EXPECT_FALSE(access(command, other_origin)) << command;
  }
  // A name nobody declares is not guarded: the dispatcher answers that it does not exist.
  EXPECT_TRUE(access("citius_sync ", other_origin));
  // read_file carries its scope-4 entry before the global file-system entries.
  const auto scopes = access("plugin:fs|read_file", main);
  // The access result converts to bool, and when the command is granted it carries the merged
  // scopes. For read_file that is one command-scope entry plus the twelve global fs entries, so 13
  // in all.
  ASSERT_TRUE(scopes);
  ASSERT_FALSE(scopes->allow.empty());
  EXPECT_EQ(scopes->allow.front(), (services::Json{{"path", "$APPCACHE/citius/*"}}));
  EXPECT_EQ(scopes->allow.size(), 1u + 12u);
}

TEST(Configuration, ValuesThatDoNotParseAreRefused) {
  EXPECT_FALSE(config::parse_url("not a url"));
  EXPECT_FALSE(config::parse_url("ftp://localhost:3001/"));
  EXPECT_FALSE(config::parse_url("http:///index.html"));
  EXPECT_EQ(config::parse_url("http://localhost:3001"), "http://localhost:3001/");
  // parse_semver needs three numeric parts without leading zeros. It splits the pre-release after
  // '-' ("rc.1") and the build after '+' ("b5").
  EXPECT_FALSE(config::parse_semver("0.4"));
  EXPECT_FALSE(config::parse_semver("0.04.0"));
  EXPECT_EQ(config::parse_semver("1.2.3-rc.1+b5"), (shell::SemVer{1, 2, 3, "rc.1", "b5"}));
}
