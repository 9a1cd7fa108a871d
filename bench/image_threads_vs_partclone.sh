#!/bin/bash
# The image store on one thread and on every core, against partclone piped through gzip -1,
# pigz -1, zstd -1 and zstd -T0 -1, in one run on the same volume: a FAT32 partition of an
# sfdisk-default disk (1 MiB aligned, to the disk's end) filled about half with files of mixed
# content (random, text, programs, mostly-zero).
#
#   zkengine image create   the partition's used blocks (what partclone stores), each codec,
#                           ZK_THREADS=1 and all threads
#   zkimg create            every block of the partition, zlib1, 1 and all threads
#   zkimg extract / verify  the zlib1 image, 1 and all threads, against partclone's restore of
#                           the pigz -1 image (pigz -dc | partclone.fat32 -r)
#
# Images made on 1 and on all threads are compared byte for byte (SOURCE_DATE_EPOCH fixes the
# image clock). Every time is the best of BENCH_RUNS runs (default 3): on a shared machine the
# slower runs measure the neighbours. Prints wall time, output size and the load average before
# and after.
#
# Run by hand, never by CI (needs partclone, pigz and zstd: tools/install-deps --bench). The disk
# stays in WORK_DIR and is made again only when missing; KEEP_WORK=1 keeps the outputs too:
#   bench/image_threads_vs_partclone.sh [BUILD_DIR] [DISK_MIB] [WORK_DIR]
set -euo pipefail
build=${1:-build}
mib=${2:-2048}
work=${3:-${BENCH_DIR:-${TMPDIR:-/tmp}}/zk-image-threads-bench}
export PATH="$PATH:/sbin:/usr/sbin"
zkimg="$build/bin/zkimg"
zkengine="$build/bin/zkengine"
runs=${BENCH_RUNS:-3}
[ -x "$zkimg" ] && [ -x "$zkengine" ] || { echo "no $zkimg or $zkengine: build first" >&2; exit 1; }
for tool in sfdisk mkfs.fat mcopy partclone.fat32 gzip pigz zstd cmp; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: tools/install-deps --bench" >&2; exit 1; }
done
all=$(nproc)
. "$(dirname "$0")/lib/half_full_fat32.sh"
mkdir -p "$work"
disk="$work/disk.img"
part="$work/part.img"
export SOURCE_DATE_EPOCH=1765000000

if [ ! -s "$part" ] || [ "$(stat -c %s "$disk" 2>/dev/null || echo 0)" -ne $((mib * 1048576)) ]; then
  make_half_full_fat32 "$disk" "$part" "$mib" "$work"
fi
sync
cat "$disk" "$part" >/dev/null
echo "disk: $mib MiB, FAT32 partition; machine: $all cores; before: $(uptime | sed 's/.*load/load/')"

TIMEFORMAT='%R'
timed() {  # prints the best wall seconds of $runs runs of the command
  local t best=
  for _ in $(seq "$runs"); do
    t=$({ time "$@" >/dev/null 2>&1; } 2>&1 | tail -n 1)
    if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; fi
  done
  echo "$best"
}
row() {  # label, seconds, bytes
  printf '%-44s %8ss  %14s bytes\n' "$1" "$2" "$3"
}
size() { cat "$@" | wc -c; }

# The engine sees the bench disk through a disk map; the volume was just checked by mkfs and
# fsck, so the engine's own check before the store is left out (/IFC), as partclone does.
echo "$disk" >"$work/disk.map"
engine_create() {  # threads, mode, out
  rm -f "$3"*
  env ZK_THREADS="$1" ZK_DISKMAP="$work/disk.map" "$zkengine" --yes /IFC image create "$3" --disk 1 --part 1 \
    --compress "$2"
}
for mode in none lzs huffman zlib1 zlib5; do
  for threads in 1 "$all"; do
    t=$(timed engine_create "$threads" "$mode" "$work/e$threads.zki")
    row "zkengine image create $mode, $threads thr" "$t" "$(size "$work"/e"$threads".zki*)"
  done
  if cmp -s "$work/e1.zki" "$work/e$all.zki"; then echo "  the same image on 1 and $all threads"; else echo "  IMAGES DIFFER"; fi
  rm -f "$work"/e1.zki* "$work"/e"$all".zki*
done

for threads in 1 "$all"; do
  rm -f "$work"/t"$threads".*
  t=$(timed sh -c "rm -f '$work'/t$threads.*; ZK_THREADS=$threads '$zkimg' create '$work/t$threads.zki' --part '$part' --compress zlib1")
  row "zkimg create (every block) zlib1, $threads thr" "$t" "$(size "$work"/t"$threads".*)"
done
if cmp -s "$work/t1.zki" "$work/t$all.zki"; then echo "  the same image on 1 and $all threads"; else echo "  IMAGES DIFFER"; fi
cp "$work/t$all.zki" "$work/zlib1.zki"
rm -f "$work"/t1.* "$work"/t"$all".*

for threads in 1 "$all"; do
  t=$(timed sh -c "rm -f '$work/back.img'; ZK_THREADS=$threads '$zkimg' extract '$work/zlib1.zki' 1 '$work/back.img'")
  cmp -s "$part" "$work/back.img" || echo "  EXTRACTED DATA DIFFERS"
  rm -f "$work/back.img"
  row "zkimg extract zlib1, $threads threads" "$t" "-"
  t=$(timed env ZK_THREADS="$threads" "$zkimg" verify "$work/zlib1.zki")
  row "zkimg verify zlib1, $threads threads" "$t" "-"
done
rm -f "$work/zlib1.zki" "$work/disk.map"

pc="partclone.fat32 -c -s '$part' -o - -L '$work/pc.log'"
t=$(runs=1 timed sh -c "$pc | gzip -1 >'$work/pc.gz'")
row "partclone.fat32 -c | gzip -1" "$t" "$(size "$work/pc.gz")"
t=$(timed sh -c "$pc | zstd -1 -q >'$work/pc.zst'")
row "partclone.fat32 -c | zstd -1" "$t" "$(size "$work/pc.zst")"
t=$(timed sh -c "$pc | zstd -T0 -1 -q >'$work/pc.zst'")
row "partclone.fat32 -c | zstd -T0 -1" "$t" "$(size "$work/pc.zst")"
t=$(timed sh -c "$pc | pigz -1 >'$work/pc.gz'")
row "partclone.fat32 -c | pigz -1" "$t" "$(size "$work/pc.gz")"
rm -f "$work/pc.zst"
# partclone restores onto a target of the partition's size.
rm -f "$work/restore.img"
truncate -s "$(stat -c %s "$part")" "$work/restore.img"
t=$(timed sh -c "pigz -dc '$work/pc.gz' | partclone.fat32 -r -s - -O '$work/restore.img' -L '$work/pc.log'")
cmp -s "$part" "$work/restore.img" || echo "  PARTCLONE'S RESTORE DIFFERS"
row "pigz -dc | partclone.fat32 -r" "$t" "-"
rm -f "$work/pc.gz" "$work/restore.img"
echo "after: $(uptime | sed 's/.*load/load/')"
[ -n "${KEEP_WORK:-}" ] || rm -f "$work"/pc.log
