// What the FAT volume's long reads and writes report while they run: the directory tree's progress
// (read and write) and the performance timer of the FAT read, whose timers belong to the engine's
// timing manager and must never be touched once the engine has let it go.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/progress.h"
#include "foundation/timing_manager.h"
#include "tests/engine/fs/fat/fat_fixture.h"

namespace {

using zktest::RunCommand;

// Records the overall percent at every report of changed levels.
class RECORDING_INFO : public PROGRESS_INFO {
 public:
  RECORDING_INFO() {
    levelsShown = 1;
    theProgressInfo = this;
  }
  ~RECORDING_INFO() override { theProgressInfo = nullptr; }
  std::uint32_t Callback(std::uint32_t kind, std::uint32_t, std::uintptr_t, std::uint32_t, std::uint32_t) override {
    if (kind == PROGRESS_KIND_CHANGED && GetMainProgress()) percents.push_back(GetMainProgress()->GetPercent());
    return answer;
  }
  std::vector<std::uint32_t> percents;
  std::uint32_t answer = PROGRESS_ANSWER_CONTINUE;
};

class FatReporting : public zktest::FatImageFixture {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mmd"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  void TearDown() override {
    volume_.reset();
    zktest::FatImageFixture::TearDown();
  }
  // A default mkfs.fat volume of 20 MiB with `dirs` empty folders in its root.
  std::string Build(int dirs) {
    const std::string image = dir_ / "vol.img";
    std::string names;
    for (int i = 0; i < dirs; ++i) names += " ::/D" + std::to_string(i);
    int status = -1;
    const std::string out = RunCommand("set -e; export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; rm -f " +
                                           image + "; truncate -s 20M " + image + "; mkfs.fat " + image +
                                           " >/dev/null; mmd -i " + image + names + " 2>&1",
                                       &status);
    EXPECT_EQ(0, status) << out;
    return image;
  }
  FAT_FILESYSTEM* Volume(const std::string& image) {
    EXPECT_EQ(ZK_OK, OpenLib({Disk(image, true)}));
    pi_.disk = Nth(0);
    pi_.flags = PI_FLAG_ACCESSIBLE;
    pi_.sectorCount = static_cast<std::uint32_t>(zktest::FileSize(image) / 512);
    volume_.reset(new FAT_FILESYSTEM(&pi_));
    EXPECT_EQ(ZK_OK, volume_->Init());
    return volume_.get();
  }
  PI pi_{};
  std::unique_ptr<FAT_FILESYSTEM> volume_;
};

TEST_F(FatReporting, DirectoryReadReportsEveryHundredBlocksAgainstTheVolumeSizeAndStopsOnCancel) {
  const std::string image = Build(70);
  const zktest::FAT_LAYOUT l = zktest::ReadLayout(image, 0);
  FAT_FILESYSTEM* fat = Volume(image);
  // The scale needs no first pass: a quarter of a per cent of the volume's sectors.
  const std::uint32_t expected = l.ValidClusters() * l.sectorsPerCluster / 400;
  ASSERT_GT(expected, 100u);
  ASSERT_GE(32u + 70u * l.sectorsPerCluster, 200u);  // the root's 32 sectors and one cluster per folder

  {  // Nobody shows progress: nothing is reported.
    RECORDING_INFO info;
    FAT_DIR_BLOCKS tree(fat, fat->GetTotalSectors());
    ASSERT_EQ(ZK_OK, tree.ReadDirectory(nullptr, nullptr));
    EXPECT_TRUE(info.percents.empty());
  }
  {
    RECORDING_INFO info;
    PROGRESS main;
    FAT_DIR_BLOCKS tree(fat, fat->GetTotalSectors());
    ASSERT_EQ(ZK_OK, tree.ReadDirectory(nullptr, nullptr));
    ASSERT_GE(info.percents.size(), 2u);
    // The first figure after the level opened is block 100 of the expected blocks.
    EXPECT_EQ(100u * 100 / expected, info.percents[1]);
    EXPECT_TRUE(std::is_sorted(info.percents.begin(), info.percents.end()));
    EXPECT_EQ(100u, info.percents.back());
  }
  {  // A cancel ends the read at the next report, and the tree is not taken as read.
    RECORDING_INFO info;
    info.answer = PROGRESS_ANSWER_CANCEL;
    PROGRESS main;
    FAT_DIR_BLOCKS tree(fat, fat->GetTotalSectors());
    EXPECT_EQ(ERR_USER_CANCELLED, tree.ReadDirectory(nullptr, nullptr));
    EXPECT_FALSE(tree.IsRead());
    EXPECT_EQ(100u, tree.GetBlockCount());
  }
}

