#!/bin/sh
# The whole power-cut table: every write of each operation cut, clean and torn, by the preloaded
# cut library (tests/tools/cut_preload.cpp), then the next writable open and the Debian checkers.
# The CTest tests (one per row) cut each row (primary and logical moves, ext2 and swap moves, FAT grow and
# shrink, conversions, cluster-size changes) at
# a sample of its writes; this run cuts every write of each and lists every cut that fails.
# The rows run in SHARDS processes side by side (default: one per processor), their scratch
# images under TMPDIR (default /dev/shm: the cuts judge the order of writes, not the disk).
# Run from the source tree: bench/power_cut_table.sh [build [ROW-TEXT]], e.g. "move" or
# "FAT16 grow" for some rows only. Exits 1 when a row has a cut that is not recovered.
set -e
build=${1:-build}
[ -n "$2" ] && export ZK_CUT_ROWS="$2"
shards=${SHARDS:-$(nproc)}
[ -d /dev/shm ] && export TMPDIR="${TMPDIR:-/dev/shm}"
cmake --build "$build" -j3 --target engine_ops_tests zkengine zk_cut_preload >/dev/null
# A copy of the programs, so that a rebuild during the run does not change them.
bin=$(mktemp -d "${TMPDIR:-/tmp}/power_cut_bin.XXXXXX")
trap 'rm -rf "$bin"' EXIT
cp "$build/bin/zkengine" "$build/bin/libzk_cut_preload.so" "$build/bin/engine_ops_tests" "$bin/"
i=0
while [ "$i" -lt "$shards" ]; do
  ZK_CUT_BIN=$bin ZK_CUT_ALL=1 GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    "$bin/engine_ops_tests" --gtest_filter='Table/PowerCutRows.*' >"$bin/shard$i.log" 2>&1 &
  i=$((i + 1))
done
wait
failed=0
for log in "$bin"/shard*.log; do grep -q '^\[  PASSED  \]' "$log" && ! grep -q '^\[  FAILED  \]' "$log" || failed=1; done
echo "| operation | writes | cuts | A (of them unfinished) | B | C |"
echo "|---|---|---|---|---|---|"
cat "$bin"/shard*.log | grep '^| [^o-]' | sort
# The cuts that failed, with the checker's words.
cat "$bin"/shard*.log | grep -v '^\[\|^Note:\|^Running main\|^| \|^|---\|: Skipped$\|^not among ZK_CUT_ROWS$' | grep -v '^$' || true
[ "$failed" = 0 ] || { echo "power_cut_table: a row has a cut that is not recovered" >&2; exit 1; }
