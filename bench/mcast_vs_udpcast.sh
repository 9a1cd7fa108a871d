#!/usr/bin/env bash
# Multicast send benchmark, run by hand as root (never by CI): the same file goes over the same
# bridge of veth pairs, in private network namespaces, once with mcsend to N test clients and once
# with udp-sender to N udp-receivers, for each N; then again with LOSS % of the UDP datagrams
# dropped at every receiver (an nftables rule in each receiver's namespace, the same for both
# tools). Every copy's SHA-256 is compared with the source's. Prints a table of throughputs, their
# ratio, each sender's processor time per GB (user + system, 10^9 bytes), the packets it sent again
# as a share of the stream's packets (as each sender counts them) beside the least a sender must
# send again (the share of packets that at least one receiver lost: 1 - (1 - LOSS)^N), and the
# datagrams the receivers' sockets dropped for want of buffer room (RcvbufErrors of /proc/net/snmp
# in the receivers' namespaces), with the machine's load average (each round's figures go to
# standard error as they come); then runs mcsend once more under `strace -c -f` and prints its
# system calls per data packet.
# With SENDER=zklmx32 our side is the server program itself, run unattended (/AUTO) on Qt's offscreen
# platform: the file sent (by both tools) is then an image, stored uncompressed by `zkengine image
# create` from a FAT32 partition holding SIZE_MB MiB of random files; its resent share comes from
# the figures line of its /LOG= file.
#
#   bench/mcast_vs_udpcast.sh [BUILD_DIR]      environment: SIZE_MB (256), CLIENTS ("8 16 32"),
#                                              LOSSES ("0 1"), ROUNDS (3), WORK (a folder for the files, /tmp),
#                                              SENDER (mcsend or zklmx32, default mcsend)
# Needs: iproute2, nftables, udpcast (udp-sender, udp-receiver); strace for the last line; with
# SENDER=zklmx32 also sfdisk, mkfs.fat and mcopy.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
netns=$(cd "$(dirname "$0")/.." && pwd)/tools/mcast-netns
size_mb=${SIZE_MB:-256}
clients_list=${CLIENTS:-8 16 32}
losses=${LOSSES:-0 1}
rounds=${ROUNDS:-3}
sender=${SENDER:-mcsend}
limit=900
case $sender in mcsend | zklmx32) ;; *) echo "SENDER is mcsend or zklmx32, not $sender" >&2; exit 1 ;; esac

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in udp-sender udp-receiver nft ip; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install udpcast nftables iproute2)" >&2; exit 1; }
done
id=b$$
work=$(mktemp -d "${WORK:-/tmp}/zk_bench.XXXXXX")
cleanup() { "$netns" down "$id" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
# A bench stopped by a signal exits through the cleanup too.
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$sender" = zklmx32 ]; then
  for tool in sfdisk mkfs.fat mcopy; do
    command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install fdisk dosfstools mtools)" >&2; exit 1; }
  done
  echo "making an image of a FAT32 partition holding ${size_mb} MiB of random files"
  # Room for the files, the FATs and the first MiB.
  disk_mb=$((size_mb + size_mb / 16 + 64))
  truncate -s "${disk_mb}M" "$work/disk.img"
  printf 'label: dos\n,,c\n' | sfdisk -q "$work/disk.img"
  mkfs.fat -F 32 --offset 2048 "$work/disk.img" $(((disk_mb - 1) * 1024)) >/dev/null
  left=$size_mb
  for k in $(seq 1 $(((size_mb + 255) / 256))); do
    piece=$((left < 256 ? left : 256))
    left=$((left - piece))
    head -c $((piece * 1024 * 1024)) /dev/urandom >"$work/PART$k.BIN"
    mcopy -i "$work/disk.img@@1048576" "$work/PART$k.BIN" ::/
    rm -f "$work/PART$k.BIN"
  done
  echo "$work/disk.img" >"$work/disk.map"
  ZK_DISKMAP="$work/disk.map" "$bin/zkengine" --yes /IFC image create "$work/source.zki" --disk 1 --compress none \
    >"$work/create.log" 2>&1 || { cat "$work/create.log" >&2; exit 1; }
  rm -f "$work/disk.img"
  # The copies are compared with the one file: an image in several span files is not.
  [ ! -e "$work/source.002" ] || { echo "the image took several span files: take a smaller SIZE_MB" >&2; exit 1; }
  mv "$work/source.zki" "$work/source"
  mkdir -p "$work/registry"
