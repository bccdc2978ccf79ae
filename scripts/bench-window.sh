#!/usr/bin/env bash
# Window benchmarks: how long the program takes from its start to the page's first script,
# and how much memory it holds at rest. Method and recorded figures: docs/benchmarks.md.
#
#   bash scripts/bench-window.sh          # 10 runs
#   RUNS=20 SETTLE=5 bash scripts/bench-window.sh
#
# Builds an optimised development build (build/bench-window: RelWithDebInfo, page from
# http://localhost:3001) and starts it RUNS times on a private display with a throwaway
# Secret Service. A small server on 127.0.0.1:3001 serves a page whose first script posts a
# timestamp back; the time from starting the program to that post's arrival is one sample.
# SETTLE seconds after the arrival, the resident memory (VmRSS) of the program and of each of
# its child processes (the WebKit web and network processes) is read from /proc, then the
# program is stopped. Needs port 3001 free (waits up to a minute for it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build=build/bench-window

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOSSARIM_DEV_BUILD=ON \
  -DDOSSARIM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target dossarim

export BENCH_PROGRAM="$root/$build/dossarim"
export BENCH_RUNS="${RUNS:-10}"
export BENCH_SETTLE="${SETTLE:-3}"
driver="$build/bench-window.py"
cat >"$driver" <<'PY'
import http.server, json, os, signal, socketserver, statistics, subprocess, sys, tempfile
import threading, time

program = os.environ["BENCH_PROGRAM"]
runs = int(os.environ["BENCH_RUNS"])
settle = float(os.environ["BENCH_SETTLE"])

# The first thing the page does is to post the time its script started (wall clock, ms).
PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><script>
fetch("/first-script", { method: "POST", body: String(Date.now()) });
</script></head><body>Dossarim window benchmark</body></html>"""

arrivals = []
page_requests = []  # when the page itself was asked for
arrived = threading.Condition()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with arrived:
            page_requests.append(time.monotonic())
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(PAGE)

    def do_POST(self):
        now = time.monotonic()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(204)
        self.end_headers()
        with arrived:
            arrivals.append((now, float(body or b"0") / 1000.0))
            arrived.notify_all()

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    allow_reuse_address = True  # SO_REUSEADDR only: the port is never shared with another run
    daemon_threads = True


server = None
for _ in range(120):
    try:
        server = Server(("127.0.0.1", 3001), Handler)
        break
    except OSError:
        time.sleep(0.5)
if server is None:
    sys.exit("port 3001 stayed busy")
threading.Thread(target=server.serve_forever, daemon=True).start()


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def descendants(pid):
    out = []
    for child in children_of(pid):
        out.append(child)
        out.extend(descendants(child))
    return out


def status_of(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                values[key] = value.strip()
    except OSError:
        return None
    return values


def kib(values, key):
    return int(values.get(key, "0 kB").split()[0])


home = tempfile.mkdtemp(prefix="dossarim-bench-window.")
env = dict(os.environ)
for kind in ("CACHE", "CONFIG", "DATA", "STATE"):
    env[f"XDG_{kind}_HOME"] = os.path.join(home, kind.lower())

starts, page_starts, asked, rss_main, rss_children = [], [], [], {}, {}
for run in range(runs):
    with arrived:
        before = len(arrivals)
        requests_before = len(page_requests)
    wall_start = time.time()
    start = time.monotonic()
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    with arrived:
        if not arrived.wait_for(lambda: len(arrivals) > before, timeout=60):
            proc.kill()
            sys.exit(f"run {run + 1}: the page never reported")
        arrival, page_wall = arrivals[-1]
        requested = page_requests[requests_before] if len(page_requests) > requests_before else arrival
    asked.append((requested - start) * 1000.0)
    starts.append((arrival - start) * 1000.0)
    page_starts.append((page_wall - wall_start) * 1000.0)

    time.sleep(settle)
    main = status_of(proc.pid) or {}
    for key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
        rss_main.setdefault(key, []).append(kib(main, key))
    per_name = {}  # processes of one name (the sandbox has several) are added up
    for child in descendants(proc.pid):
        st = status_of(child)
        if st is not None:
            name = st.get("Name", "?")
            per_name[name] = per_name.get(name, 0) + kib(st, "VmRSS")
    for name, value in per_name.items():
        rss_children.setdefault(name, []).append(value)
    print(f"run {run + 1:2}: page asked for after {asked[-1]:6.1f} ms, first script after {starts[-1]:6.1f} ms "
          f"(page clock {page_starts[-1]:7.1f} ms); program VmRSS "
          f"{rss_main['VmRSS'][-1] / 1024:.1f} MB (anon {rss_main['RssAnon'][-1] / 1024:.1f}, "
          f"file {rss_main['RssFile'][-1] / 1024:.1f}, shmem {rss_main['RssShmem'][-1] / 1024:.1f}); "
          + ", ".join(f"{n} {v / 1024:.1f} MB" for n, v in sorted(per_name.items())), flush=True)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    time.sleep(0.5)  # the web processes end when their parent's sockets close

server.shutdown()
subprocess.run(["rm", "-rf", home], check=False)


def summary(label, values, unit, scale=1.0):
    v = [x / scale for x in values]
    print(f"{label}: median {statistics.median(v):.1f} {unit}, min {min(v):.1f}, "
          f"max {max(v):.1f} ({len(v)} runs)")


print()
summary("start -> page asked for", asked, "ms")
summary("start -> first script arrives", starts, "ms")
summary("start -> first script runs (page clock)", page_starts, "ms")
for key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
    summary(f"program {key} at rest", rss_main[key], "MB", 1024)
for name, values in sorted(rss_children.items()):
    summary(f"children named {name}, VmRSS at rest", values, "MB", 1024)
PY

exec tests/support/with-display.sh tests/support/with-keyring.sh python3 "$driver"
