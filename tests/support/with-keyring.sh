#!/usr/bin/env bash
# Runs its arguments against a throwaway Secret Service:
#   with-keyring.sh COMMAND [ARG...]
# A private D-Bus session (dbus-run-session) with a fresh HOME and XDG folders, where
# gnome-keyring-daemon serves an unlocked "login" collection that is also the "default"
# alias, so libsecret stores there without any prompt. Everything is removed afterwards.
# The command's exit status is the wrapper's; 125 means the keyring could not be set up.
# Works as root without a session bus and nested under with-display.sh or itself.
set -uo pipefail

readonly setup_failed=125
readonly keyring_password="test"
readonly secrets_name="org.freedesktop.secrets"

die() {
  echo "with-keyring: $*" >&2
  if [ -n "${work:-}" ] && [ -s "$work/daemon.log" ]; then
    sed 's/^/with-keyring: daemon: /' "$work/daemon.log" >&2
  fi
  exit "$setup_failed"
}

bus_call() {
  dbus-send --session --print-reply=literal "$@" 2>>"$work/daemon.log"
}

name_has_owner() {
  bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$secrets_name" | grep -q true
}

# Inside the private session: start the daemon, wait for it, run the command, stop the daemon.
run_in_session() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || die "dbus-run-session gave no bus address"

  # The daemon forks; the first process returns once the service is ready and prints the
  # variables its clients need (none for the secrets component alone, but keep them).
  local printed
  printed=$(printf '%s' "$keyring_password" |
    gnome-keyring-daemon --unlock --components=secrets 2>>"$work/daemon.log") ||
    die "gnome-keyring-daemon failed to start"
  local line
  while IFS= read -r line; do
    case "$line" in
      [A-Za-z_]*=*) export "${line%%=*}=${line#*=}" ;;
    esac
  done <<<"$printed"

  local tries=0
  until name_has_owner; do
    tries=$((tries + 1))
    [ "$tries" -lt 500 ] || die "$secrets_name did not appear on the bus"
    sleep 0.01
  done
  bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID "string:$secrets_name" |
    awk '{print $2}' >"$work/daemon.pid"

  ensure_default_collection

  unset DOSSARIM_WITH_KEYRING_STAGE
  "$@"
  local status=$?
  stop_daemon
  return "$status"
}

# The "login" collection must exist, be unlocked and be the "default" alias.
ensure_default_collection() {
  local login=/org/freedesktop/secrets/collection/login
  local alias
  alias=$(bus_call --dest="$secrets_name" /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default) || die "cannot read the default alias"
  alias=$(echo "$alias" | awk '{print $NF}')
  if [ "$alias" != "$login" ]; then
    bus_call --dest="$secrets_name" /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.SetAlias string:default "objpath:$login" >/dev/null ||
      die "cannot make the login collection the default"
  fi
  local locked
  locked=$(bus_call --dest="$secrets_name" "$login" org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked) || die "no login collection"
  case "$locked" in
    *false*) ;;
    *) die "the login collection is locked" ;;
  esac
}

# Alive and not merely a zombie waiting for whoever adopted it.
is_running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

stop_daemon() {
  local pid
  pid=$(cat "$work/daemon.pid" 2>/dev/null) || return 0
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  local tries=0
  while is_running "$pid" && [ "$tries" -lt 200 ]; do
    tries=$((tries + 1))
    sleep 0.01
  done
  kill -KILL "$pid" 2>/dev/null
  rm -f "$work/daemon.pid"
}

if [ "$#" -eq 0 ]; then
  echo "usage: with-keyring.sh COMMAND [ARG...]" >&2
  exit 2
fi

if [ "${DOSSARIM_WITH_KEYRING_STAGE:-}" = "session" ]; then
  work=$DOSSARIM_WITH_KEYRING_WORK
  unset DOSSARIM_WITH_KEYRING_WORK
  # Give the command back the caller's standard error (see below).
  exec 2>&3 3>&-
  : >"$work/session-started"
  run_in_session "$@"
  exit $?
fi

for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/dossarim-keyring.XXXXXX") || die "mktemp failed"
chmod 0700 "$work"
cleanup() {
  stop_daemon
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for d in home data config cache runtime; do
  mkdir -m 0700 "$work/$d" || die "cannot create $work/$d"
done

# The bus daemon complains on standard error about limits it may not raise when run as
# root; that goes to the log, while the command's own standard error is passed on fd 3.
HOME="$work/home" \
  XDG_DATA_HOME="$work/data" \
  XDG_CONFIG_HOME="$work/config" \
  XDG_CACHE_HOME="$work/cache" \
  XDG_RUNTIME_DIR="$work/runtime" \
  DOSSARIM_WITH_KEYRING_STAGE=session \
  DOSSARIM_WITH_KEYRING_WORK="$work" \
  dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@" 3>&2 2>>"$work/daemon.log"
status=$?
if [ ! -e "$work/session-started" ]; then
  die "dbus-run-session could not start a session"
fi
exit "$status"
