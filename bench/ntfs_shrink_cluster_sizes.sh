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
build=${1:-build}
mib=${2:-512}
files=${FILES:-$((mib * 2))}
rounds=${ROUNDS:-3}
clusters=${CLUSTERS:-4096 8192 16384 65536}
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d "${3:-${BENCH_DIR:-/tmp}}/ntfs_shrink_clusters.XXXXXX")
[ -n "${KEEP:-}" ] || trap 'umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin"
for t in sfdisk mkntfs ntfscp ntfsresize perl; do
  command -v $t >/dev/null || { echo "$t is missing (apt-get install ntfs-3g fdisk)" >&2; exit 1; }
done

disk=$work/disk.img
part=$work/part.img
sectors=$(((mib - 1) * 2048))
echo "making the files: $files of $((mib / 4)) MiB in all ..." >&2
real_sized_files "$work/files" "$files" $((mib / 4))
md5_tree "$work/files" >"$work/sums.tree"
mkdir -p "$work/mnt"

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

printf '%-10s %10s %10s %10s %10s\n' cluster moved_mib shrink_s s_per_gib syncs
for cluster in $clusters; do
  echo "a $mib MiB disk at $cluster-byte clusters ..." >&2
  rm -f "$disk" "$part"
  truncate -s "${mib}M" "$disk"
  printf 'label: dos\n,,7\n' | sfdisk -q "$disk"
  truncate -s $((sectors * 512)) "$part"
  mkntfs -q -F -Q -c "$cluster" -p 2048 -H 255 -S 63 "$part" >/dev/null 2>&1
  cp "$work/sums.tree" "$work/sums"
  if ntfs-3g "$part" "$work/mnt" 2>/dev/null; then
    head -c $((mib / 2 * 1048576)) /dev/zero >"$work/mnt/filler"
    cp -r "$work/files/." "$work/mnt/"
    rm "$work/mnt/filler"
    umount "$work/mnt"
  else
    ntfscp -q "$part" <(head -c $((mib / 2 * 1048576)) /dev/zero) filler
    (cd "$work/files" && find . -type f | while read -r f; do ntfscp -q "$part" "$f" "$(basename "$f")"; done)
    # ntfscp writes every file into the root: the sums follow (the filler stays, below the files).
    sed -i 's|  \./d[0-9]*/|  ./|' "$work/sums"
    sort -k2 -o "$work/sums" "$work/sums"
  fi
  # What the shrink moves: the files' clusters (a file of up to some 700 bytes stays in its record).
  moved=$(find "$work/files" -type f -printf '%s\n' |
    awk -v c="$cluster" '$1 > 700 { b += int(($1 + c - 1) / c) * c } END { printf "%.0f", b }')
  dd if="$part" of="$disk" bs=1M seek=1 conv=notrunc,sparse status=none
  echo "$work/zk.img writable" >"$work/map"
  cp --sparse=always "$disk" "$work/zk.img"
  minimum=$(ZK_DISKMAP="$work/map" "$zkengine" limits 1:1 | sed -n 's/.*minimum \([0-9]*\),.*/\1/p')
  target_mib=$(((minimum + 2047) / 2048))
  for r in $(seq "$rounds"); do
    cp --sparse=always "$disk" "$work/zk.img"
    synced_run "$work/shrink.$r" env ZK_DISKMAP="$work/map" "$zkengine" --yes resize 1:1 "${target_mib}M"
    dd if="$work/zk.img" of="$work/zk.part" bs=1M skip=1 count="$target_mib" status=none
    check "$work/zk.part" "shrink at $cluster-byte clusters"
  done
  seconds=$(median $(for r in $(seq "$rounds"); do cut -d' ' -f1 "$work/shrink.$r"; done))
  syncs=$(median $(for r in $(seq "$rounds"); do cut -d' ' -f2 "$work/shrink.$r"; done))
  printf '%-10s %10.1f %10.2f %10.2f %10s\n' "$cluster" "$(echo "$moved / 1048576" | bc -l)" "$seconds" \
    "$(echo "$seconds * 1073741824 / $moved" | bc -l)" "$syncs"
done
