// needs: display
// The page bridge in a real WebKitGTK window: every request settled once, the access check
// first, the top frame only, events in order.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "services/args.hpp"
#include "services/tasks.hpp"
#include "shell_fixture.hpp"

using namespace dossarim::services;
using namespace dossarim::shell;
using shell_test::bridge_page;
using shell_test::ShellRun;

namespace {

// Application commands used by the pages below.
bool test_commands(CommandRequest&& taken) {
  // Returning true takes the request and its responder; false leaves it to the shell, which
  // answers not found, as the unknown case below expects.
  const std::string& command = taken.request.command;
  if (command == "echo") {
    taken.respond(taken.request.args);
    return true;
  }
  if (command == "fail") {
    taken.respond(std::unexpected(Json("boom")));
    return true;
  }
  if (command == "needs_flag") {
    // arg reads and type-checks one key; its errors are what missingArg and wrongType expect.
    auto flag = arg<bool>(taken.request, "flag");
    taken.respond(flag ? Outcome(Json(*flag)) : Outcome(std::unexpected(flag.error())));
    return true;
  }
  if (command == "on_worker") {
    // The responder moves into the task and answers from a worker; the reply is true only when
    // that thread does not own the default main context.
    run_task([respond = std::move(taken.respond)] {
      respond(Json(!g_main_context_is_owner(g_main_context_default())));
    });
    return true;
  }
  if (command == "dropped") {
    // Taken over but never answered: the page must still hear back.
    return true;
  }
  // Unknown commands are left to the shell.
  return false;
}

}  // namespace

TEST(Bridge, EveryKindOfRequestSettlesThePromiseOnce) {
  ShellRun run;
  run.handler = test_commands;
  // Refuses forbidden and any caller outside the main window; everything else gets empty scopes.
  run.access = [](std::string_view command, const Caller& caller) -> std::optional<CallScopes> {
    if (command == "forbidden" || caller.window_label != "main") return std::nullopt;
    return CallScopes{};
  };
  run.pages["/"] = bridge_page(R"JS(
    report({
      bridgeAtFirstScript,
      success: await outcome(invoke("echo", { a: 1, text: "olá" })),
      noArgs: await outcome(invoke("echo")),
      failure: await outcome(invoke("fail", {})),
      unknown: await outcome(invoke("citius_sync ", {})),
      refused: await outcome(invoke("forbidden", {})),
      unknownGroup: await outcome(invoke("plugin:nogroup|x", {})),
      unknownInGroup: await outcome(invoke("plugin:event|nothing", {})),
      missingArg: await outcome(invoke("needs_flag", {})),
      wrongType: await outcome(invoke("needs_flag", { flag: "yes" })),
      goodArg: await outcome(invoke("needs_flag", { flag: true, extra: 1 })),
      badArgs: await outcome(invoke("echo", [1, 2])),
      worker: await outcome(invoke("on_worker", {})),
      dropped: await outcome(invoke("dropped", {})),
    });
  )JS");
  const auto result = run.run();
  const Json& r = result.report;
  ASSERT_TRUE(r.is_object()) << r.dump();
  // typeof __DESKTOP__ is already "object" when the page's first script runs.
  EXPECT_EQ(r["bridgeAtFirstScript"], "object");
  EXPECT_EQ(r["success"], (Json{{"ok", {{"a", 1}, {"text", "olá"}}}}));
  // invoke without args still reaches echo, with an empty object.
  EXPECT_EQ(r["noArgs"], (Json{{"ok", Json::object()}}));
  EXPECT_EQ(r["failure"], (Json{{"err", "boom"}}));
  // The trailing space stays in the name and the error, so names are matched and reported as sent.
  EXPECT_EQ(r["unknown"], (Json{{"err", "Command citius_sync  not found"}}));
  EXPECT_EQ(r["refused"], (Json{{"err", "Command forbidden not allowed by ACL"}}));
  EXPECT_EQ(r["unknownGroup"], (Json{{"err", "Command plugin:nogroup|x not found"}}));
  EXPECT_EQ(r["unknownInGroup"], (Json{{"err", "Command plugin:event|nothing not found"}}));
  EXPECT_EQ(r["missingArg"], (Json{{"err", "command needs_flag missing required key flag"}}));
  EXPECT_EQ(r["wrongType"],
            (Json{{"err",
                   "invalid args `flag` for command `needs_flag`: invalid type: string, "
                   "expected a boolean"}}));
  EXPECT_EQ(r["goodArg"], (Json{{"ok", true}}));
  // Args given as an array are refused by the bridge as malformed before any handler.
  EXPECT_EQ(r["badArgs"], (Json{{"err", "malformed bridge message"}}));
  // true means the reply came from a thread that does not own the default main context.
  EXPECT_EQ(r["worker"], (Json{{"ok", true}}));
  // dropped took the request without answering, and the page still hears back with this error.
  EXPECT_EQ(r["dropped"], (Json{{"err", "command ended without a reply"}}));
}

