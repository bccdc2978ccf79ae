#!/usr/bin/env bash
# Photographs the development page after a sync: builds the program and the demo portal,
# opens the window on a private X display against the demo portal, lets the page's own
# controls sign in, sync and import (tests/support/devpage_driver.js, the window test's
# driver), and writes the window's picture:
#
#   bash scripts/screenshot.sh                 # docs/devpage.png
#   bash scripts/screenshot.sh /tmp/shot.png
#
# Needs port 3001 free (run it in a private network namespace to be sure:
# unshare -n bash -c 'ip link set lo up; bash scripts/screenshot.sh').
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/devpage-services.sh
out=$(realpath -m "${1:-docs/devpage.png}")

check_page_port
cmake --preset dev >/dev/null
cmake --build --preset dev --target dossarim dossarim_demo_portal

services_work=$(mktemp -d "${TMPDIR:-/tmp}/dossarim-shot.XXXXXX")
trap stop_services EXIT
echo 'window.devpageDriver = { keepOpen: true };' >"$services_work/keep-open.js"
start_page_server --inject "$services_work/keep-open.js" --inject tests/support/devpage_driver.js
start_demo_portal

export DOSSARIM_PORTAL_ORIGIN="$portal_origin" DOSSARIM_PORTAL_CA_FILE="$portal_ca_file"
tests/support/with-display.sh tests/support/with-keyring.sh bash -c '
  set -euo pipefail
  out=$1
  XDG_STATE_HOME="$HOME/.local/state" ./build/dev/dossarim &
  pid=$!
  trap "kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true" EXIT
  # The driver writes its record once the page shows the end of the import, painted.
  report="$XDG_DATA_HOME/tech.tolvane.dossarim/devpage-report.json"
  for _ in $(seq 1800); do
    [ -s "$report" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "screenshot: the program ended early" >&2; exit 1; }
    sleep 0.05
  done
  [ -s "$report" ] || { echo "screenshot: the page did not finish within 90 s" >&2; exit 1; }
  if grep -q "\"crashed\"" "$report"; then
    echo "screenshot: the page driver failed: $(cat "$report")" >&2
    exit 1
  fi
  # The window is 1440 x 900 at the top left of the display.
  import -window root -crop 1440x900+0+0 +repage "$out"
' screenshot "$out"
echo "wrote $out"
