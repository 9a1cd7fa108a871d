#!/usr/bin/env bash
# Mutation campaign over volumes and images, run by hand (never by CI), best with a sanitizer build:
#   cmake -S . -B build-asan -G Ninja -DZK_SANITIZE=ON && cmake --build build-asan --target zkengine zkimg
#   tests/tools/hostile_campaign.sh build-asan/bin [CASES] [SEED]
# Disks laid out by sfdisk with its defaults carry volumes made by the Debian tools (FAT12, FAT16,
# FAT32, NTFS, ext2 with the features the engine carries, ext4 with mke2fs' defaults, swap); images
# are made of them by zkengine and zkimg (plain and encrypted). Each case copies one of them,
# changes a few bytes of its metadata (or anywhere), and runs it through list, check (answering
# no), fat ls -r, image create, image verify and restore (disks), or zkimg list, verify, extract and
# zkengine image verify and restore (images). A case fails on a sanitizer report, a crash, a hang
# (no end within the timeout) or a change to a disk that only read-only commands were given.
# Failing cases are kept under WORK/failed with the commands that failed; the figures are printed
# at the end.
set -u
bin=${1:?folder of zkengine and zkimg, e.g. build-asan/bin}
cases=${2:-2000}
seed=${3:-81}
bin=$(cd "$bin" && pwd)
work=${WORK:-${TMPDIR:-/tmp}/zk-campaign.$$}
limit=${TIMEOUT:-30}
export PATH="$PATH:/sbin:/usr/sbin"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:exitcode=99}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:exitcode=98}
mkdir -p "$work/base" "$work/failed"
cd "$work" || exit 1
RANDOM=$seed

say() { printf '%s\n' "$*" >&2; }

# ---- the base disks and images ----
disk() {  # NAME MIB TYPE
  rm -f "base/$1.img"
  truncate -s "$2M" "base/$1.img"
  printf 'type=%s\n' "$3" | sfdisk -q "base/$1.img" >/dev/null
}
fill_fat() {  # NAME: a small tree with long names, nested folders and some larger files
  local at="base/$1.img@@1M"
  mmd -i "$at" ::DIR ::DIR/SUB "::Long folder name" 2>/dev/null
  for i in 1 2 3 4 5; do
    head -c $((i * 7000)) /dev/urandom > tree.bin
    mcopy -i "$at" tree.bin "::DIR/F$i.BIN" && mcopy -i "$at" tree.bin "::Long folder name/file number $i.dat"
  done
  head -c 300000 /dev/urandom > tree.bin && mcopy -i "$at" tree.bin ::DIR/SUB/BIG.BIN
  rm -f tree.bin
}
say "making the base volumes in $work"
disk fat12 4 1 && mkfs.fat -F 12 --offset 2048 base/fat12.img 3072 >/dev/null && fill_fat fat12
disk fat16 32 6 && mkfs.fat -F 16 --offset 2048 base/fat16.img 31744 >/dev/null && fill_fat fat16
disk fat32 64 c && mkfs.fat -F 32 --offset 2048 base/fat32.img 64512 >/dev/null && fill_fat fat32
mkdir -p tree/etc tree/data && head -c 200000 /dev/urandom > tree/data/big && echo '/dev/sda1 / ext2 defaults 0 1' > tree/etc/fstab
disk ext2 16 83 && mke2fs -q -F -t ext2 -O none,filetype,sparse_super,large_file -I 128 -d tree -E offset=1048576 base/ext2.img 15360k
disk ext4 16 83 && mke2fs -q -F -t ext4 -E offset=1048576 base/ext4.img 15360k
rm -rf tree
disk swap 8 82 && dd if=/dev/zero of=swap.part bs=1M count=7 status=none && mkswap -L campaign swap.part >/dev/null &&
  dd if=swap.part of=base/swap.img bs=1M seek=1 conv=notrunc status=none && rm -f swap.part
