#!/bin/sh
# The FAT check of zkengine against fsck.fat -n on the same volume: a 2 GiB sparse disk laid out
# by sfdisk, a FAT32 volume made by mkfs.fat with its defaults, 100,000 small files in 100
# directories copied in by mtools. Both read the same image from the page cache (each runs once
# to warm it, then three timed runs); the figures are wall-clock seconds.
#
#   bench/fat_check_vs_fsck.sh [BUILD_DIR] [FILES]
set -eu
build=${1:-build}
files=${2:-100000}
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d "${BENCH_DIR:-/tmp}"/fat_check_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin" MTOOLS_SKIP_CHECK=1
img=$work/disk.img
truncate -s 2G "$img"
printf ',,c\n' | sfdisk -q "$img"
mkfs.fat --offset 2048 "$img" $(( (2048 - 1) * 1024 )) >/dev/null
echo "filling with $files files ..." >&2
tree=$work/tree
dirs=100
per=$(( files / dirs ))
d=0
while [ $d -lt $dirs ]; do
  mkdir -p "$tree/DIR$d"
  ( cd "$tree/DIR$d" && seq 1 $per | xargs -n 500 sh -c 'for i; do printf "file %s\n" "$i" > "F$i.TXT"; done' _ )
  d=$(( d + 1 ))
done
mcopy -s -i "$img@@1M" "$tree"/* ::/
dd if="$img" of="$work/part.img" bs=1M skip=1 conv=sparse status=none
printf '%s rw\n' "$img" > "$work/disks.map"

time_of() {
  # Best of three runs, in seconds.
  best=
  for run in 1 2 3; do
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}
# Both must see a clean volume, or the timings compare different work.
ZK_DISKMAP=$work/disks.map "$zkengine" check 1:1 | tail -1
fsck.fat -n "$work/part.img" | tail -1
ours=$(ZK_DISKMAP=$work/disks.map time_of "$zkengine" check 1:1)
theirs=$(time_of fsck.fat -n "$work/part.img")
echo "zkengine check: ${ours}s   fsck.fat -n: ${theirs}s   ratio: $(echo "scale=2; $ours / $theirs" | bc)"