TEST(Bridge, AccessCheckSeesCallerBeforeAnythingElse) {
  std::mutex mutex;
  std::vector<std::pair<std::string, Caller>> checked;
  std::atomic<int> handled{0};
  ShellRun run;
  // Counts every command the handler receives, to show a refused one never arrives.
  run.handler = [&](CommandRequest&& taken) {
    ++handled;
    return test_commands(std::move(taken));
  };
  run.access = [&](std::string_view command, const Caller& caller) -> std::optional<CallScopes> {
    std::lock_guard lock(mutex);
    checked.emplace_back(std::string(command), caller);
    if (command == "echo") return std::nullopt;  // refused: the handler must not see it
    return CallScopes{};
  };
  run.pages["/"] = bridge_page(R"JS(
    report({ refused: await outcome(invoke("echo", { a: 1 })) });
  )JS");
  const auto result = run.run();
  EXPECT_EQ(result.report["refused"], (Json{{"err", "Command echo not allowed by ACL"}}));
  // The refused echo never reached the handler: the access check runs first.
  EXPECT_EQ(handled.load(), 0);
  // Only the first entry is inspected; later ones come from the page's report call, which is
  // checked too.
  ASSERT_GE(checked.size(), 1u);
  EXPECT_EQ(checked[0].first, "echo");
  EXPECT_EQ(checked[0].second.window_label, "main");
  EXPECT_EQ(checked[0].second.webview_label, "main");
  // The page was loaded over HTTP from the loopback server, and the caller records local as false.
  EXPECT_FALSE(checked[0].second.local);
  EXPECT_TRUE(checked[0].second.url.starts_with("http://127.0.0.1:")) << checked[0].second.url;
  EXPECT_TRUE(checked[0].second.url.ends_with("/")) << checked[0].second.url;
}

TEST(Bridge, FramesAndKeylessMessagesNeverReachTheShell) {
  std::atomic<int> intruder_calls{0};
  ShellRun run;
  run.handler = [&](CommandRequest&& taken) {
    if (taken.request.command == "intruder") {
      ++intruder_calls;
      taken.respond(Json("reached"));
      return true;
    }
    return test_commands(std::move(taken));
  };
  // A frame of another origin (data: URL) and the top page itself post straight to the
  // message handler without the key; the frame also reports whether it got the bridge.
  run.pages["/"] = bridge_page(R"JS(
    const frameSaw = new Promise((resolve) => {
      window.addEventListener("message", (e) => resolve(e.data));
    });
    const frame = document.createElement("iframe");
    frame.src = "data:text/html," + encodeURIComponent(`<script>
      const h = window.webkit && window.webkit.messageHandlers.dossarim;
      const msg = JSON.stringify({ key: "guess", kind: "invoke", command: "intruder", args: {} });
      if (h) h.postMessage(msg);
      if (h) h.postMessage(JSON.stringify({ kind: "invoke", command: "intruder", args: {} }));
      parent.postMessage({ bridge: typeof window.__DESKTOP__, handler: !!h }, "*");
    <\/script>`);
    document.documentElement.appendChild(frame);
    const seen = await frameSaw;
    const h = window.webkit.messageHandlers.dossarim;
    h.postMessage(JSON.stringify({ key: "0".repeat(64), kind: "invoke", command: "intruder" }));
    h.postMessage("not json at all");
    // Give any stray message time to arrive before reporting.
    await new Promise((r) => setTimeout(r, 500));
    report({ seen, stillWorks: await outcome(invoke("echo", { x: 1 })) });
  )JS");
  const auto result = run.run();
  ASSERT_TRUE(result.report.contains("seen")) << result.report.dump();
  // The data: frame got the message handler but no __DESKTOP__, so the bridge exists in the top
  // frame only.
  EXPECT_EQ(result.report["seen"], (Json{{"bridge", "undefined"}, {"handler", true}}));
  // A non-JSON post and the refused posts leave the bridge working for later calls.
  EXPECT_EQ(result.report["stillWorks"], (Json{{"ok", {{"x", 1}}}}));
  // None of the posts made without the bridge's key, from the frame or the top page, reached the
  // handler.
  EXPECT_EQ(intruder_calls.load(), 0);
}

