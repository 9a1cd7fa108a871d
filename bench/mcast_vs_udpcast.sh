#!/usr/bin/env bash
# Multicast send benchmark, run by hand as root (never by CI): the same file goes over the same
# bridge of veth pairs, in private network namespaces, once with mcsend to N test clients and once
# with udp-sender to N udp-receivers, for each N; then again with 1 % of the UDP datagrams dropped
# at one receiver (an nftables rule in that receiver's namespace, the same for both tools).
# Every copy is compared with the source. Prints a table of throughputs and their ratio.
#
#   bench/mcast_vs_udpcast.sh [BUILD_DIR]      environment: SIZE_MB (1024), CLIENTS ("1 3 8"),
#                                              LOSSES ("0 1"), WORK (a folder for the files, /tmp)
# Needs: iproute2, nftables, udpcast (udp-sender, udp-receiver).
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
netns=$(cd "$(dirname "$0")/.." && pwd)/tools/mcast-netns
size_mb=${SIZE_MB:-1024}
clients_list=${CLIENTS:-1 3 8}
losses=${LOSSES:-0 1}
limit=900

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in udp-sender udp-receiver nft ip; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install udpcast nftables iproute2)" >&2; exit 1; }
done
id=b$$
work=$(mktemp -d "${WORK:-/tmp}/zk_bench.XXXXXX")
cleanup() { "$netns" down "$id" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

echo "making a ${size_mb} MiB source file"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/source"
bytes=$(stat -c %s "$work/source")
now() { date +%s.%N; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", (s > 0 ? b / s / 1e6 : 0) }'; }

# Runs one tool; prints "<session seconds> <transfer seconds>" or "FAIL".
run() {  # tool n loss
  local tool=$1 n=$2 loss=$3 k pids=() start end transfer=0 t ok=1
  "$netns" up "$id" "$n"
  [ "$loss" = 0 ] || "$netns" loss "$id" "$n" "$loss"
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
  if [ "$tool" = mcsend ]; then
    ip netns exec "$("$netns" server "$id")" timeout $limit "$bin/mcsend" --iface 10.99.0.1 --name bench \
      --clients "$n" --time-limit $limit "$work/source" >"$work/server.log" 2>&1 || ok=0
  else
    # By default udp-sender gives up on a receiver whose acknowledgements get lost a few times in a
    # row, and that receiver keeps an incomplete copy; with loss on the link it must keep asking.
    ip netns exec "$("$netns" server "$id")" timeout $limit udp-sender --interface eth0 --file "$work/source" \
      --min-receivers "$n" --nokbd --retries-until-drop 100000 >"$work/server.log" 2>&1 || ok=0
  fi
  [ $ok = 1 ] || echo "$tool N=$n loss=$loss: the sender failed: $(tail -c 300 "$work/server.log")" >&2
  for k in $(seq 1 "$n"); do
    wait "${pids[$((k - 1))]}" || { ok=0; echo "$tool N=$n loss=$loss: receiver $k failed: $(tr '\r' '\n' <"$work/client$k.log" | tail -3)" >&2; }
  done
  end=$(now)
  for k in $(seq 1 "$n"); do
    cmp -s "$work/source" "$work/copy$k" || { ok=0; echo "$tool N=$n loss=$loss: copy $k differs" >&2; }
    if [ "$tool" = mcsend ]; then
      t=$(awk '/^DONE/ { print $3 }' "$work/client$k.log")
    else
      # The receiver's last rate line gives its transfer time.
      t=$(tr '\r' '\n' <"$work/client$k.log" | awk -v b="$bytes" '/Mbps/ { gsub(/[()]/, ""); r = $(NF - 1) } END { if (r > 0) printf "%.3f", b * 8 / (r * 1e6) }')
    fi
    transfer=$(awk -v a="$transfer" -v b="${t:-0}" 'BEGIN { print (b > a ? b : a) }')
    rm -f "$work/copy$k"
  done
  "$netns" down "$id"
  if [ $ok = 1 ]; then
    awk -v s="$start" -v e="$end" -v t="$transfer" 'BEGIN { printf "%.3f %.3f\n", e - s, t }'
  else
    echo FAIL
  fi
}

printf '\n%-6s %-3s | %-22s | %-22s | %s\n' loss N "mcsend MB/s" "udp-sender MB/s" "ratio mcsend/udpcast"
printf '%-6s %-3s | %-10s %-11s | %-10s %-11s | %s\n' "" "" session transfer session transfer "session transfer"
for loss in $losses; do
  for n in $clients_list; do
    ours=$(run mcsend "$n" "$loss")
    theirs=$(run udpcast "$n" "$loss")
    if [ "$ours" = FAIL ] || [ "$theirs" = FAIL ]; then
      [ "$ours" = FAIL ] || ours="$(rate "${ours% *}") $(rate "${ours#* }")"
      [ "$theirs" = FAIL ] || theirs="$(rate "${theirs% *}") $(rate "${theirs#* }")"
      printf '%-6s %-3s | %-22s | %-22s |\n' "$loss%" "$n" "$ours" "$theirs"
      continue
    fi
    read -r os ot <<<"$ours"
    read -r us ut <<<"$theirs"
    printf '%-6s %-3s | %-10s %-11s | %-10s %-11s | %s %s\n' "$loss%" "$n" "$(rate "$os")" "$(rate "$ot")" \
      "$(rate "$us")" "$(rate "$ut")" "$(awk -v a="$us" -v b="$os" 'BEGIN { printf "%.2f", a / b }')" \
      "$(awk -v a="$ut" -v b="$ot" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  done
done
echo
echo "session: sender start to the last receiver's exit; transfer: the slowest receiver's own time for the data."
echo "MB = 10^6 bytes; source ${bytes} bytes."
