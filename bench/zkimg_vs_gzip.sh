#!/bin/bash
# Image store throughput against gzip: stores a raw file of mixed content (random, text, zeros,
# program code) as one partition with `zkimg create` in each compression mode and reads it back
# with `zkimg extract`, and compresses the same file with `gzip -1 -c` and `gunzip -c`.
# Run by hand, never by CI:  bench/zkimg_vs_gzip.sh [BUILD_DIR] [SIZE_MIB] [WORK_DIR]
set -euo pipefail
build=${1:-build}
mib=${2:-1024}
work=${3:-$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/zkimg-bench-XXXXXX")}
zkimg="$build/bin/zkimg"
[ -x "$zkimg" ] || { echo "no $zkimg: build first" >&2; exit 1; }
mkdir -p "$work"
raw="$work/mixed.raw"

# 16 MiB pieces: 4 MiB random, 4 MiB text, 4 MiB zeros, 4 MiB of programs.
programs=$(ls /usr/bin/* 2>/dev/null | head -200 || true)
: >"$raw"
for ((i = 0; i < mib / 16; i++)); do
  {
    head -c 4194304 /dev/urandom
    yes "sector $i of the partition image, cluster chain and directory entries" | head -c 4194304 || true
    head -c 4194304 /dev/zero
    cat $programs 2>/dev/null | tail -c +$((i * 65536 + 1)) | head -c 4194304 || true
  } >>"$raw"
done
sync
size=$(stat -c %s "$raw")
echo "input: $raw, $size bytes"

TIMEFORMAT='%R'
run() {  # label, command...
  local label=$1
  shift
  local t
  t=$({ time "$@" >/dev/null; } 2>&1 | tail -n 1)
  printf '%-28s %8ss  %8.1f MB/s\n' "$label" "$t" "$(echo "$size / 1000000 / $t" | bc -l)"
}

for mode in none lzs huffman zlib1 zlib5; do
  rm -f "$work"/img.*
  run "zkimg create $mode" "$zkimg" create "$work/img.zki" --part "$raw" --compress "$mode"
  stored=$(cat "$work"/img.* | wc -c)
  run "zkimg extract $mode" "$zkimg" extract "$work/img.zki" 1 "$work/back.raw"
  cmp -s "$raw" "$work/back.raw" || echo "MISMATCH in mode $mode"
  printf '%-28s %d bytes (%.1f%%)\n' "  image size" "$stored" "$(echo "100 * $stored / $size" | bc -l)"
done
rm -f "$work"/img.*
run "zkimg create zlib1 --repair" "$zkimg" create "$work/img.zki" --part "$raw" --compress zlib1 --repair
printf '%-28s %d bytes\n' "  image size" "$(cat "$work"/img.* | wc -c)"
rm -f "$work"/img.* "$work/back.raw"

run "gzip -1 -c" sh -c "gzip -1 -c '$raw' >'$work/mixed.gz'"
run "gunzip -c" sh -c "gunzip -c '$work/mixed.gz' >'$work/back.raw'"
cmp -s "$raw" "$work/back.raw" || echo "MISMATCH in gzip"
printf '%-28s %d bytes (%.1f%%)\n' "  gzip size" "$(stat -c %s "$work/mixed.gz")" "$(echo "100 * $(stat -c %s "$work/mixed.gz") / $size" | bc -l)"
rm -rf "$work"
