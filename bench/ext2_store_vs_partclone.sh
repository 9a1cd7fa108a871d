#!/bin/bash
# Storing an ext2 partition: `zkengine image create` (zlib1, every core) against
# `partclone.extfs -c` piped through `gzip -1` and through `pigz -1`, in one run on the same volume:
# an sfdisk-default disk (1 MiB aligned, to the disk's end) with one ext2 partition filled about
# half with files of mixed content (random, text, programs, mostly-zero). Also store_bench (the
# partition store alone, without the engine's start and the job around it) on 1 and all threads.
# Each stored image is checked against the disk once (`zkengine image verify`, not timed).
# Prints wall time, output size and the load average before and after: the numbers mean little
# on a busy machine.
#
# Run by hand, never by CI (needs partclone and pigz: tools/install-deps --bench). The disk stays
# in WORK_DIR and is made again only when missing; KEEP_WORK=1 keeps the outputs too:
#   bench/ext2_store_vs_partclone.sh [BUILD_DIR] [DISK_MIB] [WORK_DIR]
set -euo pipefail
build=${1:-build}
mib=${2:-2048}
work=${3:-${BENCH_DIR:-${TMPDIR:-/tmp}}/zk-ext2-store-bench}
export PATH="$PATH:/sbin:/usr/sbin"
zkengine="$build/bin/zkengine"
store="$build/bin/store_bench"
[ -x "$zkengine" ] || { echo "no $zkengine: build first" >&2; exit 1; }
for tool in sfdisk mke2fs dumpe2fs partclone.extfs gzip pigz; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: tools/install-deps --bench" >&2; exit 1; }
done
all=$(nproc)
. "$(dirname "$0")/lib/half_full_ext2.sh"
mkdir -p "$work"
disk="$work/disk.img"
part="$work/part.img"
if [ ! -s "$part" ] || [ "$(stat -c %s "$disk" 2>/dev/null || echo 0)" -ne $((mib * 1048576)) ]; then
  make_half_full_ext2 "$disk" "$part" "$mib" "$work"
fi
echo "$disk" >"$work/disks.map"
sync
cat "$disk" "$part" >/dev/null
blocks=$(dumpe2fs -h "$part" 2>/dev/null | sed -n 's/^Block count: *//p')
free=$(dumpe2fs -h "$part" 2>/dev/null | sed -n 's/^Free blocks: *//p')
bsize=$(dumpe2fs -h "$part" 2>/dev/null | sed -n 's/^Block size: *//p')
echo "disk: $mib MiB, ext2 partition, $((blocks - free)) of $blocks blocks of $bsize bytes in use;" \
  "machine: $all cores; before: $(uptime | sed 's/.*load/load/')"

engine() { ZK_DISKMAP="$work/disks.map" "$zkengine" "$@"; }

rm -f "$work"/z.*
t=$(timed env ZK_THREADS="$all" ZK_DISKMAP="$work/disks.map" "$zkengine" image create "$work/z.zki" --disk 1 --compress zlib1)
row "zkengine image create zlib1, $all thr" "$t" "$(size "$work"/z.*)"
engine image verify "$work/z.zki" --disk 1 >/dev/null 2>&1 || echo "  THE IMAGE DIFFERS FROM THE DISK"
rm -f "$work"/z.*
if [ -x "$store" ]; then
  for threads in 1 "$all"; do
    rm -f "$work"/s.*
    t=$(timed env ZK_THREADS="$threads" "$store" "$disk" 1 "$work/s.zki" zlib1)
    row "store_bench zlib1, $threads threads" "$t" "$(size "$work"/s.*)"
  done
  rm -f "$work"/s.*
fi

pc="partclone.extfs -c -s '$part' -o - -L '$work/pc.log'"
t=$(timed sh -c "$pc | gzip -1 >'$work/pc.gz'")
row "partclone.extfs -c | gzip -1" "$t" "$(size "$work/pc.gz")"
t=$(timed sh -c "$pc | pigz -1 >'$work/pc.gz'")
row "partclone.extfs -c | pigz -1" "$t" "$(size "$work/pc.gz")"
t=$(timed sh -c "$pc >'$work/pc.raw'")
row "partclone.extfs -c (raw)" "$t" "$(size "$work/pc.raw")"
rm -f "$work/pc.gz" "$work/pc.raw"
echo "after: $(uptime | sed 's/.*load/load/')"
[ -n "${KEEP_WORK:-}" ] || rm -f "$work"/pc.log
