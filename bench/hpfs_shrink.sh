#!/bin/sh
# The HPFS shrink of zkengine: a 1 GiB volume laid out by sfdisk on a sparse disk, formatted by
# zkengine and filled by the kernel's hpfs driver (tests/tools/hpfs_vm.py) behind a filler that
# takes the low part of the volume: 2,000 files of 10 KiB written in turns in 20 directories and
# 100 files of 1 MiB, then the filler deleted, so that the files lie high up. The volume is shrunk
# to its smallest size once; the row gives the seconds, the MiB the shrink wrote (what it moved)
# and the MiB per second. HPFS has no peer tool to compare with: the figures are a baseline.
#
#   bench/hpfs_shrink.sh [BUILD_DIR]
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
zkengine=$(cd "$build" && pwd)/bin/zkengine
work=$(mktemp -d /tmp/hpfs_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin"
img=$work/disk.img
truncate -s 1100M "$img"
printf 'size=1GiB, type=7\n' | sfdisk -q "$img"
printf '%s writable\n' "$img" > "$work/disks.map"
export ZK_DISKMAP=$work/disks.map
"$zkengine" --yes format 1:1 hpfs >/dev/null
echo "filling the volume through the kernel's driver ..." >&2
python3 "$here/tests/tools/hpfs_vm.py" --timeout 3000 --disk "$img" --rw \
  'mount -t hpfs ${DISK1}1 /mnt || exit 9; cd /mnt; dd if=/dev/zero of=filler bs=1M count=600 2>/dev/null;
   j=0; while [ $j -lt 20 ]; do mkdir g$j; j=$((j+1)); done;
   i=0; while [ $i -lt 100 ]; do j=0; while [ $j -lt 20 ]; do
     dd if=/dev/urandom of=g$j/f$i bs=1k count=10 2>/dev/null; j=$((j+1)); done; i=$((i+1)); done;
   mkdir big; i=0; while [ $i -lt 100 ]; do dd if=/dev/urandom of=big/b$i bs=1M count=1 2>/dev/null; i=$((i+1)); done;
   rm filler; cd /; umount /mnt' >/dev/null
"$zkengine" check 1:1 | tail -1
start=$(date +%s.%N)
out=$("$zkengine" --yes resize 1:1 min 2>&1) || { rc=$?; [ $rc -eq 5 ] || { echo "$out" >&2; exit 1; }; }
end=$(date +%s.%N)
"$zkengine" check 1:1 | tail -1
written=$(echo "$out" | sed -n 's/.* \([0-9.]*\) MiB written.*/\1/p' | tail -1)
seconds=$(echo "$end - $start" | bc)
echo "$out" | grep "now" || true
printf 'shrink of a 1 GiB volume to its minimum: %.1f s, %s MiB moved, %.1f MiB/s\n' "$seconds" "$written" \
  "$(echo "$written / $seconds" | bc -l)"