else
  echo "making a ${size_mb} MiB source file"
  head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/source"
fi
bytes=$(stat -c %s "$work/source")
source_hash=$(sha256sum "$work/source" | cut -d' ' -f1)
now() { date +%s.%N; }
gb=$(awk -v b="$bytes" 'BEGIN { print b / 1e9 }')
# Children's user + system seconds from the second line of bash's `times`.
cpu_of() { awk 'NR == 2 { t = 0; for (i = 1; i <= 2; ++i) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%.3f", t }' "$1"; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", (s > 0 ? b / s / 1e6 : 0) }'; }

# Runs one tool; prints "<session seconds> <transfer seconds> <sender CPU seconds> <resent %>
# <receive-buffer drops>" or "FAIL".
# MCSEND_PREFIX, when set, goes before mcsend (the strace run).
run() {  # tool n loss
  local tool=$1 n=$2 loss=$3 k pids=() start end transfer=0 t ok=1 drops=0 resent
  "$netns" up "$id" "$n"
  if [ "$loss" != 0 ]; then
    for k in $(seq 1 "$n"); do "$netns" loss "$id" "$k" "$loss"; done
  fi
  for k in $(seq 1 "$n"); do
    local ns
    ns=$("$netns" client "$id" "$k")
    if [ "$tool" = mcsend ]; then
      ip netns exec "$ns" timeout $limit "$bin/mcclient_test" --iface "10.99.0.$((10 + k))" --session bench \
        --out "$work/copy$k" --timeout $limit >"$work/client$k.log" 2>&1 &
    else
      ip netns exec "$ns" timeout $limit udp-receiver --interface eth0 --file "$work/copy$k" --nokbd \
        >"$work/client$k.log" 2>&1 &
    fi
    pids+=($!)
  done
  sleep 0.5
  start=$(now)
  if [ "$tool" = mcsend ] && [ "$sender" = zklmx32 ]; then
    (ip netns exec "$("$netns" server "$id")" env QT_QPA_PLATFORM=offscreen ZK_REGISTRY_DIR="$work/registry" \
      timeout $limit "$bin/zklmx32" /AUTO /MSN=bench "/IMG=$work/source" "/ACC=$n" /MTA=1 /IP=10.99.0.1 \
      "/LOG=$work/zklmx32.log" >"$work/server.log" 2>&1; rc=$?
     times >"$work/times"; exit $rc) || ok=0
  elif [ "$tool" = mcsend ]; then
    (ip netns exec "$("$netns" server "$id")" timeout $limit ${MCSEND_PREFIX:-} "$bin/mcsend" --iface 10.99.0.1 \
      --name bench --clients "$n" --time-limit $limit "$work/source" >"$work/server.log" 2>&1; rc=$?
     times >"$work/times"; exit $rc) || ok=0
  else
    # By default udp-sender gives up on a receiver whose acknowledgements get lost a few times in a
    # row, and that receiver keeps an incomplete copy; with loss on the link it must keep asking.
    (ip netns exec "$("$netns" server "$id")" timeout $limit udp-sender --interface eth0 --file "$work/source" \
      --min-receivers "$n" --nokbd --retries-until-drop 100000 >"$work/server.log" 2>&1; rc=$?
     times >"$work/times"; exit $rc) || ok=0
  fi
  [ $ok = 1 ] || echo "$tool N=$n loss=$loss: the sender failed: $(tail -c 300 "$work/server.log")" >&2
  for k in $(seq 1 "$n"); do
    wait "${pids[$((k - 1))]}" || { ok=0; echo "$tool N=$n loss=$loss: receiver $k failed: $(tr '\r' '\n' <"$work/client$k.log" | tail -3)" >&2; }
  done
  end=$(now)
  for k in $(seq 1 "$n"); do
    drops=$((drops + $(ip netns exec "$("$netns" client "$id" "$k")" \
      awk '/^Udp:/ { if (++l == 1) { for (i = 2; i <= NF; ++i) if ($i == "RcvbufErrors") c = i } else print $c }' /proc/net/snmp)))
    [ "$(sha256sum "$work/copy$k" 2>/dev/null | cut -d' ' -f1)" = "$source_hash" ] ||
      { ok=0; echo "$tool N=$n loss=$loss: the hash of copy $k differs" >&2; }
    if [ "$tool" = mcsend ]; then
      t=$(awk '/^DONE/ { print $3 }' "$work/client$k.log")
    else
      # The receiver's last rate line gives its transfer time.
      t=$(tr '\r' '\n' <"$work/client$k.log" | awk -v b="$bytes" '/Mbps/ { gsub(/[()]/, ""); r = $(NF - 1) } END { if (r > 0) printf "%.3f", b * 8 / (r * 1e6) }')
    fi
    transfer=$(awk -v a="$transfer" -v b="${t:-0}" 'BEGIN { print (b > a ? b : a) }')
    rm -f "$work/copy$k"
  done
  if [ "$tool" = mcsend ]; then
    # The run's figures line (in its log for zklmx32) counts the packets sent again among all the
    # data packets sent; as a share of the stream's packets, as udp-sender counts them:
    local share
    if [ "$sender" = zklmx32 ]; then
      share=$(sed -n 's/.* \([0-9.]*\) % resent.*/\1/p' "$work/zklmx32.log" | tail -1)
      rm -f "$work/zklmx32.log"
    else
      share=$(sed -n 's/.* \([0-9.]*\) % resent.*/\1/p' "$work/server.log")
    fi
    resent=$(awk -v r="${share:-0}" 'BEGIN { printf "%.2f", (r < 100 ? 100 * r / (100 - r) : 0) }')
  else
    # udp-sender's last progress line: "re-xmits=N ( P%)".
    resent=$(tr '\r' '\n' <"$work/server.log" | sed -n 's/.*re-xmits=[0-9]* *( *\([0-9.]*\)%).*/\1/p' | tail -1)
  fi
  "$netns" down "$id"
  if [ $ok = 1 ]; then
    awk -v s="$start" -v e="$end" -v t="$transfer" -v c="$(cpu_of "$work/times")" -v r="${resent:-0}" -v d="$drops" \
      'BEGIN { printf "%.3f %.3f %s %s %d\n", e - s, t, c, r, d }'
  else
    echo FAIL
  fi
}

# The median of each column over the rounds' lines "<session> <transfer> <cpu> <resent> <drops>".
median3() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
medians() {  # file
  local c out=""
  for c in 1 2 3 4 5; do out="$out $(awk -v c=$c '{ print $c }' "$1" | median3)"; done
  echo $out
}
cpu_gb() { awk -v c="$1" -v g="$gb" 'BEGIN { printf "%.2f", c / g }'; }

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
# The least share of the stream's packets a sender must send again: those that at least one of
# the n receivers lost.
minimum() { awk -v p="$1" -v n="$2" 'BEGIN { printf "%.2f", 100 * (1 - (1 - p / 100) ^ n) }'; }
# Packets sent again against that least share ("-" without loss).
times_min() { awk -v r="$1" -v m="$2" 'BEGIN { if (m > 0 && r != "FAIL") printf "%.2f", r / m; else printf "-" }'; }
printf '\n%-6s %-3s %-6s | %-52s | %-52s | %s\n' loss N min% "$sender" "udp-sender" "ratio $sender/udp-sender"
printf '%-6s %-3s %-6s | %-8s %-8s %-8s %-8s %-6s %-8s | %-8s %-8s %-8s %-8s %-6s %-8s | %s\n' "" "" "" session \
  transfer cpu/GB resent% x-min drops session transfer cpu/GB resent% x-min drops "session transfer cpu"
for loss in $losses; do
  for n in $clients_list; do
    : >"$work/ours"
    : >"$work/theirs"
    failed=0
    # Alternated runs, so that a change in the machine's load falls on both tools alike.
    for r in $(seq 1 "$rounds"); do
      line=$(run mcsend "$n" "$loss")
      if [ "$line" = FAIL ]; then failed=1; else echo "$line" >>"$work/ours"; fi
      echo "round $r, loss $loss%, N=$n, $sender: $line" >&2
      line=$(run udpcast "$n" "$loss")
      if [ "$line" = FAIL ]; then failed=1; else echo "$line" >>"$work/theirs"; fi
      echo "round $r, loss $loss%, N=$n, udp-sender: $line" >&2
    done
    if [ ! -s "$work/ours" ] && [ ! -s "$work/theirs" ]; then
      printf '%-6s %-3s | both tools failed every round\n' "$loss%" "$n"
      continue
    fi
    # A tool that failed every round shows as FAIL; the other's figures still show.
    read -r os ot oc orr od <<<"$( [ -s "$work/ours" ] && medians "$work/ours" || echo 0 0 0 FAIL FAIL)"
    read -r us ut uc ur ud <<<"$( [ -s "$work/theirs" ] && medians "$work/theirs" || echo 0 0 0 FAIL FAIL)"
    least=$(minimum "$loss" "$n")
    printf '%-6s %-3s %-6s | %-8s %-8s %-8s %-8s %-6s %-8s | %-8s %-8s %-8s %-8s %-6s %-8s | %s %s %s%s\n' "$loss%" \
      "$n" "$least" "$(rate "$os")" "$(rate "$ot")" "$(cpu_gb "$oc")" "$orr" "$(times_min "$orr" "$least")" "$od" \
      "$(rate "$us")" "$(rate "$ut")" "$(cpu_gb "$uc")" "$ur" "$(times_min "$ur" "$least")" "$ud" \
      "$(awk -v a="$us" -v b="$os" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
      "$(awk -v a="$ut" -v b="$ot" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
      "$(awk -v a="$oc" -v b="$uc" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
      "$([ $failed = 0 ] || echo ' (some rounds failed)')"
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "session: sender start to the last receiver's exit; transfer: the slowest receiver's own time for the data;"
echo "cpu/GB: the sender's user + system seconds per GB; resent%: data packets sent again, as a share of the"
echo "stream's packets; min%: the share that at least one receiver lost, the least a sender must send again;"
echo "x-min: resent% / min%; drops: datagrams the receivers' sockets dropped for want of buffer room, all receivers together;"
echo "medians of $rounds alternated rounds; ratios > 1 favour $sender for the rates, < 1 for the CPU."
echo "MB = 10^6 bytes, GB = 10^9 bytes; source ${bytes} bytes."

if [ "$sender" = zklmx32 ]; then
  :
elif command -v strace >/dev/null; then
  n=${clients_list##* }
  MCSEND_PREFIX="strace -c -f -o $work/strace.txt" run mcsend "$n" 0 >/dev/null
  # Columns: % time, seconds, usecs/call, calls, [errors,] syscall.
  calls=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
  packets=$(sed -n 's/.* in \([0-9]*\) data packets.*/\1/p' "$work/server.log")
  top=$(awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { print $4, $NF }' "$work/strace.txt" | sort -rn | head -6 |
    awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1 }')
  awk -v c="${calls:-0}" -v p="${packets:-0}" -v n="$n" -v top="$top" 'BEGIN {
    printf "strace -c (mcsend, N=%d): %d system calls for %d data packets: %.3f per data packet (%s)\n",
           n, c, p, (p > 0 ? c / p : 0), top }'
else
  echo "strace -c: strace is not installed"
fi
