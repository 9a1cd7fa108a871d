// The clean-up of leftover cache files on a real FAT partition of an sfdisk-default disk, through
// the engine's own FAT driver: the files go with their clusters and long names, everything else
// stays, and mdir and fsck.fat read the volume afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/os_glue.h"
#include "disk/pi.h"
#include "engine/operations/boot_files.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/fat_services.h"
#include "engine/operations/partition_ops.h"
#include "engine_fixture.h"

namespace {

class NavsysFatVolume : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "mmd", "mdir", "fsck.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }
  void TearDown() override { front_.Stop(); }

  // A 64 MiB disk laid out by sfdisk's defaults with one FAT partition (type byte `type`) made by
  // mkfs.fat (`bits`), filled by `fill` (mtools commands on $IMG).
  void Build(const std::string& type, int bits, const std::string& fill) {
    image_ = Sfdisk("n.img", "label: dos\\n,," + type + "\\n", 131072);
    ASSERT_FALSE(image_.empty());
    const std::string run = "set -e; export MTOOLS_SKIP_CHECK=1 IMG=" + image_ + "@@1M; cd " + dir_.path() + "; " +
                            zktest::kSbin + "mkfs.fat -F " + std::to_string(bits) + " --offset 2048 " + image_ +
                            " " + std::to_string((131072 - 2048) / 2) + " >/dev/null; " + fill;
    int status = -1;
    const std::string out = zktest::RunCommand(run + " 2>&1", &status);
    ASSERT_EQ(0, status) << out;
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
      if (p->fsCode == FS_FAT || p->fsCode == FS_FAT32) return p;
    return nullptr;
  }
  std::string Mdir(const std::string& path) {
    return zktest::RunCommand("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mdir -a -b -i " + image_ + "@@1M '::" + path +
                              "' 2>&1");
  }
  std::string Fsck() {
    const std::string part = dir_ / "part.img";
    zktest::RunCommand("dd if=" + image_ + " of=" + part + " bs=1M skip=1 status=none");
    int status = -1;
    const std::string report = zktest::RunCommand(zktest::kSbin + "fsck.fat -n " + part + " 2>&1", &status);
    return status == 0 && std::count(report.begin(), report.end(), '\n') <= 2 ? std::string() : report;
  }

  std::string image_;
  EngineF6 front_;
};

// Leftover files in \NCDTREE beside files that must stay: other names, other extensions, a
// directory and a long name.
const std::string kFill =
    "head -c 70000 /dev/urandom > big; echo x > small; mmd -i $IMG ::/NCDTREE ::/NCDTREE/NAVSYS99.DIR;"
    " mcopy -i $IMG big ::/NCDTREE/NAVSYS01.DAT; mcopy -i $IMG small ::/NCDTREE/navsysab.dat;"
    " mcopy -i $IMG small ::/NCDTREE/NAVSYS.DAT; mcopy -i $IMG small ::/NCDTREE/OTHER.DAT;"
    " mcopy -i $IMG small ::/NCDTREE/NAVSYS01.TXT; mcopy -i $IMG small '::/NCDTREE/navsys long name.dat';"
    " mcopy -i $IMG small ::/NAVSYS02.DAT";

TEST_F(NavsysFatVolume, LeftoverFilesGoThroughTheEnginesFatDriver) {
  struct Case {
    const char* what;
    const char* type;
    int bits;
  } cases[] = {{"FAT16", "6", 16}, {"FAT32", "c", 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    front_.Stop();
    Build(c.type, c.bits, kFill);
    PI* fat = FatPartition();
    ASSERT_NE(nullptr, fat);
    ASSERT_EQ(ZK_OK, DeleteNavsysFiles());
    std::string left = Mdir("/NCDTREE");
    std::transform(left.begin(), left.end(), left.begin(), [](unsigned char ch) { return std::toupper(ch); });
    for (const char* gone : {"NAVSYS01.DAT", "NAVSYSAB.DAT", "NAVSYS.DAT"})
      EXPECT_EQ(std::string::npos, left.find(std::string("::/NCDTREE/") + gone + "\n")) << gone << "\n" << left;
    // The long name is a file of its own (its short name is not NAVSYS??.DAT); a directory whose
    // name matches is no file; the root is not searched.
    for (const char* kept : {"OTHER.DAT", "NAVSYS01.TXT", "NAVSYS99.DIR"})
      EXPECT_NE(std::string::npos, left.find(kept)) << kept << "\n" << left;
    EXPECT_NE(std::string::npos, Mdir("/").find("NAVSYS02.DAT"));
    EXPECT_EQ("", Fsck());
    EXPECT_FALSE(fat->flags & PI_FLAG_LOCKED);
    // Nothing left to do: a second run finds nothing and changes nothing.
    const std::string before = zktest::RunCommand("md5sum < " + image_);
    ASSERT_EQ(ZK_OK, DeleteNavsysFiles());
    EXPECT_EQ(before, zktest::RunCommand("md5sum < " + image_));
  }
}

TEST_F(NavsysFatVolume, APartitionTypedFatWithoutAVolumeIsPassedOver) {
  // The table says FAT, the partition holds zeros: there are no files to remove.
  image_ = Sfdisk("n.img", "label: dos\\n,,6\\n", 131072);
  ASSERT_FALSE(image_.empty());
  UseDisks({image_});
  map_[0].writable = true;
  UseDiskMap(&map_);
  ASSERT_EQ(ZK_OK, front_.Init(2, 2));
  ASSERT_EQ(ZK_OK, front_.Start());
  EXPECT_EQ(ZK_OK, DeleteNavsysFiles());
}

TEST_F(NavsysFatVolume, ChangesOfThePartitionAreToldAndBootFilesAnsweredClearly) {
  Build("c", 32, "true");
  PI* fat = FatPartition();
  ASSERT_NE(nullptr, fat);
  // No drive letter here: no restart is needed after any change.
  std::uint32_t restart = 7;
  EXPECT_EQ(ZK_OK, NotifyPartitionChanged(PARTITION_CHANGE_CREATED, fat, &restart, 0, fat->startSector));
  EXPECT_EQ(0u, restart);
  EXPECT_EQ(ZK_OK, NotifyPartitionChanged(PARTITION_CHANGE_FILES, fat, nullptr, fat->startSector, fat->startSector));
  EXPECT_EQ(ERR_INVALID_PARAMETER, NotifyPartitionChanged(0, nullptr, &restart, 0, 0));
  // A volume without boot files has nothing to rewrite; free space and the null partition have
  // their own answers.
  EXPECT_EQ(ZK_OK, UpdateBootFiles(BOOT_FILES_CREATE, fat, nullptr));
  EXPECT_EQ(ERR_INVALID_PARAMETER, UpdateBootFiles(BOOT_FILES_DELETE, nullptr, nullptr));
  for (PI* p = fat->disk->firstPi; p; p = p->next) {
    if (p->fsCode == FS_FREE) {
      EXPECT_EQ(ZK_OK, UpdateBootFiles(BOOT_FILES_DELETE, p, nullptr));
    }
  }
  // A delete leaves a table sfdisk accepts.
  EXPECT_EQ(ZK_OK, enDelete(fat, 0));
  int status = -1;
  const std::string verify = zktest::RunCommand(zktest::kSbin + "sfdisk --verify " + image_ + " 2>&1", &status);
  EXPECT_EQ(0, status) << verify;
  EXPECT_EQ(std::string::npos, zktest::RunCommand(zktest::kSbin + "sfdisk -d " + image_).find("type=c"));
}

}  // namespace
