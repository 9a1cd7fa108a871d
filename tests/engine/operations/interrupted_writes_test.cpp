// A restore or a copy cut short is never taken for a whole volume. The disk stops taking writes
// after the k-th one (a power cut, as a killed process leaves it) at points spread over the
// restore or copy of a FAT16 volume: the target then holds no partition, or one the engine lists
// as work under way (type 0x3C) whose volume fsck.fat does not accept (or that holds every file),
// or the whole volume with every file. A cancel at the same points removes the partition the
// restore made and leaves the table as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "disk/pi.h"
#include "engine/operations/copy_ops.h"
#include "engine/operations/image_restore.h"
#include "engine/operations/image_store.h"
#include "fat_disk_fixture.h"
#include "foundation/progress.h"
#include "imagestore/part_store.h"
#include "platform/disk/disk_services.h"
#include "store_test_support.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kDiskSectors = 98304;  // 48 MiB
constexpr int kPoints = 8;
constexpr std::uint64_t kLastWrites = 12;

// Answers the k-th report of the progress with a cancel (0: never); counts the reports.
class CANCEL_AT : public PROGRESS_INFO {
 public:
  explicit CANCEL_AT(std::uint32_t at) : at_(at) { levelsShown = 1; }
  std::uint32_t Callback(std::uint32_t, std::uint32_t, std::uintptr_t, std::uint32_t, std::uint32_t) override {
    ++reports;
    return at_ != 0 && reports >= at_ ? PROGRESS_ANSWER_CANCEL : PROGRESS_ANSWER_CONTINUE;
  }
  std::uint32_t reports = 0;

 private:
  std::uint32_t at_;
};

class InterruptedWrites : public zktest::FatDiskEngine {
 protected:
  ZKRESULT Restore(const std::string& image) {
    PI* space = FreeSpace(0);
    if (!space) return 1;
    zktest::StorePtr s = zktest::OpenImage(image);
    if (!s) return 1;
    const ZKRESULT r = RetrievePartition(space, s.get(), 1, RESTORE_FINE_PROGRESS);
    s->ClosePartition();
    return r;
  }

  // The source disk's volume stored into an image; its files copied out for comparison.
  void MakeSource() {
    source_ = MakeFatDisk("source.img", 16, kDiskSectors);
    image_ = dir_ / "source.zki";
    Start({source_});
    zktest::StorePtr s = zktest::CreateImage(image_);
    ASSERT_TRUE(s);
    ASSERT_EQ(ZK_OK, StorePartition(Partition(0, 0), s.get(), nullptr, STORE_NO_CHECK));
    ASSERT_EQ(0u, s->Close());
    Stop();
    files_ = CopyOut(source_, 2048, "source-files");
  }

  std::string Target(const std::string& name) { return Sfdisk(name, "label: dos\\n", kDiskSectors); }

  // What the target holds after the cut: nothing, work under way that no checker accepts, or the
  // whole volume.
  void JudgeTarget(const std::string& target, const std::string& name) {
    const std::string dump = Dump(target);
    std::smatch m;
    if (!std::regex_search(dump, m, std::regex(R"(img1 : start=\s*(\d+), size=\s*(\d+), type=(\w+))"))) return;
    const auto start = static_cast<std::uint32_t>(std::stoul(m[1]));
    const auto size = static_cast<std::uint32_t>(std::stoul(m[2]));
    int status = -1;
    const std::string fsck = FsckPartition(target, start, size, &status);
    if (m[3].str() == "3c") {
      Start({target});
      PI* pi = Partition(0, 0);
      ASSERT_NE(nullptr, pi);
      EXPECT_NE(0u, pi->flags & PI_FLAG_IN_PROGRESS) << "the engine does not list the partition as unfinished";
      Stop();
      // Cut after its last block the volume is whole and only its type is left to give back.
      if (status == 0)
        EXPECT_EQ("", RunCommand("diff -r " + files_ + " " + CopyOut(target, start, name) + " 2>&1"))
            << "a volume cut short passes fsck.fat with other files";
      return;
    }
    EXPECT_EQ(0, status) << fsck;
    EXPECT_EQ("", RunCommand("diff -r " + files_ + " " + CopyOut(target, start, name) + " 2>&1"))
        << "a volume that looks whole holds other files";
  }

