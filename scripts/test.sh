#!/usr/bin/env bash
# Installs what building and the tests need, builds KVARDELO with its tests
# and benchmarks (the test preset, into build/), and runs all the tests. The
# build's output is shown only when it fails; the run ends with its summary:
# how many passed, and the tests that failed. PRESET=sanitize builds and
# runs them under the sanitizers instead, in build-sanitize/; BUILD_DIR,
# CMAKE_ARGS and JOBS are as for scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! ./scripts/setup.sh --tests > "$log" 2>&1; then
  cat "$log" >&2
  echo "test: the build failed" >&2
  exit 1
fi
preset=${PRESET:-test}
if [ "$preset" = test ]; then build=${BUILD_DIR:-build}; else build=${BUILD_DIR:-build-$preset}; fi
status=0
ctest --test-dir "$build" --output-on-failure -j"${JOBS:-$(nproc)}" > "$log" 2>&1 || status=$?
# What ctest said, its summary lines last.
summary='tests passed|tests failed out of|The following tests FAILED|^[[:space:]]+[0-9]+ - '
grep -Ev "$summary" "$log" || true
echo
grep -E "$summary" "$log" || true
exit "$status"
