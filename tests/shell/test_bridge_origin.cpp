// needs: display
// Pages of another origin in the window: the same WebKit message handler is visible to them,
// but they get no bridge (so never the per-launch key), nothing they post reaches the shell,
// and no event is handed to them, even when they define a look-alike window.__DESKTOP__.
#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell_fixture.hpp"

using namespace dossarim::services;
using namespace dossarim::shell;
using shell_test::PageServer;
using shell_test::ShellRun;

namespace {

// What a page of another origin finds, posted back to the front end in the query string.
constexpr const char* kForeignProbe = R"HTML(<!doctype html><html><head><script>
const params = new URLSearchParams(location.search);
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dossarim;
const tries = [
  { key: params.get("key") || "", kind: "invoke", command: "intruder", args: {} },
  { kind: "invoke", command: "intruder", args: {} },
];
if (h) for (const t of tries) h.postMessage(JSON.stringify(t));
const saw = { origin: location.origin, bridge: typeof window.__DESKTOP__, handler: !!h };
setTimeout(() => {
  location.href = params.get("back") + "?saw=" + encodeURIComponent(JSON.stringify(saw));
}, 300);
</script></head><body></body></html>)HTML";

// The front end: visits `foreign` and reports what that page saw.
std::string front_page(const std::string& foreign_expr) {
  return R"HTML(<!doctype html><html><head><script>
const back = location.origin + "/back";
location.href = )HTML" +
         foreign_expr + R"HTML( + "?back=" + encodeURIComponent(back);
</script></head><body></body></html>)HTML";
}

constexpr const char* kBackPage = R"HTML(<!doctype html><html><head><script>
const saw = JSON.parse(new URLSearchParams(location.search).get("saw"));
window.__DESKTOP__.invoke("intruder_count", {}).then((count) =>
  window.__DESKTOP__.invoke("plugin:test|report", { result: { saw, count } }));
</script></head><body></body></html>)HTML";

struct Visit {
  const char* name;
  bool other_server;  // true: 127.0.0.1 on another port; false: "localhost", same port
};

void PrintTo(const Visit& visit, std::ostream* out) {
  *out << visit.name;
}

class ForeignOrigin : public ::testing::TestWithParam<Visit> {};

}  // namespace

TEST_P(ForeignOrigin, GetsNoBridgeAndReachesNothing) {
  PageServer other(std::map<std::string, std::string>{{"/", kForeignProbe}});
  std::atomic<int> intruder_calls{0};
  ShellRun run;
  run.handler = [&](CommandRequest&& taken) {
    if (taken.request.command == "intruder") {
      ++intruder_calls;
      taken.respond(Json("reached"));
      return true;
    }
    if (taken.request.command == "intruder_count") {
      taken.respond(Json(intruder_calls.load()));
      return true;
    }
    return false;
  };
  const std::string foreign = GetParam().other_server
                                  ? "\"" + other.origin() + "/\""
                                  : R"("http://localhost:" + location.port + "/foreign")";
  run.pages["/"] = front_page(foreign);
  run.pages["/foreign"] = kForeignProbe;
  run.pages["/back"] = kBackPage;
  const auto result = run.run();
  const Json& r = result.report;
  ASSERT_TRUE(r.is_object()) << r.dump();
  const std::string expected_origin =
      GetParam().other_server ? other.origin() : r["saw"]["origin"].get<std::string>();
  EXPECT_EQ(r["saw"]["origin"], expected_origin);
  EXPECT_NE(r["saw"]["origin"].get<std::string>().find(GetParam().other_server ? "127.0.0.1"
                                                                               : "localhost"),
            std::string::npos);
  EXPECT_EQ(r["saw"]["bridge"], "undefined");
  EXPECT_EQ(r["saw"]["handler"], true);  // WebKit shows the handler to every page ...
  EXPECT_EQ(r["count"], 0);              // ... but nothing posted without the key gets through
  EXPECT_EQ(intruder_calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Window, ForeignOrigin,
                         ::testing::Values(Visit{"SameHostOtherPort", true},
                                           Visit{"OtherHostSamePort", false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A page of another origin that defines its own window.__DESKTOP__ to catch deliveries, tells
// its server when it is ready and, a moment later, what it caught.
constexpr const char* kCatcherPage = R"HTML(<!doctype html><html><head><script>
const caught = [];
window.__DESKTOP__ = { __deliver: (event, targets, payload) => caught.push(payload) };
fetch("/ready", { method: "POST", body: "" }).then(() => setTimeout(() =>
  fetch("/caught", { method: "POST", body: JSON.stringify(caught) }), 1000));
</script></head><body></body></html>)HTML";

// The catcher's server.
class CatcherServer {
 public:
  CatcherServer() {
    server_.set_keep_alive_max_count(1);
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kCatcherPage, "text/html; charset=utf-8");
    });
    server_.Post("/ready", [this](const httplib::Request&, httplib::Response& res) {
      ready_ = true;
      res.set_content("", "text/plain");
    });
    server_.Post("/caught", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        caught_ = req.body;
      }
      done_ = true;
      res.set_content("", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CatcherServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  bool ready() const { return ready_; }
  bool done() const { return done_; }
  std::string caught() {
    std::lock_guard lock(mutex_);
    return caught_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::string caught_;
};

// Drives the main loop from a timer: once the catcher is ready, registers a listener and
// emits an event, as a workflow would if the page changed under it; ends when it reported.
struct Driver {
  CatcherServer* catcher;
  std::shared_ptr<AppHandle> app;
  bool emitted = false;
  int ticks = 0;
};

gboolean drive(gpointer data) {
  auto* d = static_cast<Driver*>(data);
  if (++d->ticks > 600) {  // 30 s
    d->app->exit(99);
    return G_SOURCE_REMOVE;
  }
  if (!d->emitted && d->catcher->ready()) {
    d->app->events().listen("citius-sync", 1);
    d->app->emit("citius-sync", Json{{"type", "started"}, {"secret", "case data"}});
    d->emitted = true;
  }
  if (d->catcher->done()) {
    d->app->exit(0);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

TEST(ForeignOriginEvents, AreNotHandedToALookAlikeBridge) {
  CatcherServer catcher;
  // The front end sends the window on to the catcher's page.
  PageServer front(std::map<std::string, std::string>{
      {"/", "<!doctype html><script>location.href = \"" + catcher.url() + "\";</script>"}});

  Context context;
  context.config.product_name = "Test";
  context.config.version = "1.2.3";
  context.config.identifier = "tech.tolvane.dossarim.test";
  WindowConfig window;
  window.title = "Origin test";
  context.config.windows.push_back(window);
  context.config.frontend_url = front.origin() + "/";
  context.config.dev_url = front.origin() + "/";
  context.package.name = "Test";
  context.package.version = SemVer{1, 2, 3, "", ""};
  context.access = [](std::string_view, const Caller&) -> std::optional<CallScopes> {
    return std::nullopt;
  };

  Builder builder;
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app) << app.error();

  Driver driver{&catcher, app->handle()};
  GSource* timer = g_timeout_source_new(50);
  g_source_set_callback(timer, drive, &driver, nullptr);
  g_source_attach(timer, nullptr);
  const RunOutcome outcome = app->run();
  g_source_destroy(timer);
  g_source_unref(timer);

  ASSERT_EQ(outcome.exit_code, 0) << "the catcher page never reported";
  EXPECT_TRUE(driver.emitted);
  EXPECT_EQ(catcher.caught(), "[]");
}
