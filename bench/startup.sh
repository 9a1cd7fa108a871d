#!/bin/bash
# The programs' start: `perf stat -r RUNS` of `zkengine --help`, `zkengine list` over one disk (a
# sparse 2 GiB file with one partition laid out by sfdisk), `zkimg --help`, and beside them the
# peers' own start and open: `resize2fs -P` and `mkfs.ext2 -V`. Prints each command's task clock
# (ms), page faults and wall time (ms), means of the runs. Every short engine operation in the
# other benchmarks pays this start, so it counts in all their ratios.
#
#   bench/startup.sh [BUILD_DIR] [RUNS] [WORK_DIR]      (or BENCH_DIR for WORK_DIR)
set -euo pipefail
build=${1:-build}
runs=${2:-20}
bin=$(cd "$build" && pwd)/bin
work=$(mktemp -d "${3:-${BENCH_DIR:-/tmp}}/startup_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin"
for t in perf sfdisk mkfs.ext2 resize2fs; do
  command -v $t >/dev/null || { echo "$t is missing (apt-get install linux-perf fdisk e2fsprogs)" >&2; exit 1; }
done

truncate -s 2G "$work/d.img"
echo ',,83' | sfdisk -q "$work/d.img"
echo "$work/d.img writable" >"$work/map"
truncate -s 64M "$work/ext2.img"
mkfs.ext2 -q -F "$work/ext2.img"

measure() { # label command...: task clock ms, page faults, wall ms of $runs runs
  local label=$1 out
  shift
  out=$(perf stat -x, -r "$runs" -e task-clock,page-faults "$@" 2>&1 >/dev/null) ||
    { echo "$label: the command failed" >&2; exit 1; }
  local clock faults wall
  clock=$(echo "$out" | awk -F, '$3 == "task-clock" { printf "%.2f", $1 }')
  faults=$(echo "$out" | awk -F, '$3 == "page-faults" { printf "%d", $1 }')
  local s e
  s=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1; done
  e=$(date +%s%N)
  wall=$(awk -v t=$((e - s)) -v n="$runs" 'BEGIN { printf "%.2f", t / n / 1e6 }')
  printf '%-22s %10s %8s %9s\n' "$label" "$clock" "$faults" "$wall"
}

printf '%-22s %10s %8s %9s\n' command task_ms faults wall_ms
measure "zkengine --help" "$bin/zkengine" --help
ZK_DISKMAP="$work/map" measure "zkengine list" "$bin/zkengine" list
measure "zkimg --help" "$bin/zkimg" --help
measure "resize2fs -P" resize2fs -P "$work/ext2.img"
measure "mkfs.ext2 -V" mkfs.ext2 -V
