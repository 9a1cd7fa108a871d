#!/bin/bash
# zkengine format of FAT32 and ext2 against mkfs.fat and mkfs.ext2 (their defaults) on partitions
# of the same size: a sparse disk of MIB MiB laid out by sfdisk with one partition from 1 MiB to its
# end, formatted by zkengine; a sparse file of the partition's size formatted by the peer. Each
# volume is checked (fsck.fat -n, e2fsck -fn) before its figure counts. A second zkengine round
# formats over a partition full of random bytes (the "old data" column), where stale bytes must
# not surface: its volume is checked the same way. The figures are the best wall-clock seconds of
# RUNS runs; zkengine's include starting the engine (the "start" column: zkengine list alone).
# zkengine and the peer take turns, each round the other one first, so that both meet the same
# state of the disk; the old-data rounds, which first write the whole partition, come after every
# timed comparison, so that neither tool's figure waits on that write-back.
#
#   bench/format_vs_mkfs.sh [BUILD_DIR] [MIB] [RUNS] [WORK_DIR]      (or BENCH_DIR for WORK_DIR)
set -euo pipefail
build=${1:-build}
mib=${2:-2048}
runs=${3:-3}
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d "${4:-${BENCH_DIR:-/tmp}}/format_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin"
for t in sfdisk mkfs.fat fsck.fat mkfs.ext2 e2fsck; do
  command -v $t >/dev/null || { echo "$t is missing (apt-get install dosfstools e2fsprogs fdisk)" >&2; exit 1; }
done
sectors=$(((mib - 1) * 2048))

timed() { # setup-command command...: wall-clock nanoseconds of the command, setup not timed
  local setup=$1 s e
  shift
  eval "$setup"
  sync
  s=$(date +%s%N); "$@" >/dev/null 2>&1 || [ $? -eq 5 ]; e=$(date +%s%N)
  echo $((e - s))
}
least() { # nanoseconds...: the smallest, in seconds
  echo "$@" | awk '{ b = $1; for (i = 2; i <= NF; i++) if ($i < b) b = $i; printf "%.3f", b / 1e9 }'
}
best() { # setup-command command...: the best wall-clock seconds of $runs runs, setup not timed
  local times=""
  for _ in $(seq "$runs"); do times="$times $(timed "$@")"; done
  least $times
}
fresh_disk() { rm -f "$work/disk.img"; truncate -s "${mib}M" "$work/disk.img"; printf 'label: dos\n,,%s\n' "$1" | sfdisk -q "$work/disk.img"; }
old_disk() { fresh_disk "$1"; head -c $((sectors * 512)) /dev/urandom | dd of="$work/disk.img" bs=1M seek=1 conv=notrunc status=none iflag=fullblock; }
fresh_part() { rm -f "$work/part.img"; truncate -s $((sectors * 512)) "$work/part.img"; }
extract() { dd if="$work/disk.img" of="$work/out.img" bs=1M skip=1 conv=sparse status=none; }
check() { # fs, image, label
  case $1 in
    fat32) fsck.fat -n "$2" >/dev/null ;;
    ext2) e2fsck -fn "$2" >/dev/null 2>&1 ;;
  esac || { echo "$3: the checker refuses the volume" >&2; exit 1; }
}
echo "$work/disk.img writable" >"$work/map"
zk() { ZK_DISKMAP="$work/map" "$zkengine" --yes format 1:1 "$1"; }

fresh_disk c
start=$(best "true" env ZK_DISKMAP="$work/map" "$zkengine" list)
printf '%-6s %8s %8s %10s %8s %8s\n' fs zk_s old_s peer_s start_s ratio
declare -A ours peer
for fs in fat32 ext2; do
  type=$([ $fs = fat32 ] && echo c || echo 83)
  if [ $fs = fat32 ]; then peer_cmd=(mkfs.fat -F 32 "$work/part.img"); else peer_cmd=(mkfs.ext2 -q -F "$work/part.img"); fi
  zt="" pt=""
  for round in $(seq "$runs"); do
    if [ $((round % 2)) = 1 ]; then
      zt="$zt $(timed "fresh_disk $type" zk $fs)"
      pt="$pt $(timed fresh_part "${peer_cmd[@]}")"
    else
      pt="$pt $(timed fresh_part "${peer_cmd[@]}")"
      zt="$zt $(timed "fresh_disk $type" zk $fs)"
    fi
  done
  extract; check $fs "$work/out.img" "zkengine $fs"
  check $fs "$work/part.img" "peer $fs"
  ours[$fs]=$(least $zt)
  peer[$fs]=$(least $pt)
done
for fs in fat32 ext2; do
  type=$([ $fs = fat32 ] && echo c || echo 83)
  old=$(best "old_disk $type" zk $fs)
  extract; check $fs "$work/out.img" "zkengine $fs over old data"
  printf '%-6s %8s %8s %10s %8s %8s\n' $fs "${ours[$fs]}" "$old" "${peer[$fs]}" "$start" "$(echo "scale=2; ${ours[$fs]} / ${peer[$fs]}" | bc)"
done
