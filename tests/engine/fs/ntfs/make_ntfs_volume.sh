#!/bin/sh
# Builds an NTFS test disk the way users have one: a 32 MiB disk partitioned by sfdisk with its
# defaults (one partition of type 7 from 1 MiB to the end), formatted by mkntfs with the given
# cluster size, and filled by the ntfs-3g tools:
#   tiny, small      resident files (0 and 700 bytes)
#   big              1.5 MiB written whole
#   frag, other      files whose clusters alternate on disk (allocated in turns, then written)
#   sparse           3000 bytes, a hole, a cluster allocated far out, then extended by truncation:
#                    bytes past the initialized size read as zeros
#   many             a sparse file of so many runs that its $DATA spreads over extension records
#                    through an attribute list
#   make_ntfs_volume.sh DIR CLUSTER_BYTES
# Writes DIR/disk.img, DIR/part.img (the partition alone, for the ntfs-3g tools), the source files
# in DIR/src and "name inode" lines in DIR/inodes.
set -eu
dir=$1
cluster=$2
PATH="$PATH:/sbin:/usr/sbin"
mkdir -p "$dir/src"
cd "$dir"
truncate -s 32M disk.img
printf 'label: dos\n,,7\n' | sfdisk -q disk.img
start=$(sfdisk -d disk.img | sed -n 's/.*start= *\([0-9]*\),.*/\1/p')
size=$(sfdisk -d disk.img | sed -n 's/.*size= *\([0-9]*\),.*/\1/p')
rm -f part.img
truncate -s $((size * 512)) part.img
mkntfs -q -F -Q -c "$cluster" -L "Zk Vol $cluster" -p "$start" -H 255 -S 63 part.img >/dev/null 2>&1

: > src/tiny
head -c 700 /dev/urandom > src/small
head -c 1572864 /dev/urandom > src/big
ntfscp -q part.img src/tiny tiny
ntfscp -q part.img src/small small
ntfscp -q part.img src/big big

# Clusters of frag and other alternate: three for frag, one for other, twelve times.
ntfscp -q part.img src/tiny frag
ntfscp -q part.img src/tiny other
i=0
while [ $i -lt 12 ]; do
  ntfsfallocate -o $((i * 3 * cluster)) -l $((3 * cluster)) part.img /frag >/dev/null 2>&1
  ntfsfallocate -o $((i * cluster)) -l "$cluster" part.img /other >/dev/null 2>&1
  i=$((i + 1))
done
head -c $((36 * cluster)) /dev/urandom > src/frag
head -c $((12 * cluster - 100)) /dev/urandom > src/other
ntfscp -q part.img src/frag frag
ntfscp -q part.img src/other other

head -c 3000 /dev/urandom > src/sparse
ntfscp -q part.img src/sparse sparse
ntfsfallocate -o $((40 * cluster)) -l "$cluster" part.img /sparse >/dev/null 2>&1
printf 'x' > src/one
ntfscp -q part.img src/one many
i=1
while [ $i -le 140 ]; do
  ntfsfallocate -o $((i * 2 * cluster)) -l "$cluster" part.img /many >/dev/null 2>&1
  i=$((i + 1))
done

: > inodes
for name in tiny small big frag other sparse many; do
  inode=$(ntfsinfo -F "/$name" part.img 2>/dev/null | sed -n 's/^Dumping Inode \([0-9]*\).*/\1/p' | head -n 1)
  echo "$name $inode" >> inodes
done
# The sparse file grows by truncation past its allocation: the new part is not initialized.
sparse_inode=$(sed -n 's/^sparse //p' inodes)
ntfstruncate part.img "$sparse_inode" 0x80 $((44 * cluster + 123)) >/dev/null 2>&1
dd if=part.img of=disk.img bs=512 seek="$start" conv=notrunc,sparse status=none
echo "$start" > start
