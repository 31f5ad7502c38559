#!/usr/bin/env bash
# Builds the program alone (the release preset, into build-release/) and
# runs it on the demo machine ./demo-machine, made on first use with a few
# small DOS programs on its C:. DOS arguments are passed on, e.g.
#   ./scripts/demo.sh C: -7
# The build says nothing unless it fails; then all it printed is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! PRESET=release ./scripts/setup.sh > "$log" 2>&1; then
  cat "$log" >&2
  echo "demo: the build failed" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
build=${BUILD_DIR:-build-release}
machine=$PWD/demo-machine
# A new machine says so itself, with its restore password.
if [ ! -d "$machine" ]; then
  "$build/kvardelo" --init-machine "$machine" --demo-programs
fi
echo "demo: the machine is $machine (its C: is $machine/c; remove the folder for a fresh one)" >&2
exec "$build/kvardelo" --machine "$machine" "$@"
