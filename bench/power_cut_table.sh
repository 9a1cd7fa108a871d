#!/bin/sh
# The whole power-cut table: every write of each operation cut, clean and torn, by the preloaded
# cut library (tests/tools/cut_preload.cpp), then the next writable open and the Debian checkers.
# The CTest test cuts the moves at a sample of their writes; this run cuts every write and adds
# the FAT geometry changes (grow, shrink, conversions, cluster-size changes), whose failures it
# lists. Run from the source tree: bench/power_cut_table.sh [build [ROW-TEXT]], e.g. "move" or
# "FAT16 grow" for some rows only.
set -e
build=${1:-build}
[ -n "$2" ] && export ZK_CUT_ROWS="$2"
cmake --build "$build" -j3 --target engine_ops_tests zkengine zk_cut_preload >/dev/null
ZK_CUT_ALL=1 "$build/bin/engine_ops_tests" --gtest_filter='PowerCutTable.EveryCutRecoversOnTheNextOpen' |
  grep -v '^\[\|^Note:\|^Running main'
