# Sourced by the benchmarks: timed CMD... prints the wall seconds a command took (its output
# dropped); row LABEL SECONDS BYTES prints one line of the table; size FILE... counts bytes.
TIMEFORMAT='%R'
timed() {
  local t
  t=$({ time "$@" >/dev/null 2>&1; } 2>&1 | tail -n 1)
  echo "$t"
}
row() {
  printf '%-44s %8ss  %14s bytes\n' "$1" "$2" "$3"
}
size() { cat "$@" | wc -c; }
