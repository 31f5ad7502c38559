#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks (when run as root) and builds
# KVARDELO into ${BUILD_DIR:-build}.
#
#   scripts/setup.sh            what building the program needs
#   scripts/setup.sh --tests    that, and what the tests, benchmarks and the
#                               CI's install checks need
# CMAKE_ARGS are passed to cmake; JOBS sets the build's parallelism.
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

build=${BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}"
