#!/bin/bash
# An NTFS shrink and grow by zkengine against ntfsresize on the same volume: a sparse disk of MIB
# MiB laid out by sfdisk with one partition of type 7 from 1 MiB to its end, formatted by mkntfs
# with its defaults and half filled with FILES files of the sizes a used volume has (most a few
# KiB, a few tens of MiB; see lib/real_sized_files.sh), written through the ntfs-3g driver (ntfscp
# one by one where FUSE is missing). Both shrink a copy to zkengine's minimum (zkengine limits; its
# distance above the least size ntfsresize names is printed) and grow it back to the disk's end;
# zkengine works on the disk (its partition table follows), ntfsresize on the partition alone.
# Every result is checked with ntfsresize -i -f and the md5 of every file. Each of ROUNDS rounds
# runs both tools, the other one first each round; the figures are the medians of the wall-clock
# seconds, printed with the syncs each tool made (fsync, fdatasync; strace). With
# DISK_LOAD=1 another process writes and syncs 64 MiB over and over while the tools run (see
# lib/disk_load.sh), so that the ratio on a busy disk is measured here too. The load average is
# printed with the figures. Times mean something only on a file system backed by a real disk.
#
#   [FILES=N] [ROUNDS=3] [DISK_LOAD=1] bench/ntfs_resize_vs_ntfsresize.sh [BUILD_DIR] [MIB] [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/real_sized_files.sh"
. "$here/lib/disk_load.sh"
build=${1:-build}
mib=${2:-1024}
files=${FILES:-$((mib * 2))}
rounds=${ROUNDS:-3}
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d "${3:-${BENCH_DIR:-/tmp}}/ntfs_resize_bench.XXXXXX")
[ -n "${KEEP:-}" ] || trap 'disk_load_stop; umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin"
for t in sfdisk mkntfs ntfscp ntfsresize perl; do
  command -v $t >/dev/null || { echo "$t is missing (apt-get install ntfs-3g fdisk)" >&2; exit 1; }
done

disk=$work/disk.img
part=$work/part.img
sectors=$(((mib - 1) * 2048))
echo "making a $mib MiB NTFS disk half full of $files files ..." >&2
truncate -s "${mib}M" "$disk"
printf 'label: dos\n,,7\n' | sfdisk -q "$disk"
truncate -s $((sectors * 512)) "$part"
mkntfs -q -F -Q -p 2048 -H 255 -S 63 "$part" >/dev/null 2>&1
real_sized_files "$work/files" "$files" $((mib / 2))
md5_tree "$work/files" >"$work/sums"
mkdir -p "$work/mnt"
if ntfs-3g "$part" "$work/mnt" 2>/dev/null; then
  cp -r "$work/files/." "$work/mnt/"
  umount "$work/mnt"
else
  (cd "$work/files" && find . -type f | while read -r f; do ntfscp -q "$part" "$f" "$(basename "$f")"; done)
  # ntfscp writes every file into the root: the sums follow.
  sed -i 's|  \./d[0-9]*/|  ./|' "$work/sums"
  sort -k2 -o "$work/sums" "$work/sums"
fi
rm -rf "$work/files"
dd if="$part" of="$disk" bs=1M seek=1 conv=notrunc,sparse status=none
least=$(ntfsresize -i -f "$part" | sed -n 's/.*You might resize at \([0-9]*\) bytes.*/\1/p')
echo "$work/zk.img writable" >"$work/map"
cp --sparse=always "$disk" "$work/zk.img"
minimum=$(ZK_DISKMAP="$work/map" "$zkengine" limits 1:1 | sed -n 's/.*minimum \([0-9]*\),.*/\1/p')
target_mib=$(((minimum + 2047) / 2048))
echo "ntfsresize's least $least bytes, zkengine's minimum $minimum sectors" \
  "($(((minimum * 512 - least) * 1000 / least)) per mille above); both shrink to $target_mib MiB and grow back" >&2

check() { # partition image, label: ntfsresize -i -f and every file's md5 (through the driver, else ntfscat)
  ntfsresize -i -f "$1" >/dev/null || { echo "$2: ntfsresize -i -f refuses the volume: FAILED" >&2; exit 1; }
  if ntfs-3g -o ro "$1" "$work/mnt" 2>/dev/null; then
    md5_tree "$work/mnt" >"$work/now" || true
    umount "$work/mnt"
  else
    awk '{ print $2 }' "$work/sums" | while read -r f; do printf '%s  %s\n' "$(ntfscat -f "$1" "${f#./}" | md5sum | cut -d' ' -f1)" "$f"; done >"$work/now"
  fi
  cmp -s "$work/now" "$work/sums" || { echo "$2: a file changed: FAILED" >&2; exit 1; }
}

zk=(env ZK_DISKMAP="$work/map" "$zkengine" --yes resize 1:1)
round_zk() { # round: zkengine shrinks and grows a fresh copy of the disk
  cp --sparse=always "$disk" "$work/zk.img"
  synced_run "$work/zk_shrink.$1" "${zk[@]}" "${target_mib}M"
  dd if="$work/zk.img" of="$work/zk.part" bs=1M skip=1 count=$target_mib status=none
  check "$work/zk.part" "zkengine shrink"
  synced_run "$work/zk_grow.$1" "${zk[@]}" max
  dd if="$work/zk.img" of="$work/zk.part" bs=1M skip=1 status=none
  check "$work/zk.part" "zkengine grow"
}
round_nr() { # round: ntfsresize shrinks and grows a fresh copy of the partition
  cp --sparse=always "$part" "$work/nr.part"
  # ntfsresize reads M as 10^6 bytes: the size goes in bytes.
  synced_run "$work/nr_shrink.$1" ntfsresize -f -f -s "$((target_mib * 1048576))" "$work/nr.part"
  truncate -s $((target_mib * 1048576)) "$work/nr.part"
  check "$work/nr.part" "ntfsresize shrink"
  truncate -s $((sectors * 512)) "$work/nr.part"
  synced_run "$work/nr_grow.$1" ntfsresize -f -f "$work/nr.part"
  check "$work/nr.part" "ntfsresize grow"
}
loads=""
disk_load_start "$work"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then round_zk "$r"; round_nr "$r"; else round_nr "$r"; round_zk "$r"; fi
  loads="$loads $(cut -d' ' -f1 /proc/loadavg)"
done
disk_load_stop
column() { # tool_op field: the median over the rounds (1: seconds, 2: syncs)
  median $(for r in $(seq "$rounds"); do cut -d' ' -f"$2" "$work/$1.$r"; done)
}
echo "$files files; $rounds rounds, medians; disk load ${DISK_LOAD:-0}; load average over the rounds:$loads"
printf '%-12s %10s %10s %12s %12s\n' tool shrink_s grow_s shrink_syncs grow_syncs
for t in zk:zkengine nr:ntfsresize; do
  printf '%-12s %10.2f %10.2f %12s %12s\n' "${t#*:}" "$(column "${t%%:*}_shrink" 1)" "$(column "${t%%:*}_grow" 1)" \
    "$(column "${t%%:*}_shrink" 2)" "$(column "${t%%:*}_grow" 2)"
done
