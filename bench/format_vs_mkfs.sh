#!/bin/bash
# zkengine format of FAT32, ext2 and NTFS against mkfs.fat, mkfs.ext2 (their defaults) and
# mkntfs -Q on partitions of the same size: a sparse disk laid out by sfdisk with one partition
# from 1 MiB to its end, formatted by zkengine; a sparse file of the partition's size formatted by
# the peer. The rows are FAT32 of 2, 16 and 64 GiB, ext2 and NTFS of 2 and 64 GiB
# (SIZES="fs:GiB ..." picks others). Each row prints, for each tool, the median wall-clock
# seconds of RUNS rounds, the syncs it made (fsync, fdatasync, syncfs, sync; counted by strace,
# see lib/disk_load.sh) and what its image holds
# afterwards (du, MiB): what the format wrote, holes left out. zkengine's seconds include
# starting the engine (the "start" column: zkengine list alone). Each volume is checked
# (fsck.fat -n, e2fsck -fn, ntfsresize -i -f) before its figures count. The tools take turns, each round the other
# one first, so that both meet the same state of the disk. Rows of at most 2 GiB also format over a
# partition full of random bytes (the "old_s" column), where stale bytes must not surface: that
# volume is checked the same way; that round runs after every timed comparison of its row, so
# that neither tool's figure waits on its write-back. DISK_LOAD=1 keeps the disk busy while the
# tools run. Times that include syncs mean something only on a file system backed by a real disk.
#
#   [SIZES="fat32:2 ext2:64"] [DISK_LOAD=1] bench/format_vs_mkfs.sh [BUILD_DIR] [-] [RUNS] [WORK_DIR]
#
# (The second argument, once the disk size in MiB, is ignored.)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/disk_load.sh"
build=${1:-build}
runs=${3:-3}
sizes=${SIZES:-fat32:2 fat32:16 fat32:64 ext2:2 ext2:64 ntfs:2 ntfs:64}
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d "${4:-${BENCH_DIR:-/tmp}}/format_bench.XXXXXX")
trap 'disk_load_stop; rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin"
for t in sfdisk mkfs.fat fsck.fat mkfs.ext2 e2fsck mkntfs ntfsresize; do
  command -v $t >/dev/null || { echo "$t is missing (apt-get install dosfstools e2fsprogs ntfs-3g fdisk)" >&2; exit 1; }
done
command -v strace >/dev/null || echo "strace is missing: no sync counts (apt-get install strace)" >&2

fresh_disk() { # MiB, type
  rm -f "$work/disk.img"
  truncate -s "$1M" "$work/disk.img"
  printf 'label: dos\n,,%s\n' "$2" | sfdisk -q "$work/disk.img"
}
old_disk() { # MiB, type
  fresh_disk "$1" "$2"
  head -c $((($1 - 1) * 1048576)) /dev/urandom | dd of="$work/disk.img" bs=1M seek=1 conv=notrunc status=none iflag=fullblock
}
fresh_part() { rm -f "$work/part.img"; truncate -s "$(($1 - 1))M" "$work/part.img"; }
extract() { dd if="$work/disk.img" of="$work/out.img" bs=4M iflag=skip_bytes skip=1048576 conv=sparse status=none; }
mib_held() { du -B1M "$1" | cut -f1; }
check() { # fs, image, label
  case $1 in
    fat32) fsck.fat -n "$2" >/dev/null ;;
    ext2) e2fsck -fn "$2" >/dev/null 2>&1 ;;
    ntfs) ntfsresize -i -f "$2" >/dev/null 2>&1 ;;
  esac || { echo "$3: the checker refuses the volume: FAILED" >&2; exit 1; }
}
echo "$work/disk.img writable" >"$work/map"
# The disk map reaches zkengine through the environment of the script itself: an `env` in front of
# it would add a program start of its own to every figure of zkengine.
export ZK_DISKMAP="$work/map"
zk=("$zkengine" --yes format 1:1)
field() { cut -d' ' -f"$2" "$1"; }

fresh_disk 64 c
starts=""
for _ in $(seq "$runs"); do synced_run "$work/start" "$zkengine" list; starts="$starts $(field "$work/start" 1)"; done
start=$(median $starts)
echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg); zkengine start ${start}s"
printf '%-6s %5s %8s %8s %8s %8s %8s %8s %8s %8s\n' fs GiB zk_s zk_syncs zk_MiB peer_s peer_syncs peer_MiB old_s ratio
for row in $sizes; do
  fs=${row%%:*} gib=${row#*:}
  mib=$((gib * 1024 + 1))
  case $fs in
    fat32) type=c peer_cmd=(mkfs.fat -F 32 "$work/part.img") ;;
    ext2) type=83 peer_cmd=(mkfs.ext2 -q -F "$work/part.img") ;;
    ntfs) type=7 peer_cmd=(mkntfs -Q -F -q -p 2048 -H 255 -S 63 "$work/part.img") ;;
  esac
  zs="" zy="" ps="" py=""
  ours() {
    fresh_disk "$mib" "$type"
    disk_load_start "$work"
    synced_run "$work/zk" "${zk[@]}" "$fs"
    disk_load_stop
    zs="$zs $(field "$work/zk" 1)" zy="$zy $(field "$work/zk" 2)"
  }
  theirs() {
    fresh_part "$mib"
    disk_load_start "$work"
    synced_run "$work/peer" "${peer_cmd[@]}"
    disk_load_stop
    ps="$ps $(field "$work/peer" 1)" py="$py $(field "$work/peer" 2)"
  }
  for round in $(seq "$runs"); do
    if [ $((round % 2)) = 1 ]; then ours; theirs; else theirs; ours; fi
  done
  zk_mib=$(mib_held "$work/disk.img")
  peer_mib=$(mib_held "$work/part.img")
  extract
  check "$fs" "$work/out.img" "zkengine $fs $gib GiB"
  check "$fs" "$work/part.img" "peer $fs $gib GiB"
  old=-
  if [ "$gib" -le 2 ]; then
    old_disk "$mib" "$type"
    synced_run "$work/old" "${zk[@]}" "$fs"
    old=$(field "$work/old" 1)
    extract
    check "$fs" "$work/out.img" "zkengine $fs $gib GiB over old data"
  fi
  rm -f "$work/out.img" "$work/disk.img" "$work/part.img"
  z=$(median $zs) p=$(median $ps)
  printf '%-6s %5s %8s %8s %8s %8s %8s %8s %8s %8s\n' "$fs" "$gib" "$z" "$(median $zy)" "$zk_mib" "$p" "$(median $py)" \
    "$peer_mib" "$old" "$(echo "scale=2; $z / $p" | bc)"
done