TEST(Bridge, EventsReachEveryListenerInEmitOrder) {
  constexpr int kEvents = 300;
  ShellRun run;
  run.handler = [](CommandRequest&& taken) {
    if (taken.request.command != "stream") return test_commands(std::move(taken));
    // Emits from a worker thread, as the workflows do, then replies.
    run_task([app = taken.app, respond = std::move(taken.respond)] {
      for (int i = 0; i < kEvents; ++i) {
        const std::string json = Json{{"type", "n"}, {"i", i}}.dump();
        (void)app->event_sink().deliver("citius-sync", json);
        // One event of another name between i = 10 and i = 11; it must reach only the "other"
        // listener.
        if (i == 10) app->emit("other", Json{{"type", "o"}});
      }
      // Replies after all 300 events; the page reads afterReply right after this reply, counting
      // on events arriving before it.
      respond(Json(nullptr));
    });
    return true;
  };
  run.pages["/"] = bridge_page(R"JS(
    const a = [], b = [], other = [];
    let shape = null;
    const unA = await window.__DESKTOP__.listen("citius-sync", (e) => {
      if (!shape) shape = e; a.push(e.payload.i);
    });
    await window.__DESKTOP__.listen("citius-sync", (e) => b.push(e.payload.i));
    await window.__DESKTOP__.listen("other", (e) => other.push(e.payload.type));
    const badName = await outcome(window.__DESKTOP__.listen("bad name!", () => {}));
    await invoke("stream", {});
    // Replies and events travel in posting order: everything is here already.
    const afterReply = [a.length, b.length];
    await unA();
    await invoke("plugin:event|emit", { event: "citius-sync", payload: { i: -1 } });
    await invoke("plugin:event|emit_to", { target: "elsewhere", event: "citius-sync", payload: { i: -2 } });
    await invoke("plugin:event|emit_to", { target: { kind: "AnyLabel", label: "main" }, event: "citius-sync", payload: { i: -3 } });
    await new Promise((r) => setTimeout(r, 200));
    report({ a, b, other, shape, badName, afterReply });
  )JS");
  const auto result = run.run();
  const Json& r = result.report;
  ASSERT_TRUE(r.is_object()) << r.dump();
  std::vector<int> expected;
  for (int i = 0; i < kEvents; ++i) expected.push_back(i);
  // a was unlistened before the later emits, so it holds exactly 0 to 299.
  EXPECT_EQ(r["a"].get<std::vector<int>>(), expected);
  // b also got -1 from emit and -3 from emit_to the main label; -2 went to target "elsewhere",
  // which no webview here has, so it is absent.
  expected.push_back(-1);
  expected.push_back(-3);
  EXPECT_EQ(r["b"].get<std::vector<int>>(), expected);
  EXPECT_EQ(r["other"], Json::array({"o"}));
  // 300 and 300 at the reply show that events posted before the reply were delivered before it.
  EXPECT_EQ(r["afterReply"], Json::array({kEvents, kEvents}));
  EXPECT_EQ(r["shape"]["event"], "citius-sync");
  // Each event the page sees carries its name, an unsigned id and the payload as emitted.
  EXPECT_TRUE(r["shape"]["id"].is_number_unsigned());
  EXPECT_EQ(r["shape"]["payload"], (Json{{"type", "n"}, {"i", 0}}));
  // A name with a space and "!" is refused when listening.
  EXPECT_TRUE(r["badName"].contains("err")) << r["badName"].dump();
}

TEST(Bridge, ListenersOfAReplacedPageAreForgotten) {
  ShellRun run;
  run.handler = test_commands;
  run.pages["/"] = bridge_page(R"JS(
    await window.__DESKTOP__.listen("citius-sync", () => {});
    location.href = "/second";
  )JS");
  run.pages["/second"] = bridge_page(R"JS(
    const got = [];
    await window.__DESKTOP__.listen("citius-sync", (e) => got.push(e.id));
    await invoke("plugin:event|emit", { event: "citius-sync", payload: null });
    await new Promise((r) => setTimeout(r, 200));
    report({ got, url: location.pathname });
  )JS");
  const auto result = run.run();
  // The report came from the second page, so the navigation happened.
  EXPECT_EQ(result.report["url"], "/second");
  // Only the second page's listener (a fresh id) is called, once.
  ASSERT_EQ(result.report["got"].size(), 1u) << result.report.dump();
}

