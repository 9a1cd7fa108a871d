#!/bin/sh
# A FAT cluster-size change against a plain grow of the same volume and against the way to the same
# result with Debian's tools alone (copy every file out with mcopy, mkfs.fat -F 32 -s 8 over the
# grown partition, copy them back: the "rebuild" row, the peer of the change), in one run: a 90 %-full
# FAT32 volume of PART_MIB with 512-byte clusters (mkfs.fat -s 1: mtools takes a FAT32 of fewer
# than 65,525 clusters for FAT16) on an sfdisk-default disk, grown to twice
# its size plainly and with --cluster-size 4096 (and, on request, with other resize arguments:
# each further argument is one more row, e.g. "400M --fat16 --cluster-size 8192"). Each run works on its own copy; the figures are wall-clock seconds (the median of ROUNDS
# rounds, default 3, the engine and the rebuild taking turns to go first) and
# the write calls on the disk image (counted by the preloaded cut library) and the syncs each tool
# makes (fsync, fdatasync, syncfs, sync: counted by strace, "-" without it), and fsck.fat -n must
# be clean and every file's md5 equal after each. The copies live under $TMPDIR (default /tmp): on a disk, so that every
# sync costs what it costs on a user's disk. DISK_LOAD=1 keeps the disk busy (lib/disk_load.sh)
# while each run and the rebuild are timed.
#
#   bench/fat_cluster_change_vs_grow.sh [BUILD_DIR] [PART_MIB] [RESIZE_ARGS...]
set -u
build=$(cd "${1:-build}" && pwd)
mib=${2:-200}
[ $# -ge 2 ] && shift 2 || shift $#
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/fat_cluster_bench.XXXXXX")
. "$(cd "$(dirname "$0")" && pwd)/lib/disk_load.sh"
trap 'disk_load_stop; rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin" MTOOLS_SKIP_CHECK=1
img=$work/disk.img
truncate -s $(( mib * 2 + 16 ))M "$img"
printf ',%sMiB,c\n' "$mib" | sfdisk -q "$img"
mkfs.fat -F 32 -s 1 --offset 2048 "$img" $(( mib * 1024 )) >/dev/null 2>&1 || exit 1
mdir -i "$img@@1M" ::/ >/dev/null || exit 1
tree=$work/tree
mkdir -p "$tree"
fill=$(( mib * 9 / 10 ))
i=0
# Files from 1 KiB to 4 MiB, in 20 directories, to 90 % of the volume.
while [ $(du -sm "$tree" | cut -f1) -lt $fill ]; do
  d=$tree/D$(( i % 20 ))
  mkdir -p "$d"
  head -c $(( (i * 7919 % 4096 + 1) * 1024 )) /dev/urandom > "$d/F$i.BIN"
  i=$(( i + 1 ))
done
mcopy -s -i "$img@@1M" "$tree"/* ::/ || exit 1
( cd "$tree" && find . -type f -exec md5sum {} + | sort -k2 ) >"$work/sums"
rm -rf "$tree"
# Every file of the volume in PART.IMG hashes as it did before. Each judgement copies the files
# into a folder of its own, and nothing is removed before the end: freeing blocks on a disk mounted
# with online discard holds up the next run's first flush.
judged=0
same_files() {
  judged=$((judged + 1))
  out=$work/out$judged
  mkdir "$out" && mcopy -s -n -i "$1" ::/ "$out" 2>/dev/null &&
    ( cd "$out" && find . -type f -exec md5sum {} + | sort -k2 ) | cmp -s - "$work/sums"
}
judge() {
  report=$(fsck.fat -n "$1" 2>&1) && [ $(echo "$report" | wc -l) -le 2 ] && verdict=clean ||
    verdict="NOT CLEAN: $(echo "$report" | sed -n 2,4p | tr '\n' ' ')"
  same_files "$1" || verdict="$verdict, FILES DIFFER"
}
echo "$i files, $(du -sm "$img" | cut -f1) MiB used" >&2
# syncs OUT: the syncs counted in OUT (strace -c), "-" when nothing counted them.
trace() { command -v strace >/dev/null && echo "strace -f --seccomp-bpf -qq -c -U calls -e trace=fsync,fdatasync,syncfs,sync -o $1"; }
syncs() { [ -f "$1" ] && awk '$1 ~ /^[0-9]+$/ && $NF != "total" { n += $1 } END { print n + 0 }' "$1" || echo -; }
# One resize run of the engine: RUN_ARGS, on a new copy of the volume, after a sync, as the peer
# starts. Sets seconds, writes, synced and verdict.
zk_run() {
  run=$((run + 1))
  # One copy, made again for each run, as the rebuild makes its one part.img again: a new file
  # for every run would leave the engine alone writing into memory the kernel has not used before.
  cp --sparse=always "$img" "$work/run.img"
  echo "$work/run.img rw" > "$work/map"
  sync
  disk_load_start "$work"
  t0=$(date +%s.%N)
  # The cut library's variables reach the engine alone (under strace, not strace itself).
  $(trace "$work/strace$run") env ZK_DISKMAP=$work/map LD_PRELOAD=$build/bin/libzk_cut_preload.so \
    ZK_CUT_FILE=$work/run.img ZK_CUT_COUNT=$work/count "$build/bin/zkengine" --yes resize 1:1 $1 \
    >/dev/null 2>&1 || [ $? -eq 5 ]
  t1=$(date +%s.%N)
  disk_load_stop
  dd if="$work/run.img" of="$work/run.part.img" bs=1M skip=1 count=$(( mib * 2 )) status=none
  judge "$work/run.part.img"
  seconds=$(echo "$t1 - $t0" | bc) writes=$(cat "$work/count") synced=$(syncs "$work/strace$run")
}
# The peer: the same grown volume with 4 KiB clusters made by mkfs.fat, the files copied out and in.
peer_run() {
  dd if="$img" of="$work/part.img" bs=1M skip=1 count="$mib" status=none
  sync
  disk_load_start "$work"
  t0=$(date +%s.%N)
  # The steps run under one strace, so that the syncs of all of them are counted.
  $(trace "$work/strace.rebuild") sh -c 'rm -rf "$1/files" && mkdir "$1/files" && mcopy -s -n -i "$1/part.img" ::/ "$1/files" &&
    truncate -s $(( $2 * 2 ))M "$1/part.img" && mkfs.fat -F 32 -s 8 "$1/part.img" >/dev/null &&
    mcopy -s -i "$1/part.img" "$1/files"/* ::/ && sync "$1/part.img"' rebuild "$work" "$mib" || echo "rebuild failed" >&2
  t1=$(date +%s.%N)
  disk_load_stop
  rm -rf "$work/files"
  judge "$work/part.img"
  seconds=$(echo "$t1 - $t0" | bc) writes=- synced=$(syncs "$work/strace.rebuild")
}
# Each row runs ROUNDS times (default 3) and shows its median seconds; the change and the rebuild
# take turns going first, so that neither always meets the other's write-back. A verdict that is
# not clean in any round is the row's.
rounds=${ROUNDS:-3}
run=0
set -- "$(( mib * 2 ))M" "$(( mib * 2 ))M --cluster-size 4096" "$@"
rows=$#
i=0
for args in "$@"; do i=$((i + 1)); eval "args$i=\$args; times$i=''; verdict$i=clean"; done
eval "times0=''; verdict0=clean"
one() { # row number (0: the rebuild)
  if [ "$1" = 0 ]; then peer_run; else eval "zk_run \"\$args$1\""; fi
  eval "times$1=\"\$times$1 $seconds\"; writes$1=$writes; syncs$1=$synced"
  [ "$verdict" = clean ] || eval "verdict$1=\"\$verdict\""
}
r=0
while [ "$r" -lt "$rounds" ]; do
  r=$((r + 1))
  if [ $((r % 2)) = 1 ]; then
    i=0; for _ in "$@"; do i=$((i + 1)); one "$i"; done; one 0
  else
    one 0; i=0; for _ in "$@"; do i=$((i + 1)); one "$i"; done
  fi
done
printf '%-34s %10s %10s %6s %s\n' "resize" "seconds" "writes" "syncs" "fsck.fat -n"
i=0
for args in "$@"; do
  i=$((i + 1))
  eval "m=\$(median \$times$i); w=\$writes$i; y=\$syncs$i; v=\$verdict$i"
  [ "$i" = 2 ] && change=$m
  printf '%-34s %10.2f %10s %6s %s\n' "$args" "$m" "$w" "$y" "$v"
done
eval "peer=\$(median \$times0)"
printf '%-34s %10.2f %10s %6s %s\n' "rebuild: mcopy out, mkfs.fat, in" "$peer" "-" "$syncs0" "$verdict0"
printf 'cluster-size change / rebuild: %.2fx (medians of %s rounds)\n' "$(echo "$change / $peer" | bc -l)" "$rounds"
