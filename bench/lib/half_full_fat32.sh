# Sourced by the image benchmarks: make_half_full_fat32 DISK PART MIB WORK makes DISK, MIB MiB laid
# out by sfdisk with one FAT32 partition from 1 MiB to the end, half of it in files of four kinds
# (random, text, programs, mostly zeros), and PART, a copy of that partition alone.
. "$(dirname "${BASH_SOURCE[0]}")/half_full_files.sh"
make_half_full_fat32() {
  local disk=$1 part=$2 mib=$3 files=$4/files
  half_full_disk "$disk" "$part" "$mib" c "$files"
  mkfs.fat -F 32 -n BENCH --offset 2048 "$disk" $(((mib - 1) * 1024)) >/dev/null
  mcopy -s -i "$disk@@1M" "$files"/random "$files"/text "$files"/programs "$files"/sparse ::/
  half_full_partition "$disk" "$part" "$files"
}
