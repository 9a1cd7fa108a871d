# Sourced by the benchmarks: the disk kept busy while the tools run, as on a shared machine.
#
# disk_load_start DIR starts a process that writes 64 MiB to a file in DIR and syncs it, over and
# over, so that every sync of the tools measured waits behind a queue; disk_load_stop ends it.
# Both do nothing unless DISK_LOAD=1.
disk_load_pid=
disk_load_start() {
  [ "${DISK_LOAD:-0}" = 1 ] || return 0
  (while :; do dd if=/dev/zero of="$1/disk_load.bin" bs=1M count=64 conv=fdatasync status=none; done) &
  disk_load_pid=$!
}
disk_load_stop() {
  [ -n "$disk_load_pid" ] || return 0
  kill "$disk_load_pid" 2>/dev/null || true
  wait "$disk_load_pid" 2>/dev/null || true
  disk_load_pid=
}

# synced_run OUT CMD...: runs the command and writes to OUT its wall seconds and the syncs it made
# (fsync, fdatasync, syncfs, sync: the waits; counted by strace with a seccomp filter, which
# stops only at those calls; "-" without strace). The command's own output is dropped; a failure
# is said on stderr.
synced_run() {
  local out=$1 s e rc=0 trace=""
  shift
  command -v strace >/dev/null && trace="strace -f --seccomp-bpf -qq -c -U calls -e trace=fsync,fdatasync,syncfs,sync -o $out.strace"
  rm -f "$out.strace"
  sync
  s=$(date +%s%N)
  $trace "$@" >/dev/null 2>&1 || rc=$?
  e=$(date +%s%N)
  [ $rc -eq 0 ] || [ $rc -eq 5 ] || echo "  ($* failed: $rc)" >&2
  local syncs=-
  [ -f "$out.strace" ] && syncs=$(awk '$1 ~ /^[0-9]+$/ && $NF != "total" { n += $1 } END { print n + 0 }' "$out.strace")
  printf "%.3f %s\n" "$(echo "($e - $s) / 1000000000" | bc -l)" "$syncs" >"$out"
}

# median VALUES...: the middle one (the lower middle of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
