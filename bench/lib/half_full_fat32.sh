# Sourced by the image benchmarks: make_half_full_fat32 DISK PART MIB WORK makes DISK, MIB MiB laid
# out by sfdisk with one FAT32 partition from 1 MiB to the end, half of it in files of four kinds
# (random, text, programs, mostly zeros), and PART, a copy of that partition alone.
make_half_full_fat32() {
  local disk=$1 part=$2 mib=$3 work=$4 quarter files programs i
  rm -f "$disk" "$part"
  truncate -s "${mib}M" "$disk"
  printf 'label: dos\n,,c\n' | sfdisk -q "$disk"
  mkfs.fat -F 32 -n BENCH --offset 2048 "$disk" $(((mib - 1) * 1024)) >/dev/null
  quarter=$((mib / 8))  # MiB of each kind: four kinds make half the disk
  files="$work/files"
  mkdir -p "$files"/random "$files"/text "$files"/programs "$files"/sparse
  programs=$(ls /usr/bin/* /usr/lib/x86_64-linux-gnu/*.so* 2>/dev/null | head -400 || true)
  for ((i = 0; i < quarter / 16; i++)); do
    head -c 16777216 /dev/urandom >"$files/random/r$i.bin"
    yes "line $i of a text file: the partition image keeps the used blocks in ascending order" |
      head -c 16777216 >"$files/text/t$i.txt" || true
    cat $programs 2>/dev/null | tail -c +$((i * 1048576 + 1)) | head -c 16777216 >"$files/programs/p$i.bin" || true
    { head -c 1048576 /dev/urandom; head -c 15728640 /dev/zero; } >"$files/sparse/s$i.dat"
  done
  mcopy -s -i "$disk@@1M" "$files"/random "$files"/text "$files"/programs "$files"/sparse ::/
  rm -rf "$files"
  dd if="$disk" of="$part" bs=1M skip=1 status=none
}
