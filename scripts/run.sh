#!/usr/bin/env bash
# Installs what is needed, builds the development build and opens the window on the
# development page (devpage/, served on http://localhost:3001):
#
#   bash scripts/run.sh                 # against a local demo portal: no account, no network
#   bash scripts/run.sh --portal real   # against the real CITIUS portal, your own credentials
#   bash scripts/run.sh --no-build      # either of the above without the install and build
#
# The demo runs the program with a throwaway keyring and throwaway application folders,
# removed when the window closes; with the real portal it uses your own. Closing the window
# ends the page server and the demo portal.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/devpage-services.sh

portal=demo
build=yes
while [ "$#" -gt 0 ]; do
  case "$1" in
    --portal)
      [ "$#" -ge 2 ] || fail "--portal needs 'demo' or 'real'"
      portal=$2
      shift 2
      ;;
    --portal=*)
      portal=${1#--portal=}
      shift
      ;;
    --no-build)
      build=no
      shift
      ;;
    -h | --help)
      sed -n '2,11s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *) fail "unknown argument '$1' (see --help)" ;;
  esac
done
case "$portal" in
  demo | real) ;;
  *) fail "--portal is 'demo' or 'real', not '$portal'" ;;
esac

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  fail "no display: run it in a desktop session (or under tests/support/with-display.sh)"
fi
if [ "$build" = yes ]; then
  bash scripts/install-deps.sh
  check_page_port # said before a build that may take minutes, not after
  # Always the dev preset: it loads the development page and honours the portal overrides.
  cmake --preset dev
  cmake --build --preset dev --target dossarim dossarim_demo_portal
fi
for built in build/dev/dossarim build/dev/dossarim-demo-portal; do
  [ -x "$built" ] || fail "$built is missing: run once without --no-build"
done

services_work=$(mktemp -d "${TMPDIR:-/tmp}/dossarim-run.XXXXXX")
program=""
cleanup() {
  # The program runs in a process group of its own (below): end all of it, keyring included.
  if [ -n "$program" ]; then kill -TERM -- "-$program" 2>/dev/null || true; fi
  stop_services
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

start_page_server # first: a taken port is said before anything else starts
if [ "$portal" = demo ]; then
  start_demo_portal
  echo "Demo portal on $portal_origin: user \"$(json_field "$services_work/portal.json" username)\"," \
    "password \"$(json_field "$services_work/portal.json" password)\"."
  # A private keyring and throwaway folders keep the demo's credentials and documents apart
  # from your own; home, display and runtime folder stay yours, so the window opens as usual.
  keep=(HOME="$HOME")
  if [ -n "${XDG_RUNTIME_DIR:-}" ]; then keep+=(XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR"); fi
  setsid tests/support/with-keyring.sh env "${keep[@]}" XDG_STATE_HOME="$services_work/state" \
    DOSSARIM_PORTAL_ORIGIN="$portal_origin" DOSSARIM_PORTAL_CA_FILE="$portal_ca_file" \
    ./build/dev/dossarim &
else
  origin=$(sed -n 's/^DOSSARIM_PORTAL_ORIGIN:STRING=//p' build/dev/CMakeCache.txt 2>/dev/null)
  origin=${origin:-https://citius.tribunaisnet.mj.pt}
  printf '{"portal":"real","origin":"%s"}\n' "$origin" >"$services_work/portal.json"
  echo "Real CITIUS portal ($origin): sign in with your own CITIUS credentials."
  setsid env -u DOSSARIM_PORTAL_ORIGIN -u DOSSARIM_PORTAL_CA_FILE ./build/dev/dossarim &
fi
program=$!
echo "Development page on http://localhost:$page_port; closing the window ends everything."
status=0
wait "$program" || status=$?
exit "$status"
