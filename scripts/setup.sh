#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks (when run as root) and builds
# KVARDELO with one of the configure presets of CMakePresets.json.
#
#   scripts/setup.sh            what building the program needs; builds the
#                               release preset into build-release/
#   scripts/setup.sh --tests    that, and what the tests, benchmarks and the
#                               CI's install checks need; builds the test
#                               preset into build/
# PRESET names another preset (its folder: build-PRESET), BUILD_DIR another
# folder; CMAKE_ARGS are passed to cmake; JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

build_packages=(cmake g++ make pkg-config libtomlplusplus-dev libsodium-dev
  libncurses-dev libfmt-dev libpulse-dev libnbd-dev)
test_packages=(libgtest-dev nlohmann-json3-dev dosfstools fdisk
  mtools attr sox tmux man-db dpkg-dev file strace clang libclang-rt-dev
  lintian libnbd0 qemu-utils qemu-system-x86)

packages=("${build_packages[@]}")
if [ "${1:-}" = --tests ]; then
  packages+=("${test_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "setup: please install: ${missing[*]}" >&2
    exit 1
  fi
fi

if [ "${1:-}" = --tests ]; then preset=${PRESET:-test}; else preset=${PRESET:-release}; fi
if [ "$preset" = test ]; then build=${BUILD_DIR:-build}; else build=${BUILD_DIR:-build-$preset}; fi
# shellcheck disable=SC2086
cmake --preset "$preset" -B "$build" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}"
