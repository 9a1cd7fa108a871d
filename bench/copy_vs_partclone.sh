#!/bin/bash
# A partition copy by zkengine against `partclone.fat -b` (device to device) on the same copy: a
# sparse disk of MIB MiB laid out by sfdisk with one FAT32 partition from 1 MiB to its end
# (mkfs.fat defaults), half of it in files of four kinds (bench/lib/half_full_fat32.sh), copied onto
# a second disk of the same size with an empty table. partclone reads the partition alone (a copy
# of it, as its device) and writes a file of the partition's size. A second zkengine run copies into
# 3/4 of the room (the shrink on the fly). Every result is checked with fsck.fat -n and the md5 sums
# of its files; the figures are the median wall-clock seconds of ROUNDS rounds (default 3, the
# tools taking turns to go first), MB/s of used data, and the median syncs each tool made (strace,
# see lib/disk_load.sh). DISK_LOAD=1 keeps the disk busy while each tool runs.
#
#   [ROUNDS=3] [DISK_LOAD=1] bench/copy_vs_partclone.sh [BUILD_DIR] [MIB] [WORK_DIR]
set -euo pipefail
build=${1:-build}
mib=${2:-1024}
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d "${3:-${BENCH_DIR:-/tmp}}/copy_bench.XXXXXX")
trap 'disk_load_stop; rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin" MTOOLS_SKIP_CHECK=1
. "$(dirname "$0")/lib/half_full_fat32.sh"
. "$(dirname "$0")/lib/disk_load.sh"
rounds=${ROUNDS:-3}
command -v partclone.fat >/dev/null || { echo "partclone.fat is missing (apt-get install partclone)" >&2; exit 1; }

disk=$work/src.img
part=$work/src.part
echo "making a $mib MiB FAT32 disk, half full ..." >&2
make_half_full_fat32 "$disk" "$part" "$mib" "$work"
sectors=$(((mib - 1) * 2048))
mkdir "$work/out"
mcopy -s -n -i "$part" '::*' "$work/out"
( cd "$work/out" && find . -type f -exec md5sum {} + | sort -k2 ) >"$work/sums"
used_bytes=$(du -sb --apparent-size "$work/out" | cut -f1)
rm -rf "$work/out"

check() { # image, start sector, count
  dd if="$1" of="$work/check.img" bs=512 skip="$2" count="$3" status=none
  fsck.fat -n "$work/check.img" >/dev/null || { echo "fsck.fat found problems" >&2; exit 1; }
  rm -rf "$work/out" && mkdir "$work/out"
  mcopy -s -n -i "$work/check.img" '::*' "$work/out"
  ( cd "$work/out" && find . -type f -exec md5sum {} + | sort -k2 ) | cmp -s - "$work/sums" ||
    { echo "files differ" >&2; exit 1; }
  rm -rf "$work/out" "$work/check.img"
}

# timed NAME command...: runs the command under the disk load, appends its seconds and syncs to
# $work/NAME.runs (zkengine's exit 5, the host re-reading the tables, counts as done).
timed() {
  local name=$1
  shift
  disk_load_start "$work"
  synced_run "$work/$name.last" "$@"
  disk_load_stop
  cat "$work/$name.last" >>"$work/$name.runs"
}

run_zk() { # name, size option...
  local name=$1
  shift
  rm -f "$work/dst.img"
  truncate -s "${mib}M" "$work/dst.img"
  printf 'label: dos\n' | sfdisk -q "$work/dst.img"
  printf '%s\n%s writable\n' "$disk" "$work/dst.img" >"$work/disks.map"
  sync
  timed "$name" env ZK_DISKMAP="$work/disks.map" sh -c '"$0" --yes copy 1:1 --to-disk 2 "$@" >"'"$work/zk.out"'"; \
    s=$?; [ $s = 5 ] && s=0; exit $s' "$zkengine" "$@"
}
# Start and sector count of the last zkengine copy, from its report.
copied() { sed -n 's/.*sectors \([0-9]*\) to [0-9]* (\([0-9]*\) sectors).*/\1 \2/p' "$work/zk.out"; }

run_partclone() {
  rm -f "$work/pc.img"
  truncate -s $((sectors * 512)) "$work/pc.img"
  sync
  timed peer partclone.fat -b -q -s "$part" -o "$work/pc.img" -O "$work/pc.img"
}

mbs() { echo "scale=1; $used_bytes / 1048576 / $1" | bc; }
ours_round() {
  run_zk same
  check "$work/dst.img" $(copied)
  run_zk shrunk --size $((sectors * 3 / 4))
  check "$work/dst.img" $(copied)
}
peer_round() {
  run_partclone
  check "$work/pc.img" 0 "$sectors"
}
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then ours_round; peer_round; else peer_round; ours_round; fi
done
# The median seconds and syncs of a tool's runs.
seconds_of() { median $(cut -d' ' -f1 "$work/$1.runs"); }
syncs_of() { median $(cut -d' ' -f2 "$work/$1.runs"); }
ours=$(seconds_of same) shrunk=$(seconds_of shrunk) theirs=$(seconds_of peer)
echo "partition copy, FAT32 of $((mib - 1)) MiB with $((used_bytes / 1048576)) MiB in files, onto another disk" \
  "(median of $rounds rounds; disk load $([ "${DISK_LOAD:-0}" = 1 ] && echo on || echo off)):"
echo "  zkengine copy (same size):       ${ours}s  ($(mbs "$ours") MB/s of file data)  syncs $(syncs_of same)"
echo "  zkengine copy (3/4 of the room): ${shrunk}s  ($(mbs "$shrunk") MB/s)  syncs $(syncs_of shrunk)"
echo "  partclone.fat -b:                ${theirs}s  ($(mbs "$theirs") MB/s)  syncs $(syncs_of peer)"
