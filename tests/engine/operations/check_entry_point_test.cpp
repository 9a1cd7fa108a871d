// enCheck and UpdateUsedFreeSects on a FAT partition of an sfdisk-default disk, in the engine's
// own process: a clean volume is marked checked and its counts agree with mdir; a volume with a
// lost chain is not marked; a known free count is taken without reading the volume.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/fs_services.h"
#include "engine/operations/resize_ops.h"
#include "engine_fixture.h"

namespace {

class CheckEntryPoint : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mdir"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }
  void TearDown() override { front_.Stop(); }

  // A 64 MiB disk by sfdisk's defaults with a FAT16 partition from mkfs.fat holding two files.
  void Build() {
    image_ = Sfdisk("c.img", "label: dos\\n,,6\\n", 131072);
    ASSERT_FALSE(image_.empty());
    int status = -1;
    const std::string out = zktest::RunCommand(
        "set -e; export MTOOLS_SKIP_CHECK=1; cd " + dir_.path() + "; " + zktest::kSbin + "mkfs.fat -F 16 --offset 2048 " +
            image_ + " " + std::to_string((131072 - 2048) / 2) +
            " >/dev/null; head -c 300000 /dev/zero > a; echo b > b; mcopy -i " + image_ + "@@1M a b :: 2>&1",
        &status);
    ASSERT_EQ(0, status) << out;
  }
  void Start() {
    UseDisks({image_});
    map_[0].writable = true;
    UseDiskMap(&map_);
    ASSERT_EQ(ZK_OK, front_.Init(2, 2));
    ASSERT_EQ(ZK_OK, front_.Start());
  }
  PI* FatPartition() {
    DRIVE_INFO* disk = nullptr;
    enGetDiskList(&disk);
    for (PI* p = disk ? disk->firstPi : nullptr; p; p = p->next)
      if (p->fsCode == FS_FAT) return p;
    return nullptr;
  }
  // mdir's free bytes of the volume.
  std::uint64_t MdirFreeBytes() {
    const std::string listing = zktest::RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + image_ + "@@1M :: 2>/dev/null");
    std::smatch m;
    std::string digits;
    if (std::regex_search(listing, m, std::regex("([0-9 ]+) bytes free")))
      for (char c : m[1].str())
        if (c != ' ') digits += c;
    return digits.empty() ? 0 : std::stoull(digits);
  }

  std::string image_;
  EngineF6 front_;
};

TEST_F(CheckEntryPoint, CleanVolumeIsMarkedCheckedAndCountsAgreeWithMdir) {
  Build();
  Start();
  PI* pi = FatPartition();
  ASSERT_NE(nullptr, pi);
  pi->flags &= ~PI_FLAG_CHECKED;
  EXPECT_EQ(ZK_OK, enCheck(pi, 1));
  EXPECT_NE(0u, pi->flags & PI_FLAG_CHECKED);
  EXPECT_EQ(0u, pi->flags & PI_FLAG_LOCKED) << "the lock is given back";

  // Counted from the FAT: the free clusters (mdir's free bytes) and the sectors past the last
  // whole cluster, which no file can use either.
  ASSERT_EQ(ZK_OK, UpdateUsedFreeSects(pi, 0));
  const std::uint64_t mdirFree = MdirFreeBytes() / 512;
  EXPECT_GE(pi->freeSectors, mdirFree);
  EXPECT_LT(pi->freeSectors, mdirFree + 4) << "less than one cluster of 4 sectors more";
  EXPECT_EQ(pi->fileSystemSectors - pi->freeSectors, pi->usedSectors);
  EXPECT_EQ(1u, pi->estimateWord);

  // A known free count is taken as it is.
  ASSERT_EQ(ZK_OK, UpdateUsedFreeSects(pi, 1000));
  EXPECT_EQ(1000u, pi->freeSectors);
  EXPECT_EQ(pi->fileSystemSectors - 1000, pi->usedSectors);
}

TEST_F(CheckEntryPoint, LostChainKeepsThePartitionUnchecked) {
  Build();
  // The FAT16 entry of a free cluster far behind the files made an end of chain: a lost chain.
  // The first FAT starts after the reserved sectors (bytes 14-15 of the boot sector).
  const std::string reserved =
      zktest::RunCommand("od -An -tu2 -j $((1048576 + 14)) -N2 " + image_ + " | tr -d ' \\n'");
  ASSERT_FALSE(reserved.empty());
  const std::uint64_t entry = 1048576 + std::stoull(reserved) * 512 + 20000 * 2;
  zktest::RunCommand("printf '\\377\\377' | dd of=" + image_ + " bs=1 seek=" + std::to_string(entry) +
                     " conv=notrunc status=none");
  Start();
  PI* pi = FatPartition();
  ASSERT_NE(nullptr, pi);
  pi->flags &= ~PI_FLAG_CHECKED;
  enCheck(pi, 1);
  EXPECT_EQ(0u, pi->flags & PI_FLAG_CHECKED);
  EXPECT_EQ(0u, pi->flags & PI_FLAG_LOCKED);
}

TEST_F(CheckEntryPoint, NullArgumentsAreRefused) {
  EXPECT_EQ(ERR_INVALID_PARAMETER, enCheck(nullptr, 0));
  EXPECT_EQ(ERR_INVALID_PARAMETER, enResize(nullptr, nullptr, 0));
  EXPECT_EQ(ERR_INVALID_PARAMETER, enNoFailResize(nullptr, nullptr, 0));
  EXPECT_EQ(ERR_INVALID_PARAMETER, enGetNoFailResizeLimits(nullptr, nullptr, 0));
}

}  // namespace
