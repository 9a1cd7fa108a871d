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
. "$here/lib/ntfs_volume.sh"
build=${1:-build}
mib=${2:-1024}
files=${FILES:-$((mib * 2))}
rounds=${ROUNDS:-3}
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d "${3:-${BENCH_DIR:-/tmp}}/ntfs_resize_bench.XXXXXX")
[ -n "${KEEP:-}" ] || trap 'disk_load_stop; umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
ntfs_tools_present

disk=$work/disk.img
part=$work/part.img
sectors=$(((mib - 1) * 2048))
echo "making a $mib MiB NTFS disk half full of $files files ..." >&2
ntfs_real_disk "$disk" "$part" "$mib" "$files" "$work"
least=$(ntfsresize -i -f "$part" | sed -n 's/.*You might resize at \([0-9]*\) bytes.*/\1/p')
echo "$work/zk.img writable" >"$work/map"
cp --sparse=always "$disk" "$work/zk.img"
minimum=$(ntfs_zkengine_minimum "$zkengine" "$work/map")
target_mib=$(((minimum + 2047) / 2048))
echo "ntfsresize's least $least bytes, zkengine's minimum $minimum sectors" \
  "($(((minimum * 512 - least) * 1000 / least)) per mille above); both shrink to $target_mib MiB and grow back" >&2
check() { ntfs_check_volume "$1" "$2" "$work/sums" "$work/mnt"; }

# The disk map reaches zkengine through the script's environment, not an `env` in front of it.
export ZK_DISKMAP="$work/map"
zk=("$zkengine" --yes resize 1:1)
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
