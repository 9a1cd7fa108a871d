#!/bin/sh
# Every cut test with a cut at every write (ZK_CUT_ALL=1), where the suite cuts at the first and
# last few writes and a spread between them. Hours on a small machine: run it after changes to
# the order of writes, to markers, journals or recoveries. With SLICES=N the run is split into N
# ctest runs side by side, each taking every N-th cut point of every test (ZK_CUT_SLICE=I/N), so
# that one long test uses N processors; their logs go to BUILD/cut_slice.I.log.
# Run from the source tree: [SLICES=N] bench/cut_all.sh [build [CTEST-REGEX]]
set -e
build=${1:-build}
regex=${2:-'Cut|Crash|PowerCut'}
slices=${SLICES:-1}
cmake --build "$build" -j"$(nproc)" >/dev/null
if [ "$slices" -le 1 ]; then
  ZK_CUT_ALL=1 ctest --test-dir "$build" -R "$regex" -j"$(nproc)" --timeout 0 --output-on-failure
  exit
fi
jobs=$(($(nproc) / slices))
[ "$jobs" -ge 1 ] || jobs=1
i=0
pids=""
while [ "$i" -lt "$slices" ]; do
  ZK_CUT_ALL=1 ZK_CUT_SLICE=$i/$slices ctest --test-dir "$build" -R "$regex" -j"$jobs" --timeout 0 \
    --output-on-failure >"$build/cut_slice.$i.log" 2>&1 &
  pids="$pids $!"
  i=$((i + 1))
done
failed=0
for p in $pids; do wait "$p" || failed=1; done
grep -h 'tests passed\|Failed\|\*\*\*' "$build"/cut_slice.*.log || true
[ "$failed" = 0 ] || { echo "cut_all: a slice failed (see $build/cut_slice.*.log)" >&2; exit 1; }
