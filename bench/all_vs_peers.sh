#!/bin/bash
# Every engine-against-peer benchmark in one run, with one table of ratios at the end: the NTFS
# shrink and grow against ntfsresize, the ext2 check, grow and shrink against e2fsck and resize2fs,
# the FAT32 shrink and grow against fatresize, the formats against mkfs.fat, mkfs.ext2 and mkntfs -Q,
# a FAT32 partition copy (same size and into 3/4 of the room) against partclone.fat, and a FAT
# cluster-size change against rebuilding the volume with mcopy and mkfs.fat. Each script judges its
# results with the Debian checker and the files' hashes; a row whose script reports a failure is
# marked so. The ratio is zkengine's time over the peer's (below 1 is faster); the limit is 1.5,
# 3 for formats. Times that include syncs mean something only on a file system backed by a real
# disk: point WORK_DIR (or BENCH_DIR) at one. Each script's whole output is kept in LOG_DIR. The
# NTFS rows run on a volume half full of some 2 files a MiB of the sizes a used volume has, and
# print the syncs each tool made beside its time. --load (or DISK_LOAD=1) keeps the disk busy
# (another process writing 64 MiB and syncing, over and over, in the work folder) while the tools
# of each row run, so that the ratios under load are measured too; run once without and once with.
# The work folder must lie on a disk: a folder in memory (tmpfs) is refused, as its syncs cost
# nothing.
#
#   bench/all_vs_peers.sh [--load] [BUILD_DIR] [WORK_DIR] [LOG_DIR]
set -u
if [ "${1:-}" = --load ]; then
  export DISK_LOAD=1
  shift
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
work=${2:-${BENCH_DIR:-/var/tmp}}
logs=${3:-$(mktemp -d "${TMPDIR:-/tmp}/all_vs_peers.XXXXXX")}
mkdir -p "$logs"
if [ "$(df --output=fstype "$work" | tail -1)" = tmpfs ]; then
  echo "all_vs_peers: $work is in memory (tmpfs); name a folder on a disk as WORK_DIR" >&2
  exit 2
fi
export BENCH_DIR=$work TMPDIR=$work PATH="$PATH:/sbin:/usr/sbin"

run() { # name, script, arguments...
  local name=$1 script=$2
  shift 2
  echo "$(date +%T) $name (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  bash "$here/$script" "$@" >"$logs/$name.log" 2>&1
  echo $? >"$logs/$name.status"
}
FILES=4096 run ntfs_resize ntfs_resize_vs_ntfsresize.sh "$build" 2048 "$work"
run ext2 ext2_check_resize_vs_e2fsprogs.sh "$build" 3
run fat_resize fat_resize_vs_fatresize.sh "$build"
run format format_vs_mkfs.sh "$build" - 3 "$work"
run ntfs_format ntfs_format_vs_mkntfs.sh "$build" 3 "$work"
run copy copy_vs_partclone.sh "$build" 2048 "$work"
run cluster fat_cluster_change_vs_grow.sh "$build"

# A row: name, zkengine seconds, peer seconds, limit, the log whose failures it shares, the syncs
# of each tool where the script counts them, and the MiB each tool's image holds afterwards where
# the script measures them (formats).
rows=$logs/rows
: >"$rows"
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "${6:--}" "${7:--}" "${8:--}" "${9:--}" >>"$rows"; }
num() { sed 's/s$//; s/^\./0./'; }
failed() { # log: 0 when the script ended well and reported no failed check
  [ "$(cat "$logs/$1.status")" = 0 ] && ! grep -qiE 'FAILED|NOT CLEAN|DIFFER|failed \(' "$logs/$1.log"
}

l=$logs/ntfs_resize.log
read -r zs zg zss zgs < <(awk '$1 == "zkengine" { print $2, $3, $4, $5 }' "$l")
read -r ps pg pss pgs < <(awk '$1 == "ntfsresize" { print $2, $3, $4, $5 }' "$l")
row "NTFS shrink / ntfsresize" "$zs" "$ps" 1.5 ntfs_resize "$zss" "$pss"
row "NTFS grow / ntfsresize" "$zg" "$pg" 1.5 ntfs_resize "$zgs" "$pgs"

