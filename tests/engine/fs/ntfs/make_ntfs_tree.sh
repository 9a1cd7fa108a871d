#!/bin/sh
# Builds an NTFS partition with a directory tree the way users have one: mkntfs -Q with the given
# cluster size over a 48 MiB partition image, filled through the ntfs-3g driver (names in the POSIX
# name space, as Linux writes them), 8.3 names given through its "system.ntfs_dos_name" attribute
# (a Win32 name with a DOS name beside it, and a name valid in both), and ntfscp:
#   a\b\...\l\leaf.txt   a tree 12 directories deep
#   Long File Name.txt   Win32 name with the DOS name LONGFI~1.TXT
#   UPPER.TXT            one name in the Win32 and DOS name space
#   big\f00000..f04999   5,000 empty files: an index of many blocks and levels
#   data\r0..r5          files of 0 to 300,000 bytes, written by ntfscp (POSIX names)
#   make_ntfs_tree.sh DIR CLUSTER_BYTES
# Writes DIR/part.img and the source files in DIR/src. Exits 77 when the driver cannot mount (no
# FUSE): the callers skip.
set -eu
dir=$1
cluster=$2
PATH="$PATH:/sbin:/usr/sbin"
mkdir -p "$dir/src" "$dir/mnt"
cd "$dir"
rm -f part.img
truncate -s 48M part.img
mkntfs -q -F -Q -c "$cluster" -L Tree -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1
if ! ntfs-3g part.img mnt >/dev/null 2>&1; then
  rmdir mnt
  exit 77
fi
trap 'umount mnt 2>/dev/null || true' EXIT
mkdir -p mnt/a/b/c/d/e/f/g/h/i/j/k/l
echo leaf > mnt/a/b/c/d/e/f/g/h/i/j/k/l/leaf.txt
echo long > "mnt/Long File Name.txt"
echo upper > mnt/UPPER.TXT
mkdir mnt/big mnt/data
python3 - <<'PY'
import os
os.setxattr('mnt/Long File Name.txt', 'system.ntfs_dos_name', b'LONGFI~1.TXT')
os.setxattr('mnt/UPPER.TXT', 'system.ntfs_dos_name', b'UPPER.TXT')
for i in range(5000):
    open('mnt/big/f%05d' % i, 'w').close()
PY
umount mnt
trap - EXIT
rmdir mnt
for n in 0 1 700 5000 70000 300000; do
  head -c "$n" /dev/urandom > "src/r$n"
  ntfscp -q part.img "src/r$n" "/data/r$n"
done