TEST(Bridge, APageReturnedToThroughHistoryHasAWorkingBridge) {
  ShellRun run;
  run.handler = test_commands;
  // sessionStorage survives the navigation, so the first load listens and leaves, and the load
  // reached through history.back takes the second branch.
  run.pages["/"] = bridge_page(R"JS(
    if (!sessionStorage.getItem("left")) {
      sessionStorage.setItem("left", "yes");
      await window.__DESKTOP__.listen("citius-sync", () => {});
      location.href = "/second";
      return;
    }
    const got = [];
    await window.__DESKTOP__.listen("citius-sync", (e) => got.push(e.payload));
    await invoke("plugin:event|emit", { event: "citius-sync", payload: { back: true } });
    await new Promise((r) => setTimeout(r, 200));
    report({ got, echo: await outcome(invoke("echo", { x: 1 })) });
  )JS");
  // Waits for one bridge round trip before going back.
  run.pages["/second"] = bridge_page(R"JS(
    await invoke("echo", {});
    history.back();
  )JS");
  const auto result = run.run();
  // Exactly one payload: the listener from the first visit is not called, only the one added after
  // returning.
  EXPECT_EQ(result.report["got"], Json::array({{{"back", true}}})) << result.report.dump();
  // Commands still work on the page returned to.
  EXPECT_EQ(result.report["echo"], (Json{{"ok", {{"x", 1}}}}));
}

TEST(Bridge, ProcessExitEndsTheLoopWithItsCode) {
  ShellRun run;
  run.pages["/"] = bridge_page(R"JS(
    await invoke("plugin:process|exit", { code: 7 });
  )JS");
  const auto result = run.run();
  // TestService never exits here, so the run ends with 7 only through the process plugin; the
  // watchdog would give 99.
  EXPECT_EQ(result.outcome.exit_code, 7);
  // An exit is not a restart.
  EXPECT_FALSE(result.outcome.restart);
}

TEST(Bridge, WindowAndAppQueriesDescribeTheWindow) {
  ShellRun run;
  run.pages["/"] = bridge_page(R"JS(
    const q = (c, a) => outcome(invoke(c, a || {}));
    report({
      title: await q("plugin:window|title"),
      size: await q("plugin:window|inner_size"),
      resizable: await q("plugin:window|is_resizable"),
      decorated: await q("plugin:window|is_decorated"),
      fullscreen: await q("plugin:window|is_fullscreen"),
      scale: await q("plugin:window|scale_factor"),
      windows: await q("plugin:window|get_all_windows"),
      otherLabel: await q("plugin:window|title", { label: "other" }),
      monitors: await q("plugin:window|available_monitors"),
      theme: await q("plugin:window|theme"),
      webviews: await q("plugin:webview|get_all_webviews"),
      name: await q("plugin:app|name"),
      version: await q("plugin:app|version"),
      identifier: await q("plugin:app|identifier"),
      innerWidth: window.innerWidth,
    });
  )JS");
  const auto result = run.run();
  const Json& r = result.report;
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["title"], (Json{{"ok", "Bridge test"}}));
  // The inner size matches the 640 width configured for the window, as does the page's innerWidth.
  EXPECT_EQ(r["size"]["ok"]["width"], 640) << r["size"].dump();
  EXPECT_EQ(r["innerWidth"], 640);
  EXPECT_EQ(r["resizable"], (Json{{"ok", true}}));
  EXPECT_EQ(r["decorated"], (Json{{"ok", true}}));
  EXPECT_EQ(r["fullscreen"], (Json{{"ok", false}}));
  // The test display has a scale factor of 1.
  EXPECT_EQ(r["scale"], (Json{{"ok", 1.0}}));
  EXPECT_EQ(r["windows"], (Json{{"ok", {"main"}}}));
  // A label no window has is an error, not a description of main.
  EXPECT_EQ(r["otherLabel"], (Json{{"err", "window not found"}}));
  ASSERT_EQ(r["monitors"]["ok"].size(), 1u) << r["monitors"].dump();
  // The test display shows one monitor of 1920 by 1080.
  EXPECT_EQ(r["monitors"]["ok"][0]["size"], (Json{{"width", 1920}, {"height", 1080}}));
  // Either theme is accepted, since it follows the display's settings.
  EXPECT_TRUE(r["theme"]["ok"] == "light" || r["theme"]["ok"] == "dark");
  EXPECT_EQ(r["webviews"]["ok"][0]["label"], "main");
  // Name, version and identifier echo the context set up in ShellRun::run.
  EXPECT_EQ(r["name"], (Json{{"ok", "Test"}}));
  EXPECT_EQ(r["version"], (Json{{"ok", "1.2.3"}}));
  EXPECT_EQ(r["identifier"], (Json{{"ok", "tech.tolvane.dossarim.test"}}));
}
