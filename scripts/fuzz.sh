#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each fuzz_* target for the given
# number of seconds (default 60), starting from its seeds in tests/fuzz/corpus/<target>/ and,
# for a page reader, its test pages in tests/fixtures/<reader>/,
# and with the dictionary tests/fuzz/<target>.dict when there is one.
# Inputs found along the way collect in build/fuzz/corpus/<target>/; a crashing input is
# written to build/fuzz/artifacts/<target>/ and the script ends with a failure.
#
#   bash scripts/fuzz.sh            # 60 s per target
#   bash scripts/fuzz.sh 600        # ten minutes per target
#   bash scripts/fuzz.sh --smoke    # 5 s per target: the short run of the test command
set -euo pipefail

seconds="${1:-60}"
if [ "$seconds" = "--smoke" ]; then seconds=5; fi
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS | --smoke]" >&2; exit 2 ;;
esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j3

status=0
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  seeds="tests/fuzz/corpus/$name"
  found="build/fuzz/corpus/$name"
  artifacts="build/fuzz/artifacts/$name"
  mkdir -p "$seeds" "$found" "$artifacts"
  # The readers' test pages are seeds too (read only; new inputs go to $found).
  fixtures=()
  if [ -d "tests/fixtures/${name#fuzz_}" ]; then fixtures=("tests/fixtures/${name#fuzz_}"); fi
  dict=()
  if [ -f "tests/fuzz/$name.dict" ]; then dict=(-dict="tests/fuzz/$name.dict"); fi
  echo "== $name: ${seconds}s"
  if ! "$target" "${dict[@]}" -max_total_time="$seconds" -max_len=16384 -timeout=20 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 "$found" "$seeds" "${fixtures[@]}"; then
    echo "== $name FAILED; inputs in $artifacts/"
    status=1
  fi
done
exit "$status"
