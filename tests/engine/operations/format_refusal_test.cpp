// A format that is refused writes nothing: the read test of the partition, the places that bad
// sectors rule out and a cancel during the test all come before the first write, so the disk stays
// byte for byte as it was and the old volume (made by mkfs) still checks clean with its own
// checker. When the format does go ahead, its first write overwrites the partition's first sector.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/ext2/ext2_codes.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "engine/fs/lswap/lswap_filesystem.h"
#include "engine/fs/ntfs/ntfs_format.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/partition_ops.h"
#include "engine_fixture.h"
#include "foundation/progress.h"
#include "platform/disk/disk_services.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kDiskSectors = 131072;  // 64 MiB
constexpr std::uint32_t kStart = 2048;
constexpr ZKRESULT kBadFatSystemArea = 509;

enum class OLD { Fat, Ext2, Ntfs, Blank };

// Cancels at the first change of progress it is told about.
class CANCEL_AT_ONCE : public PROGRESS_INFO {
 public:
  CANCEL_AT_ONCE() { levelsShown = 3; }
  std::uint32_t Callback(std::uint32_t kind, std::uint32_t, std::uintptr_t, std::uint32_t, std::uint32_t) override {
    if (kind != PROGRESS_KIND_CHANGED) return PROGRESS_ANSWER_CONTINUE;
    cancelled = true;
    return PROGRESS_ANSWER_CANCEL;
  }
  bool cancelled = false;
};

class FormatRefusal : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "fsck.fat", "mkfs.ext2", "e2fsck", "mkntfs", "ntfsfix"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }
  void TearDown() override {
    ClearDiskFaults();
    front_.Stop();
  }

  // A disk laid out by sfdisk with one 40 MiB partition holding a volume made by mkfs, given to
  // the engine writable; the answer is the partition's record.
  PI* Disk(OLD old) {
    front_.Stop();
    const char* type = old == OLD::Fat ? "6" : old == OLD::Ext2 ? "83" : old == OLD::Blank ? "6" : "7";
    image_ = Sfdisk("f.img", std::string("label: dos\\n,40M,") + type + "\\n", kDiskSectors);
    const std::string part = dir_ / "part.img";
    std::string make;
    switch (old) {
      case OLD::Fat: make = "mkfs.fat --offset 2048 " + image_ + " 40960"; break;
      case OLD::Ext2: make = "mkfs.ext2 -q -F -E offset=1048576 " + image_ + " 40M"; break;
      case OLD::Ntfs:
        make = "truncate -s 40M " + part + " && mkntfs -q -F -Q -p 2048 -H 255 -S 63 " + part +
               " && dd if=" + part + " of=" + image_ + " bs=1M seek=1 conv=notrunc status=none";
        break;
      case OLD::Blank: make = "true"; break;  // a new disk's zeros
    }
    int status = -1;
    RunCommand(kSbin + "sh -c '" + make + "' >/dev/null 2>&1", &status);
    EXPECT_EQ(0, status) << make;
    old_ = old;
    UseDisks({image_});
    map_[0].writable = true;
    UseDiskMap(&map_);
    if (front_.Init(2, 2) != ZK_OK || front_.Start() != ZK_OK) return nullptr;
    DRIVE_INFO* disk = nullptr;
    enGetDiskList(&disk);
    for (PI* p = disk ? disk->firstPi : nullptr; p; p = p->next)
      if (p->startSector == kStart) return p;
    return nullptr;
  }

  // What the old volume's own checker says of it, copied out of the disk.
  void ExpectOldVolumeClean() {
    const std::string part = dir_ / "check.img";
    RunCommand("dd if=" + image_ + " of=" + part + " bs=1M skip=1 count=40 status=none");
    const std::string check = old_ == OLD::Fat    ? "fsck.fat -n "
                              : old_ == OLD::Ext2 ? "e2fsck -fn "
                                                  : "ntfsfix -n ";
    int status = -1;
    const std::string out = RunCommand(kSbin + check + part + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
  }

  std::vector<std::uint8_t> WholeDisk() const { return zktest::ReadFileRange(image_, 0, kDiskSectors * 512); }

  EngineF6 front_;
  std::string image_;
  OLD old_ = OLD::Fat;
};

