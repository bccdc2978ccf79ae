#!/usr/bin/env bash
# Runs its arguments on a private X display:
#   with-display.sh COMMAND [ARG...]
# Starts Xvfb on a free display number (Xvfb picks it and reports it once it accepts
# connections), points GTK at it (X11 backend, software GL) with a throwaway
# XDG_RUNTIME_DIR, and stops the server afterwards. The command's exit status is the
# wrapper's; 125 means the display could not be set up. Nests with with-keyring.sh.
set -uo pipefail

readonly setup_failed=125

die() {
  echo "with-display: $*" >&2
  if [ -n "${work:-}" ] && [ -s "$work/xvfb.log" ]; then
    sed 's/^/with-display: xvfb: /' "$work/xvfb.log" >&2
  fi
  exit "$setup_failed"
}

if [ "$#" -eq 0 ]; then
  echo "usage: with-display.sh COMMAND [ARG...]" >&2
  exit 2
fi
command -v Xvfb >/dev/null || die "Xvfb is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/dossarim-display.XXXXXX") || die "mktemp failed"
chmod 0700 "$work"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -m 0700 "$work/runtime" || die "cannot create $work/runtime"
: >"$work/display" || die "cannot create $work/display"

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
  3>"$work/display" </dev/null >>"$work/xvfb.log" 2>&1 &
xvfb_pid=$!

display=""
tries=0
until [ -n "$display" ]; do
  # The number is written followed by a newline once the server is ready.
  if [ "$(wc -l <"$work/display")" != 0 ]; then
    display=$(head -n 1 "$work/display")
    break
  fi
  kill -0 "$xvfb_pid" 2>/dev/null || { xvfb_pid=""; die "Xvfb exited before it was ready"; }
  tries=$((tries + 1))
  [ "$tries" -lt 1000 ] || die "Xvfb did not become ready"
  sleep 0.01
done
case "$display" in
  '' | *[!0-9]*) die "Xvfb reported an unusable display number: '$display'" ;;
esac

unset WAYLAND_DISPLAY
export DISPLAY=":$display"
export GDK_BACKEND=x11
export LIBGL_ALWAYS_SOFTWARE=1
export XDG_RUNTIME_DIR="$work/runtime"

"$@"
exit $?
