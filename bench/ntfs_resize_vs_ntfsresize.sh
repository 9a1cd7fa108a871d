#!/bin/bash
# An NTFS shrink and grow by zkengine against ntfsresize on the same volume: a sparse disk of MIB
# MiB laid out by sfdisk with one partition of type 7 from 1 MiB to its end, formatted by mkntfs
# with its defaults, filled by ntfscp with files of 8 MiB up to about 60%, then thinned (every
# other file cut to nothing) so that data sits high. Both shrink a copy to zkengine's minimum
# (zkengine limits; its distance above the least size ntfsresize names is printed) and grow it back
# to the disk's end; zkengine works on the disk (its partition
# table follows), ntfsresize on the partition alone. Every result is checked with ntfsresize -i -f
# and the md5 of every file through ntfscat; the figures are wall-clock seconds.
#
#   bench/ntfs_resize_vs_ntfsresize.sh [BUILD_DIR] [MIB] [WORK_DIR]
set -euo pipefail
build=${1:-build}
mib=${2:-1024}
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d "${3:-${BENCH_DIR:-/tmp}}/ntfs_resize_bench.XXXXXX")
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin"
for t in sfdisk mkntfs ntfscp ntfscat ntfsls ntfstruncate ntfsresize; do
  command -v $t >/dev/null || { echo "$t is missing (apt-get install ntfs-3g fdisk)" >&2; exit 1; }
done

disk=$work/disk.img
part=$work/part.img
sectors=$(((mib - 1) * 2048))
echo "making a $mib MiB NTFS disk, filled and thinned ..." >&2
truncate -s "${mib}M" "$disk"
printf 'label: dos\n,,7\n' | sfdisk -q "$disk"
truncate -s $((sectors * 512)) "$part"
mkntfs -q -F -Q -p 2048 -H 255 -S 63 "$part" >/dev/null 2>&1
head -c 8388608 /dev/urandom >"$work/data"
files=$((mib * 6 / 10 / 8))
for i in $(seq 0 $((files - 1))); do ntfscp -q "$part" "$work/data" "f$i"; done
for i in $(seq 0 2 $((files - 1))); do
  ntfstruncate "$part" "$(ntfsls -i "$part" | awk -v n="f$i" '$2 == n {print $1}')" 0 >/dev/null
done
dd if="$part" of="$disk" bs=1M seek=1 conv=notrunc,sparse status=none
least=$(ntfsresize -i -f "$part" | sed -n 's/.*You might resize at \([0-9]*\) bytes.*/\1/p')
cp --sparse=always "$disk" "$work/zk.img"
echo "$work/zk.img writable" >"$work/map"
minimum=$(ZK_DISKMAP="$work/map" "$zkengine" limits 1:1 | sed -n 's/.*minimum \([0-9]*\),.*/\1/p')
target_mib=$(((minimum + 2047) / 2048))
echo "$files files; ntfsresize's least $least bytes, zkengine's minimum $minimum sectors" \
  "($(((minimum * 512 - least) * 1000 / least)) per mille above); both shrink to $target_mib MiB and grow back" >&2

sums() { # partition image -> md5 of every file
  for i in $(seq 0 $((files - 1))); do printf 'f%s ' "$i"; ntfscat -f "$1" "f$i" 2>/dev/null | md5sum; done
}
sums "$part" >"$work/sums"
check() { # partition image, label
  ntfsresize -i -f "$1" >/dev/null || { echo "$2: ntfsresize -i -f refuses the volume" >&2; exit 1; }
  sums "$1" | cmp -s - "$work/sums" || { echo "$2: a file changed" >&2; exit 1; }
}
seconds() { # a run that fails is said on stderr (all_vs_peers.sh marks the row failed)
  # The copies and checks before each run leave the disk writing back; neither tool waits for it.
  sync
  local s=$(date +%s.%N) rc=0
  "$@" >/dev/null 2>&1 || rc=$?
  [ $rc -eq 0 ] || echo "  ($* failed: $rc)" >&2
  echo "$(date +%s.%N) - $s" | bc
}

# zkengine on the disk.
zk() { ZK_DISKMAP="$work/map" "$zkengine" --yes resize 1:1 "$1" || [ $? -eq 5 ]; }
zk_shrink=$(seconds zk "${target_mib}M")
dd if="$work/zk.img" of="$work/zk.part" bs=1M skip=1 count=$target_mib status=none
check "$work/zk.part" "zkengine shrink"
zk_grow=$(seconds zk max)
dd if="$work/zk.img" of="$work/zk.part" bs=1M skip=1 status=none
check "$work/zk.part" "zkengine grow"

# ntfsresize on the partition alone.
cp --sparse=always "$part" "$work/nr.part"
# ntfsresize reads M as 10^6 bytes: the size goes in bytes.
nr_shrink=$(seconds ntfsresize -f -f -s "$((target_mib * 1048576))" "$work/nr.part")
truncate -s $((target_mib * 1048576)) "$work/nr.part"
check "$work/nr.part" "ntfsresize shrink"
truncate -s $((sectors * 512)) "$work/nr.part"
nr_grow=$(seconds ntfsresize -f -f "$work/nr.part")
check "$work/nr.part" "ntfsresize grow"

printf '%-12s %10s %10s\n' tool shrink_s grow_s
printf '%-12s %10.2f %10.2f\n' zkengine "$zk_shrink" "$zk_grow"
printf '%-12s %10.2f %10.2f\n' ntfsresize "$nr_shrink" "$nr_grow"
