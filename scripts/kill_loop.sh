#!/usr/bin/env bash
# Kill loop (not part of CI): first runs of a fresh machine killed with
# SIGKILL at random moments, each followed by a normal run. Counts the
# iterations that left every backup (master.och, boot.och, cmos.zal) whole
# or absent and every kvarde.chk a whole number of 19-byte records, after
# the kill and after the normal run, and those whose normal run saved every
# backup again.
#   scripts/kill_loop.sh [ITERATIONS] [BUILD_DIR]    (defaults 500, build)
#   KILL_SEED=N   seed of the random moments (default 1)
#   KILL_TRACE=1  first runs under strace, whose stop at every system call
#                 widens the moments between a file's creation and its writes
set -uo pipefail
cd "$(dirname "$0")/.."
iterations=${1:-500}
build=${2:-build}
program=$(realpath "$build/kvardelo")
RANDOM=${KILL_SEED:-1}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$program" --init-machine "$work/template" >/dev/null
# Files for the checksum run to record, in the root and in a folder.
for name in one.com two.exe three.com; do
  head -c 3000 /dev/urandom >"$work/template/c/$name"
done
mkdir "$work/template/c/tools"
for name in a.com b.exe; do head -c 900 /dev/urandom >"$work/template/c/tools/$name"; done

run() {  # machine folder; the run's own output is not wanted
  "$program" --machine "$1" --console headless --clock virtual \
    --keys "$work/keys" -- c: 0 >/dev/null 2>&1
}
first_run() {  # as run, under strace with KILL_TRACE=1; replaces the shell
  if [ "${KILL_TRACE:-0}" = 1 ]; then
    exec strace -f -qq -o /dev/null "$program" --machine "$1" --console headless \
      --clock virtual --keys "$work/keys" -- c: 0 >/dev/null 2>&1
  fi
  exec "$program" --machine "$1" --console headless --clock virtual \
    --keys "$work/keys" -- c: 0 >/dev/null 2>&1
}
printf '<Enter><Enter><Enter><Enter><Enter><Enter>' >"$work/keys"

# Every backup whole (its size and attributes) or absent, every database a
# whole number of records.
sound() {
  local c=$1/c f size
  for f in master.och:512 boot.och:512 cmos.zal:64; do
    local name=${f%%:*} want=${f##*:}
    [ -e "$c/$name" ] || continue
    size=$(stat -c %s "$c/$name")
    [ "$size" = "$want" ] || return 1
    [ "$(getfattr --only-values -n user.DOSATTRIB "$c/$name" 2>/dev/null)" = "0x23" ] || return 1
  done
  while IFS= read -r -d '' f; do
    size=$(stat -c %s "$f")
    [ $((size % 19)) = 0 ] || return 1
  done < <(find "$c" -iname kvarde.chk -print0)
  return 0
}
all_saved() {
  local n
  for n in master.och boot.och cmos.zal; do [ -e "$1/c/$n" ] || return 1; done
}

# How long a first run takes, so that the kills fall within it.
cp -a "$work/template" "$work/timing"
start=$(date +%s%N); (first_run "$work/timing"); end=$(date +%s%N)
span_us=$(( (end - start) / 1000 ))
[ "$span_us" -gt 0 ] || span_us=1

mkfifo "$work/pause"
exec 9<>"$work/pause"

whole_after_kill=0 whole_after_next=0 saved_again=0 killed=0
for ((i = 1; i <= iterations; i++)); do
  m="$work/m"
  rm -rf "$m"
  cp -a "$work/template" "$m"
  delay_us=$(( (RANDOM * 32768 + RANDOM) % span_us ))
  (first_run "$m") &
  pid=$!
  # A read that times out: a pause without starting a process.
  read -r -t "$(printf '0.%06d' "$delay_us")" -u 9 _

  # Under strace the program is strace's child: it is the one killed (a
  # tracer that dies lets its tracee run on).
  target=$pid
  if [ "${KILL_TRACE:-0}" = 1 ]; then
    child=$(cat /proc/"$pid"/task/*/children 2>/dev/null | awk '{print $1; exit}')
    [ -n "$child" ] && target=$child
  fi
  kill -KILL "$target" 2>/dev/null && killed=$((killed + 1))
  wait "$pid" 2>/dev/null
  sound "$m" && whole_after_kill=$((whole_after_kill + 1))
  run "$m"
  if sound "$m"; then
    whole_after_next=$((whole_after_next + 1))
    all_saved "$m" && saved_again=$((saved_again + 1))
  fi
done
echo "iterations: $iterations (first run ${span_us} us; killed while running: $killed)"
echo "whole or absent, and whole records, after the kill: $whole_after_kill"
echo "whole or absent, and whole records, after the next run: $whole_after_next"
echo "every backup saved whole by the next run: $saved_again"
