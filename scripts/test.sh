#!/usr/bin/env bash
# Installs what is needed, builds the development build (or the sanitizer build with
# --asan) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=dev
if [ "${1:-}" = "--asan" ]; then preset=asan; fi
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
# Every fuzz target for a few seconds (ASan + UBSan), then every test; the test summary
# is the last thing printed.
bash scripts/fuzz.sh --smoke
ctest --preset "$preset"
