# Sourced by the image benchmarks: make_mixed_files DIR MIB writes about MIB MiB of files in equal
# parts of four kinds into DIR/random, DIR/text, DIR/programs and DIR/sparse (16 MiB files: random
# bytes, repeated text lines, the machine's own programs and libraries, one random MiB then zeros).
make_mixed_files() {
  local files=$1 mib=$2 quarter programs i
  quarter=$((mib / 4))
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
