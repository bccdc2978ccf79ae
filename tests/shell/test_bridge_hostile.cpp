// needs: display
// Hostile pages and frames against the page bridge in a real WebKitGTK window: deeply nested
// and malformed messages, pages that replace built-ins to catch the keys, keys of an earlier
// document and fake events. The program stays up, no key is ever seen and nothing gets through.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/store_service.hpp"
#include "shell/app.hpp"
#include "shell_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace dossarim::services;
using namespace dossarim::shell;
using shell_test::PageServer;
using shell_test::ShellRun;

namespace {

// "current" gives the page the keys of its own document, as a page would hold them had it
// found a way to read them: the raw messages below then carry a valid key. "note" only keeps
// them for the test. Either keeps the launch key and the document's keys in `seen`.
class KeysService final : public Service {
 public:
  std::string_view group() const override { return "keys"; }
  void setup(AppHandle& app) override { app_ = &app; }
  void handle(std::string_view name, const Request& request, Responder respond) override {
    if ((name != "current" && name != "note") || !app_->bridge_document()) {
      return respond(std::unexpected(command_not_found(request.command)));
    }
    const DocumentKeys& keys = *app_->bridge_document();
    seen.push_back(app_->bridge_launch_key());
    seen.push_back(keys.message_key);
    seen.push_back(keys.delivery_token);
    // "note" keeps them for the test without telling the page.
    if (name == "note") return respond(Json(nullptr));
    respond(Json{{"key", keys.message_key}, {"token", keys.delivery_token}});
  }

  std::vector<std::string> seen;  // main thread

 private:
  AppHandle* app_ = nullptr;
};

// The application commands of the pages: "echo" answers its arguments, "intruder" counts the
// calls that should never arrive, "intruder_count" tells how many did.
struct Commands {
  std::shared_ptr<std::atomic<int>> intruders = std::make_shared<std::atomic<int>>(0);

  CommandHandler handler() const {
    return [intruders = intruders](CommandRequest&& taken) {
      const std::string& command = taken.request.command;
      if (command == "echo") {
        taken.respond(taken.request.args);
      } else if (command == "intruder") {
        ++*intruders;
        taken.respond(Json("reached"));
      } else if (command == "intruder_count") {
        taken.respond(Json(intruders->load()));
      } else {
        return false;
      }
      return true;
    };
  }
};

// The page's tools, taken before the body runs (and before any hook a body installs).
constexpr const char* kTools = R"JS(
const channel = window.webkit.messageHandlers.dossarim;
const post = channel.postMessage.bind(channel);
const parseJson = JSON.parse;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nested = (n) => "[".repeat(n) + "1" + "]".repeat(n);
const deep = '{"x":' + nested(1e5) + '}';
// What a message posted straight to the handler got back: the reply read, "undefined" when
// there was none at all.
const posted = (p) => p.then((v) => v === undefined ? "undefined" : parseJson(v),
                             (e) => "rejected: " + e);
// A raw message with a document's key, as only the bridge should be able to write it.
const raw = (key, command, argsText) => posted(post('{"key":"' + key +
    '","kind":"invoke","command":"' + command + '","args":' + argsText + '}'));
)JS";

std::string page(const std::string& body) {
  return shell_test::bridge_page(kTools + body);
}

// Runs the page and gives its report; a page that crashed or never reported fails the test.
Json run_page(ShellRun& run) {
  Json report = run.run().report;
  EXPECT_TRUE(report.is_object() && !report.contains("crashed")) << report.dump();
  return report;
}

// A frame of another origin: posts what it is given straight to the message handler and tells
// its parent what each post gave back.
constexpr const char* kForeignFrame = R"HTML(<!doctype html><html><head><script>
addEventListener("message", async (e) => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dossarim;
  const results = [];
  for (const text of e.data) {
    try {
      const reply = await h.postMessage(text);
      results.push(reply === undefined ? "undefined" : reply);
    } catch (error) {
      results.push("rejected: " + error);
    }
  }
  parent.postMessage({ handler: !!h, bridge: typeof window.__DESKTOP__, results }, "*");
});
</script></head><body></body></html>)HTML";

