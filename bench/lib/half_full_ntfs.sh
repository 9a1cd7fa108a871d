# Sourced by the NTFS image benchmarks: make_half_full_ntfs DISK PART MIB WORK makes DISK, MIB MiB
# laid out by sfdisk with one NTFS partition (type 7) from 1 MiB to the end, formatted by mkntfs -Q
# with its defaults and filled half by ntfscp with files of four kinds (random, text, programs,
# mostly zeros), and PART, a copy of that partition alone.
make_half_full_ntfs() {
  local disk=$1 part=$2 mib=$3 work=$4 quarter files programs i f
  rm -f "$disk" "$part"
  truncate -s "${mib}M" "$disk"
  printf 'label: dos\n,,7\n' | sfdisk -q "$disk"
  truncate -s $(((mib - 1) * 1048576)) "$part"
  mkntfs -Q -F -q -L BENCH -p 2048 "$part" >/dev/null 2>&1
  quarter=$((mib / 8))  # MiB of each kind: four kinds make half the disk
  files="$work/files"
  mkdir -p "$files"
  programs=$(ls /usr/bin/* /usr/lib/x86_64-linux-gnu/*.so* 2>/dev/null | head -400 || true)
  for ((i = 0; i < quarter / 16; i++)); do
    head -c 16777216 /dev/urandom >"$files/r$i.bin"
    yes "line $i of a text file: the partition image keeps the used blocks in ascending order" |
      head -c 16777216 >"$files/t$i.txt" || true
    cat $programs 2>/dev/null | tail -c +$((i * 1048576 + 1)) | head -c 16777216 >"$files/p$i.bin" || true
    { head -c 1048576 /dev/urandom; head -c 15728640 /dev/zero; } >"$files/s$i.dat"
  done
  for f in "$files"/*; do ntfscp -q "$part" "$f" "$(basename "$f")"; done
  rm -rf "$files"
  dd if="$part" of="$disk" bs=1M seek=1 conv=notrunc status=none
}
