#!/bin/sh
# Batches of 5,000 random changes to one NTFS directory (names inserted, then inserted and deleted
# at random, then all deleted): the test BatchesOfRandomChangesKeepTheTreeAndTheToolsInStep run at
# full size, with our tree validator, ntfsls -a, fls and ntfsfix -n after every batch. Prints the
# test's verdict and the wall-clock seconds; TMPDIR chooses where the volume lives (a tmpfs leaves
# out the disk's sync time, which every write of the engine waits for).
#
#   bench/ntfs_index_batches.sh [BUILD_DIR] [MIXED_BATCHES] [BATCH]
set -eu
build=${1:-build}
mixed=${2:-3}
batch=${3:-5000}
tests=$(cd "$build" && pwd)/bin/engine_fs_ntfs_tests
start=$(date +%s.%N)
ZK_NTFS_BATCH=$batch ZK_NTFS_MIXED_BATCHES=$mixed "$tests" \
  --gtest_filter='NtfsIndexInsert.BatchesOfRandomChangesKeepTheTreeAndTheToolsInStep' | grep -E '^\[ +(OK|FAILED) +\]|Failure'
end=$(date +%s.%N)
changes=$(( batch * (mixed + 2) ))
echo "batches of $batch: 1 of inserts, $mixed mixed, 1 of deletes (about $changes changes)"
awk -v s="$start" -v e="$end" 'BEGIN { printf "seconds: %.2f\n", e - s }'
