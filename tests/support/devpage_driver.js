// Drives the development page (devpage/) through its own controls, as a person would, and
// records what the page shows. Inlined into the page by `devpage-server.py --inject`.
//
// The record goes to "devpage-report.json" in the application's data folder; then the
// program ends, unless an earlier injected script set `window.devpageDriver = {keepOpen:
// true}` (the screenshot). A failure is recorded as {"crashed": "..."}.
(function () {
  "use strict";
  const config = window.devpageDriver || {};
  const APP_DATA = 14;
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function until(test, what, ms = 45000) {
    const end = performance.now() + ms;
    while (!test()) {
      if (performance.now() > end) throw new Error("timed out waiting for " + what);
      await sleep(20);
    }
  }

  function click(node, what) {
    if (!node) throw new Error("no control for " + what);
    if (node.disabled) throw new Error("the control for " + what + " is disabled");
    node.click();
  }

  // Clears `node`, runs `act`, and waits until the page has written a settled text there.
  async function settledText(node, act, what) {
    node.textContent = "";
    node.className = node.className.replace(/\b(good|bad|busy)\b/g, "").trim();
    act();
    await until(() => node.textContent !== "" && !node.classList.contains("busy"), what);
    return { text: node.textContent, kind: node.classList.contains("good") ? "good" : "bad" };
  }

  function counters(id) {
    const out = {};
    for (const c of $(id).querySelectorAll("[data-counter]")) {
      out[c.dataset.counter] = Number(c.querySelector(".value").textContent);
    }
    return out;
  }

  function events(id) {
    return [...$(id).querySelectorAll(".event")].map((row) => ({
      type: row.dataset.type,
      text: row.querySelector(".text").textContent,
    }));
  }

  async function saveCredentials(username, password) {
    $("username").value = username;
    $("password").value = password;
    return settledText($("connection-message"), () => $("credentials-form").requestSubmit(),
      "the credentials to be saved");
  }

  async function testConnection() {
    return settledText($("test-result"), () => click($("test-connection"), "test connection"),
      "the connection test");
  }

  async function runAndWait(section, button) {
    click($(button), section); // the page marks the section "running" at once
    await until(() => ["done", "failed"].includes($(section).dataset.state), section + " to end");
  }

  function documents() {
    return [...$("documents-list").querySelectorAll(".document")].map((item) => ({
      name: item.dataset.name,
      title: item.querySelector(".doc-title").textContent,
      facts: item.querySelector(".doc-facts").textContent,
      fromThisSync: item.classList.contains("new"),
    }));
  }

  async function viewFirstDocument() {
    const first = $("documents-list").querySelector(".document button");
    click(first, "viewing a document");
    await until(() => !$("viewer").hidden, "the document viewer");
    const shown = { title: $("viewer-title").textContent, src: $("viewer-frame").src };
    click($("viewer-close"), "closing the viewer");
    return shown;
  }

  async function drive() {
    await until(() => document.documentElement.dataset.ready === "true", "the page");
    const r = {};
    r.portalBadge = $("portal-badge").textContent;
    r.bridgeBadge = $("bridge-badge").textContent;
    r.demoHint = $("demo-hint").hidden ? null : $("demo-hint").textContent.replace(/\s+/g, " ");
    r.statusBefore = $("status-configured").textContent;

    r.wrongSave = await saveCredentials($("demo-username").textContent, "not-the-password");
    r.wrongTest = await testConnection();
    click($("demo-fill"), "filling in the demo credentials");
    r.save = await saveCredentials($("username").value, $("password").value);
    r.passwordFieldAfterSave = $("password").value;
    r.statusAfterSave = [$("status-configured").textContent, $("status-username").textContent];
    r.test = await testConnection();

    r.syncCases = [...$("sync-cases").querySelectorAll(".case-number")].map((i) => i.value);
    await runAndWait("sync", "sync-run");
    r.sync = {
      state: $("sync").dataset.state,
      text: $("sync-state").textContent,
      progress: [$("sync-progress").value, $("sync-progress").max],
      counters: counters("sync-counters"),
      events: events("sync-events"),
    };
    r.documentsCount = $("documents-count").textContent;
    r.documents = documents();
    if (!config.keepOpen && r.documents.length) r.viewer = await viewFirstDocument();

    await runAndWait("import", "import-run");
    r.import = {
      state: $("import").dataset.state,
      text: $("import-state").textContent,
      counters: counters("import-counters"),
      events: events("import-events"),
      processes: [...$("import-processes").querySelectorAll("tbody tr")].map((row) =>
        [...row.querySelectorAll("td")].slice(0, 2).map((td) => td.innerText.trim())),
    };
    r.pageText = document.body.innerText;
    return r;
  }

  // Resolves once what the page shows now has reached the screen.
  function painted() {
    return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  }

  async function report(result) {
    const desktop = window.__DESKTOP__;
    await painted();
    const folder = await desktop.invoke("plugin:path|resolve_directory", { directory: APP_DATA });
    await desktop.invoke("plugin:fs|mkdir", { path: folder, options: { recursive: true } });
    await desktop.invoke("plugin:fs|write_text_file", {
      path: "devpage-report.json", data: JSON.stringify(result),
      options: { baseDir: APP_DATA },
    });
    if (!config.keepOpen) await desktop.invoke("plugin:process|exit", { code: 0 });
  }

  window.addEventListener("load", () => {
    drive()
      .catch((error) => ({ crashed: String(error && error.stack ? error.stack : error) }))
      .then(report);
  });
})();
