#!/bin/sh
# The whole power-cut table: every write of each operation cut, clean and torn, by the preloaded
# cut library (tests/tools/cut_preload.cpp), then the next writable open and the Debian checkers.
# The CTest tests (one per row) cut each row (primary and logical moves, ext2 and swap moves, FAT grow and
# shrink, conversions, cluster-size changes) at
# a sample of its writes; this run cuts every write of each and lists every cut that fails.
# Run from the source tree: bench/power_cut_table.sh [build [ROW-TEXT]], e.g. "move" or
# "FAT16 grow" for some rows only.
set -e
build=${1:-build}
[ -n "$2" ] && export ZK_CUT_ROWS="$2"
cmake --build "$build" -j3 --target engine_ops_tests zkengine zk_cut_preload >/dev/null
# A copy of the programs, so that a rebuild during the run does not change them.
bin=$(mktemp -d "${TMPDIR:-/tmp}/power_cut_bin.XXXXXX")
trap 'rm -rf "$bin"' EXIT
cp "$build/bin/zkengine" "$build/bin/libzk_cut_preload.so" "$build/bin/engine_ops_tests" "$bin/"
ZK_CUT_BIN=$bin ZK_CUT_ALL=1 "$bin/engine_ops_tests" --gtest_filter='Table/PowerCutRows.*' |
  grep -v '^\[\|^Note:\|^Running main'