TEST_F(FatReporting, DirectoryWriteAdvancesByHundredthsAndWritesEverythingDespiteACancel) {
  const std::string image = Build(70);
  FAT_FILESYSTEM* fat = Volume(image);
  FAT_DIR_BLOCKS tree(fat, fat->GetTotalSectors());
  ASSERT_EQ(ZK_OK, tree.ReadDirectory(nullptr, nullptr));
  const std::uint64_t before = zktest::FileChecksum(image);
  {
    RECORDING_INFO info;
    PROGRESS main;
    ASSERT_EQ(ZK_OK, tree.WriteDirectory(true, true));
    EXPECT_GE(info.percents.size(), 50u);
    EXPECT_TRUE(std::is_sorted(info.percents.begin(), info.percents.end()));
    EXPECT_EQ(100u, info.percents.back());
  }
  {  // Without showProgress nothing is reported.
    RECORDING_INFO info;
    PROGRESS main;
    ASSERT_EQ(ZK_OK, tree.WriteDirectory(true, false));
    EXPECT_LE(info.percents.size(), 1u);  // at most the main level's own opening
  }
  {  // A cancel does not leave the directory half written: the last sector is written too.
    const std::vector<std::uint8_t> zeros(512, 0);
    std::uint32_t last = kNoBlock;
    for (std::uint32_t n = tree.GetFirstBlock(); n != kNoBlock; n = tree.GetNextBlock(n))
      if (zktest::ReadFileRange(image, std::uint64_t{n} * 512, 512) != zeros) last = n;
    ASSERT_NE(kNoBlock, last);
    zktest::WriteFileRange(image, std::uint64_t{last} * 512, zeros.data(), zeros.size());
    ASSERT_NE(before, zktest::FileChecksum(image));
    RECORDING_INFO info;
    info.answer = PROGRESS_ANSWER_CANCEL;
    PROGRESS main;
    EXPECT_EQ(ZK_OK, tree.WriteDirectory(true, true));
  }
  EXPECT_EQ(before, zktest::FileChecksum(image));
}

const CTimer* FindTimer(CTimingManager* m, const std::string& name) {
  for (CTimer* t = m->FirstTimer(); t; t = m->NextTimer(t))
    if (t->GetName() == name) return t;
  return nullptr;
}

TEST_F(FatReporting, FatReadIsTimedOnlyWhileATimingManagerRuns) {
  const std::string image = Build(1);
  FAT_FILESYSTEM* fat = Volume(image);  // read once with no manager: none is made for it
  EXPECT_EQ(nullptr, AcquireRunningTimingManager());

  CTimingManager* m = AcquireTimingManager();
  ASSERT_NE(nullptr, m);
  ASSERT_EQ(ZK_OK, fat->ReadFat());
  ASSERT_EQ(ZK_OK, fat->ReadFat());
  const CTimer* t = FindTimer(m, "FAT ReadFat");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(16u, t->GetLevel());
  EXPECT_EQ(2u, t->GetStopCount());
  EXPECT_EQ(0u, t->GetRunningFlag());
  ReleaseTimingManager();  // the manager goes, and its timers with it

  ASSERT_EQ(ZK_OK, fat->ReadFat());  // touches nothing of the old manager
  m = AcquireTimingManager();
  ASSERT_EQ(ZK_OK, fat->ReadFat());
  t = FindTimer(m, "FAT ReadFat");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(1u, t->GetStopCount());
  ReleaseTimingManager();
}

}  // namespace
