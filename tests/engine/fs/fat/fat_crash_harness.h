// A crash harness for operations that rewrite a FAT volume in place (cluster moves, resize, move).
//
// The operation runs once uncut on a copy of a pristine disk image, counting its writes. Then, for
// every k below that count, it runs again on a fresh copy with the disk stand-in cut after k
// writes (a power failure), and once more with the refused request torn (its first half
// written). After each cut the disk is opened again, so that the disk layer's recovery runs (the
// operator answering yes), our FAT check and the caller's own check run, and then:
//   - fsck.fat -n finds nothing but the harmless leftovers a cut may leave: lost clusters, a
//     subdirectory's ".." not yet naming its moved parent, a boot sector that differs from its
//     backup for one write, a FAT32 free count left "unknown" or counting the lost clusters
//     as used;
//   - every file that the volume held before and after the operation reads back as one of the two.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/fs/fat/fat_filesystem.h"
#include "tests/engine/fs/fat/fat_fixture.h"

namespace zktest {

// path -> md5 of every file of the FAT volume at `offsetBytes` of the image (read with mtools).
using FILE_HASHES = std::map<std::string, std::string>;
FILE_HASHES HashFatFiles(const std::string& image, std::uint64_t offsetBytes, const std::string& scratchDir,
                         std::string* error);

// The lines of an fsck.fat -n report that are findings: everything but the banner, the summary
// and, with `allowCutLeftovers`, the leftovers a cut may leave (see above).
std::vector<std::string> FsckFindings(const std::string& output, bool allowCutLeftovers);
// Runs fsck.fat -n on the partition at `offsetBytes`, copied out to a scratch file.
// What our FAT check finds on the partition, one line per finding; empty when nothing (or, with
// allowCutLeftovers, only what a cut may leave).
std::string OurCheckFindings(PI* partition, bool allowCutLeftovers);
std::string RunFsckOnPartition(const std::string& image, std::uint64_t offsetBytes, const std::string& scratchDir,
                               int* status);

class FatCrashFixture : public FatImageFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The operation under test, on the first partition's FAT volume (loaded).
  using OPERATION = std::function<ZKRESULT(FAT_FILESYSTEM* volume)>;
  // A check of the recovered disk (opened as disk 0 with its partitions); a non-empty answer is a failure.
  using CHECK = std::function<std::string(PI* partition)>;

  struct HARNESS_REPORT {
    std::uint64_t writes = 0;  // write requests of the uncut run
    std::uint32_t cuts = 0;    // cut runs made
    std::uint64_t windowFirst = 0, windowEnd = 0;  // the operation's documented window (see below)
    std::uint32_t windowCuts = 0;                 // cuts inside it, not held to the rules
  };

  // An operation that has a documented window in which a cut may lose files: after the uncut run
  // it answers the write indices [first, end) of that window. Cuts inside it must still leave a
  // disk that opens and recovers; the file and fsck.fat rules do not apply to them.
  std::function<std::pair<std::uint64_t, std::uint64_t>()> lossWindow_;

  // Runs `op` uncut on a copy of `pristine` (which must succeed and leave a clean volume), then
  // cut after every write count, plain and torn. Failures are reported with the cut.
  void RunCrashHarness(const std::string& pristine, const OPERATION& op, HARNESS_REPORT* report,
                       const CHECK& check = {});

  // Opens `image`, runs op on its first partition's volume with a write budget (< 0: none) and
  // closes the disk; *writes receives the write requests made.
  ZKRESULT RunOnImage(const std::string& image, const OPERATION& op, std::int64_t budget, bool torn,
                      std::uint64_t* writes);
  // Opens the disk (its recovery runs), runs our FAT check and the caller's check on the first
  // partition, closes it. After a cut the check may find the leftovers a cut leaves.
  std::string RecoverAndCheck(const std::string& image, const CHECK& check, bool cut);

  // Every file's md5 on the first partition; mtools failing to read the volume is a failure.
  FILE_HASHES Hashes(const std::string& image) {
    std::string error;
    FILE_HASHES h = HashFatFiles(image, partitionOffset_, dir_.path(), &error);
    EXPECT_TRUE(error.empty()) << error;
    return h;
  }

  // fsck.fat -n finds nothing on the first partition.
  void ExpectClean(const std::string& image, const std::string& trace) {
    int status = -1;
    const std::string out = RunFsckOnPartition(image, partitionOffset_, dir_.path(), &status);
    EXPECT_TRUE(FsckFindings(out, false).empty()) << trace << "\n" << out;
    EXPECT_EQ(0, status) << trace << "\n" << out;
  }

  std::uint64_t partitionOffset_ = 1u << 20;  // sfdisk's first partition
};

}  // namespace zktest
