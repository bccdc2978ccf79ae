#!/usr/bin/env bash
# Builds the program and photographs its window on a private X display: build/screenshot.png.
# A small page on http://localhost:3001 (the development origin) stands in for the web
# application and shows what the bridge answers. Needs port 3001 free.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset dev >/dev/null
cmake --build --preset dev --target dossarim

work=$(mktemp -d "${TMPDIR:-/tmp}/dossarim-shot.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/index.html" <<'HTML'
<!doctype html>
<html><head><meta charset="utf-8"><title>Dossarim</title>
<style>
  body { font-family: sans-serif; margin: 48px; background: #f4f6fa; color: #1f3a5f; }
  h1 { margin-top: 0; } pre { background: #fff; padding: 16px; border-radius: 8px; }
</style></head>
<body><h1>Dossarim</h1><p>Development page on http://localhost:3001</p><pre id="out">…</pre>
<script>
(async () => {
  const d = window.__DESKTOP__;
  const lines = [];
  lines.push("bridge: " + (d ? "present" : "missing"));
  lines.push("app: " + await d.invoke("plugin:app|name") + " " + await d.invoke("plugin:app|version"));
  lines.push("identifier: " + await d.invoke("plugin:app|identifier"));
  lines.push("citius_get_status: " + JSON.stringify(await d.invoke("citius_get_status")));
  lines.push("window: " + JSON.stringify(await d.invoke("plugin:window|inner_size")));
  try { await d.invoke("citius_sync "); } catch (e) { lines.push("refused: " + e); }
  document.getElementById("out").textContent = lines.join("\n");
})().catch((e) => { document.getElementById("out").textContent = "error: " + e; });
</script></body></html>
HTML

# "::" listens on IPv6 and IPv4 alike, whichever "localhost" resolves to first.
# Connections a test run just closed may hold the port for a while (TIME_WAIT): retry.
for _ in $(seq 120); do
  python3 -m http.server 3001 --bind :: --directory "$work" >"$work/server.log" 2>&1 &
  server_pid=$!
  sleep 0.5
  if kill -0 "$server_pid" 2>/dev/null &&
     python3 -c 'import socket; socket.create_connection(("127.0.0.1", 3001), 1)' 2>/dev/null; then
    break
  fi
  kill "$server_pid" 2>/dev/null || true
  sleep 0.5
done
if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "cannot serve the page on port 3001:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

out="$PWD/build/screenshot.png"
tests/support/with-display.sh tests/support/with-keyring.sh bash -c '
  XDG_STATE_HOME="$HOME/.local/state" ./build/dev/dossarim &
  pid=$!
  sleep 8
  import -window root "$1"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
' screenshot "$out"
echo "wrote $out"