  std::string source_, image_, files_;
};

TEST_F(InterruptedWrites, PowerCutLeavesNoVolumeThatLooksWhole) {
  MakeSource();
  // Buffers of 64 KiB: the cuts fall between many writes of data.
  setenv("ZK_IMAGEBUFFERSIZE", "64K", 1);
  // The writes of a whole restore.
  const std::string full = Target("full.img");
  Start({full}, {true});
  ClearDiskFaults();
  ASSERT_EQ(ZK_OK, Restore(image_));
  const std::uint64_t writes = WriteRequestCount();
  Stop();
  ASSERT_GT(writes, std::uint64_t{kPoints});
  JudgeTarget(full, "full-files");

  for (int point = 1; point <= kPoints; ++point) {
    const auto k = static_cast<std::int64_t>(writes * point / (kPoints + 1));
    SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(writes));
    const std::string target = Target("cut.img");
    Start({target}, {true});
    ClearDiskFaults();
    SetWriteBudget(k);
    EXPECT_NE(ZK_OK, Restore(image_));
    Stop();
    ClearDiskFaults();
    JudgeTarget(target, "cut-files-" + std::to_string(point));
  }
}

TEST_F(InterruptedWrites, PowerCutDuringACopyLeavesNoVolumeThatLooksWhole) {
  MakeSource();
  auto copy = [&]() {
    PI* space = FreeSpace(1);
    return space ? zkCopyPartition(Partition(0, 0), space, 0, 0) : ZKRESULT{1};
  };
  const std::string full = Target("copy-full.img");
  Start({source_, full}, {false, true});
  ClearDiskFaults();
  ASSERT_EQ(ZK_OK, copy());
  const std::uint64_t writes = WriteRequestCount();
  Stop();
  ASSERT_GT(writes, std::uint64_t{kPoints});
  JudgeTarget(full, "copy-full-files");

  // Points spread over the copy, and each of its last writes: the fix-up of the boot sector, the
  // table and the type given back.
  std::vector<std::int64_t> cuts;
  for (int point = 1; point <= kPoints; ++point) cuts.push_back(static_cast<std::int64_t>(writes * point / (kPoints + 1)));
  for (std::uint64_t k = writes - kLastWrites; k < writes; ++k) cuts.push_back(static_cast<std::int64_t>(k));
  int point = 0;
  for (const std::int64_t k : cuts) {
    ++point;
    SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(writes));
    const std::string target = Target("copy-cut.img");
    Start({source_, target}, {false, true});
    ClearDiskFaults();
    SetWriteBudget(k);
    EXPECT_NE(ZK_OK, copy());
    Stop();
    ClearDiskFaults();
    JudgeTarget(target, "copy-cut-files-" + std::to_string(point));
  }
}

TEST_F(InterruptedWrites, CancelRemovesThePartitionItMade) {
  MakeSource();
  std::uint32_t reports = 0;
  {
    const std::string full = Target("full.img");
    Start({full}, {true});
    CANCEL_AT counting(0);
    ASSERT_EQ(ZK_OK, Restore(image_));
    reports = counting.reports;
    Stop();
  }
  ASSERT_GT(reports, static_cast<std::uint32_t>(kPoints));
  for (int point = 1; point <= kPoints; ++point) {
    const std::uint32_t at = reports * point / (kPoints + 1);
    SCOPED_TRACE("cancel at report " + std::to_string(at) + " of " + std::to_string(reports));
    const std::string target = Target("cancelled.img");
    const std::string before = Dump(target);
    Start({target}, {true});
    {
      CANCEL_AT cancel(at);
      EXPECT_EQ(ERR_USER_CANCELLED, Restore(image_));
    }
    EXPECT_EQ(nullptr, Partition(0, 0));
    Stop();
    EXPECT_EQ(before, Dump(target));
  }
}

}  // namespace