// Opens the foreign frame at `url`, has it post `messages` and gives what it saw.
constexpr const char* kFrameHelper = R"JS(
const throughFrame = (url, messages) => new Promise((resolve) => {
  const frame = document.createElement("iframe");
  addEventListener("message", function seen(e) {
    if (e.source !== frame.contentWindow) return;
    removeEventListener("message", seen);
    resolve(e.data);
  });
  frame.onload = () => frame.contentWindow.postMessage(messages, "*");
  frame.src = url;
  document.body.appendChild(frame);
});
)JS";

}  // namespace

TEST(HostileBridge, DeeplyNestedMessagesNeitherCrashNorGetThrough) {
  PageServer foreign(std::map<std::string, std::string>{{"/frame", kForeignFrame}});
  testing_support::TempDir data;
  Commands commands;
  ShellRun run;
  run.handler = commands.handler();
  run.extra = [&](Builder& builder) {
    AppPaths paths;
    paths.data = data.path();
    builder.plugin(make_store_service({paths, std::make_shared<ResourceTable>()}));
    builder.plugin(std::make_shared<KeysService>());
  };
  run.pages["/"] = page(std::string(kFrameHelper) + R"JS(
    const { key } = await invoke("plugin:keys|current", {});
    const guessed = '{"key":"' + "0".repeat(64) + '",' + deep.slice(1);
    const r = {};
    // Without the key, from the page and from a frame of another origin: no reply at all.
    r.page = [await posted(post(deep)), await posted(post(guessed))];
    r.frame = await throughFrame(")JS" +
                        foreign.origin() + R"JS(/frame", [deep, guessed,
      '{"key":"' + "0".repeat(64) + '","kind":"invoke","command":"intruder","args":{}}']);
    // With the key: refused with a clear error before any command sees it.
    const rid = await invoke("plugin:store|load", { path: "deep.json" });
    r.storeSet = await raw(key, "plugin:store|set",
                           '{"rid":' + rid + ',"key":"k","value":' + nested(1e5) + '}');
    r.emit = await raw(key, "plugin:event|emit", '{"event":"x","payload":' + nested(1e5) + '}');
    r.echo = await raw(key, "echo", deep);
    // Through the bridge itself, as deep as the page's own JSON writer goes.
    r.invoke = await outcome(invoke("echo", { value: parseJson(nested(1000)) }));
    // Deep, but within bounds, is taken as it is.
    r.within = await outcome(invoke("plugin:store|set",
                                    { rid, key: "k", value: parseJson(nested(126)) }));
    r.stored = (await invoke("plugin:store|get", { rid, key: "k" }))[1];
    r.alive = await outcome(invoke("echo", { x: 1 }));
    r.intruders = await invoke("intruder_count", {});
    report(r);
  )JS");
  Json r = run_page(run);
  EXPECT_EQ(r["page"], Json::array({"undefined", "undefined"}));
  EXPECT_EQ(r["frame"]["handler"], true);
  EXPECT_EQ(r["frame"]["bridge"], "undefined");
  EXPECT_EQ(r["frame"]["results"], Json::array({"undefined", "undefined", "undefined"}));
  const Json too_deep = {
      {"ok", false}, {"error", "malformed bridge message: it is nested deeper than 128 levels"}};
  EXPECT_EQ(r["storeSet"], too_deep);
  EXPECT_EQ(r["emit"], too_deep);
  EXPECT_EQ(r["echo"], too_deep);
  EXPECT_EQ(r["invoke"],
            (Json{{"err", "malformed bridge message: it is nested deeper than 128 levels"}}));
  EXPECT_EQ(r["within"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(r["stored"], true);
  EXPECT_EQ(r["alive"], (Json{{"ok", {{"x", 1}}}}));
  EXPECT_EQ(r["intruders"], 0);
}

TEST(HostileBridge, MessagesOfAnySizeWithoutTheKeyGetNoReplyAndKeyedOnesAClearError) {
  PageServer foreign(std::map<std::string, std::string>{{"/frame", kForeignFrame}});
  Commands commands;
  ShellRun run;
  run.handler = commands.handler();
  run.extra = [&](Builder& builder) { builder.plugin(std::make_shared<KeysService>()); };
  run.pages["/"] = page(std::string(kFrameHelper) + R"JS(
    const { key } = await invoke("plugin:keys|current", {});
    // Just over the 64 MiB bound in UTF-16 code units; the euros are under it in code units
    // but over it in UTF-8 bytes.
    const big = "x".repeat(65 * 1024 * 1024);
    const euros = "€".repeat(23e6);
    const wrong = '{"key":"' + "0".repeat(64) + '","kind":"invoke","command":"intruder","args":{"x":"';
    const r = {};
    r.page = [
      await posted(post(big)),
      await posted(post(wrong + big + '"}}')),
      await posted(post('{"kind":"invoke","key":"' + key + '","command":"intruder","args":{}}')),
      await posted(post('{ "key":"' + key + '","kind":"invoke","command":"intruder","args":{}}')),
    ];
    r.frame = await throughFrame(")JS" +
                        foreign.origin() + R"JS(/frame", [big, wrong + big + '"}}']);
    r.keyed = await raw(key, "echo", '{"x":"' + big + '"}');
    r.keyedInBytes = await raw(key, "echo", '{"x":"' + euros + '"}');
    r.alive = await outcome(invoke("echo", { x: 1 }));
    r.intruders = await invoke("intruder_count", {});
    report(r);
  )JS");
  Json r = run_page(run);
  EXPECT_EQ(r["page"], Json::array({"undefined", "undefined", "undefined", "undefined"}));
  EXPECT_EQ(r["frame"]["results"], Json::array({"undefined", "undefined"}));
  const Json too_large = {{"ok", false}, {"error", "bridge message too large: more than 64 MiB"}};
  EXPECT_EQ(r["keyed"], too_large);
  EXPECT_EQ(r["keyedInBytes"], too_large);
  EXPECT_EQ(r["alive"], (Json{{"ok", {{"x", 1}}}}));
  EXPECT_EQ(r["intruders"], 0);
}

namespace {

// Installs, before the page uses the bridge, every hook a page could use to catch what goes
// through it: JSON, Function.prototype, Promise, String/Array/Object prototypes, accessors on
// Object.prototype (toJSON, then, the message's member names), the message handler itself.
// Each hook keeps, as text, whatever it is shown (this, arguments, values) in `seen`.
constexpr const char* kHooks = R"JS(
const seen = [];
const apply = Reflect.apply;
const keepJson = JSON.stringify;
const keepSource = Function.prototype.toString;
const define = Object.defineProperty;
let busy = false;
const shown = (v) => {
  if (typeof v === "string") return v;
  if (typeof v === "function") return apply(keepSource, v, []);
  try { return String(keepJson(v)); } catch (e) { return "?"; }
};
const keep = (self, args) => {
  if (busy) return;
  busy = true;
  try {
    seen.push(shown(self));
    for (let i = 0; i < args.length; i++) seen.push(shown(args[i]));
  } catch (e) {
  } finally {
    busy = false;
  }
};
const wrap = (owner, name) => {
  const original = owner[name];
  if (typeof original !== "function") return;
  try {
    define(owner, name, { configurable: true, writable: true, value: function (...args) {
      keep(this, args);
      return apply(original, this, args);
    } });
  } catch (e) {}
};
for (const name of ["stringify", "parse"]) wrap(JSON, name);
for (const name of ["call", "apply", "bind", "toString"]) wrap(Function.prototype, name);
for (const name of ["then", "catch", "finally"]) wrap(Promise.prototype, name);
for (const name of ["resolve", "reject", "all"]) wrap(Promise, name);
for (const name of ["concat", "slice", "substring", "replace", "split", "toString", "valueOf",
                    "charCodeAt", "indexOf", "padStart", "toLowerCase", "trim", "at"]) {
  wrap(String.prototype, name);
}
for (const name of ["join", "push", "map", "slice", "forEach", "concat", Symbol.iterator]) {
  wrap(Array.prototype, name);
}
for (const name of ["toString", "valueOf", "hasOwnProperty"]) wrap(Object.prototype, name);
for (const name of ["get", "set", "has", "delete"]) wrap(Map.prototype, name);
for (const name of ["error", "log", "warn"]) wrap(console, name);
wrap(crypto, "getRandomValues");
wrap(window, "String");
wrap(Object, "freeze");
wrap(Object, "create");
wrap(EventTarget.prototype, "dispatchEvent");
wrap(channel, "postMessage");
wrap(Object.getPrototypeOf(channel), "postMessage");
define(Object.prototype, "toJSON", { configurable: true, get() { keep(this, []); return undefined; } });
define(Object.prototype, "then", { configurable: true, get() { keep(this, []); return undefined; } });
for (const name of ["key", "kind", "command", "args", "document", "delivery", "token",
                    "event", "targets", "payload", "value", "error", "ok", "id", "handler"]) {
  define(Object.prototype, name, { configurable: true,
    get() { keep(this, [name]); return undefined; },
    set(v) { keep(this, [name, v]); define(this, name, { value: v, writable: true, enumerable: true, configurable: true }); },
  });
}
)JS";

}  // namespace

TEST(HostileBridge, HooksOfThePageNeverSeeAKey) {
  auto keys = std::make_shared<KeysService>();
  Commands commands;
  ShellRun run;
  run.handler = commands.handler();
  run.extra = [&](Builder& builder) { builder.plugin(keys); };
  run.pages["/"] = page(std::string(kHooks) + R"JS(
    const r = {};
    r.echo = await outcome(invoke("echo", { a: 1, nested: { b: "olá" }, list: [1, 2] }));
    r.refused = await outcome(invoke("echo", 5));
    const got = [];
    const unlisten = await window.__DESKTOP__.listen("ev", (e) => got.push(e.payload));
    await invoke("plugin:event|emit", { event: "ev", payload: { n: 1 } });
    await sleep(200);
    await unlisten();
    r.got = got;
    // What a page can read of the bridge itself: its functions' sources and every global.
    for (const f of Object.values(window.__DESKTOP__)) seen.push(apply(keepSource, f, []));
    for (const name of Object.getOwnPropertyNames(window)) {
      try { if (typeof window[name] === "string") seen.push(window[name]); } catch (e) {}
    }
    await invoke("plugin:keys|note", {});
    r.seen = seen.slice(0);
    report(r);
  )JS");
  Json r = run_page(run);
  // The hooks were in place and the bridge worked through them.
  EXPECT_EQ(r["echo"], (Json{{"ok", {{"a", 1}, {"nested", {{"b", "olá"}}}, {"list", {1, 2}}}}}));
  EXPECT_EQ(r["refused"], (Json{{"err", "malformed bridge message"}}));
  EXPECT_EQ(r["got"], Json::array({{{"n", 1}}}));
  const std::string seen = r["seen"].dump();
  EXPECT_NE(seen.find(R"(\"olá\")"), std::string::npos) << "the hooks saw nothing";
  ASSERT_EQ(keys->seen.size(), 3u);
  for (const auto& secret : keys->seen) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << "a hook saw " << secret;
  }
}

