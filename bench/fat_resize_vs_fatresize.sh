#!/bin/sh
# A FAT resize by the engine against fatresize on the same volume: a sparse disk laid out by sfdisk
# with its partition in the first 60 %, a FAT volume made by mkfs.fat with its defaults, FILES
# small files in 50 directories plus a few large ones copied in by mtools, the first third of the
# data then deleted so that a shrink has to move clusters. Each tool works on its own copy; the
# figures are wall-clock seconds, the median of ROUNDS rounds (default 3), and fsck.fat -n must be
# clean after both.
#
#   bench/fat_resize_vs_fatresize.sh [BUILD_DIR] [FILES] [FAT_BITS] [DISK_MIB]
set -eu
build=${1:-build}
files=${2:-20000}
bits=${3:-32}
mib=${4:-2048}
bench=$(cd "$build" && pwd)/bin/fat_resize_bench
. "$(cd "$(dirname "$0")" && pwd)/lib/disk_load.sh"  # median
work=$(mktemp -d "${BENCH_DIR:-/tmp}"/fat_resize_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PATH="$PATH:/sbin:/usr/sbin" MTOOLS_SKIP_CHECK=1
img=$work/disk.img
part=$(( mib * 6 / 10 ))
truncate -s ${mib}M "$img"
printf ',%sMiB,%s\n' "$part" "$([ "$bits" = 32 ] && echo c || echo 6)" | sfdisk -q "$img"
mkfs.fat -F "$bits" --offset 2048 "$img" $(( part * 1024 )) >/dev/null
echo "filling with $files files ..." >&2
tree=$work/tree
mkdir -p "$tree/FILLER"
head -c $(( part * 1024 * 1024 / 4 )) /dev/zero > "$tree/FILLER/ZERO.BIN"
mcopy -s -i "$img@@1M" "$tree/FILLER" ::/
rm -rf "$tree"
d=0
per=$(( files / 50 ))
while [ $d -lt 50 ]; do
  mkdir -p "$tree/DIR$d"
  ( cd "$tree/DIR$d" && seq 1 $per | xargs -n 500 sh -c 'for i; do printf "file %s\n" "$i" > "F$i.TXT"; done' _ )
  d=$(( d + 1 ))
done
head -c 50M /dev/urandom > "$tree/BIG1.BIN"
head -c 30M /dev/urandom > "$tree/BIG2.BIN"
mcopy -s -i "$img@@1M" "$tree"/* ::/
mdeltree -i "$img@@1M" ::/FILLER
check() {
  dd if="$1" of="$work/part.img" bs=1M skip=1 conv=sparse status=none
  if fsck.fat -n "$work/part.img" >"$work/fsck.txt" 2>&1; then echo clean; else echo "NOT CLEAN: $(sed -n 2p "$work/fsck.txt")"; fi
}
seconds() { echo "$2 - $1" | bc; }
# One tool's change on its own copy: TOOL (ours, theirs), SIZE; its seconds on stdout.
change_of() {
  # The check of the last change left a partition's worth of copy to write back: each tool starts
  # on a quiet disk.
  sync
  start=$(date +%s.%N)
  if [ "$1" = ours ]; then
    "$bench" "$work/ours.img" "$2" >"$work/ours.txt" 2>&1 || { cat "$work/ours.txt" >&2; exit 1; }
  else
    fatresize -f -q -n 1 -s $(( $2 * 512 )) "$work/theirs.img" >"$work/theirs.txt" 2>&1 ||
      echo "fatresize: $(tail -1 "$work/theirs.txt")" >&2
  fi
  end=$(date +%s.%N)
  seconds "$start" "$end"
}

# ROUNDS rounds (default 3), each on fresh copies: the shrink, then the grow of what it left; the
# tools take turns to go first. Each row shows the median seconds; a volume that is not clean after
# any round is the row's verdict.
rounds=${ROUNDS:-3}
shrink=$(( part * 2048 * 7 / 10 ))
grow=$(( part * 2048 * 16 / 10 ))
ours_shrink="" ours_grow="" theirs_shrink="" theirs_grow=""
verdict_ours_shrink=clean verdict_ours_grow=clean verdict_theirs_shrink=clean verdict_theirs_grow=clean
r=0
while [ "$r" -lt "$rounds" ]; do
  r=$((r + 1))
  cp --sparse=always "$img" "$work/ours.img"
  cp --sparse=always "$img" "$work/theirs.img"
  for change in shrink grow; do
    eval "size=\$$change"
    if [ $((r % 2)) = 1 ]; then order="ours theirs"; else order="theirs ours"; fi
    for tool in $order; do
      t=$(change_of "$tool" "$size")
      eval "${tool}_$change=\"\$${tool}_$change $t\""
      v=$(check "$work/$tool.img")
      [ "$v" = clean ] || eval "verdict_${tool}_$change=\"\$v\""
    done
  done
done
for change in shrink grow; do
  eval "size=\$$change; o=\$(median \$ours_$change); t=\$(median \$theirs_$change); vo=\$verdict_ours_$change; vt=\$verdict_theirs_$change"
  echo "$change FAT$bits to $size sectors: engine ${o}s ($vo), fatresize ${t}s ($vt)"
done
