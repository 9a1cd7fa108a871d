#!/bin/sh
# Every cut test with a cut at every write (ZK_CUT_ALL=1), where the suite cuts at the first and
# last few writes and a spread between them. Hours on a small machine: run it after changes to
# the order of writes, to markers, journals or recoveries.
# Run from the source tree: bench/cut_all.sh [build [CTEST-REGEX]]
set -e
build=${1:-build}
regex=${2:-'Cut|Crash|PowerCut'}
cmake --build "$build" -j"$(nproc)" >/dev/null
ZK_CUT_ALL=1 ctest --test-dir "$build" -R "$regex" -j"$(nproc)" --timeout 0 --output-on-failure
