#!/usr/bin/env bash
# Kills first checksum runs on an image drive at random moments and checks
# what each leaves: fsck.fat -n may find only clusters no file owns (and the
# free count or FSInfo that go with them), never a cross-link or a file
# larger than its chain; after fsck.fat -a mends that, every file of the
# tree is byte for byte as it was.
#
#   scripts/image-kill-test.sh [KILLS] [FILES] [DIRS]
#
# Needs a build (BUILD_DIR, default build) with kvardelo and
# bench_image_drive, dosfstools and mtools.
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${1:-100}
files=${2:-10000}
dirs=${3:-500}
build=${BUILD_DIR:-build}
kv=$build/kvardelo
copy=$build/bench/bench_image_drive
export PATH=$PATH:/usr/sbin:/sbin MTOOLS_SKIP_CHECK=1

work=$(mktemp -d "${TMPDIR:-/tmp}/kvardelo-kill-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$kv" --init-machine "$work/m" --image-drives
# C: becomes a FAT32 partition at sector 2048 of a larger disk.
start=2048
rm "$work/m/disk.img"
truncate -s 320M "$work/m/disk.img"
printf 'start=%d, type=c, bootable\n' $start | sfdisk -q "$work/m/disk.img"
mkfs.fat -F 32 --offset $start "$work/m/disk.img" $(( (320 * 1024 - start / 2) )) >/dev/null 2>&1
sh ../shared/bench/make-tree.sh "$work/src/TREE" "$files" "$dirs" >/dev/null
"$copy" copy "$work/src" "$work/m/disk.img" 1
part="$work/part.img"
extract() { dd if="$work/m/disk.img" of="$part" bs=512 skip=$start status=none; }
extract
fsck.fat -n "$part" >/dev/null || { echo "the copied image is not clean" >&2; exit 1; }
cp "$work/m/disk.img" "$work/pristine.img"

# How long a whole first run takes: the kills fall within it.
t0=$(date +%s%N)
"$kv" --machine "$work/m" --console headless --clock virtual --keys /dev/null 'C:\TREE' 0 >/dev/null
t1=$(date +%s%N)
run_us=$(( (t1 - t0) / 1000 ))
echo "a whole first run takes $((run_us / 1000)) ms; $kills kills within it"

clean=0 lost=0 bad=0
declare -A seen=()
for ((i = 1; i <= kills; i++)); do
  cp "$work/pristine.img" "$work/m/disk.img"
  "$kv" --machine "$work/m" --console headless --clock virtual --keys /dev/null 'C:\TREE' 0 \
    >/dev/null 2>&1 &
  pid=$!
  delay_us=$(( (RANDOM * 32768 + RANDOM) % (run_us + 1) ))
  sleep "$(printf '0.%06d' "$delay_us")" 2>/dev/null || sleep "$((delay_us / 1000000))"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  extract
  if out=$(fsck.fat -n "$part" 2>&1); then
    clean=$((clean + 1))
    continue
  fi
  # Every message fsck.fat gave, one a line, without the numbers.
  while IFS= read -r line; do
    key=$(sed -E 's/[0-9]+/N/g; s#/[^ ]*##g' <<<"$line")
    seen["$key"]=1
  done < <(grep -vE '^fsck.fat|^/|^ +[0-9]|^\s*$|Leaving filesystem unchanged|files,' <<<"$out" || true)
  if grep -qiE 'cross-linked|shared|beyond|exceeds|too short|truncat|bad cluster|duplicate|directory entry' <<<"$out"; then
    bad=$((bad + 1))
    echo "kill $i after $delay_us us: not only lost clusters:" >&2
    echo "$out" >&2
    continue
  fi
  # Mend it and check that no byte of any file of the tree was lost.
  fsck.fat -a "$part" >/dev/null 2>&1 || true
  fsck.fat -n "$part" >/dev/null 2>&1 || { bad=$((bad + 1)); echo "kill $i: not clean after fsck.fat -a" >&2; continue; }
  rm -rf "$work/out"
  mkdir "$work/out"
  mcopy -s -n -i "$part" ::TREE "$work/out/" 2>/dev/null
  find "$work/out" -iname kvarde.chk -delete
  find "$work/out" -iname konsouc.txt -delete
  if ! diff -r -i "$work/src/TREE" "$work/out/TREE" >/dev/null 2>&1; then
    bad=$((bad + 1))
    echo "kill $i: a file of the tree changed" >&2
    continue
  fi
  lost=$((lost + 1))
done
echo "kills: $kills, clean: $clean, only clusters to free (files intact after fsck.fat -a): $lost, other: $bad"
if [ ${#seen[@]} -gt 0 ]; then
  echo "what fsck.fat reported:"
  printf '  %s\n' "${!seen[@]}" | sort
fi
[ "$bad" -eq 0 ]
