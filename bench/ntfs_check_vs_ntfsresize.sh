#!/bin/bash
# The NTFS check of zkengine against `ntfsresize -i -f` (the consistency walk of the ntfs-3g tools:
# every record, every cluster) on the same volume, in one run: a sparse disk (2 GiB by default)
# laid out by sfdisk with one NTFS partition from 1 MiB to the end, mkntfs -Q defaults, filled
# about half by ntfscp with files of four kinds and then SMALL small files besides. Both read the
# same image from the page cache (each runs once to warm it, then the best of three timed runs);
# the figures are wall-clock seconds and the peak resident memory of each.
#
# Run by hand, never by CI. The disk lives in WORK_DIR (default /dev/shm) and is deleted at the end:
#   bench/ntfs_check_vs_ntfsresize.sh [BUILD_DIR] [DISK_MIB] [SMALL] [WORK_DIR]
set -euo pipefail
build=${1:-build}
mib=${2:-2048}
small=${3:-2000}
work=${4:-${BENCH_DIR:-/dev/shm}/zk-ntfs-check-bench}
export PATH="$PATH:/sbin:/usr/sbin"
zkengine=$(cd "$build" && pwd)/bin/zkengine
[ -x "$zkengine" ] || { echo "no $zkengine: build first" >&2; exit 1; }
for tool in sfdisk mkntfs ntfscp ntfsresize bc; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (see tools/debian-packages)" >&2; exit 1; }
done
. "$(dirname "$0")/lib/half_full_ntfs.sh"

mkdir -p "$work"
work=$(cd "$work" && pwd)
trap 'rm -rf "$work"' EXIT
disk="$work/disk.img"
part="$work/part.img"
echo "making a half-full ${mib} MiB volume with $small small files besides ..." >&2
make_half_full_ntfs "$disk" "$part" "$mib" "$work"
mkdir -p "$work/small"
for ((i = 0; i < small; i++)); do
  head -c $((RANDOM % 20000 + 1)) /dev/urandom >"$work/small/f$i"
done
for ((i = 0; i < small; i++)); do ntfscp -q "$part" "$work/small/f$i" "f$i"; done
rm -rf "$work/small"
dd if="$part" of="$disk" bs=1M seek=1 conv=notrunc status=none
printf '%s\n' "$disk" >"$work/disks.map"

best_of_three() {
  local best= t start end
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

# Both must see a clean volume, or the timings compare different work.
ZK_DISKMAP=$work/disks.map "$zkengine" --no check 1:1 | tail -n 1
ntfsresize -i -f "$part" | grep -i "space in use" || true
ZK_DISKMAP=$work/disks.map "$zkengine" --no check 1:1 >/dev/null 2>&1 || true
ntfsresize -i -f "$part" >/dev/null 2>&1 || true
ours=$(ZK_DISKMAP=$work/disks.map best_of_three "$zkengine" --no check 1:1)
theirs=$(best_of_three ntfsresize -i -f "$part")
echo "zkengine check: ${ours}s   ntfsresize -i -f: ${theirs}s   ratio: $(echo "scale=2; $ours / $theirs" | bc)"
if [ -x /usr/bin/time ]; then
  echo "peak memory: zkengine check $(ZK_DISKMAP=$work/disks.map peak_kib "$zkengine" --no check 1:1) KiB," \
       "ntfsresize -i -f $(peak_kib ntfsresize -i -f "$part") KiB"
fi
