// The clean-up of leftover cache files on the primary FAT partitions of the first disk, over a
// FAT32 volume made by mkfs.fat and FAT services of the test's own that hand out the directory's
// entries and record the deletions; the entry points' refusal of a disk the host has mounted.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/partition_handles.h"
#include "disk/pi.h"
#include "engine/fs/filesystem.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/fat_services.h"
#include "engine/operations/partition_ops.h"
#include "engine_fixture.h"
#include "platform/disk/disk_services.h"
#include "platform/disk/win_errors.h"

namespace {

FAT_RAW_DIR_ENTRY Entry(const char name11[12]) {
  FAT_RAW_DIR_ENTRY e{};
  std::memcpy(e.data(), name11, 11);
  return e;
}

class RecordingFat : public FAT_SERVICES {
 public:
  ZKRESULT ReadDirectoryEntries(FILESYSTEM*, const char* path, std::vector<FAT_RAW_DIR_ENTRY>* out) override {
    asked = path;
    if (readResult != ZK_OK) return readResult;
    *out = entries;
    return ZK_OK;
  }
  ZKRESULT DeleteFile(FILESYSTEM* fs, const char* path) override {
    deleted.push_back(path);
    lockedWhileDeleting = lockedWhileDeleting && (fs->GetPI()->flags & PI_FLAG_LOCKED);
    return deleteResult;
  }
  std::vector<FAT_RAW_DIR_ENTRY> entries;
  ZKRESULT readResult = ZK_OK, deleteResult = ZK_OK;
  std::string asked;
  std::vector<std::string> deleted;
  bool lockedWhileDeleting = true;
};

// Refuses every lock of a partition's range (the host has it mounted), never the whole disk's.
std::uint32_t RefusePartitionLocks(std::uint32_t, std::uint64_t first, std::uint64_t) {
  return first == 0 ? WIN_ERROR_SUCCESS : WIN_ERROR_ACCESS_DENIED;
}
std::uint32_t Unlocked(std::uint32_t, std::uint64_t, std::uint64_t) { return WIN_ERROR_SUCCESS; }

class NavsysCleanup : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
    const std::string image = Sfdisk("n.img", "label: dos\\n,40M,c\\n,10M,83\\n", 131072);
    int status = -1;
    zktest::RunCommand(zktest::kSbin + "mkfs.fat -F 32 --offset 2048 " + image + " 40960 >/dev/null 2>&1", &status);
    ASSERT_EQ(0, status);
    UseDisks({image});
    map_[0].writable = true;
    UseDiskMap(&map_);
    ASSERT_EQ(ZK_OK, front_.Init(2, 2));
    ASSERT_EQ(ZK_OK, front_.Start());
    SetFatServices(&fat_);
  }
  void TearDown() override {
    SetHostStateRoot("/");
    SetFatServices(nullptr);
    SetVolumeLockCalls(nullptr, nullptr);
    front_.Stop();
  }
  PI* FatPartition() {
    DRIVE_INFO* disk = nullptr;
    enGetDiskList(&disk);
    for (PI* p = disk ? disk->firstPi : nullptr; p; p = p->next)
      if (p->fsCode == FS_FAT32) return p;
    return nullptr;
  }

  EngineF6 front_;
  RecordingFat fat_;
};

TEST_F(NavsysCleanup, DeletesTheCacheFilesWhoseNamesMakeAPathOnTheLockedVolume) {
  ASSERT_NE(nullptr, FatPartition());
  fat_.entries = {Entry("NAVSYS01DAT"), Entry("OTHER   DAT"), Entry("NAVSYS  DAT"), Entry("navsysxydat"),
                  Entry("NAVSYS01TXT"), Entry("NAVSYS/:DAT"), Entry("NAVSYS.\\DAT"), Entry("NAVSYS\x01ZDAT"),
                  Entry("NAVSYS\xe5" "1DAT"), Entry("\0AVSYS02DAT"), Entry("NAVSYS03DAT")};
  EXPECT_EQ(ZK_OK, DeleteNavsysFiles());
  EXPECT_EQ("\\NCDTREE", fat_.asked);
  // Separators, dots and control bytes never reach a path; the end mark ends the directory.
  const std::vector<std::string> expected = {"\\NCDTREE\\NAVSYS01.DAT", "\\NCDTREE\\NAVSYS.DAT",
                                             "\\NCDTREE\\NAVSYSxy.DAT", "\\NCDTREE\\NAVSYS\xe5" "1.DAT"};
  EXPECT_EQ(expected, fat_.deleted);
  EXPECT_TRUE(fat_.lockedWhileDeleting);
  EXPECT_FALSE(FatPartition()->flags & PI_FLAG_LOCKED);
}

