// The development page: drives the Dossarim window through window.__DESKTOP__ only, as the
// web application does. Plain script, no build step.
(function () {
  "use strict";

  const desktop = window.__DESKTOP__;
  const APP_CACHE = 16; // base-directory number of the application cache folder
  const $ = (id) => document.getElementById(id);

  // ---- Small helpers ---------------------------------------------------------------------

  // A failure as a sentence: the bridge rejects with strings, but anything may arrive.
  function describe(error) {
    if (error === undefined || error === null) return "unknown error";
    if (typeof error === "string") return error;
    if (error instanceof Error) return error.message;
    if (typeof error === "object" && typeof error.message === "string") return error.message;
    try {
      return JSON.stringify(error);
    } catch (_) {
      return String(error);
    }
  }

  function invoke(command, args) {
    if (!desktop) return Promise.reject("window.__DESKTOP__ is missing");
    return desktop.invoke(command, args);
  }

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === "class") node.className = value;
      else if (key === "dataset") Object.assign(node.dataset, value);
      else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
      else node[key] = value;
    }
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  function show(node, text, kind) {
    node.textContent = text || "";
    node.className = node.className.replace(/\b(good|bad|busy)\b/g, "").trim();
    if (kind) node.classList.add(kind);
  }

  // Runs `work` with `button` disabled; failures land in `messageNode`.
  async function withButton(button, messageNode, work) {
    button.disabled = true;
    try {
      return await work();
    } catch (error) {
      if (messageNode) show(messageNode, describe(error), "bad");
      return undefined;
    } finally {
      button.disabled = false;
    }
  }

  function setCounters(container, values) {
    for (const counter of container.querySelectorAll("[data-counter]")) {
      const value = values[counter.dataset.counter] || 0;
      counter.querySelector(".value").textContent = String(value);
      counter.classList.toggle("nonzero", value > 0);
    }
  }

  // "2024-03-05T00:00:00.000Z" (a date the portal gave without a time) as "2024-03-05".
  function shortDate(iso) {
    return typeof iso === "string" ? iso.replace(/T00:00:00(\.0+)?Z$/, "") : iso;
  }

  function seconds(since) {
    return ((performance.now() - since) / 1000).toFixed(2) + " s";
  }

  // One row of an event list: time, tag and a sentence; the raw payload folds out.
  function eventRow(list, since, payload, text, kind) {
    const row = el(
      "li",
      { class: "event " + (kind || ""), dataset: { type: payload.type } },
      el(
        "details",
        {},
        el(
          "summary",
          {},
          el("span", { class: "time" }, "+" + seconds(since)),
          el("span", { class: "tag tag-" + payload.type }, payload.type),
          el("span", { class: "text" }, text)
        ),
        el("pre", {}, JSON.stringify(payload, null, 2))
      )
    );
    list.append(row);
    list.scrollTop = list.scrollHeight;
  }

  // ---- Portal and bridge badges ------------------------------------------------------------

  let portalInfo = null;

  async function loadPortalInfo() {
    const badge = $("portal-badge");
    try {
      const reply = await fetch("portal.json", { cache: "no-store" });
      if (!reply.ok) throw new Error("no portal.json");
      portalInfo = await reply.json();
    } catch (_) {
      portalInfo = null;
    }
    if (portalInfo && portalInfo.portal === "demo") {
      badge.textContent = "demo portal · " + portalInfo.origin;
      badge.classList.add("badge-demo");
      $("demo-username").textContent = portalInfo.username;
      $("demo-password").textContent = portalInfo.password;
      $("demo-hint").hidden = false;
    } else if (portalInfo && portalInfo.portal === "real") {
      badge.textContent = "real CITIUS portal · " + portalInfo.origin;
      badge.classList.add("badge-real");
      $("real-hint").hidden = false;
    } else {
      badge.textContent = "portal: unknown (no portal.json)";
    }
  }

  async function loadBridgeBadge() {
    const badge = $("bridge-badge");
    if (!desktop) {
      badge.textContent = "bridge: missing";
      badge.classList.add("badge-bad");
      $("no-bridge").hidden = false;
      for (const button of document.querySelectorAll("button")) button.disabled = true;
      return;
    }
    try {
      const [name, version] = await Promise.all([
        invoke("plugin:app|name"),
        invoke("plugin:app|version"),
      ]);
      badge.textContent = name + " " + version + " · bridge ready";
      badge.classList.add("badge-ok");
    } catch (error) {
      badge.textContent = "bridge: " + describe(error);
      badge.classList.add("badge-bad");
    }
  }

  // ---- Connection: status, credentials, preference, test ----------------------------------

  async function refreshStatus() {
    try {
      const status = await invoke("citius_get_status");
      show($("status-configured"), status.configured ? "stored" : "not stored",
           status.configured ? "good" : "bad");
      $("status-username").textContent = status.username === null ? "—" : status.username;
      $("status-fetch-unread").textContent = status.fetchUnread ? "true" : "false";
      $("pref-fetch-unread").checked = status.fetchUnread;
      $("sync-fetch-unread").checked = status.fetchUnread;
      return status;
    } catch (error) {
      show($("status-configured"), "unknown", "bad");
      $("status-username").textContent = "—";
      $("status-fetch-unread").textContent = "—";
      show($("connection-message"), "Status: " + describe(error), "bad");
      return null;
    }
  }

  const CODE_NAMES = {
    not_configured: "Not configured",
    captcha_required: "CAPTCHA required",
    invalid_credentials: "Invalid credentials",
    network: "Network failure",
    unexpected_response: "Unexpected portal answer",
  };

  async function testConnection(event) {
    const out = $("test-result");
    show(out, "Testing the connection…", "busy");
    await withButton(event.currentTarget, out, async () => {
      const result = await invoke("citius_test_connection");
      if (result.ok) {
        show(out, "Connected: the portal signed in.", "good");
      } else {
        show(out, (CODE_NAMES[result.code] || result.code) + ": " + result.message, "bad");
      }
    });
  }

  async function saveCredentials(event) {
    event.preventDefault();
    const message = $("connection-message");
    const username = $("username").value;
    const password = $("password").value;
    await withButton(event.submitter || event.target.querySelector("button"), message, async () => {
      await invoke("citius_save_credentials", { username, password });
      $("password").value = ""; // the password is kept in the keyring only
      show(message, "Credentials saved in the keyring.", "good");
      show($("test-result"), "");
      await refreshStatus();
    });
  }

  async function clearCredentials(event) {
    const message = $("connection-message");
    await withButton(event.currentTarget, message, async () => {
      await invoke("citius_clear_credentials");
      show(message, "Credentials removed from the keyring.", "good");
      show($("test-result"), "");
      await refreshStatus();
    });
  }

  async function savePreferences(event) {
    event.preventDefault();
    const message = $("connection-message");
    const fetchUnread = $("pref-fetch-unread").checked;
    await withButton(event.submitter || event.target.querySelector("button"), message, async () => {
      await invoke("citius_save_preferences", { fetchUnread });
      show(message, "Preference saved: fetchUnread " + fetchUnread + ".", "good");
      await refreshStatus();
    });
  }

  function fillDemoCredentials() {
    if (!portalInfo) return;
    $("username").value = portalInfo.username;
    $("password").value = portalInfo.password;
  }

  // ---- Sync ------------------------------------------------------------------------------

  let nextCaseNumber = 1;

  function addCaseRow(number, knownReferences, note) {
    const caseId = "case-" + nextCaseNumber++;
    const row = el(
      "tr",
      { dataset: { caseId } },
      el("td", { class: "case-id" }, caseId),
      el("td", {}, el("input", {
        class: "case-number", value: number || "", placeholder: "1234/21.0T8LSB",
        spellcheck: false,
      }), note ? el("small", { class: "note" }, note) : null),
      el("td", {}, el("input", {
        class: "case-known", value: (knownReferences || []).join(", "),
        placeholder: "references already held, comma-separated", spellcheck: false,
      })),
      el("td", {}, el("button", {
        type: "button", class: "secondary small", textContent: "Remove",
        onclick: () => row.remove(),
      }))
    );
    $("sync-cases").append(row);
  }

  function readSyncCases() {
    const cases = [];
    for (const row of $("sync-cases").querySelectorAll("tr")) {
      const courtCaseNumber = row.querySelector(".case-number").value.trim();
      if (!courtCaseNumber) continue;
      const knownReferences = row.querySelector(".case-known").value
        .split(/[\s,;]+/).filter((reference) => reference.length > 0);
      cases.push({ caseId: row.dataset.caseId, courtCaseNumber, knownReferences });
    }
    return cases;
  }

  const SYNC_COUNTERS = {
    cases: 0, skipped: 0, movements: 0, unread: 0, attachments: 0, parties: 0, warnings: 0,
    errors: 0,
  };

  // What one run of the sync has shown so far.
  let syncRun = null;
  // Attachment events of this page's syncs, by saved path, with the movement and the case they
  // belong to: what the documents list shows.
  const savedDocuments = new Map();
  const movementNames = new Map(); // reference -> act name
  const caseNumbers = new Map(); // caseId -> court case number

  function syncEventText(p) {
    const who = p.caseId ? p.caseId + ": " : "";
    switch (p.type) {
      case "started": return "Sync started";
      case "unreadNotifications":
        return p.notifications.length + " unread notification(s)" +
          (p.notifications.length
            ? ": " + p.notifications.map((n) => n.processo + " ref. " + n.referencia).join(", ")
            : "");
      case "caseStarted": return who + p.courtCaseNumber;
      case "caseSkipped": return who + "skipped: " + p.reason;
      case "caseHeader":
        return who + [p.court, p.courtSection, p.species, p.actionValue,
          p.filedAt && "filed " + shortDate(p.filedAt)].filter(Boolean).join(" · ");
      case "party": {
        const contacts = p.contacts.map((c) => c.value).filter((v) => v !== p.email);
        return who + p.role + ": " + p.name + (p.taxId ? " (NIF " + p.taxId + ")" : "") +
          (p.email ? " · " + p.email : "") + (contacts.length ? " · " + contacts.join(", ") : "");
      }
      case "movement":
        return who + p.reference + " · " + (shortDate(p.occurredAt) || "no date") + " · " + p.name +
          (p.isUnread ? " · unread" : "") +
          (p.willFetchAttachments ? " · fetching documents" : "");
      case "attachment":
        return who + p.reference + " #" + p.ordinal + " " + p.name + " → " +
          p.path.split("/").pop();
      case "warning": return who + p.message;
      case "error": return who + p.message;
      case "caseFinished": return who + "finished";
      case "done":
        return "Done: " + p.casesProcessed + " case(s) processed, " + p.movementsEmitted +
          " movement(s), " + p.attachmentsEmitted + " document(s)";
      default: return JSON.stringify(p);
    }
  }

  function syncProgressText() {
    const r = syncRun;
    const finished = r.finished.size;
    if (r.current && !r.finished.has(r.current.caseId)) {
      return "Running: case " + (finished + 1) + " of " + r.total + " (" +
        r.current.courtCaseNumber + ")…";
    }
    return "Running: " + finished + " of " + r.total + " case(s) done…";
  }

  function onSyncEvent(event) {
    const p = event.payload;
    if (!syncRun) startSyncRun(0); // a sync this page did not start
    const r = syncRun;
    const c = r.counters;
    let kind = "";
    switch (p.type) {
      case "caseStarted": r.current = p; caseNumbers.set(p.caseId, p.courtCaseNumber); break;
      case "caseSkipped": c.skipped++; r.finished.add(p.caseId); kind = "warn"; break;
      case "caseFinished": c.cases++; r.finished.add(p.caseId); kind = "good"; break;
      case "party": c.parties++; break;
      case "movement":
        c.movements++;
        if (p.isUnread) c.unread++;
        movementNames.set(p.reference, p.name);
        break;
      case "attachment":
        c.attachments++;
        savedDocuments.set(p.path, {
          ...p, act: movementNames.get(p.reference), courtCaseNumber: caseNumbers.get(p.caseId),
        });
        kind = "good";
        break;
      case "warning": c.warnings++; kind = "warn"; break;
      case "error": c.errors++; if (p.caseId) r.finished.add(p.caseId); kind = "bad"; break;
      case "done": r.done = p; kind = "good"; break;
    }
    eventRow($("sync-events"), r.since, p, syncEventText(p), kind);
    setCounters($("sync-counters"), c);
    const progress = $("sync-progress");
    progress.max = Math.max(r.total, 1);
    progress.value = p.type === "done" ? progress.max : r.finished.size;
    if (!r.replied) show($("sync-state"), syncProgressText(), "busy");
  }

  function startSyncRun(total) {
    syncRun = {
      since: performance.now(), total, finished: new Set(), current: null,
      counters: { ...SYNC_COUNTERS }, done: null, replied: false,
    };
    $("sync-events").replaceChildren();
    setCounters($("sync-counters"), syncRun.counters);
    const progress = $("sync-progress");
    progress.max = Math.max(total, 1);
    progress.value = 0;
    $("sync").dataset.state = "running";
  }

  async function runSync(event) {
    event.preventDefault();
    const state = $("sync-state");
    const cases = readSyncCases();
    if (cases.length === 0) {
      show(state, "Add at least one court case number.", "bad");
      return;
    }
    const fetchUnread = $("sync-fetch-unread").checked;
    startSyncRun(cases.length);
    show(state, "Starting the sync of " + cases.length + " case(s)…", "busy");
    const button = $("sync-run");
    button.disabled = true;
    const run = syncRun;
    let outcome = "done";
    try {
      await invoke("citius_sync", { options: { fetchUnread, cases } });
      run.replied = true;
      const d = run.done;
      show(state, "Finished in " + seconds(run.since) + (d
        ? ": " + d.casesProcessed + " of " + run.total + " case(s) processed, " +
          d.movementsEmitted + " movement(s), " + d.attachmentsEmitted + " document(s)."
        : "."), run.counters.errors ? "bad" : "good");
    } catch (error) {
      run.replied = true;
      outcome = "failed";
      show(state, "Sync failed: " + describe(error), "bad");
    } finally {
      button.disabled = false;
      $("sync-progress").value = $("sync-progress").max;
      await refreshDocuments();
      $("sync").dataset.state = outcome;
    }
  }

  // ---- Import ----------------------------------------------------------------------------

  let importRun = null;

  function importEventText(p) {
    const who = p.courtCaseNumber ? p.courtCaseNumber + ": " : "";
    switch (p.type) {
      case "started": return "Import started";
      case "process":
        return p.courtCaseNumber + " · " + p.label +
          (p.lawyerEmails.length ? " · " + p.lawyerEmails.join(", ") : " · no lawyer e-mail");
      case "warning": return who + p.message;
      case "error": return who + p.message;
      case "done": return "Done: " + p.processesEmitted + " process(es)";
      default: return JSON.stringify(p);
    }
  }

  function startImportRun() {
    importRun = { since: performance.now(), counters: { processes: 0, warnings: 0, errors: 0 },
      done: null };
    $("import-events").replaceChildren();
    $("import-processes").querySelector("tbody").replaceChildren();
    $("import-processes").hidden = true;
    setCounters($("import-counters"), importRun.counters);
    $("import").dataset.state = "running";
  }

  function addImportedProcess(p) {
    const table = $("import-processes");
    table.hidden = false;
    table.querySelector("tbody").append(el(
      "tr", {},
      el("td", { title: p.label }, p.courtCaseNumber),
      el("td", {}, ...(p.lawyerEmails.length
        ? p.lawyerEmails.map((email) => el("div", {}, email)) : ["—"])),
      el("td", {}, el("button", {
        type: "button", class: "secondary small", textContent: "Add",
        title: "Add this case to the sync form",
        onclick: () => addCaseRow(p.courtCaseNumber, [], p.label),
      }))
    ));
  }

  function onImportEvent(event) {
    const p = event.payload;
    if (!importRun) startImportRun();
    const c = importRun.counters;
    let kind = "";
    switch (p.type) {
      case "process": c.processes++; addImportedProcess(p); break;
      case "warning": c.warnings++; kind = "warn"; break;
      case "error": c.errors++; kind = "bad"; break;
      case "done": importRun.done = p; kind = "good"; break;
    }
    eventRow($("import-events"), importRun.since, p, importEventText(p), kind);
    setCounters($("import-counters"), c);
  }

  async function runImport(event) {
    const state = $("import-state");
    startImportRun();
    const run = importRun;
    show(state, "Importing…", "busy");
    const button = event.currentTarget;
    button.disabled = true;
    try {
      await invoke("citius_import_active_processes");
      show(state, "Finished in " + seconds(run.since) + ": " + run.counters.processes +
        " process(es).", run.counters.errors ? "bad" : "good");
      $("import").dataset.state = "done";
    } catch (error) {
      show(state, "Import failed: " + describe(error), "bad");
      $("import").dataset.state = "failed";
    } finally {
      button.disabled = false;
    }
  }

  // ---- Saved documents -------------------------------------------------------------------

  // "citius-<reference>-<ordinal>-<random>.pdf", the name the program gives a saved document.
  function parseDocumentName(name) {
    const match = /^citius-(\d+)-(\d+)-[A-Za-z0-9]+\.pdf$/.exec(name);
    return match ? { reference: match[1], ordinal: Number(match[2]) } : null;
  }

  function formatSize(bytes) {
    if (typeof bytes !== "number") return "";
    return bytes < 1024 ? bytes + " B" : (bytes / 1024).toFixed(1) + " KiB";
  }

  let documentsFolder = null;
  let viewerUrl = null;

  async function readDocumentBytes(path) {
    return new Uint8Array(await invoke("plugin:fs|read_file", { path }));
  }

  async function viewDocument(path, title, message) {
    try {
      const bytes = await readDocumentBytes(path);
      if (viewerUrl) URL.revokeObjectURL(viewerUrl);
      viewerUrl = URL.createObjectURL(new Blob([bytes], { type: "application/pdf" }));
      $("viewer-title").textContent = title;
      $("viewer-frame").src = viewerUrl;
      $("viewer").hidden = false;
    } catch (error) {
      show(message, "Cannot show " + title + ": " + describe(error), "bad");
    }
  }

  function closeViewer() {
    $("viewer").hidden = true;
    $("viewer-frame").src = "about:blank";
    if (viewerUrl) URL.revokeObjectURL(viewerUrl);
    viewerUrl = null;
  }

  // The access policy lets the page open files of the cache's "case_documents" folder with
  // the desktop's viewer, not those of "citius": the page copies the document there first,
  // as the web application does with the documents it keeps.
  async function openWithDesktop(name, message) {
    try {
      await invoke("plugin:fs|mkdir", {
        path: "case_documents", options: { baseDir: APP_CACHE, recursive: true },
      });
      await invoke("plugin:fs|copy_file", {
        fromPath: "citius/" + name, toPath: "case_documents/" + name,
        options: { fromPathBaseDir: APP_CACHE, toPathBaseDir: APP_CACHE },
      });
      const target = await invoke("plugin:path|resolve_directory", {
        directory: APP_CACHE, path: "case_documents/" + name,
      });
      await invoke("plugin:opener|open_path", { path: target });
      show(message, "Opened " + name + " with the desktop's PDF viewer.", "good");
    } catch (error) {
      show(message, "Cannot open " + name + " with the desktop's viewer: " + describe(error),
           "bad");
    }
  }

  async function describeDocument(folder, entry) {
    const path = folder + "/" + entry.name;
    let info = null;
    try {
      info = await invoke("plugin:fs|stat", { path });
    } catch (_) {
      info = null; // the list works without sizes and dates
    }
    return { name: entry.name, path, info, event: savedDocuments.get(path) || null };
  }

  function documentItem(doc, message) {
    const parsed = parseDocumentName(doc.name);
    const e = doc.event;
    const title = e ? e.name + (e.act && e.act !== e.name ? " · " + e.act : "")
      : parsed ? "Document " + parsed.ordinal + " of movement " + parsed.reference : doc.name;
    const facts = [];
    if (e) facts.push(e.courtCaseNumber || e.caseId);
    if (e || parsed) facts.push("ref. " + (e ? e.reference : parsed.reference));
    if (doc.info) facts.push(formatSize(doc.info.size));
    if (doc.info && doc.info.mtime) {
      facts.push(new Date(doc.info.mtime).toLocaleString([], {
        dateStyle: "short", timeStyle: "short",
      }));
    }
    return el(
      "li",
      { class: "document" + (e ? " new" : ""), dataset: { name: doc.name } },
      el("div", { class: "doc-main" },
        el("span", { class: "doc-title" }, title),
        el("span", { class: "doc-facts" }, facts.join(" · ")),
        el("span", { class: "doc-file" }, doc.name)),
      el("div", { class: "doc-actions" },
        el("button", {
          type: "button", class: "small", textContent: "View",
          onclick: () => viewDocument(doc.path, title + " (" + doc.name + ")", message),
        }),
        el("button", {
          type: "button", class: "secondary small", textContent: "Desktop viewer",
          onclick: () => openWithDesktop(doc.name, message),
        }))
    );
  }

  async function refreshDocuments() {
    const list = $("documents-list");
    const message = $("documents-message");
    const count = $("documents-count");
    try {
      if (!documentsFolder) {
        documentsFolder = await invoke("plugin:path|resolve_directory", {
          directory: APP_CACHE, path: "citius",
        });
        $("documents-folder").textContent = documentsFolder;
      }
      if (!(await invoke("plugin:fs|exists", { path: documentsFolder }))) {
        list.replaceChildren();
        show(count, "none yet");
        show(message, "No document saved yet: a sync saves the documents it downloads here.");
        return;
      }
      const entries = await invoke("plugin:fs|read_dir", { path: documentsFolder });
      const files = entries.filter((entry) => entry.isFile && entry.name.endsWith(".pdf"));
      const docs = await Promise.all(files.map((f) => describeDocument(documentsFolder, f)));
      docs.sort((a, b) => ((b.info && b.info.mtime) || 0) - ((a.info && a.info.mtime) || 0) ||
        a.name.localeCompare(b.name));
      list.replaceChildren(...docs.map((doc) => documentItem(doc, message)));
      show(count, docs.length + " PDF file(s)");
      show(message, docs.length ? "" : "The folder holds no PDF file.");
    } catch (error) {
      show(message, "Cannot list the documents: " + describe(error), "bad");
    }
  }

  // ---- Start -----------------------------------------------------------------------------

  async function start() {
    $("status-refresh").addEventListener("click", refreshStatus);
    $("test-connection").addEventListener("click", testConnection);
    $("credentials-form").addEventListener("submit", saveCredentials);
    $("credentials-clear").addEventListener("click", clearCredentials);
    $("preferences-form").addEventListener("submit", savePreferences);
    $("demo-fill").addEventListener("click", fillDemoCredentials);
    $("sync-add").addEventListener("click", () => addCaseRow("", []));
    $("sync-form").addEventListener("submit", runSync);
    $("import-run").addEventListener("click", runImport);
    $("documents-refresh").addEventListener("click", refreshDocuments);
    $("viewer-close").addEventListener("click", closeViewer);

    await Promise.all([loadPortalInfo(), loadBridgeBadge()]);
    const suggested = portalInfo && portalInfo.cases;
    if (suggested && suggested.length) {
      for (const c of suggested) addCaseRow(c.courtCaseNumber, c.knownReferences, c.note);
    } else {
      addCaseRow("", []);
    }
    if (desktop) {
      try {
        await desktop.listen("citius-sync", onSyncEvent);
        await desktop.listen("citius-import", onImportEvent);
      } catch (error) {
        show($("connection-message"), "Cannot listen to events: " + describe(error), "bad");
      }
      await Promise.all([refreshStatus(), refreshDocuments()]);
    }
    document.documentElement.dataset.ready = "true";
    window.dispatchEvent(new Event("devpage-ready"));
  }

  start().catch((error) => {
    show($("connection-message"), "The page could not start: " + describe(error), "bad");
  });
})();
