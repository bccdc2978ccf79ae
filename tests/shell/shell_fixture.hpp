#pragma once
// A real application window under the test display, loading pages from a loopback HTTP
// server, with a "test" service through which the page reports what it saw.

#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/core_services.hpp"

namespace shell_test {

using dossarim::services::Json;

// Serves fixed pages on 127.0.0.1 at a free port until destroyed.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages);
  ~PageServer();
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct RunResult {
  Json report;  // what the page passed to plugin:test|report (null if it never did)
  dossarim::shell::RunOutcome outcome;
};

struct ShellRun {
  std::map<std::string, std::string> pages;  // path -> HTML; "/" is loaded
  dossarim::shell::AccessCheck access;       // default: everything for the server's origin
  dossarim::shell::CommandHandler handler;   // application commands
  std::function<void(dossarim::shell::Builder&)> extra;
  int timeout_seconds = 60;

  // Builds the application, runs it until the page reports (or the timeout) and gives
  // the report.
  RunResult run();
};

using namespace dossarim::services;
using namespace dossarim::shell;

// A page whose async `body` drives the bridge, with `invoke(command, args)`,
// `outcome(promise)` ({ok: value} or {err: error}) and `report(result)` in scope; a body that
// throws reports {crashed: "..."}.
inline std::string bridge_page(const std::string& body) {
  constexpr const char* kHead = R"HTML(<!doctype html><html><head><script>
const bridgeAtFirstScript = typeof window.__DESKTOP__;
const invoke = (c, a) => window.__DESKTOP__.invoke(c, a);
const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
const report = (result) => invoke("plugin:test|report", { result });
(async () => {
)HTML";
  constexpr const char* kTail = R"HTML(
})().catch((e) => report({ crashed: String(e) }));
</script></head><body></body></html>)HTML";
  return kHead + body + kTail;
}

inline PageServer::PageServer(std::map<std::string, std::string> pages) {
  for (const auto& [path, html] : pages) {
    server_.Get(path, [html](const httplib::Request&, httplib::Response& response) {
      response.set_content(html, "text/html; charset=utf-8");
    });
  }
  // One request per connection, so stopping does not wait for idle keep-alive connections.
  server_.set_keep_alive_max_count(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

inline PageServer::~PageServer() {
  server_.stop();
  thread_.join();
}

namespace {

class TestService final : public Service {
 public:
  explicit TestService(Json* report) : report_(report) {}
  std::string_view group() const override { return "test"; }
  void setup(AppHandle& app) override { app_ = &app; }
  void handle(std::string_view name, const Request& request, Responder respond) override {
    if (name != "report") return respond(std::unexpected(command_not_found(request.command)));
    *report_ = request.args.value("result", Json());
    respond(Json(nullptr));
    app_->exit(0);
  }

 private:
  Json* report_;
  AppHandle* app_ = nullptr;
};

}  // namespace

inline RunResult ShellRun::run() {
  PageServer server(pages);
  const std::string origin = server.origin();

  Context context;
  context.config.product_name = "Test";
  context.config.version = "1.2.3";
  context.config.identifier = "tech.tolvane.dossarim.test";
  WindowConfig window;
  window.title = "Bridge test";
  window.width = 640;
  window.height = 480;
  context.config.windows.push_back(window);
  context.config.dev_url = origin + "/";
  context.config.frontend_url = origin + "/";
  context.package.name = "Test";
  context.package.version = SemVer{1, 2, 3, "", ""};
  context.access = access
                       ? access
                       : AccessCheck([origin](std::string_view,
                                              const Caller& caller) -> std::optional<CallScopes> {
                           if (caller.url.rfind(origin + "/", 0) != 0) return std::nullopt;
                           return CallScopes{};
                         });

  RunResult result;
  Builder builder;
  builder.plugin(make_process_service());
  builder.plugin(std::make_shared<TestService>(&result.report));
  if (handler) builder.invoke_handler(handler);
  if (extra) extra(builder);
  auto app = builder.build(std::move(context));
  EXPECT_TRUE(app) << (app ? "" : app.error());
  if (!app) return result;

  auto handle = app->handle();
  GSource* watchdog = g_timeout_source_new_seconds(static_cast<guint>(timeout_seconds));
  g_source_set_callback(
      watchdog,
      [](gpointer data) -> gboolean {
        static_cast<AppHandle*>(data)->exit(99);
        return G_SOURCE_REMOVE;
      },
      handle.get(), nullptr);
  g_source_attach(watchdog, nullptr);
  result.outcome = app->run();
  g_source_destroy(watchdog);
  g_source_unref(watchdog);
  EXPECT_NE(result.outcome.exit_code, 99) << "the page did not report in time";
  return result;
}

}  // namespace shell_test
