#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Dossarim Desktop needs.
# Idempotent; must run as root (or through sudo).
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-format clang-tidy
  # fuzz targets (clang 16 is the first that builds libstdc++'s <expected>)
  clang-16 libclang-rt-16-dev
  # portal core
  libcurl4-openssl-dev libmodest-dev nlohmann-json3-dev libpcre2-dev
  libsecret-1-dev libglib2.0-dev libsodium-dev libssl-dev zlib1g-dev
  # window shell
  libgtk-4-dev libwebkitgtk-6.0-dev libgl1-mesa-dri fonts-dejavu-core
  # content types of the files the opener is asked to open
  shared-mime-info
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openssl
  dbus dbus-x11 gnome-keyring xvfb xauth minisign imagemagick x11-apps
  python3
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Right after a machine's first boot the system's automatic updates often hold apt's locks:
# the lists lock (apt-get update), the dpkg locks and the downloaded archives' lock (apt-get
# install). apt-get waits for the dpkg locks when told to (DPkg::Lock::Timeout) but not for
# the other two, so this script waits for all of them itself, at most this long in all.
LOCK_WAIT_SECONDS=300
LISTS_LOCKS=(/var/lib/apt/lists/lock)
INSTALL_LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/cache/apt/archives/lock)
deadline=$((SECONDS + LOCK_WAIT_SECONDS))
said_waiting=""

# The process that holds a lock on one of the files, as "name (process N)"; nothing when none
# does. apt and dpkg lock with fcntl(), which flock(1) cannot see: /proc/locks shows both kinds,
# each lock as "N: TYPE ADVISORY MODE <pid> <major>:<minor>:<inode> <start> <end>" (a waiter's
# line has "->" after the number).
lock_holder() {
  local file dev id pid
  for file in "$@"; do
    [ -e "$file" ] || continue
    dev=$(stat -c %d "$file")
    id=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) \
      "$(stat -c %i "$file")")
    pid=$(awk -v id="$id" '$2 != "->" && $(NF - 2) == id { print $(NF - 3); exit }' /proc/locks)
    if [ -n "$pid" ]; then
      echo "$(cat "/proc/$pid/comm" 2>/dev/null || echo unknown) (process $pid)"
      return
    fi
  done
}

# Waits until no process holds a lock on any of the files, saying so once; fails when the
# wait runs out.
wait_for_locks() {
  local holder
  while holder=$(lock_holder "$@") && [ -n "$holder" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "install-deps: another package manager, $holder, still holds apt's lock after" \
        "$((LOCK_WAIT_SECONDS / 60)) minutes; run this script again once it is done" >&2
      return 1
    fi
    if [ -z "$said_waiting" ]; then
      echo "install-deps: another package manager, $holder, holds apt's lock (the system's" \
        "automatic updates do after a first boot); waiting for it, at most" \
        "$((LOCK_WAIT_SECONDS / 60)) minutes..." >&2
      said_waiting=1
    fi
    sleep 2
  done
}

# Runs `apt-get ARGS...` once none of LOCKS is held. A run that fails because another package
# manager took one of them in the meantime is run again after the wait.
#   apt_get_when_free LOCKS... -- ARGS...
apt_get_when_free() {
  local locks=() status
  while [ "$1" != -- ]; do
    locks+=("$1")
    shift
  done
  shift
  while true; do
    wait_for_locks "${locks[@]}" || return 1
    $SUDO apt-get -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 1)) "$@" &&
      return 0
    status=$?
    [ -n "$(lock_holder "${locks[@]}")" ] || return "$status"
  done
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt_get_when_free "${LISTS_LOCKS[@]}" -- update
  apt_get_when_free "${INSTALL_LOCKS[@]}" -- install -y --no-install-recommends "${missing[@]}"
fi
