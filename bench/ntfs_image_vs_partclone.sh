#!/bin/bash
# Storing a half-full NTFS partition: `zkengine image create` (used blocks, zlib1, one thread and
# every core) against `partclone.ntfs -c` piped through gzip -1 (and pigz -1) and `ntfsclone
# --save-image` (as it is and through gzip -1), in one run on the same volume: an NTFS partition of
# an sfdisk-default disk (1 MiB aligned, to the disk's end), mkntfs -Q defaults, filled about half
# by ntfscp with files of mixed content (random, text, programs, mostly-zero). Then each image is
# restored: `zkengine image restore` onto an empty disk of the same size (judged by ntfsfix -n and
# ntfsresize -i -f), `ntfsclone --restore-image`, and partclone's restore.
#
# Prints wall time, output size and the load average before and after: the numbers mean little on
# a busy machine.
#
# Run by hand, never by CI (needs partclone and pigz: tools/install-deps --bench; ntfsclone comes
# with ntfs-3g). The disk stays in WORK_DIR and is made again only when missing:
#   bench/ntfs_image_vs_partclone.sh [BUILD_DIR] [DISK_MIB] [WORK_DIR]
set -euo pipefail
build=${1:-build}
mib=${2:-2048}
work=${3:-${BENCH_DIR:-${TMPDIR:-/tmp}}/zk-ntfs-image-bench}
export PATH="$PATH:/sbin:/usr/sbin"
zkengine="$build/bin/zkengine"
[ -x "$zkengine" ] || { echo "no $zkengine: build first" >&2; exit 1; }
for tool in sfdisk mkntfs ntfscp ntfsclone ntfsfix ntfsresize partclone.ntfs gzip pigz; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: tools/install-deps --bench" >&2; exit 1; }
done
all=$(nproc)
. "$(dirname "$0")/lib/half_full_ntfs.sh"

mkdir -p "$work"
work=$(cd "$work" && pwd)
disk="$work/disk.img"
part="$work/part.img"
export SOURCE_DATE_EPOCH=1765000000

if [ ! -s "$part" ] || [ "$(stat -c %s "$disk" 2>/dev/null || echo 0)" -ne $((mib * 1048576)) ]; then
  make_half_full_ntfs "$disk" "$part" "$mib" "$work"
fi
sync
cat "$disk" "$part" >/dev/null
used=$(ntfsresize -i -f "$part" 2>/dev/null | sed -n 's/^Space in use *: *//p')
echo "disk: $mib MiB, NTFS partition, in use: $used; machine: $all cores; before: $(uptime | sed 's/.*load/load/')"


echo "$disk" >"$work/source.map"
for threads in 1 "$all"; do
  rm -f "$work"/zk.*
  t=$(timed env ZK_THREADS="$threads" ZK_DISKMAP="$work/source.map" "$zkengine" --yes image create \
    "$work/zk.zki" --disk 1 --compress zlib1)
  row "zkengine image create zlib1, $threads threads" "$t" "$(size "$work"/zk.*)"
done

pc="partclone.ntfs -c -s '$part' -o - -L '$work/pc.log'"
t=$(timed sh -c "$pc | gzip -1 >'$work/pc.gz'")
row "partclone.ntfs -c | gzip -1" "$t" "$(size "$work/pc.gz")"
t=$(timed sh -c "$pc | pigz -1 >'$work/pc.gz'")
row "partclone.ntfs -c | pigz -1" "$t" "$(size "$work/pc.gz")"
t=$(timed ntfsclone -f --save-image -o "$work/nc.img" "$part")
row "ntfsclone --save-image" "$t" "$(size "$work/nc.img")"
rm -f "$work/nc.img"
t=$(timed sh -c "ntfsclone -f --save-image -o - '$part' | gzip -1 >'$work/nc.gz'")
row "ntfsclone --save-image | gzip -1" "$t" "$(size "$work/nc.gz")"

# Restores onto targets of the same size.
rm -f "$work/target.img"
truncate -s "${mib}M" "$work/target.img"
printf 'label: dos\n' | sfdisk -q "$work/target.img"
echo "$work/target.img writable" >"$work/target.map"
t=$(timed env ZK_THREADS="$all" ZK_DISKMAP="$work/target.map" "$zkengine" --yes image restore "$work/zk.zki" --disk 1)
row "zkengine image restore, $all threads" "$t" "-"
read -r start count < <(sfdisk -d "$work/target.img" | sed -n 's/.*start= *\([0-9]*\), size= *\([0-9]*\),.*/\1 \2/p')
dd if="$work/target.img" of="$work/back.img" bs=512 skip="$start" count="$count" status=none
ntfsfix -n "$work/back.img" >/dev/null 2>&1 || echo "  NTFSFIX REFUSES OUR RESTORE"
ntfsresize -i -f "$work/back.img" >/dev/null 2>&1 || echo "  NTFSRESIZE REFUSES OUR RESTORE"
rm -f "$work/back.img" "$work/target.img" "$work"/zk.*

rm -f "$work/restore.img"
truncate -s "$(stat -c %s "$part")" "$work/restore.img"
t=$(timed sh -c "gzip -dc '$work/nc.gz' | ntfsclone -f --restore-image --overwrite '$work/restore.img' -")
row "gzip -dc | ntfsclone --restore-image" "$t" "-"
rm -f "$work/restore.img" "$work/nc.gz"
truncate -s "$(stat -c %s "$part")" "$work/restore.img"
t=$(timed sh -c "pigz -dc '$work/pc.gz' | partclone.ntfs -r -s - -O '$work/restore.img' -L '$work/pc.log'")
row "pigz -dc | partclone.ntfs -r" "$t" "-"
rm -f "$work/pc.gz" "$work/restore.img" "$work/pc.log"
echo "after: $(uptime | sed 's/.*load/load/')"
