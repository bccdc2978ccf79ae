#!/usr/bin/env bash
# Installs what is needed, builds the development build and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev --target dossarim
exec ./build/dev/dossarim "$@"