TEST_F(NavsysCleanup, OutcomesOfTheVolumeAndTheLock) {
  struct Case {
    const char* name;
    ZKRESULT readResult, deleteResult;
    bool refuseLock;
    ZKRESULT expect;
    std::size_t deletions;
  };
  const Case cases[] = {
      {"no cache directory", ERR_FAT_NOT_FOUND, ZK_OK, false, ZK_OK, 0},
      {"the directory cannot be read", 1234, ZK_OK, false, 1234, 0},
      {"a deletion fails", ZK_OK, 77, false, 77, 1},
      // The host has the volume mounted: nothing is written to it, and that is no failure.
      {"the host holds the volume", ZK_OK, ZK_OK, true, ZK_OK, 0},
      // Without FAT support the volumes cannot be searched; the table change goes on.
      {"no FAT support", ERR_LAYER_NOT_AVAILABLE, ZK_OK, false, ZK_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fat_.entries = {Entry("NAVSYS01DAT"), Entry("NAVSYS02DAT")};
    fat_.deleted.clear();
    fat_.readResult = c.readResult;
    fat_.deleteResult = c.deleteResult;
    SetVolumeLockCalls(c.refuseLock ? RefusePartitionLocks : nullptr, c.refuseLock ? Unlocked : nullptr);
    EXPECT_EQ(c.expect, DeleteNavsysFiles());
    EXPECT_EQ(c.deletions, fat_.deleted.size());
    EXPECT_FALSE(FatPartition()->flags & PI_FLAG_LOCKED);
    SetVolumeLockCalls(nullptr, nullptr);
  }
}

TEST_F(NavsysCleanup, TableChangesOfTheFirstDiskEndWithTheCleanUp) {
  fat_.entries = {Entry("NAVSYS01DAT")};
  PI* fat = FatPartition();
  ASSERT_NE(nullptr, fat);
  EXPECT_EQ(ZK_OK, enHide(fat));
  EXPECT_EQ(1u, fat_.deleted.size());
  EXPECT_EQ(ZK_OK, enHide(fat));
  EXPECT_EQ(2u, fat_.deleted.size());
  // An error of the clean-up is the operation's answer; the change itself is made.
  fat_.deleteResult = 55;
  EXPECT_EQ(55u, enSetActive(fat));
  EXPECT_TRUE(fat->flags & PI_FLAG_ACTIVE);
}

TEST_F(NavsysCleanup, SmallServicesOfTheEntryPoints) {
  PI* fat = FatPartition();
  ASSERT_NE(nullptr, fat);
  char label[11];
  EXPECT_EQ(ERR_INVALID_PARAMETER, enGetLabel(fat, label, 10));
  EXPECT_EQ(ERR_INVALID_PARAMETER, enGetLabel(nullptr, label, sizeof(label)));
  for (auto* call : {+[] { return enSetActive(nullptr); }, +[] { return enHide(nullptr); },
                     +[] { return enDelete(nullptr, 0); }, +[] { return enFormat(nullptr, FS_FAT, nullptr, 0); },
                     +[] { return UpdateUnformatted(nullptr); }})
    EXPECT_EQ(ERR_INVALID_PARAMETER, call());
  EXPECT_EQ(ERR_NOT_FREE_SPACE, enCreate(fat, FS_EXT2, nullptr, 2048, fat->startSector, 0, '*'));
  EXPECT_EQ(ERR_UNKNOWN_FS_CODE, enFormat(fat, 99, nullptr, 0));

  // The free space behind the partitions of a MiB disk: its sizes and the kinds it may hold.
  DRIVE_INFO* disk = fat->disk;
  PI* free = nullptr;
  for (PI* p = disk->firstPi; p; p = p->next)
    if (p->fsCode == FS_FREE) free = p;
  ASSERT_NE(nullptr, free);
  ASSERT_EQ(104448u, free->startSector);
  EN_CREATE_INFO info;
  EXPECT_EQ(ZK_OK, enGetCreateInfo(free, &info));
  EXPECT_EQ(2048u, info.minimumSize);
  EXPECT_EQ(free->sectorCount, info.usableSize);
  EXPECT_EQ(512u, info.value512);
  EXPECT_EQ(1024u, info.value1024);
  // Outside any container, too small for FAT32, and the disk has no extended partition yet.
  EXPECT_EQ(0xF7u, info.allowedKinds);

  std::uint8_t type = 0x06;
  const std::uint8_t own = fat->typeByte;
  fat->typeByte = 0x1C;
  KeepHiddenType(fat, &type);
  EXPECT_EQ(0x16, type);
  fat->typeByte = 0x0C;
  type = 0x06;
  KeepHiddenType(fat, &type);
  EXPECT_EQ(0x06, type);
  fat->typeByte = own;
  EXPECT_FALSE(IsLogicalPartition(fat));
}

// The host's view of the image: loop device 0 over it with its first partition mounted.
void WriteHostTree(const std::string& root, const std::string& image) {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/proc/self");
  fs::create_directories(root + "/sys/block/loop0/loop");
  const std::string part = root + "/sys/dev/block/7:0/loop0p1";
  fs::create_directories(part + "/holders");
  std::ofstream(root + "/proc/self/mountinfo") << "22 1 0:21 / /proc rw - proc proc rw\n"
                                                  "40 1 259:1 / /mnt rw - vfat /dev/loop0p1 rw\n";
  std::ofstream(root + "/proc/swaps") << "Filename Type Size Used Priority\n";
  std::ofstream(root + "/sys/block/loop0/dev") << "7:0\n";
  std::ofstream(root + "/sys/block/loop0/loop/backing_file") << image << "\n";
  std::ofstream(root + "/sys/block/loop0/loop/offset") << "0\n";
  std::ofstream(root + "/sys/block/loop0/loop/sizelimit") << "0\n";
  std::ofstream(part + "/partition") << "1\n";
  std::ofstream(part + "/dev") << "259:1\n";
  std::ofstream(part + "/start") << "2048\n";
  std::ofstream(part + "/size") << "81920\n";
}

TEST_F(NavsysCleanup, NothingIsWrittenToADiskTheHostHasMounted) {
  const std::string root = dir_ / "host";
  WriteHostTree(root, map_[0].path);
  SetHostStateRoot(root);
  front_.Stop();
  ASSERT_EQ(ZK_OK, front_.Start());
  PI* fat = FatPartition();
  ASSERT_NE(nullptr, fat);
  const std::string before = zktest::RunCommand(zktest::kSbin + "sfdisk -d " + map_[0].path);
  EXPECT_EQ(ERR_LOCK_DENIED, enHide(fat));
  EXPECT_EQ(ERR_LOCK_DENIED, enSetActive(fat));
  EXPECT_EQ(ERR_LOCK_DENIED, enFormat(fat, FS_EXT2, nullptr, 0));
  EXPECT_EQ(ERR_LOCK_DENIED, enSetLabel(fat, "NEW"));
  EXPECT_EQ(ERR_LOCK_DENIED, enDelete(fat, 0));
  EXPECT_EQ(0x0C, fat->typeByte);
  EXPECT_EQ(before, zktest::RunCommand(zktest::kSbin + "sfdisk -d " + map_[0].path));
}

}  // namespace