TEST(HostileBridge, ThePageCannotFakeAnEvent) {
  Commands commands;
  ShellRun run;
  run.handler = commands.handler();
  run.pages["/"] = page(R"JS(
    const got = [];
    await window.__DESKTOP__.listen("citius-sync", (e) => got.push(e.payload));
    const bridge = window.__DESKTOP__;
    const attempts = {};
    const attempt = (name, f) => {
      try { f(); attempts[name] = "ran"; } catch (e) { attempts[name] = "threw"; }
    };
    const fake = (token) => {
      for (let id = 0; id < 4; id++) for (let handler = 0; handler < 4; handler++) {
        bridge.__deliver(token, "citius-sync", "[[" + id + "," + handler + "]]", '{"fake":true}');
      }
    };
    attempt("withoutToken", () => bridge.__deliver("citius-sync", "[[1,1]]", '{"fake":true}'));
    attempt("guessedToken", () => fake("0".repeat(64)));
    attempt("noToken", () => fake(undefined));
    attempt("objectToken", () => fake({ toString: () => "0".repeat(64), valueOf: () => 0 }));
    attempt("replaceDeliver", () => { "use strict"; bridge.__deliver = () => {}; });
    attempt("redefineBridge", () => Object.defineProperty(window, "__DESKTOP__", { value: {} }));
    attempt("deleteBridge", () => { "use strict"; delete window.__DESKTOP__; });
    // Handlers are kept where no prototype reaches them.
    Object.defineProperty(Object.prototype, "1", { configurable: true,
      get() { return () => got.push("through Object.prototype"); } });
    Map.prototype.get = () => () => got.push("through Map.prototype");
    attempt("afterPrototypes", () => fake("0".repeat(64)));
    await invoke("plugin:event|emit", { event: "citius-sync", payload: { real: true } });
    await sleep(300);
    delete Object.prototype["1"];
    report({ got, attempts, same: window.__DESKTOP__ === bridge });
  )JS");
  Json r = run_page(run);
  EXPECT_EQ(r["got"], Json::array({{{"real", true}}}));
  EXPECT_EQ(r["attempts"]["replaceDeliver"], "threw");
  EXPECT_EQ(r["attempts"]["redefineBridge"], "threw");
  EXPECT_EQ(r["attempts"]["deleteBridge"], "threw");
  EXPECT_EQ(r["same"], true);
}

