#!/usr/bin/env bash
# Fuzzes the key script parser, the machine.toml loader, the checksum
# record search and the FAT engine with clang's libFuzzer (with
# AddressSanitizer and UBSan), briefly and repeatably: a fixed seed, a fixed
# number of runs, starting from the seed inputs in fuzz/corpus/ and, for the
# FAT engine, from images that mkfs.fat and mtools make here.
#   FUZZ_RUNS=N      runs per target (default 3000)
#   FUZZ_FAT_RUNS=N  runs of the FAT engine (default a fifth of FUZZ_RUNS)
#   FUZZ_BUILD=D     build folder (default build-fuzz, of the fuzz preset)
#   CMAKE_ARGS       passed to cmake
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${FUZZ_RUNS:-3000}
build=${FUZZ_BUILD:-build-fuzz}
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
# shellcheck disable=SC2086
cmake --preset fuzz -B "$build" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"${FUZZ_JOBS:-6}" --target fuzz_keyscript fuzz_machine_toml fuzz_records \
  fuzz_fat

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# FAT seeds: small file systems of each kind with folders, files and long
# names, cut to their first 64 KiB (the fuzz target fills in zeros).
fat_seeds() {
  local out=$1 img=$work/seed.img n=0
  PATH=$PATH:/usr/sbin:/sbin
  export MTOOLS_SKIP_CHECK=1
  mkdir -p "$out"
  printf 'MZ%04000d' 7 >"$work/a.exe"
  printf 'text' >"$work/b.txt"
  # bits, KiB, partitioned (1: at sector 63 of an MBR), filled by mtools
  # (which takes a FAT32 this small for a FAT16: it stays empty), mkfs.fat
  # options
  while read -r bits kib part fill opts; do
    rm -f "$img"
    local at=""
    if [ "$part" = 1 ]; then
      truncate -s $((kib + 32))K "$img"
      printf 'start=63, type=6\n' | sfdisk -q "$img"
      mkfs.fat -F "$bits" -i 1234ABCD $opts --offset 63 "$img" "$kib" >/dev/null
      at="@@32256"
    else
      mkfs.fat -C -F "$bits" -i 1234ABCD $opts "$img" "$kib" >/dev/null 2>&1
    fi
    if [ "$fill" = 1 ]; then
      mmd -i "$img$at" ::SUB ::SUB/DEEP
      mcopy -i "$img$at" "$work/a.exe" ::SUB/A.EXE
      mcopy -i "$img$at" "$work/b.txt" "::SUB/DEEP/Long Name.txt"
      mcopy -i "$img$at" "$work/a.exe" ::ROOT.COM
    fi
    n=$((n + 1))
    head -c 65536 "$img" >"$out/mkfs$n"
  done <<'KINDS'
12 360 0 1 -s 1 -r 64
16 2200 0 1 -s 1 -r 64
32 2048 0 0 -s 1 -R 8
16 2200 1 1 -s 1 -r 64
KINDS
}

for target in fuzz_keyscript fuzz_machine_toml fuzz_records fuzz_fat; do
  corpus="$work/$target"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  target_runs=$runs max_len=4096
  if [ "$target" = fuzz_fat ]; then
    fat_seeds "$corpus"
    target_runs=${FUZZ_FAT_RUNS:-$((runs / 5))}
    max_len=65536
  fi
  echo "fuzz: $target, $target_runs runs"
  "$build/fuzz/$target" -seed=1 -runs="$target_runs" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=0 "$corpus" >"$work/$target.log" 2>&1 || {
    tail -40 "$work/$target.log" >&2
    exit 1
  }
  tail -1 "$work/$target.log"
done
