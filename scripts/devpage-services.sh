# shellcheck shell=bash
# The services around the window in development, for scripts/run.sh and scripts/screenshot.sh
# (sourced, from the repository's top folder): the development page's server on
# http://localhost:3001 and the demo portal.
#
#   services_work=$(mktemp -d); trap stop_services EXIT
#   start_page_server [--inject FILE]...   # /portal.json is "$services_work/portal.json"
#   start_demo_portal                      # sets portal_origin and portal_ca_file
#
# Readiness is each service's own first line of output, never a fixed wait. Each service ends
# when the script that started it ends, even if the script is killed.

readonly page_port=3001
service_pids=()

fail() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# One line: "port 3001 is already in use by python3 (pid 1234); ...".
port_taken() {
  local holder
  holder=$(ss -Hltnp "sport = :$page_port" 2>/dev/null |
    sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/ by \1 (pid \2)/p' | head -n 1) || true
  fail "port $page_port is already in use${holder}; the window loads its page from" \
    "http://localhost:$page_port, so stop that program (or close the other Dossarim window) and run again"
}

# Fails at once, with port_taken's line, when the page's port is in use.
check_page_port() {
  local status=0
  python3 scripts/devpage-server.py --port "$page_port" --check 2>/dev/null || status=$?
  [ "$status" -ne 3 ] || port_taken
}

# Waits until process `pid` has written a first whole line to `file`; on its early end, fails
# with its log (exit status 3 is a taken page port).
wait_for_line() {
  local pid=$1 file=$2 what=$3 log=$4 tries=0 status=0
  until [ "$(wc -l <"$file")" -gt 0 ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || status=$?
      [ "$status" -ne 3 ] || port_taken
      fail "$what did not start: $(tr '\n' ' ' <"$log")"
    fi
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || fail "$what did not become ready within 30 s"
    sleep 0.05
  done
}

json_field() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$@"
}

start_page_server() {
  python3 scripts/devpage-server.py --port "$page_port" \
    --portal-info "$services_work/portal.json" "$@" \
    >"$services_work/page.out" 2>"$services_work/page.log" </dev/null &
  service_pids+=($!)
  wait_for_line "$!" "$services_work/page.out" "the development page server" \
    "$services_work/page.log"
}

# shellcheck disable=SC2034 # portal_origin and portal_ca_file are for the caller
start_demo_portal() {
  ./build/dev/dossarim-demo-portal >"$services_work/portal.line" \
    2>"$services_work/portal.log" </dev/null &
  service_pids+=($!)
  wait_for_line "$!" "$services_work/portal.line" "the demo portal" "$services_work/portal.log"
  # Whole or not at all: the page may ask for it at any moment.
  mv "$services_work/portal.line" "$services_work/portal.json"
  portal_origin=$(json_field "$services_work/portal.json" origin)
  portal_ca_file=$(json_field "$services_work/portal.json" caFile)
}

# Ends the services and waits for them, so their ports are free when this returns.
stop_services() {
  local pid
  for pid in "${service_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${service_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  service_pids=()
  if [ -n "${services_work:-}" ]; then rm -rf "$services_work"; fi
}