l=$logs/ext2.log
for op in check grow shrink; do
  z=$(awk -v op="$op" '$1 == op { print $3 }' "$l" | num)
  p=$(awk -v op="$op" '$1 == op { print $(op == "check" ? 6 : 5) }' "$l" | num)
  peer=resize2fs
  [ "$op" = check ] && peer="e2fsck -fn"
  read -r zy py < <(sed -n "s|^$op .*syncs: \([0-9-]*\) / \([0-9-]*\)$|\1 \2|p" "$l")
  row "ext2 $op / $peer" "$z" "$p" 1.5 ext2 "${zy:-}" "${py:-}"
done

l=$logs/fat_resize.log
for op in shrink grow; do
  z=$(sed -n "s/^$op .*engine \([0-9.]*\)s.*/\1/p" "$l" | num)
  p=$(sed -n "s/^$op .*fatresize \([0-9.]*\)s.*/\1/p" "$l" | num)
  row "FAT32 $op / fatresize" "$z" "$p" 1.5 fat_resize
done

l=$logs/format.log
while read -r fs gib z zy zm p py pm; do
  peer=mkfs.fat
  [ "$fs" = ext2 ] && peer=mkfs.ext2
  row "$([ "$fs" = fat32 ] && echo FAT32 || echo ext2) format $gib GiB / $peer" "$z" "$p" 3 format "$zy" "$py" "$zm" "$pm"
done < <(awk '($1 == "fat32" || $1 == "ext2") && $2 ~ /^[0-9]+$/ { print $1, $2, $3, $4, $5, $6, $7, $8 }' "$l")

l=$logs/ntfs_format.log
while read -r size unit z zy zm p py pm; do
  row "NTFS format $size $unit / mkntfs -Q" "$z" "$p" 3 ntfs_format "$zy" "$py" "$zm" "$pm"
done < <(awk '$2 == "GiB" || $2 == "TiB" { print $1, $2, $5, $6, $7, $8, $9, $10 }' "$l")

l=$logs/copy.log
p=$(sed -n 's/.*partclone.fat -b: *\([0-9.]*\)s.*/\1/p' "$l" | num)
py=$(sed -n 's/.*partclone.fat -b: .*syncs \([0-9-]*\)$/\1/p' "$l")
z=$(sed -n 's/.*zkengine copy (same size): *\([0-9.]*\)s.*/\1/p' "$l" | num)
zy=$(sed -n 's/.*zkengine copy (same size): .*syncs \([0-9-]*\)$/\1/p' "$l")
row "FAT32 copy / partclone.fat" "$z" "$p" 1.5 copy "$zy" "$py"
z=$(sed -n 's/.*zkengine copy (3\/4 of the room): *\([0-9.]*\)s.*/\1/p' "$l" | num)
zy=$(sed -n 's/.*zkengine copy (3\/4 of the room): .*syncs \([0-9-]*\)$/\1/p' "$l")
row "FAT32 copy into 3/4 / partclone.fat" "$z" "$p" 1.5 copy "$zy" "$py"

l=$logs/cluster.log
read -r z zy < <(awk '$2 == "--cluster-size" { print $4, $6 }' "$l")
read -r p py < <(awk '$1 == "rebuild:" { print $6, $8 }' "$l")
row "FAT cluster-size change / rebuild" "$z" "$p" 1.5 cluster "$zy" "$py"

echo
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg); disk load: $([ "${DISK_LOAD:-0}" = 1 ] && echo on || echo off);" \
  "work folder $work (df: $(df --output=source,fstype "$work" | tail -1)); logs in $logs"
printf '%-40s %10s %10s %7s %6s %8s %11s  %s\n' "row" "zkengine_s" "peer_s" "ratio" "limit" "syncs" "MiB_written" "verdict"
bad=0
while IFS=$'\t' read -r name z p limit log zsyncs psyncs zmib pmib; do
  if [ -z "$z" ] || [ -z "$p" ]; then
    printf '%-40s %10s %10s %7s %6s  %s\n' "$name" "${z:--}" "${p:--}" "-" "$limit" "NO FIGURE (see $log.log)"
    bad=1
    continue
  fi
  ratio=$(echo "scale=2; $z / $p" | bc -l)
  verdict=ok
  [ "$(echo "$ratio > $limit" | bc -l)" = 1 ] && verdict="ABOVE THE LIMIT" && bad=1
  failed "$log" || { verdict="$verdict; CHECK FAILED (see $log.log)"; bad=1; }
  printf '%-40s %10.3f %10.3f %7.2f %6s %8s %11s  %s\n' "$name" "$z" "$p" "$ratio" "$limit" "$zsyncs/$psyncs" "$zmib/$pmib" "$verdict"
done <"$rows"
exit $bad
