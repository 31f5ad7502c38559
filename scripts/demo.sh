#!/usr/bin/env bash
# Builds KVARDELO and runs it on the demo machine in ./demo-machine
# (created on first use). DOS arguments are passed on, e.g. C: -7
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
[ -d demo-machine ] || build/kvardelo --init-machine demo-machine
exec build/kvardelo --machine demo-machine "$@"