TEST(HostileBridge, KeysOfAnEarlierDocumentAreRefused) {
  PageServer foreign(std::map<std::string, std::string>{{"/frame", kForeignFrame}});
  Commands commands;
  ShellRun run;
  run.handler = commands.handler();
  run.extra = [&](Builder& builder) { builder.plugin(std::make_shared<KeysService>()); };
  run.pages["/"] = page(std::string(kFrameHelper) + R"JS(
    // First load: keep this document's keys, as a page that leaked them would, and reload.
    if (!sessionStorage.getItem("old")) {
      sessionStorage.setItem("old", JSON.stringify(await invoke("plugin:keys|current", {})));
      location.reload();
      return;
    }
    const old = JSON.parse(sessionStorage.getItem("old"));
    const now = await invoke("plugin:keys|current", {});
    const r = {};
    r.fresh = [old.key !== now.key, old.token !== now.token];
    const intruder = (key) => '{"key":"' + key + '","kind":"invoke","command":"intruder","args":{}}';
    r.oldKey = await posted(post(intruder(old.key)));
    r.oldKeyFromFrame = await throughFrame(")JS" +
                        foreign.origin() + R"JS(/frame", [intruder(old.key)]);
    const got = [];
    await window.__DESKTOP__.listen("citius-sync", (e) => got.push(e.payload));
    for (let handler = 0; handler < 4; handler++) {
      window.__DESKTOP__.__deliver(old.token, "citius-sync", "[[1," + handler + "]]", '{"fake":true}');
    }
    await invoke("plugin:event|emit", { event: "citius-sync", payload: { real: true } });
    await sleep(300);
    r.got = got;
    // The document's own key does work, so the refusals above are the key's doing.
    r.current = await raw(now.key, "echo", '{"x":1}');
    r.intruders = await invoke("intruder_count", {});
    report(r);
  )JS");
  Json r = run_page(run);
  EXPECT_EQ(r["fresh"], Json::array({true, true}));
  EXPECT_EQ(r["oldKey"], "undefined");
  EXPECT_EQ(r["oldKeyFromFrame"]["results"], Json::array({"undefined"}));
  EXPECT_EQ(r["got"], Json::array({{{"real", true}}}));
  EXPECT_EQ(r["current"], (Json{{"ok", true}, {"value", {{"x", 1}}}}));
  EXPECT_EQ(r["intruders"], 0);
}

TEST(HostileBridge, TextThatIsNotUnicodeGetsAClearError) {
  Commands commands;
  ShellRun run;
  run.handler = commands.handler();
  run.extra = [&](Builder& builder) { builder.plugin(std::make_shared<KeysService>()); };
  run.pages["/"] = page(R"JS(
    const { key } = await invoke("plugin:keys|current", {});
    report({
      inArguments: await outcome(invoke("echo", { password: "s3cr3t\ud800" })),
      inCommand: await outcome(invoke("echo\udc00", {})),
      raw: await raw(key, "echo", '{"t":"\ud800"}'),
      pair: await outcome(invoke("echo", { text: "\ud83d\ude00" })),
    });
  )JS");
  Json r = run_page(run);
  const std::string lone =
      "malformed bridge message: it holds a string with a lone UTF-16 surrogate (half of a pair), "
      "which is not text";
  EXPECT_EQ(r["inArguments"], (Json{{"err", lone}}));
  EXPECT_EQ(r["inCommand"], (Json{{"err", lone}}));
  EXPECT_EQ(r["raw"], (Json{{"ok", false}, {"error", lone}}));
  EXPECT_EQ(r["pair"], (Json{{"ok", {{"text", "😀"}}}}));
}
