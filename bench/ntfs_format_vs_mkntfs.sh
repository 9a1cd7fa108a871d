#!/bin/bash
# zkengine format of NTFS against `mkntfs -Q` on partitions of the same sizes: a sparse disk laid
# out by sfdisk with one type-7 partition from 1 MiB to its end, formatted by zkengine; a sparse
# file of the partition's size formatted by mkntfs -Q -F (mkntfs's quick format: no zeroing, no
# bad-sector test). Each volume is checked with ntfsresize -i -f before its figure counts. The
# figures are the best wall-clock seconds of RUNS runs; zkengine's include starting the engine
# over the disk (the "start" column: zkengine list alone) and the used and free count of the new
# volume. Needs python3 (to copy the partition out of the sparse disk for the check).
#
#   bench/ntfs_format_vs_mkntfs.sh [BUILD_DIR] [RUNS] [WORK_DIR]
set -euo pipefail
build=${1:-build}
runs=${2:-3}
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d "${3:-${BENCH_DIR:-/tmp}}/ntfs_format_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin"
command -v mkntfs >/dev/null || { echo "mkntfs is missing (apt-get install ntfs-3g)" >&2; exit 1; }

best() { # command...: the best wall-clock seconds of $runs runs
  local times="" s e
  for _ in $(seq "$runs"); do
    s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N)
    times="$times $((e - s))"
  done
  echo "$times" | awk '{ b = $1; for (i = 2; i <= NF; i++) if ($i < b) b = $i; printf "%.3f", b / 1e9 }'
}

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

printf '%-10s %10s %10s %12s %10s\n' "size" "sectors" "start" "zkengine" "mkntfs -Q"
for gib in 1 16 256 2047; do
  sectors=$((gib * 2097152 - 2048))
  [ "$gib" = 2047 ] && sectors=$((0xFFFFFFFF - 2048))
  disk=$work/disk.img part=$work/part.img
  rm -f "$disk" "$part"
  truncate -s $(((sectors + 2048) * 512)) "$disk"
  printf 'label: dos\n,,7\n' | sfdisk -q "$disk"
  echo "$disk writable" >"$work/map"
  export ZK_DISKMAP=$work/map
  start=$(best "$zkengine" list)
  zk=$(best "$zkengine" --yes format 1:1 ntfs --label Bench)
  extract "$disk" "$sectors" "$part"
  check "$part"
  rm -f "$part"
  truncate -s $((sectors * 512)) "$part"
  mk=$(best mkntfs -Q -F -L Bench -p 2048 -H 255 -S 63 "$part")
  check "$part"
  label="$gib GiB"; [ "$gib" = 2047 ] && label="2 TiB"
  printf '%-10s %10s %10s %12s %10s\n' "$label" "$sectors" "$start" "$zk" "$mk"
  rm -f "$disk" "$part"
done
