#!/usr/bin/env bash
# Installs what building and the tests need, builds KVARDELO with its tests
# and benchmarks, and runs all the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
CMAKE_ARGS="-DKVARDELO_TESTS=ON -DKVARDELO_BENCH=ON ${CMAKE_ARGS:-}" ./scripts/setup.sh --tests
build=${BUILD_DIR:-build}
ctest --test-dir "$build" --output-on-failure -j"${JOBS:-$(nproc)}"
