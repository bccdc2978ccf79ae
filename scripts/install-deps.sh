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

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