disks=(fat12 fat16 fat32 ext2 ext4 swap)
if command -v mkntfs >/dev/null; then
  disk ntfs 32 7 && dd if=/dev/zero of=ntfs.part bs=1M count=31 status=none && mkntfs -Q -F -q ntfs.part >/dev/null 2>&1 &&
    dd if=ntfs.part of=base/ntfs.img bs=1M seek=1 conv=notrunc status=none && disks+=(ntfs)
  rm -f ntfs.part
fi
ZK_DISKS=base/fat16.img "$bin/zkengine" image create base/fat16-engine.zki --disk 1 --compress none >/dev/null 2>&1
ZK_DISKS=base/ext2.img "$bin/zkengine" image create base/ext2-engine.zki --disk 1 --compress zlib1 >/dev/null 2>&1
dd if=base/fat16.img of=part.raw bs=1M skip=1 status=none
echo campaign > base/pw
"$bin/zkimg" create base/plain.zki --part part.raw --fs 1 --type 6 >/dev/null 2>&1
"$bin/zkimg" create base/sealed.zki --part part.raw --fs 1 --type 6 --password-file base/pw >/dev/null 2>&1
"$bin/zkimg" create base/repair.zki --part part.raw --fs 1 --type 6 --repair --compress lzs >/dev/null 2>&1
rm -f part.raw
images=(fat16-engine ext2-engine plain sealed repair)

# ---- mutations ----
put_bytes() {  # FILE OFFSET COUNT: random bytes, or a word of an edge value
  local v
  case $((RANDOM % 4)) in
    0) v='\x00\x00\x00\x00' ;;
    1) v='\xff\xff\xff\xff' ;;
    2) v='\xff\xff\xff\x7f' ;;
    *) v=$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((RANDOM % 256)) $((RANDOM % 256)) $((RANDOM % 256)) $((RANDOM % 256))) ;;
  esac
  printf "$v" | head -c "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
mutate_disk() {  # FILE: mostly the first MiB of the partition (boot sector, FATs, tables, superblocks)
  local n=$((1 + RANDOM % 6)) size at
  size=$(stat -c %s "$1")
  for ((k = 0; k < n; k++)); do
    case $((RANDOM % 5)) in
      0) at=$((RANDOM % 512)) ;;                                  # the MBR
      1) at=$((1048576 + RANDOM % 4096)) ;;                       # boot sector, superblock, header
      2) at=$((1048576 + (RANDOM * 32768 + RANDOM) % 1048576)) ;; # FATs, descriptors, bitmaps, directories
      *) at=$(((RANDOM * 32768 + RANDOM) * 8 % size)) ;;           # anywhere
    esac
    put_bytes "$1" "$at" $((1 + RANDOM % 4))
  done
}
mutate_image() {
  local n=$((1 + RANDOM % 4)) size at
  size=$(stat -c %s "$1")
  for ((k = 0; k < n; k++)); do
    case $((RANDOM % 4)) in
      0) at=$((RANDOM % 256)) ;;                  # the first frame's header
      1) at=$((RANDOM % 16384)) ;;                # directory copy and records
      *) at=$(((RANDOM * 32768 + RANDOM) % size)) ;;
    esac
    put_bytes "$1" "$at" $((1 + RANDOM % 4))
  done
  [ $((RANDOM % 8)) -eq 0 ] && head -c $((1 + RANDOM % 1000)) /dev/urandom >> "$1"  # appended bytes
}

# ---- running ----
total=0 failed=0 hangs=0 reports=0 crashes=0 writes=0 runs=0 refused=0
declare -A verdicts
run() {  # CASE LABEL ENV... -- COMMAND...: runs one command of a case and judges it
  local c=$1 label=$2 rc
  shift 2
  runs=$((runs + 1))
  timeout "$limit" env "$@" >"case/$label.out" 2>"case/$label.err" </dev/null
  rc=$?
  verdicts[$rc]=$((${verdicts[$rc]:-0} + 1))
  local why=
  if [ $rc -eq 124 ]; then why=hang; hangs=$((hangs + 1))
  elif grep -q 'AddressSanitizer\|runtime error:\|LeakSanitizer' "case/$label.err"; then why=sanitizer; reports=$((reports + 1))
  elif [ $rc -gt 128 ] || [ $rc -eq 99 ] || [ $rc -eq 98 ]; then why="crash($rc)"; crashes=$((crashes + 1))
  fi
  [ $rc -ne 0 ] && refused=$((refused + 1))
  if [ -n "$why" ]; then
    mkdir -p "failed/$c" && cp -r case/. "failed/$c/" && printf '%s: %s\n' "$why" "$*" >> "failed/$c/verdict"
    return 1
  fi
  return 0
}

