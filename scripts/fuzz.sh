#!/usr/bin/env bash
# Fuzzes the key script parser, the machine.toml loader and the checksum
# record search with clang's libFuzzer, briefly and repeatably: a fixed seed,
# a fixed number of runs, starting from the seed inputs in fuzz/corpus/.
#   FUZZ_RUNS=N   runs per target (default 3000)
#   FUZZ_BUILD=D  build folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${FUZZ_RUNS:-3000}
build=${FUZZ_BUILD:-build-fuzz}
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKVARDELO_FUZZ=ON -DKVARDELO_TESTS=OFF -DKVARDELO_BENCH=OFF >/dev/null
cmake --build "$build" -j"${FUZZ_JOBS:-6}" --target fuzz_keyscript fuzz_machine_toml fuzz_records

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in fuzz_keyscript fuzz_machine_toml fuzz_records; do
  corpus="$work/$target"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz: $target, $runs runs"
  "$build/fuzz/$target" -seed=1 -runs="$runs" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=0 "$corpus" >"$work/$target.log" 2>&1 || {
    tail -40 "$work/$target.log" >&2
    exit 1
  }
  tail -1 "$work/$target.log"
done
