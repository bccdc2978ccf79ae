#!/usr/bin/env bash
# Builds the benchmarks in an optimised build (RelWithDebInfo, development settings so the
# fake portal's certificate authority is trusted) and runs them. Method and recorded figures:
# docs/benchmarks.md.
#
#   bash scripts/bench.sh            # every benchmark
#   bash scripts/bench.sh parse      # only the page readers' parse throughput
#   bash scripts/bench.sh workflows  # only the sync, import and download runs
#   bash scripts/bench.sh hostile    # only the hostile pages against the page readers' bounds
#   bash scripts/bench.sh json       # only bridge messages and store texts (time, peak memory)
#   bash scripts/bench.sh watch      # only the folder watch under churn
#   SECONDS_OF_CHURN=10 bash scripts/bench.sh watch   # a longer churn per scenario (5 s)
#   DELAY_MS=10 bash scripts/bench.sh workflows   # another injected delay per request (5)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build=build/bench
what="${1:-all}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOSSARIM_DEV_BUILD=ON \
  -DDOSSARIM_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" -j3 --target bench_parse bench_workflows bench_hostile_pages bench_json bench_watch

if [ "$what" = all ] || [ "$what" = parse ]; then
  echo "== parse throughput of the page readers"
  "$build/bench/bench_parse" --benchmark_min_time=0.2
fi

if [ "$what" = all ] || [ "$what" = json ]; then
  echo "== bridge messages and store texts: refusals, many members, peak memory"
  "$build/bench/bench_json"
fi

if [ "$what" = all ] || [ "$what" = workflows ]; then
  echo "== workflows against the fake portal, ${DELAY_MS:-5} ms per request"
  # The sign-in reads stored credentials: a throwaway Secret Service for the run.
  tests/support/with-keyring.sh "$build/bench/bench_workflows" --delay-ms "${DELAY_MS:-5}"
fi

if [ "$what" = all ] || [ "$what" = hostile ]; then
  echo "== hostile pages against the page readers' bounds"
  tests/support/with-keyring.sh "$build/bench/bench_hostile_pages"
fi

if [ "$what" = all ] || [ "$what" = watch ]; then
  echo "== a folder watch while another process churns the folder"
  "$build/bench/bench_watch" --seconds "${SECONDS_OF_CHURN:-5}"
fi