for ((c = 1; c <= cases; c++)); do
  rm -rf case && mkdir case
  ok=1
  if [ $((RANDOM % 3)) -ne 0 ]; then
    name=${disks[$((RANDOM % ${#disks[@]}))]}
    cp --sparse=always "base/$name.img" case/disk.img
    mutate_disk case/disk.img
    before=$(md5sum < case/disk.img)
    d="ZK_DISKS=case/disk.img"
    run "$c" list $d "$bin/zkengine" list || ok=0
    run "$c" check $d "$bin/zkengine" --no check 1:1 || ok=0
    case $name in fat*) run "$c" ls $d "$bin/zkengine" fat ls 1:1 / -r || ok=0 ;; esac
    run "$c" create $d "$bin/zkengine" image create case/out.zki --disk 1 --compress lzs || ok=0
    if [ -f case/out.zki ]; then
      run "$c" verify $d "$bin/zkengine" image verify case/out.zki --disk 1 || ok=0
    fi
    if [ "$(md5sum < case/disk.img)" != "$before" ]; then
      writes=$((writes + 1)) ok=0
      mkdir -p "failed/$c" && cp -r case/. "failed/$c/" && echo "a read-only run changed the disk" >> "failed/$c/verdict"
    fi
    if [ -f case/out.zki ]; then
      truncate -s 64M case/target.img && printf 'label: dos\n' | sfdisk -q case/target.img >/dev/null
      printf '%s writable\n' "$work/case/target.img" > case/target.map
      run "$c" restore "ZK_DISKMAP=case/target.map" "$bin/zkengine" --yes image restore case/out.zki --disk 1 || ok=0
    fi
    label="$name"
  else
    name=${images[$((RANDOM % ${#images[@]}))]}
    cp "base/$name.zki" case/image.zki 2>/dev/null || continue
    mutate_image case/image.zki
    pw=; [ "$name" = sealed ] && pw="--password-file base/pw"
    run "$c" zlist "$bin/zkimg" list case/image.zki $pw || ok=0
    run "$c" zverify "$bin/zkimg" verify case/image.zki $pw || ok=0
    run "$c" zextract "$bin/zkimg" extract case/image.zki 1 case/part.raw $pw || ok=0
    if [ "$name" != sealed ]; then
      cp --sparse=always base/fat16.img case/source.img
      run "$c" everify ZK_DISKS=case/source.img "$bin/zkengine" image verify case/image.zki --disk 1 || ok=0
      truncate -s 64M case/target.img && printf 'label: dos\n' | sfdisk -q case/target.img >/dev/null
      printf '%s writable\n' "$work/case/target.img" > case/target.map
      run "$c" erestore ZK_DISKMAP=case/target.map "$bin/zkengine" --yes image restore case/image.zki --disk 1 || ok=0
    fi
    label="image $name"
  fi
  total=$((total + 1))
  [ $ok -eq 0 ] && failed=$((failed + 1)) && say "case $c ($label): failed, kept in $work/failed/$c"
  [ $((c % 100)) -eq 0 ] && say "$c cases, $runs runs, $failed failed"
done
rm -rf case
say ""
echo "cases $total, command runs $runs (non-zero exits $refused), failed cases $failed"
echo "hangs $hangs, sanitizer reports $reports, crashes $crashes, read-only runs that changed a disk $writes"
printf 'exit codes:'; for rc in "${!verdicts[@]}"; do printf ' %s:%s' "$rc" "${verdicts[$rc]}"; done; echo
echo "work folder: $work (remove it when done)"
[ $failed -eq 0 ]
