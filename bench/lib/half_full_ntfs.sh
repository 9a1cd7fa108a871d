# Sourced by the NTFS image benchmarks: make_half_full_ntfs DISK PART MIB WORK makes DISK, MIB MiB
# laid out by sfdisk with one NTFS partition (type 7) from 1 MiB to the end, formatted by mkntfs -Q
# with its defaults and filled half by ntfscp with files of four kinds (random, text, programs,
# mostly zeros), and PART, a copy of that partition alone.
. "$(dirname "${BASH_SOURCE[0]}")/half_full_files.sh"
make_half_full_ntfs() {
  local disk=$1 part=$2 mib=$3 files=$4/files f
  half_full_disk "$disk" "$part" "$mib" 7 "$files"
  truncate -s $(((mib - 1) * 1048576)) "$part"
  mkntfs -Q -F -q -L BENCH -p 2048 "$part" >/dev/null 2>&1
  for f in "$files"/*/*; do ntfscp -q "$part" "$f" "$(basename "$f")"; done
  rm -rf "$files"
  dd if="$part" of="$disk" bs=1M seek=1 conv=notrunc status=none
}
