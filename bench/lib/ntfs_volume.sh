# Sourced by the NTFS benchmarks: a volume that holds many real-sized files, made and judged the
# same way by every one of them. Needs real_sized_files.sh sourced before it (md5_tree).
#
# ntfs_tools_present: says which tool is missing and fails, else nothing.
ntfs_tools_present() {
  local t
  export PATH="$PATH:/sbin:/usr/sbin"
  for t in sfdisk mkntfs ntfscp ntfscat ntfsresize perl; do
    command -v $t >/dev/null || { echo "$t is missing (apt-get install ntfs-3g fdisk)" >&2; return 1; }
  done
}

# ntfs_fill_volume PART MNT FILES SUMS CLUSTER FILLER_MIB: formats the partition image PART with
# mkntfs (CLUSTER bytes a cluster; "" for its default) and copies the tree FILES into it through
# the ntfs-3g driver, or with ntfscp one file at a time where FUSE is missing. With FILLER_MIB > 0 a
# filler file of that size is written first and removed after, so that the files lie above the low
# part of the free room. SUMS holds md5_tree of FILES and follows where the files land (ntfscp puts
# every one in the root; a filler it wrote stays, below the files).
ntfs_fill_volume() {
  local part=$1 mnt=$2 files=$3 sums=$4 cluster=$5 filler=$6
  mkntfs -q -F -Q ${cluster:+-c "$cluster"} -p 2048 -H 255 -S 63 "$part" >/dev/null 2>&1
  mkdir -p "$mnt"
  if ntfs-3g "$part" "$mnt" 2>/dev/null; then
    [ "$filler" -gt 0 ] && head -c $((filler * 1048576)) /dev/zero >"$mnt/filler"
    cp -r "$files/." "$mnt/"
    rm -f "$mnt/filler"
    umount "$mnt"
  else
    [ "$filler" -gt 0 ] && ntfscp -q "$part" <(head -c $((filler * 1048576)) /dev/zero) filler
    (cd "$files" && find . -type f | while read -r f; do ntfscp -q "$part" "$f" "$(basename "$f")"; done)
    sed -i 's|  \./d[0-9]*/|  ./|' "$sums"
    sort -k2 -o "$sums" "$sums"
  fi
}

# ntfs_real_disk DISK PART MIB FILES WORK [CLUSTER] [FILLER_MIB] [FILES_MIB]: DISK, a sparse disk
# of MIB MiB laid out by sfdisk with one partition of type 7 from 1 MiB to its end, formatted by
# mkntfs and holding FILES files of the sizes a used volume has, FILES_MIB MiB in all (default half
# the disk; see real_sized_files.sh), above a removed filler of FILLER_MIB (default none);
# PART, that partition alone; WORK/sums, every file's md5 as ntfs_check_volume judges them;
# WORK/sizes, every file's size in bytes. The
# hook for a benchmark that wants the NTFS volume the resize benchmarks use.
ntfs_real_disk() {
  local disk=$1 part=$2 mib=$3 files=$4 work=$5 cluster=${6:-} filler=${7:-0} total=${8:-$(($3 / 2))}
  rm -f "$disk" "$part"
  truncate -s "${mib}M" "$disk"
  printf 'label: dos\n,,7\n' | sfdisk -q "$disk"
  truncate -s $(((mib - 1) * 1048576)) "$part"
  rm -rf "$work/files"
  real_sized_files "$work/files" "$files" "$total"
  md5_tree "$work/files" >"$work/sums"
  find "$work/files" -type f -printf '%s\n' >"$work/sizes"
  ntfs_fill_volume "$part" "$work/mnt" "$work/files" "$work/sums" "$cluster" "$filler"
  rm -rf "$work/files"
  dd if="$part" of="$disk" bs=1M seek=1 conv=notrunc,sparse status=none
}

# ntfs_check_volume PART LABEL SUMS MNT: ntfsresize -i -f accepts the partition image and every
# file has the md5 SUMS gives (read through the driver, else ntfscat); else says which failed
# and exits 1.
ntfs_check_volume() {
  local part=$1 label=$2 sums=$3 mnt=$4
  ntfsresize -i -f "$part" >/dev/null || { echo "$label: ntfsresize -i -f refuses the volume: FAILED" >&2; exit 1; }
  if ntfs-3g -o ro "$part" "$mnt" 2>/dev/null; then
    md5_tree "$mnt" >"$sums.now" || true
    umount "$mnt"
  else
    awk '{ print $2 }' "$sums" | while read -r f; do
      printf '%s  %s\n' "$(ntfscat -f "$part" "${f#./}" | md5sum | cut -d' ' -f1)" "$f"
    done >"$sums.now"
  fi
  # A filler that ntfscp left in the root is no file of the tree.
  grep -v '  \./filler$' "$sums.now" >"$sums.cmp" || true
  cmp -s "$sums.cmp" "$sums" || { echo "$label: a file changed: FAILED" >&2; exit 1; }
}

# ntfs_zkengine_minimum ZKENGINE MAP: the least size in sectors that zkengine offers for the first
# partition of the disk the map names (zkengine limits).
ntfs_zkengine_minimum() {
  ZK_DISKMAP="$2" "$1" limits 1:1 | sed -n 's/.*minimum \([0-9]*\),.*/\1/p'
}
