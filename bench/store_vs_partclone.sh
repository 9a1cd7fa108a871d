#!/bin/bash
# The partition store against partclone: a FAT32 partition of an sfdisk-default disk (1 MiB
# aligned, to the disk's end), filled about half with files of mixed content (random, text,
# programs, mostly-zero), is stored by store_bench (StorePartition, as the image creation job
# drives it) in each compression mode, and by `partclone.fat32 -c` piped through `gzip -1` and
# through `zstd -1`. Prints wall time and output size of each. The disk image stays in the page
# cache for every run (it is read once before the first).
#
# Run by hand, never by CI (needs partclone and zstd: tools/install-deps --bench); KEEP_WORK=1
# keeps the disk and the outputs:
#   bench/store_vs_partclone.sh [BUILD_DIR] [DISK_MIB] [WORK_DIR]
set -euo pipefail
build=${1:-build}
mib=${2:-2048}
work=${3:-$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/store-bench-XXXXXX")}
export PATH="$PATH:/sbin:/usr/sbin"
store="$build/bin/store_bench"
[ -x "$store" ] || { echo "no $store: build first" >&2; exit 1; }
for tool in sfdisk mkfs.fat mcopy partclone.fat32 gzip zstd; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: tools/install-deps --bench" >&2; exit 1; }
done
mkdir -p "$work"
disk="$work/disk.img"
part="$work/part.img"

# The disk: one FAT32 partition from 1 MiB to the end, half of it in files.
. "$(dirname "$0")/lib/half_full_fat32.sh"
make_half_full_fat32 "$disk" "$part" "$mib" "$work"
sync
cat "$disk" "$part" >/dev/null
used=$(fsck.fat -n -v "$part" 2>/dev/null | sed -n 's/.* \([0-9]*\)\/\([0-9]*\) clusters/\1 of \2 clusters/p')
echo "disk: $mib MiB, FAT32 partition with $used in use; machine: $(nproc) cores, $(uptime | sed 's/.*load/load/')"

for mode in none lzs huffman zlib1 zlib5; do
  rm -f "$work"/img.*
  t=$(timed "$store" "$disk" 1 "$work/img.zki" "$mode")
  row "store $mode" "$t" "$(size "$work"/img.*)"
done
rm -f "$work"/img.*
t=$(timed sh -c "partclone.fat32 -c -s '$part' -o - -L '$work/pc.log' | gzip -1 >'$work/pc.gz'")
row "partclone.fat32 -c | gzip -1" "$t" "$(stat -c %s "$work/pc.gz")"
t=$(timed sh -c "partclone.fat32 -c -s '$part' -o - -L '$work/pc.log' | zstd -1 -q >'$work/pc.zst'")
row "partclone.fat32 -c | zstd -1" "$t" "$(stat -c %s "$work/pc.zst")"
t=$(timed sh -c "partclone.fat32 -c -s '$part' -o - -L '$work/pc.log' >'$work/pc.raw'")
row "partclone.fat32 -c (raw)" "$t" "$(stat -c %s "$work/pc.raw")"
[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
