// FAT writes under the step-mark protocol, cut by a power failure after every possible number of
// writes: the disk layer's recovery at the next open (the operator answering yes) brings every cut
// back to a volume that fsck.fat accepts, with a FAT type in the table: the partition's own, or,
// where the cut left no step mark to carry it, the type the FAT support gives such a volume.
#include <gtest/gtest.h>

#include <string>

#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/ui_bridge.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/fat/fat_fixture.h"

namespace {

using zktest::RunCommand;

class YesBridge : public UIBRIDGE {
 public:
  std::uint32_t MessageBox(const char*, std::uint32_t, const char*, std::uint32_t) override { return 3; }
};
YesBridge g_yes;

class FatWriteProtocol : public zktest::FatImageFixture {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "fsck.fat", "sfdisk"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    SetUIBridge(&g_yes);
  }
  void TearDown() override {
    SetUIBridge(nullptr);
    zktest::FatImageFixture::TearDown();
  }

  // A disk whose FAT partition (table type `type`) holds a few files.
  std::string Build(int bits, const char* type, std::uint32_t mib) {
    const std::string image = PartitionedImage("disk.img", (std::uint64_t{mib} + 1) * 2048, std::string(",,") + type + "\\n");
    if (image.empty()) return image;
    int status = -1;
    const std::string out = RunCommand(
        "set -e; export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; mkfs.fat -F " + std::to_string(bits) +
            " --offset 2048 " + image + " " + std::to_string(mib * 1024) + " >/dev/null; head -c 30000 /dev/urandom > " +
            dir_.path() + "/a; mcopy -i " + image + "@@1M " + dir_.path() + "/a ::/A.BIN; mmd -i " + image +
            "@@1M ::/DIR 2>&1",
        &status);
    EXPECT_EQ(0, status) << out;
    return image;
  }

  // Opens the disk, marks the first free cluster bad under a critical write and flushes the FAT,
  // with the disk stopping after `budget` writes (< 0: never). Answers the flush's code and the
  // number of writes it made.
  ZKRESULT Change(const std::string& image, std::int64_t budget, std::uint64_t* writes) {
    const auto parts = OpenPartitions(image);
    EXPECT_EQ(1u, parts.size());
    if (parts.size() != 1) return ERR_INVALID_PARAMETER;
    FILESYSTEM* fs = nullptr;
    EXPECT_EQ(ZK_OK, OpenFileSystem(parts[0], &fs, 0, 0));
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
    EXPECT_NE(nullptr, fat);
    ZKRESULT r = fat ? fat->Init() : ERR_INVALID_PARAMETER;
    if (r == ZK_OK) {
      fat->SetNextCluster(fat->GetFirstFreeCluster(), FAT_BAD, 0);
      fat->BeginCriticalWrite();
      const std::uint64_t before = WriteRequestCount();
      SetWriteBudget(budget);
      r = fat->FlushFat();
      SetWriteBudget(-1);
      *writes = WriteRequestCount() - before;
      fat->EndCriticalWrite();
    }
    CloseFileSystem(fs);
    ClearDiskFaults();
    zkLibClose();
    UseDiskMap(nullptr);
    return r;
  }

  // Opens the disk again (the recovery runs at open), closes it, and checks the partition.
  void RecoverAndCheck(const std::string& image, std::uint8_t type, std::uint8_t otherType, const std::string& trace) {
    const auto parts = OpenPartitions(image);
    ASSERT_EQ(1u, parts.size()) << trace;
    zkLibClose();
    UseDiskMap(nullptr);
    const std::uint8_t now = zktest::ReadFileRange(image, 0, 512)[0x1BE + 4];
    EXPECT_TRUE(now == type || now == otherType) << trace << ": type " << int{now};
    const std::string part = dir_ / "part.img";
    RunCommand("dd if=" + image + " of=" + part + " bs=1M skip=1 status=none");
    int status = -1;
    const std::string fsck = RunCommand(zktest::kSbinPath + "fsck.fat -n " + part + " 2>&1", &status);
    EXPECT_EQ(0, status) << trace << "\n" << fsck;
  }
};

TEST_F(FatWriteProtocol, EveryCutIsRecovered) {
  struct CASE {
    int bits;
    const char* type;
    std::uint8_t typeByte;
    std::uint8_t ruleType;  // what a cut without marks gets
    std::uint32_t mib;
  };
  for (const CASE& c : {CASE{16, "6", 0x06, 0x06, 40}, CASE{32, "c", 0x0C, 0x0B, 64}, CASE{12, "1", 0x01, 0x01, 8}}) {
    const std::string image = Build(c.bits, c.type, c.mib);
    ASSERT_FALSE(image.empty());
    const std::string pristine = dir_ / "pristine.img";
    RunCommand("cp --sparse=always " + image + " " + pristine);
    std::uint64_t total = 0;
    ASSERT_EQ(ZK_OK, Change(image, -1, &total));
    ASSERT_GE(total, 4u);  // type, copies, type back, copies again
    RecoverAndCheck(image, c.typeByte, c.typeByte, "FAT" + std::to_string(c.bits) + " uncut");
    for (std::uint64_t n = 0; n < total; ++n) {
      RunCommand("cp --sparse=always " + pristine + " " + image);
      std::uint64_t made = 0;
      EXPECT_NE(ZK_OK, Change(image, static_cast<std::int64_t>(n), &made));
      EXPECT_EQ(n, made);
      RecoverAndCheck(image, c.typeByte, c.ruleType,
                      "FAT" + std::to_string(c.bits) + " cut after " + std::to_string(n) + " writes");
    }
  }
}

}  // namespace