TEST_F(FormatRefusal, ARefusedFormatLeavesTheDiskAsItWas) {
  struct Case {
    const char* what;
    OLD old;
    std::uint8_t fs;
    std::uint32_t flags;
    std::vector<std::uint32_t> bad;  // unreadable partition sectors
    bool cancel;
    ZKRESULT expect;
  };
  const Case cases[] = {
      {"FAT: the read test finds the system area bad", OLD::Fat, FS_FAT, FORMAT_SCAN, {1}, false, kBadFatSystemArea},
      {"FAT: cancelled during the read test", OLD::Ext2, FS_FAT, FORMAT_SCAN, {}, true, ERR_USER_CANCELLED},
      {"NTFS: the boot sectors' place is bad", OLD::Ext2, FS_NTFS, FORMAT_SCAN, {5}, false,
       ERR_NTFS_FORMAT_TOO_MANY_BAD},
      {"ext2: the primary superblock's place is bad", OLD::Ntfs, FS_EXT2, FORMAT_SCAN, {2}, false, ERR_EXT2_LIBRARY},
      {"HPFS: a system sector's place is bad", OLD::Ntfs, FS_HPFS, FORMAT_SCAN, {16}, false,
       ERR_HPFS_BAD_SYSTEM_SECTOR},
      // The header page is read-tested even without the whole test.
      {"swap: the header page is bad", OLD::Fat, FS_LINUX_SWAP, 0, {3}, false, ERR_SWAP_BAD_SECTOR_IN_HEADER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PI* pi = Disk(c.old);
    ASSERT_NE(nullptr, pi);
    const std::uint8_t type = pi->typeByte, fsCode = pi->fsCode;
    const std::uint64_t before = zktest::FileChecksum(image_);
    for (std::uint32_t s : c.bad) InjectSectorFault(pi->disk->unit, kStart + s, DISK_FAULT::Read);
    PROGRESS_INFO* const kept = theProgressInfo;
    std::optional<CANCEL_AT_ONCE> cancel;
    if (c.cancel) theProgressInfo = &cancel.emplace();
    EXPECT_EQ(c.expect, enFormat(pi, c.fs, "NEW", c.flags));
    EXPECT_EQ(c.cancel, cancel && cancel->cancelled);
    cancel.reset();
    theProgressInfo = kept;
    ClearDiskFaults();
    // The record still tells of the old volume.
    EXPECT_EQ(type, pi->typeByte);
    EXPECT_EQ(fsCode, pi->fsCode);
    front_.Stop();
    EXPECT_EQ(before, zktest::FileChecksum(image_));
    ExpectOldVolumeClean();
  }
}

// A partition that holds nothing (zeros) has no old volume to give up: a format leaves its first
// sector to the new boot sector, and makes one ordered step (one sync) fewer than over a volume.
// A cut at its first write leaves the first sector blank.
TEST_F(FormatRefusal, ABlankPartitionKeepsItsFirstSectorForTheNewBootSector) {
  for (const std::uint8_t fs : {FS_FAT, FS_FAT32, FS_NTFS, FS_HPFS, FS_EXT2, FS_LINUX_SWAP}) {
    SCOPED_TRACE(static_cast<int>(fs));
    std::uint64_t syncs[2] = {};
    for (const OLD old : {OLD::Fat, OLD::Blank}) {
      PI* pi = Disk(old);
      ASSERT_NE(nullptr, pi);
      ClearDiskFaults();
      const std::uint64_t from = DiskSyncCount();
      ASSERT_EQ(ZK_OK, enFormat(pi, fs, "NEW", 0));
      syncs[old == OLD::Blank] = DiskSyncCount() - from;
      front_.Stop();
    }
    EXPECT_EQ(syncs[0] - 1, syncs[1]);

    PI* pi = Disk(OLD::Blank);
    ASSERT_NE(nullptr, pi);
    ClearDiskFaults();
    SetWriteBudget(1);
    EXPECT_NE(ZK_OK, enFormat(pi, fs, "CUT", 0));
    ClearDiskFaults();
    front_.Stop();
    const std::vector<std::uint8_t> after = WholeDisk();
    const std::size_t first = std::size_t{kStart} * 512;
    EXPECT_EQ(std::vector<std::uint8_t>(512, 0), std::vector<std::uint8_t>(after.begin() + first, after.begin() + first + 512));
  }
}

// A power cut at the second write of a format: the first write overwrote the partition's first
// sector with 0xF6 and nothing else changed, so no reader takes what is left for the old volume.
TEST_F(FormatRefusal, TheFirstWriteOfEveryFormatOverwritesTheFirstSector) {
  for (const std::uint8_t fs : {FS_FAT, FS_FAT32, FS_NTFS, FS_HPFS, FS_EXT2, FS_LINUX_SWAP}) {
    SCOPED_TRACE(static_cast<int>(fs));
    PI* pi = Disk(OLD::Fat);
    ASSERT_NE(nullptr, pi);
    const std::vector<std::uint8_t> before = WholeDisk();
    // Count from here: the engine's start may already have claimed its preferences sector.
    ClearDiskFaults();
    SetWriteBudget(1);
    EXPECT_NE(ZK_OK, enFormat(pi, fs, "CUT", 0));
    const std::uint64_t written = WriteRequestCount();
    ClearDiskFaults();
    front_.Stop();
    EXPECT_EQ(1u, written);
    std::vector<std::uint8_t> after = WholeDisk();
    ASSERT_EQ(before.size(), after.size());
    const std::size_t first = std::size_t{kStart} * 512;
    EXPECT_EQ(std::vector<std::uint8_t>(512, 0xF6), std::vector<std::uint8_t>(after.begin() + first, after.begin() + first + 512));
    std::copy(before.begin() + first, before.begin() + first + 512, after.begin() + first);
    EXPECT_TRUE(before == after) << "a write besides the first sector";
    int status = -1;
    RunCommand(kSbin + "blkid -p -o value -s TYPE -O 1048576 " + image_ + " >/dev/null 2>&1", &status);
    EXPECT_NE(0, status) << "the old volume is still found";
  }
}

}  // namespace
