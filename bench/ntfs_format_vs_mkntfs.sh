#!/bin/bash
# zkengine format of NTFS against `mkntfs -Q` on partitions of the same sizes: a sparse disk laid
# out by sfdisk with one type-7 partition from 1 MiB to its end, formatted by zkengine; a sparse
# file of the partition's size formatted by mkntfs -Q -F (mkntfs's quick format: no zeroing, no
# bad-sector test). Each round formats a fresh disk and a fresh file, the tools taking turns (each
# round the other one first). Each row prints, for each tool, the median wall-clock seconds of RUNS
# rounds, the syncs it made (fsync, fdatasync, syncfs, sync; counted by strace, see
# lib/disk_load.sh) and what its image holds afterwards (du, MiB): what the format wrote, holes
# left out. zkengine's seconds include starting the engine over the disk (the "start" column:
# zkengine list alone) and the used and free count of the new volume. Each volume is checked with
# ntfsresize -i -f before its figures count. DISK_LOAD=1 keeps the disk busy while the tools run.
# Needs python3 (to copy the partition out of the sparse disk for the check).
#
#   [DISK_LOAD=1] bench/ntfs_format_vs_mkntfs.sh [BUILD_DIR] [RUNS] [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/disk_load.sh"
build=${1:-build}
runs=${2:-3}
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d "${3:-${BENCH_DIR:-/tmp}}/ntfs_format_bench.XXXXXX")
trap 'disk_load_stop; rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin"
command -v mkntfs >/dev/null || { echo "mkntfs is missing (apt-get install ntfs-3g)" >&2; exit 1; }
command -v strace >/dev/null || echo "strace is missing: no sync counts (apt-get install strace)" >&2

field() { cut -d' ' -f"$2" "$1"; }
mib_held() { du -B1M "$1" | cut -f1; }

check() { # partition file
  ntfsresize -i -f "$1" 2>&1 | grep -q "You might resize at" || { echo "ntfsresize: $1 is not clean" >&2; exit 1; }
}

# The partition out of the disk, copying only what the sparse disk holds.
extract() { # disk, sectors, partition file
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
src = os.open(sys.argv[1], os.O_RDONLY); n = int(sys.argv[2]) * 512
dst = os.open(sys.argv[3], os.O_WRONLY | os.O_CREAT | os.O_TRUNC); os.ftruncate(dst, n)
first = 1048576; pos = first; end = first + n
while pos < end:
    try: d = os.lseek(src, pos, os.SEEK_DATA)
    except OSError: break
    if d >= end: break
    h = min(os.lseek(src, d, os.SEEK_HOLE), end)
    while d < h:
        b = os.pread(src, min(h - d, 1 << 24), d); os.pwrite(dst, b, d - first); d += len(b)
    pos = h
PY
}

fmt='%-10s %10s %6s %7s %7s %7s %7s %7s %7s %7s\n'
echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg); disk load: $([ "${DISK_LOAD:-0}" = 1 ] && echo on || echo off)"
printf "$fmt" size sectors start zk_s zk_sync zk_MiB peer_s pr_sync pr_MiB ratio
for gib in 1 16 256 2047; do
  sectors=$((gib * 2097152 - 2048))
  [ "$gib" = 2047 ] && sectors=$((0xFFFFFFFF - 2048))
  disk=$work/disk.img part=$work/part.img
  echo "$disk writable" >"$work/map"
  export ZK_DISKMAP=$work/map
  fresh_disk() {
    rm -f "$disk"
    truncate -s $(((sectors + 2048) * 512)) "$disk"
    printf 'label: dos\n,,7\n' | sfdisk -q "$disk"
  }
  fresh_disk
  starts=""
  for _ in $(seq "$runs"); do synced_run "$work/start" "$zkengine" list; starts="$starts $(field "$work/start" 1)"; done
  zs="" zy="" ps="" py=""
  ours() {
    fresh_disk
    disk_load_start "$work"
    synced_run "$work/zk" "$zkengine" --yes format 1:1 ntfs --label Bench
    disk_load_stop
    zs="$zs $(field "$work/zk" 1)" zy="$zy $(field "$work/zk" 2)"
  }
  theirs() {
    rm -f "$part"
    truncate -s $((sectors * 512)) "$part"
    disk_load_start "$work"
    synced_run "$work/peer" mkntfs -Q -F -L Bench -p 2048 -H 255 -S 63 "$part"
    disk_load_stop
    ps="$ps $(field "$work/peer" 1)" py="$py $(field "$work/peer" 2)"
  }
  for round in $(seq "$runs"); do
    if [ $((round % 2)) = 1 ]; then ours; theirs; else theirs; ours; fi
  done
  zk_mib=$(mib_held "$disk") peer_mib=$(mib_held "$part")
  check "$part"
  extract "$disk" "$sectors" "$part"
  check "$part"
  label="$gib GiB"; [ "$gib" = 2047 ] && label="2 TiB"
  z=$(median $zs) p=$(median $ps)
  printf "$fmt" "$label" "$sectors" "$(median $starts)" "$z" "$(median $zy)" "$zk_mib" "$p" "$(median $py)" "$peer_mib" \
    "$(echo "scale=2; $z / $p" | bc)"
  rm -f "$disk" "$part"
done
