// FAT_FILESYSTEM::Format on partitions of sfdisk-default disks, with read faults injected into
// the disk, and the boot-code services on formatted volumes: the kind of boot code kept across a
// refresh, the saved FAT16 boot sector, the loaders' boot-sector files and the geometry change.
// Every volume is judged by fsck.fat; files are read with mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/fs/fat/fat_boot_code.h"
#include "engine/fs/fat/fat_boot_images.h"
#include "engine/fs/fat/fat_file.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/fs_disk_fixture.h"
#include "tests/foundation/code_page_fixture.h"

namespace {

using zktest::RunCommand;

class FatFormat : public FsDiskFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(zktest::LoadStandardCodePages()); }
  static void TearDownTestSuite() { FreeCodePages(); }

  void SetUp() override {
    FsDiskFixture::SetUp();
    for (const char* tool : {"fsck.fat", "sfdisk", "mcopy"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  void TearDown() override {
    if (volume_) volume_->Unlock(0);
    volume_.reset();
    ClearDiskFaults();
    FsDiskFixture::TearDown();
  }

  // A disk of `sectors` sectors with one partition of the type from 1 MiB to the end, opened and
  // locked as a format needs it.
  FAT_FILESYSTEM* Partition(std::uint64_t sectors, const char* type) {
    if (volume_) volume_->Unlock(0);
    volume_.reset();
    zkLibClose();
    image_ = PartitionedImage("v.img", sectors, std::string("label: dos\\n,,") + type + "\\n");
    const auto pis = OpenPartitions(image_);
    if (pis.empty()) return nullptr;
    pi_ = pis[0];
    volume_.reset(new FAT_FILESYSTEM(pi_));
    EXPECT_EQ(ZK_OK, volume_->Lock());
    return volume_.get();
  }
  std::string Part() {
    const std::string part = dir_ / "part.img";
    RunCommand("dd if=" + image_ + " of=" + part + " bs=1M skip=1 status=none");
    return part;
  }
  // fsck.fat -n: "" when it has nothing to say but its banner and summary.
  std::string Fsck() {
    int status = -1;
    const std::string report = RunCommand(zktest::kSbinPath + "fsck.fat -n " + Part() + " 2>&1", &status);
    const auto lines = std::count(report.begin(), report.end(), '\n');
    return status == 0 && lines <= 2 ? std::string() : report;
  }
  std::vector<std::uint8_t> Sector(std::uint32_t relative) {
    return zktest::ReadFileRange(image_, (std::uint64_t{pi_->startSector} + relative) * 512, 512);
  }
  void PutSector(std::uint32_t relative, const std::uint8_t* data) {
    zktest::WriteFileRange(image_, (std::uint64_t{pi_->startSector} + relative) * 512, data, 512);
  }
  // A file of `size` bytes made with mcopy on the volume.
  void Mcopy(const std::string& path, std::size_t size, char fill) {
    const std::string local = dir_ / "file.bin";
    { std::ofstream(local, std::ios::binary) << std::string(size, fill); }
    int status = -1;
    RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + image_ + "@@1M " + local + " '::" + path + "' 2>&1", &status);
    ASSERT_EQ(0, status);
  }

  PI* pi_ = nullptr;
  std::unique_ptr<FAT_FILESYSTEM> volume_;
};

TEST_F(FatFormat, ReadTestMarksBadDataClustersAndRefusesABadSystemArea) {
  FAT_FILESYSTEM* v = Partition(2048 + 40960, "06");
  ASSERT_NE(nullptr, v);
  // Learn the layout with a first format, then fail one data sector and format with the test.
  ASSERT_EQ(ZK_OK, v->Format("SCANNED", 0, FS_FAT));
  const std::uint32_t badSector = v->ClusterToSector(100) + 1;
  const std::uint32_t firstData = v->GetFirstDataSector();
  InjectSectorFault(pi_->disk->unit, pi_->startSector + badSector, DISK_FAULT::Read);
  ASSERT_EQ(ZK_OK, v->Format("SCANNED", 1, FS_FAT));
  EXPECT_EQ(1u, FatInfoCountBadClusters(v->GetFatInfo()));
  EXPECT_EQ(FAT_BAD, v->GetNextCluster(100));
  ClearDiskFaults();
  EXPECT_EQ("", Fsck());
  // The same disk read back by a fresh volume object.
  FAT_FILESYSTEM again(pi_);
  ASSERT_EQ(ZK_OK, again.Init());
  EXPECT_EQ(FAT_BAD, again.GetNextCluster(100));

  // An unreadable sector before the data area cannot be marked: the format fails and the volume
  // object is left empty.
  InjectSectorFault(pi_->disk->unit, pi_->startSector + firstData - 1, DISK_FAULT::Read);
  EXPECT_EQ(509u, v->Format("SCANNED", 1, FS_FAT));
  EXPECT_EQ(nullptr, v->GetFatInfo());
  // Without the read test the system area is still verified at the end.
  EXPECT_EQ(509u, v->Format("SCANNED", 0, FS_FAT));
}

// The FAT copies of a new volume are written up to their last entry; the disk zeroes the rest
// (a hole of the image file) instead of being sent zeros, also over the stale entries of an old
// volume, which must not surface. Tables of cases: FAT32 with its root cluster, and FAT16 with a
// cluster a read test found bad far into its FAT.
TEST_F(FatFormat, TheRestOfEachFatIsZeroedByTheDisk) {
  const struct Case {
    const char* what;
    const char* type;
    std::uint8_t fsCode;
    std::uint32_t flags;
    std::uint32_t badCluster;  // a data cluster made unreadable before the format, 0 for none
  } cases[] = {
      {"FAT32", "0c", FS_FAT32, 0, 0},
      {"FAT16, a bad cluster", "06", FS_FAT, 1, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FAT_FILESYSTEM* v = Partition(2048 + 1048576, c.type);  // 512 MiB
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(ZK_OK, v->Format("FIRST", 0, c.fsCode));
    // Old entries all over both copies.
    const std::uint32_t reserved = v->GetReservedSectors(), perFat = v->GetSectorsPerFat();
    std::vector<std::uint8_t> stale(512, 0x37);
    for (std::uint32_t s = reserved; s < reserved + 2 * perFat; s += 97) PutSector(s, stale.data());
    if (c.badCluster) InjectSectorFault(pi_->disk->unit, pi_->startSector + v->ClusterToSector(c.badCluster), DISK_FAULT::Read);
    const std::uint64_t written = SectorsWrittenCount(), zeroed = SectorsZeroedCount();
    ASSERT_EQ(ZK_OK, v->Format("SECOND", c.flags, c.fsCode));
    const std::uint64_t sent = SectorsWrittenCount() - written;
    ClearDiskFaults();
    // Each copy's head: the FAT blocks of 1,024 entries up to the last entry, 8 sectors at most.
    const std::uint32_t head = (c.badCluster / 1024 + 1) * 8;
    EXPECT_LT(sent, perFat) << "sectors written: " << sent;
    EXPECT_GE(SectorsZeroedCount() - zeroed, 2 * (perFat - head));
    if (c.badCluster) {
      EXPECT_EQ(FAT_BAD, v->GetNextCluster(c.badCluster));
    }
    EXPECT_EQ("", Fsck());
  }
}

// A format waits on the disk three times, whatever the volume's size: the first sector
// overwritten; the new volume's areas with the partition's type; the boot sector with its backup.
// The boot sector is the last write: a format cut at any write before it leaves the first sector
// overwritten, so that nothing reads as a volume, old or half made.
TEST_F(FatFormat, ThreeSyncsAndTheBootSectorLast) {
  const struct Case {
    const char* what;
    std::uint64_t sectors;
    const char* type;
    std::uint8_t fsCode;
    const char* label;
  } cases[] = {
      {"FAT32, 80 MiB", 2048 + 163840, "0c", FS_FAT32, "NEW VOLUME"},
      {"FAT16, 20 MiB, no label", 2048 + 40960, "06", FS_FAT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FAT_FILESYSTEM* v = Partition(c.sectors, c.type);
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(ZK_OK, v->Format("OLD", 0, c.fsCode));
    ClearDiskFaults();
    const std::uint64_t syncs = DiskSyncCount();
    ASSERT_EQ(ZK_OK, v->Format(c.label, 0, c.fsCode));
    EXPECT_LE(DiskSyncCount() - syncs, 3u);
    const std::uint64_t writes = WriteRequestCount();
    EXPECT_EQ("", Fsck());
    int status = -1;
    const std::string shown = RunCommand("MTOOLS_SKIP_CHECK=1 mlabel -s -i " + Part() + " :: 2>&1", &status);
    EXPECT_NE(std::string::npos, shown.find(*c.label ? std::string(" is ") + c.label : std::string("has no label")))
        << shown;
    for (std::uint64_t cut = 1; cut < writes; ++cut) {
      SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(writes) + " writes");
      v = Partition(c.sectors, c.type);
      ASSERT_NE(nullptr, v);
      ASSERT_EQ(ZK_OK, v->Format("OLD", 0, c.fsCode));
      ClearDiskFaults();
      SetWriteBudget(static_cast<std::int64_t>(cut));
      EXPECT_NE(ZK_OK, v->Format(c.label, 0, c.fsCode));
      ClearDiskFaults();
      EXPECT_EQ(std::vector<std::uint8_t>(512, 0xF6), Sector(0));
    }
  }
}

TEST_F(FatFormat, FormatNeedsTheLock) {
  FAT_FILESYSTEM* v = Partition(2048 + 40960, "06");
  ASSERT_NE(nullptr, v);
  v->Unlock(0);
  EXPECT_EQ(53u, v->Format(nullptr, 0, FS_FAT));
  ASSERT_EQ(ZK_OK, v->Lock());
  EXPECT_EQ(ZK_OK, v->Format(nullptr, 0, FS_FAT));
  EXPECT_EQ("", Fsck());
}

TEST_F(FatFormat, BootImagesAreCompleteSectorsWithAnEmptyBpb) {
  struct Case {
    const std::uint8_t* image;
    std::size_t size;
    const char* jump;
    const char* oem;
    std::size_t bpbEnd;
    bool dos;
  };
  const Case cases[] = {
      {kFatBootDos, kFatBootDosSize, "\xEB\x3C\x90", "MSWIN4.0", 62, true},
      {kFatBootNt, kFatBootNtSize, "\xEB\x3C\x90", "MSWIN4.0", 62, false},
      {kFat32BootDos, kFat32BootDosSize, "\xEB\x58\x90", "MSWIN4.1", 90, true},
      {kFat32BootNt, kFat32BootNtSize, "\xEB\x58\x90", "MSWIN4.1", 90, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oem + std::string(c.dos ? " DOS" : " NT"));
    ASSERT_EQ(c.bpbEnd == 62 ? 512u : 1536u, c.size);
    EXPECT_EQ(0, std::memcmp(c.image, c.jump, 3));
    EXPECT_EQ(0, std::memcmp(c.image + 3, c.oem, 8));
    for (std::size_t i = 11; i < c.bpbEnd; ++i) ASSERT_EQ(0, c.image[i]) << "BPB byte " << i;
    for (std::size_t s = 0; s < c.size; s += 512) {
      EXPECT_EQ(0x55, c.image[s + 510]);
      EXPECT_EQ(0xAA, c.image[s + 511]);
    }
    // Exactly one loader name, in the first sector, so the kind is told by it.
    EXPECT_EQ(c.dos, IsDosBootCode(nullptr, c.image));
    EXPECT_EQ(!c.dos, IsNtBootCode(nullptr, c.image));
  }
  // The FAT32 image's second sector is an FSInfo sector that knows no counts.
  const std::uint8_t* fsInfo = kFat32BootDos + 512;
  EXPECT_EQ(0, std::memcmp(fsInfo, "RRaA", 4));
  EXPECT_EQ(0, std::memcmp(fsInfo + 484, "rrAa\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12));
  std::uint8_t buffer[1536];
  EXPECT_EQ(4u, GetBootCode(nullptr, buffer, 2));
  EXPECT_EQ(4u, GetBootCode(nullptr, nullptr, OS_BOOT_DOS));
}

TEST_F(FatFormat, RefreshKeepsTheKindOfBootCodeAndLeavesOtherCodeAlone) {
  struct Case {
    const char* type;
    std::uint8_t fs;
    const char* name;  // loader name put into the boot sector first; null: foreign code
  };
  const Case cases[] = {
      {"06", FS_FAT, "NTLDR      "}, {"06", FS_FAT, "IO      SYS"}, {"06", FS_FAT, nullptr},
      {"0c", FS_FAT32, "NTLDR      "}, {"0c", FS_FAT32, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + (c.name ? c.name : "foreign"));
    FAT_FILESYSTEM* v = Partition(c.fs == FS_FAT32 ? 2048 + 140000 : 2048 + 40960, c.type);
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(ZK_OK, v->Format("KIND", 0, c.fs));
    const bool fat32 = c.fs == FS_FAT32;
    const std::size_t codeStart = fat32 ? 90 : 62;
    // Replace the code after the BPB by another system's: foreign bytes, or the loader name.
    auto sector = Sector(0);
    std::memset(sector.data() + codeStart, 0x90, 510 - codeStart);
    if (c.name) std::memcpy(sector.data() + 200, c.name, 11);
    PutSector(0, sector.data());
    if (fat32) PutSector(6, sector.data());  // a FAT32 volume keeps its backup alike
    const auto fsInfoBefore = Sector(1);
    ASSERT_EQ(ZK_OK, v->RefreshBootCode());
    const auto after = Sector(0);
    if (!c.name) {
      EXPECT_EQ(sector, after) << "other code stays as it is";
    } else {
      const bool nt = c.name[0] == 'N';
      const std::uint8_t* image = fat32 ? (nt ? kFat32BootNt : kFat32BootDos) : (nt ? kFatBootNt : kFatBootDos);
      EXPECT_EQ(0, std::memcmp(after.data() + codeStart, image + codeStart, 510 - codeStart));
      EXPECT_EQ(0, std::memcmp(after.data() + 11, sector.data() + 11, codeStart - 11)) << "the BPB stays";
      if (fat32 && nt) {
        EXPECT_EQ(0, std::memcmp(Sector(12).data(), NtFat32CodeSector(), 512));
        EXPECT_EQ(fsInfoBefore, Sector(1)) << "FSInfo keeps its counts";
        EXPECT_EQ(after, Sector(6)) << "the backup follows";
      }
    }
    EXPECT_EQ("", Fsck());
  }
}

TEST_F(FatFormat, SavedFat16BootSectorIsUsedWhenItHoldsTheSameKind) {
  FAT_FILESYSTEM* v = Partition(2048 + 40960, "06");
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(ZK_OK, v->Format("SAVED", 0, FS_FAT));
  // A DOS boot sector of another make: our loader name, and a mark of its own.
  auto own = Sector(0);
  own[300] = 0x42;
  PutSector(0, own.data());
  ASSERT_EQ(ZK_OK, v->SaveFat16BootSector());
  std::uint8_t back[512];
  ASSERT_EQ(ZK_OK, v->ReadFat16BootBackup(back));
  EXPECT_EQ(0, std::memcmp(back, own.data(), 512));
  // The file is in the root, hidden and system, and the volume is clean.
  const std::string dir = RunCommand("MTOOLS_SKIP_CHECK=1 mattrib -i " + image_ + "@@1M ::BOOTSECT.F16 2>&1");
  EXPECT_NE(std::string::npos, dir.find("A  SHR")) << dir;
  EXPECT_EQ("", Fsck());

  // Our own code over the sector; a refresh with the backup puts the saved one back.
  std::uint8_t ours[512];
  std::memcpy(ours, own.data(), 512);
  ours[300] = kFatBootDos[300];
  PutSector(0, ours);
  ASSERT_EQ(ZK_OK, v->RefreshBootCode());
  EXPECT_EQ(0x42, Sector(0)[300]);
  // A backup of the other kind is not used.
  std::uint8_t nt[512];
  std::memcpy(nt, own.data(), 512);
  std::memset(nt + 62, 0x90, 448);
  std::memcpy(nt + 200, "NTLDR      ", 11);
  PutSector(0, nt);
  ASSERT_EQ(ZK_OK, v->RefreshBootCode());
  EXPECT_EQ(0, std::memcmp(Sector(0).data() + 62, kFatBootNt + 62, 448));
  // Without a backup file the answer is the same: no error.
  FAT_FILESYSTEM* fresh = Partition(2048 + 40960, "06");
  ASSERT_EQ(ZK_OK, fresh->Format(nullptr, 0, FS_FAT));
  std::uint8_t missing[512];
  EXPECT_EQ(504u, fresh->ReadFat16BootBackup(missing));
  EXPECT_EQ(ZK_OK, fresh->RefreshBootCode());
}

TEST_F(FatFormat, BootSectorFilesAndGeometryFollowTheVolume) {
  FAT_FILESYSTEM* v = Partition(2048 + 40960, "06");
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(ZK_OK, v->Format("FILES", 0, FS_FAT));
  // Another loader's copy of an old boot sector, one too short to be one, and no others.
  Mcopy("bootsect.dos", 512, '\x11');
  Mcopy("bootsect.w40", 100, '\x22');
  ASSERT_EQ(ZK_OK, v->Init());  // the volume as mtools left it
  ASSERT_EQ(ZK_OK, v->UpdateBootSectorFiles());
  const std::string copy = RunCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + image_ + "@@1M ::bootsect.dos");
  ASSERT_EQ(512u, copy.size());
  const auto boot = Sector(0);
  EXPECT_EQ(0, std::memcmp(copy.data() + 11, boot.data() + 11, 51)) << "the BPB of the volume";
  EXPECT_EQ(std::string(400, '\x11'), copy.substr(100, 400)) << "the rest is the file's own";
  EXPECT_EQ(std::string(100, '\x22'), RunCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + image_ + "@@1M ::bootsect.w40"));

  // The geometry: unchanged values write nothing; new ones go into the boot sector.
  ClearDiskFaults();
  const std::uint64_t writes = WriteRequestCount();
  EXPECT_EQ(ZK_OK, v->SetGeometry(pi_->disk->heads, pi_->disk->sectorsPerTrack));
  EXPECT_EQ(writes, WriteRequestCount());
  EXPECT_EQ(ZK_OK, v->SetGeometry(16, 32));
  const auto changed = Sector(0);
  EXPECT_EQ(32u, changed[24] | changed[25] << 8);
  EXPECT_EQ(16u, changed[26] | changed[27] << 8);
  EXPECT_EQ("", Fsck());
}

}  // namespace
