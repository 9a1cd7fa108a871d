#!/bin/bash
# NTFS shrink time per GiB moved, at 4, 8, 16 and 64 KiB clusters. For each cluster size: a sparse
# disk of MIB MiB laid out by sfdisk with one partition from 1 MiB to its end, formatted by mkntfs
# with that cluster size; a filler file takes the low part of the free room, FILES files of the
# sizes a used volume has (MIB/4 MiB in all; see lib/real_sized_files.sh) are written above it
# through the ntfs-3g driver (ntfscp one by one where FUSE is missing), and the filler is removed.
# zkengine then shrinks a copy of the disk to its minimum (zkengine limits), which moves the files
# below the new end. Printed per cluster size: the MiB the files take on the volume (whole
# clusters; what the shrink moves), the median wall-clock seconds of ROUNDS runs, the seconds per
# GiB moved and the syncs (fsync, fdatasync; strace). The time should follow the bytes moved, not
# the cluster size. Every result is checked with ntfsresize -i -f and every file's md5. Times mean
# something only on a file system backed by a real disk.
#
#   [FILES=N] [ROUNDS=3] [CLUSTERS="4096 8192 16384 65536"] bench/ntfs_shrink_cluster_sizes.sh [BUILD_DIR] [MIB] [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/real_sized_files.sh"
. "$here/lib/disk_load.sh"
. "$here/lib/ntfs_volume.sh"
build=${1:-build}
mib=${2:-512}
files=${FILES:-$((mib * 2))}
rounds=${ROUNDS:-3}
clusters=${CLUSTERS:-4096 8192 16384 65536}
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d "${3:-${BENCH_DIR:-/tmp}}/ntfs_shrink_clusters.XXXXXX")
[ -n "${KEEP:-}" ] || trap 'umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
ntfs_tools_present

disk=$work/disk.img
part=$work/part.img
echo "$work/zk.img writable" >"$work/map"
printf '%-10s %10s %10s %10s %10s\n' cluster moved_mib shrink_s s_per_gib syncs
for cluster in $clusters; do
  echo "a $mib MiB disk at $cluster-byte clusters, $files files of $((mib / 4)) MiB in all ..." >&2
  # The files above a filler of half the volume that is removed again: the shrink moves them all.
  ntfs_real_disk "$disk" "$part" "$mib" "$files" "$work" "$cluster" $((mib / 2)) $((mib / 4))
  # What the shrink moves: the files' clusters (a file of up to some 700 bytes stays in its record).
  moved=$(awk -v c="$cluster" '$1 > 700 { b += int(($1 + c - 1) / c) * c } END { printf "%.0f", b }' "$work/sizes")
  cp --sparse=always "$disk" "$work/zk.img"
  minimum=$(ntfs_zkengine_minimum "$zkengine" "$work/map")
  target_mib=$(((minimum + 2047) / 2048))
  for r in $(seq "$rounds"); do
    cp --sparse=always "$disk" "$work/zk.img"
    synced_run "$work/shrink.$r" env ZK_DISKMAP="$work/map" "$zkengine" --yes resize 1:1 "${target_mib}M"
    dd if="$work/zk.img" of="$work/zk.part" bs=1M skip=1 count="$target_mib" status=none
    ntfs_check_volume "$work/zk.part" "shrink at $cluster-byte clusters" "$work/sums" "$work/mnt"
  done
  seconds=$(median $(for r in $(seq "$rounds"); do cut -d' ' -f1 "$work/shrink.$r"; done))
  syncs=$(median $(for r in $(seq "$rounds"); do cut -d' ' -f2 "$work/shrink.$r"; done))
  printf '%-10s %10.1f %10.2f %10.2f %10s\n' "$cluster" "$(echo "$moved / 1048576" | bc -l)" "$seconds" \
    "$(echo "$seconds * 1073741824 / $moved" | bc -l)" "$syncs"
done
