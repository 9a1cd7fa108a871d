#!/bin/sh
# A partition move by zkengine against `sfdisk --move-data` on the same move: a 2 GiB sparse disk
# laid out by sfdisk with one FAT32 partition of 1.5 GiB (mkfs.fat defaults), filled to about
# FILL MiB with files of 1 to 64 MiB by mtools; the partition moves 256 MiB towards the end (over
# its own area) and back. Each tool works on its own copy of the image; the figures are wall-clock
# seconds of the move there and back. zkengine copies the blocks the volume uses (and, with
# --all-sectors, every sector, as sfdisk does). Every result is checked with fsck.fat -n and the
# files' md5 sums, so that the timings compare finished, correct work.
#
#   bench/move_vs_sfdisk.sh [BUILD_DIR] [FILL_MIB] [WORK_DIR]
set -eu
build=${1:-build}
fill=${2:-800}
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d "${3:-${BENCH_DIR:-/tmp}}/move_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin" MTOOLS_SKIP_CHECK=1
img=$work/disk.img
truncate -s 2G "$img"
printf 'start=2048, size=3145728, type=c\n' | sfdisk -q "$img"
mkfs.fat -F 32 --offset 2048 "$img" $((3145728 / 2)) >/dev/null
echo "filling with about $fill MiB ..." >&2
mkdir "$work/files"
left=$fill
i=0
while [ "$left" -gt 0 ]; do
  size=$(( (i * 37 % 64) + 1 ))
  [ "$size" -gt "$left" ] && size=$left
  head -c "${size}M" /dev/urandom > "$work/files/F$i.BIN"
  left=$((left - size))
  i=$((i + 1))
done
mcopy -i "$img@@1M" "$work"/files/* ::/
( cd "$work/files" && md5sum * | sort ) > "$work/sums"
rm -rf "$work/files"
shift_sectors=524288

check() { # image, start sector
  dd if="$1" of="$work/part.img" bs=512 skip="$2" count=3145728 conv=sparse status=none
  fsck.fat -n "$work/part.img" >/dev/null || { echo "fsck.fat found problems" >&2; exit 1; }
  rm -rf "$work/out" && mkdir "$work/out"
  mcopy -n -i "$work/part.img" '::*' "$work/out"
  ( cd "$work/out" && md5sum * | sort ) | cmp -s - "$work/sums" || { echo "files differ" >&2; exit 1; }
  rm -rf "$work/out" "$work/part.img"
}

seconds() { # command...
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

run_zk() { # extra options
  cp --sparse=always "$img" "$work/zk.img"
  printf '%s rw\n' "$work/zk.img" > "$work/disks.map"
  export ZK_DISKMAP=$work/disks.map
  t1=$(seconds "$zkengine" --yes move 1:1 $((2048 + shift_sectors)) "$@")
  check "$work/zk.img" $((2048 + shift_sectors))
  t2=$(seconds "$zkengine" --yes move 1:1 2048 "$@")
  check "$work/zk.img" 2048
  echo "$t1 + $t2" | bc
}

run_sfdisk() {
  cp --sparse=always "$img" "$work/sf.img"
  t1=$(seconds sh -c "echo '+$shift_sectors,' | sfdisk --no-reread --move-data=$work/sf.log '$work/sf.img' -N 1")
  check "$work/sf.img" $((2048 + shift_sectors))
  t2=$(seconds sh -c "echo '2048,' | sfdisk --no-reread --move-data=$work/sf.log '$work/sf.img' -N 1")
  check "$work/sf.img" 2048
  echo "$t1 + $t2" | bc
}

sync
ours=$(run_zk)
ours_all=$(run_zk --all-sectors)
theirs=$(run_sfdisk)
echo "move 256 MiB towards the end and back, FAT32 1.5 GiB with $fill MiB of files:"
echo "  zkengine move (used blocks): ${ours}s"
echo "  zkengine move --all-sectors: ${ours_all}s"
echo "  sfdisk --move-data:          ${theirs}s"
