#!/bin/sh
# The ext2 check and resize of zkengine against e2fsck -fn and resize2fs on the same volume: a
# 2 GiB partition laid out by sfdisk on a 4 GiB sparse disk, an ext2 volume made by mke2fs with the
# features the engine reads, filled by mke2fs -d to about half with 20,000 small files in 40
# directories and 1 GiB of large random files. The check runs best of three on the page-cached
# image; the resizes (grow to 4 GiB, then shrink to 1500 MiB, which moves data) run RUNS rounds, each
# tool on a fresh copy of the image, the two tools taking turns to go first so that both meet
# the same load; each volume zkengine leaves is judged by e2fsck -fn before its figure counts.
# Figures are wall-clock seconds: the best of three for the check, the median of RUNS rounds for
# the resizes, printed with the median syncs each tool made (fsync, fdatasync, syncfs, sync;
# strace, see lib/disk_load.sh). Syncs count only on a file system backed by a real disk
# (BENCH_DIR). DISK_LOAD=1 keeps the disk busy while each resize runs (lib/disk_load.sh).
#
#   bench/ext2_check_resize_vs_e2fsprogs.sh [BUILD_DIR] [RUNS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/disk_load.sh"
build=${1:-build}
runs=${2:-3}
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d "${BENCH_DIR:-/tmp}"/ext2_bench.XXXXXX)
trap 'disk_load_stop; rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin"
tree=$work/tree
echo "making the tree ..." >&2
d=0
while [ $d -lt 40 ]; do
  mkdir -p "$tree/d$d"
  ( cd "$tree/d$d" && seq 1 500 | xargs -n 250 sh -c 'for i; do head -c $(( i * 37 % 20000 )) /dev/urandom > "f$i"; done' _ )
  d=$(( d + 1 ))
done
i=0
while [ $i -lt 8 ]; do head -c 128M /dev/urandom > "$tree/big$i"; i=$(( i + 1 )); done
img=$work/disk.img
truncate -s 4G "$img"
printf 'size=2GiB, type=83\n' | sfdisk -q "$img"
mke2fs -q -F -t ext2 -O none,filetype,sparse_super,large_file -I 128 -d "$tree" -E offset=1048576 "$img" 2097152k
rm -rf "$tree"
printf '%s writable\n' "$img" > "$work/disks.map"
part=$work/part.img

extract() { dd if="$1" of="$part" bs=1M skip=1 count=${2:-2048} conv=sparse status=none; }
seconds() {
  # zkengine exits 5 when the host must re-read the tables: the change is made.
  start=$(date +%s.%N)
  rc=0
  "$@" >/dev/null 2>&1 || rc=$?
  [ $rc -eq 0 ] || [ $rc -eq 5 ] || echo "  ($* failed: $rc)" >&2
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
best3() {
  best=
  for run in 1 2 3; do
    t=$(seconds "$@")
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

extract "$img"
e2fsck -fn "$part" | tail -1
ZK_DISKMAP=$work/disks.map "$zkengine" check 1:1 | tail -1 || echo "zkengine check failed" >&2
ours=$(ZK_DISKMAP=$work/disks.map best3 "$zkengine" check 1:1)
theirs=$(best3 e2fsck -fn "$part")
echo "check   zkengine: ${ours}s   e2fsck -fn: ${theirs}s"

# synced TOOL_OP CMD...: the command's seconds on stdout, its syncs appended to $work/TOOL_OP.syncs.
synced() {
  out=$work/$1
  shift
  disk_load_start "$work"
  synced_run "$out" "$@"
  disk_load_stop
  cut -d' ' -f2 "$out" >>"$out.syncs"
  cut -d' ' -f1 "$out"
}

# Grow to 4 GiB minus the first MiB and shrink to 1500 MiB, each tool on its own copy. Both copies
# are made the same way (cp of a sparse file, then sync) just before the tool's grow, and the tool that
# goes first changes from round to round. Each round's copies are new files, all removed at the end:
# on a disk mounted with online discard, overwriting the last round's gigabytes frees them, and the
# device's discards then hold up the next tool's first flush. Each volume is checked after each change.
peer_base=$work/peer_base.img
extract "$img"
mv "$part" "$peer_base"
truncate -s 4095M "$peer_base"
zk_grow="" zk_shrink="" peer_grow="" peer_shrink=""
# zkengine's grow and shrink find the disk map in the script's environment rather than through an
# `env` in front, which would add a program start of its own to their figures.
ours_round() {
  ours=$work/ours$round.img
  printf '%s writable\n' "$ours" > "$work/ours.map"
  export ZK_DISKMAP="$work/ours.map"
  cp --sparse=always "$img" "$ours"
  sync
  zk_grow="$zk_grow $(synced zk_grow "$zkengine" --yes resize 1:1 max)"
  extract "$ours" 4095
  e2fsck -fn "$part" >/dev/null 2>&1 || echo "ours: e2fsck -fn FAILED after the growth" >&2
  sync
  zk_shrink="$zk_shrink $(synced zk_shrink "$zkengine" --yes resize 1:1 1500M)"
  extract "$ours" 4095
  e2fsck -fn "$part" >/dev/null 2>&1 || echo "ours: e2fsck -fn FAILED after the shrink" >&2
  [ $round -eq 1 ] && dumpe2fs -h "$part" 2>/dev/null | grep 'Block count'
  return 0
}
peer_round() {
  peer=$work/peer$round.img
  cp --sparse=always "$peer_base" "$peer"
  sync
  peer_grow="$peer_grow $(synced peer_grow resize2fs -f "$peer" 4095M)"
  e2fsck -fn "$peer" >/dev/null 2>&1 || echo "resize2fs: e2fsck -fn FAILED after the growth" >&2
  sync
  peer_shrink="$peer_shrink $(synced peer_shrink resize2fs -f "$peer" 1500M)"
  e2fsck -fn "$peer" >/dev/null 2>&1 || echo "resize2fs: e2fsck -fn FAILED after the shrink" >&2
  [ $round -eq 1 ] && dumpe2fs -h "$peer" 2>/dev/null | grep 'Block count'
  return 0
}
round=1
while [ $round -le "$runs" ]; do
  if [ $((round % 2)) -eq 1 ]; then ours_round; peer_round; else peer_round; ours_round; fi
  round=$((round + 1))
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
syncs() { median $(cat "$work/$1.syncs"); }
echo "grow    zkengine: $(median $zk_grow)s   resize2fs: $(median $peer_grow)s   (rounds:$zk_grow /$peer_grow)   syncs: $(syncs zk_grow) / $(syncs peer_grow)"
echo "shrink  zkengine: $(median $zk_shrink)s   resize2fs: $(median $peer_shrink)s   (rounds:$zk_shrink /$peer_shrink)   syncs: $(syncs zk_shrink) / $(syncs peer_shrink)"
