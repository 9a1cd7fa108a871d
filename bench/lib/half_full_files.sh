# Sourced by the image benchmarks' disk makers.
#
# half_full_disk DISK PART MIB TYPE FILES starts a disk of MIB MiB laid out by sfdisk with one
# partition of TYPE from 1 MiB to the end, and fills the folder FILES with MIB / 2 MiB of files of
# four kinds in as many folders (random, text, programs, mostly zeros), 16 MiB each; the caller
# makes the volume from them.
half_full_disk() {
  local disk=$1 part=$2 mib=$3 type=$4 files=$5 quarter programs i
  rm -f "$disk" "$part"
  truncate -s "${mib}M" "$disk"
  printf 'label: dos\n,,%s\n' "$type" | sfdisk -q "$disk"
  quarter=$((mib / 8))  # MiB of each kind: four kinds make half the volume
  mkdir -p "$files"/random "$files"/text "$files"/programs "$files"/sparse
  programs=$(ls /usr/bin/* /usr/lib/x86_64-linux-gnu/*.so* 2>/dev/null | head -400 || true)
  for ((i = 0; i < quarter / 16; i++)); do
    head -c 16777216 /dev/urandom >"$files/random/r$i.bin"
    yes "line $i of a text file: the partition image keeps the used blocks in ascending order" |
      head -c 16777216 >"$files/text/t$i.txt" || true
    cat $programs 2>/dev/null | tail -c +$((i * 1048576 + 1)) | head -c 16777216 >"$files/programs/p$i.bin" || true
    { head -c 1048576 /dev/urandom; head -c 15728640 /dev/zero; } >"$files/sparse/s$i.dat"
  done
}

# The files gone, PART becomes a copy of the partition alone.
half_full_partition() {
  local disk=$1 part=$2 files=$3
  rm -rf "$files"
  dd if="$disk" of="$part" bs=1M skip=1 status=none
}

# The benchmarks' timing: `timed CMD...` prints the wall seconds of the command (its output
# dropped), `row LABEL SECONDS BYTES` one line of the table, `size FILES...` their bytes together.
TIMEFORMAT='%R'
timed() {
  local t
  t=$({ time "$@" >/dev/null 2>&1; } 2>&1 | tail -n 1)
  echo "$t"
}
row() {
  printf '%-40s %8ss  %14s bytes\n' "$1" "$2" "$3"
}
size() { cat "$@" | wc -c; }
