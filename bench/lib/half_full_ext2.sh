# Sourced by the image benchmarks: make_half_full_ext2 DISK PART MIB WORK makes DISK, MIB MiB laid
# out by sfdisk with one Linux partition from 1 MiB to the end holding an ext2 volume (the features
# the engine carries: mke2fs -O none,filetype,sparse_super,large_file -I 128) filled by mke2fs -d
# with half its size in files of four kinds (random, text, programs, mostly zeros), and PART, a copy
# of that partition alone.
. "$(dirname "${BASH_SOURCE[0]}")/half_full_files.sh"
make_half_full_ext2() {
  local disk=$1 part=$2 mib=$3 files=$4/files f
  half_full_disk "$disk" "$part" "$mib" 83 "$files"
  # mke2fs -d leaves all-zero blocks out as holes: each 4 KiB of the mostly-zero files gets one
  # byte, so that they take their whole size as on the FAT volumes.
  for f in "$files"/sparse/*.dat; do
    { head -c 1048576 /dev/urandom; perl -e 'print "\0" x 4095, "\n" for 1 .. 3840'; } >"$f"
  done
  mke2fs -q -F -t ext2 -O none,filetype,sparse_super,large_file -I 128 -L BENCH -d "$files" \
    -E offset=1048576 "$disk" $(((mib - 1) * 1024))k 2>/dev/null
  half_full_partition "$disk" "$part" "$files"
}
