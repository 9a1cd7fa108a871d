// HPFS format, volume map and volume object on partitions of sfdisk-made disks, judged by the
// kernel's hpfs driver (mounted with check=strict) where it can run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disk/disk_codes.h"
#include "disk/drive_info.h"
#include "disk/partition_handles.h"
#include "disk/sect_list.h"
#include "engine/fs/hpfs/hpfs_filesystem.h"
#include "engine/fs/hpfs/hpfs_map.h"
#include "foundation/bitmap.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/hpfs/hpfs_fixture.h"
#include "tests/engine/fs/hpfs/hpfs_vm.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace {

using namespace hpfs;
using hpfstest::kStart;
using hpfstest::Quote;
using hpfstest::Shell;

class HpfsVolume : public HpfsDiskFixture {
 protected:
  // A disk whose bytes are a pattern, with one partition of type 07 at sector 2048 of the given
  // size (0: to the disk's end, sfdisk's default).
  PI* MakeDisk(std::uint64_t diskSectors, std::uint32_t partitionSectors = 0, const std::string& name = "hpfs.img") {
    zkLibClose();
    image_ = dir_ / name;
    zktest::MakeImage(image_, diskSectors, true);
    const std::string size = partitionSectors ? ", size=" + std::to_string(partitionSectors) : "";
    Shell("echo 'start=" + std::to_string(kStart) + size + ", type=7' | sfdisk -q " + Quote(image_) + " 2>&1");
    return Reopen();
  }
  // Formats the partition as the engine's format entry does: under the partition's volume lock.
  ZKRESULT Format(PI* pi, const char* label, std::uint32_t flags = 0) {
    return Locked(pi, [&] { return hpfsFormat(pi, label, flags); });
  }
  // The kernel driver's view: its job's output; skips the test where the machine cannot run.
  std::string Vm(const std::string& job, bool rw = false) {
    std::string out;
    const int status = hpfstest::RunVm({image_}, job, rw, &out);
    if (status == hpfstest::kVmUnavailable) return "@@SKIP";
    EXPECT_EQ(0, status) << job << "\n" << out;
    EXPECT_EQ("", hpfstest::HpfsKernelLines(out)) << out;
    return hpfstest::Between(out, "@@ZK-JOB@@", "@@ZK-RC");
  }
};

TEST_F(HpfsVolume, FormatSizesTheVolumeAndRefusesWhatCannotHoldOne) {
  struct Case {
    std::uint32_t partition;
    ZKRESULT result;
    std::uint32_t sectors, dirBand;
  } cases[] = {
      {399, ERR_HPFS_FORMAT_NO_ROOM, 0, 0},
      {403, ZK_OK, 400, 200},
      {20480, ZK_OK, 20480, 200},
      {40960, ZK_OK, 40960, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partition);
    PI* pi = MakeDisk(kStart + c.partition + 100, c.partition);
    ASSERT_NE(nullptr, pi);
    const auto before = zktest::ReadFileRange(image_, std::uint64_t{kStart} * 512, 512);
    ASSERT_EQ(c.result, Format(pi, "VOL"));
    if (c.result) {
      EXPECT_EQ(before, zktest::ReadFileRange(image_, std::uint64_t{kStart} * 512, 512));
      continue;
    }
    const auto super = Get<SUPER_BLOCK>(LSN_SUPER);
    const auto spare = Get<SPARE_BLOCK>(LSN_SPARE);
    const auto boot = Get<BOOT_SECTOR>(LSN_BOOT);
    EXPECT_EQ(c.sectors, super.sectorCount);
    EXPECT_EQ(c.dirBand, super.dirBandSectors);
    EXPECT_EQ(c.partition, boot.totalSectors);
    EXPECT_EQ(kStart, boot.hiddenSectors);
    EXPECT_EQ(HotFixCapacity(c.sectors), spare.hotFixCapacity);
    EXPECT_EQ(SPARE_FAST_FORMAT, spare.flags);
    SPARE_BLOCK check = spare;
    StampChecksums(super, &check);
    EXPECT_EQ(check.superChecksum, spare.superChecksum);
    EXPECT_EQ(check.spareChecksum, spare.spareChecksum);
    EXPECT_EQ(0x55, boot.bootSignature[0]);
    EXPECT_EQ(0xAA, boot.bootSignature[1]);
    // The map the engine loads back: every structure in use, the system area too, nothing past
    // the end free.
    ASSERT_EQ(ZK_OK, hpfsReadSuperBlocks(pi));
    EXPECT_EQ(ZK_OK, hpfsVerifyUsed(0, kSystemSectors));
    EXPECT_EQ(ZK_OK, hpfsVerifyUsed(super.rootFnode, 1));
    EXPECT_EQ(ZK_OK, hpfsVerifyUsed(super.dirBandFirst, c.dirBand));
    EXPECT_EQ(ERR_HPFS_NOT_IN_USE, hpfsVerifyUsed(c.sectors - 1, 2));
    EXPECT_EQ(22u, hpfsEstimateFiles());  // only the root's dirblk
    hpfsFreeVolumeMap();
  }
}

TEST_F(HpfsVolume, FormatNeedsTheLockAndASoundSystemArea) {
  PI* pi = MakeDisk(kStart + 4096);
  ASSERT_NE(nullptr, pi);
  EXPECT_EQ(ERR_LOCK_VIOLATION, hpfsFormat(pi, nullptr, 0));
  InjectSectorFault(pi->disk->unit, kStart + 5, DISK_FAULT::Read);
  EXPECT_EQ(ERR_HPFS_BAD_SYSTEM_SECTOR, Format(pi, nullptr, 1));
  ClearDiskFaults();
  // A bad sector elsewhere is listed and kept out of use; a tested volume is not "fast-formatted".
  InjectSectorFault(pi->disk->unit, kStart + 3000, DISK_FAULT::Read);
  ASSERT_EQ(ZK_OK, Format(pi, nullptr, 1));
  ClearDiskFaults();
  EXPECT_EQ(1u, Get<SUPER_BLOCK>(LSN_SUPER).badSectorCount);
  EXPECT_EQ(0, Get<SPARE_BLOCK>(LSN_SPARE).flags);
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, FS_HPFS));
  SECT_LIST bad;
  EXPECT_EQ(ZK_OK, fs->GetBadSectors(&bad));
  ASSERT_EQ(1u, bad.GetCount());
  EXPECT_EQ(3000u, bad.GetSector(0));
  Bitmap* map = nullptr;
  ASSERT_EQ(ZK_OK, fs->GenerateBitmap(&map, 0));
  EXPECT_FALSE(map->IsSet(3000));  // a listed bad sector is never copied
  EXPECT_TRUE(map->IsSet(LSN_SUPER));
  CloseFileSystem(fs);
}

TEST_F(HpfsVolume, ElevenCharacterLabelsFillTheFieldAndSerialsReachThePartition) {
  PI* pi = MakeDisk(kStart + 4096);
  ASSERT_NE(nullptr, pi);
  ASSERT_EQ(ZK_OK, Format(pi, "ELEVENCHARS"));
  const auto boot = Get<BOOT_SECTOR>(LSN_BOOT);
  EXPECT_EQ(0, std::memcmp(boot.label, "ELEVENCHARS", 11));
  EXPECT_EQ(std::string("ELEVENCHARS"), pi->label);
  EXPECT_EQ(boot.serial.Get(), pi->serial);
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, FS_HPFS));
  char text[12];
  EXPECT_EQ(ZK_OK, fs->GetVolumeLabel(text, sizeof(text)));
  EXPECT_STREQ("ELEVENCHARS", text);
  EXPECT_EQ(ZK_OK, fs->GetVolumeLabel(text, 1));
  EXPECT_STREQ("", text);
  ASSERT_EQ(ZK_OK, fs->SetSerialNumber(0));
  EXPECT_NE(0u, pi->serial);
  EXPECT_EQ(pi->serial, fs->GetSerialNumber());
  CloseFileSystem(fs);
  char viaBoot[12];
  EXPECT_EQ(ZK_OK, GetBootSectorLabel(pi, viaBoot, sizeof(viaBoot)));
  EXPECT_STREQ("ELEVENCHARS", viaBoot);
}

TEST_F(HpfsVolume, BadSectorListGrowsIntoASecondBlockAndEmptiesWhole) {
  PI* pi = MakeDisk(kStart + 8192);
  ASSERT_NE(nullptr, pi);
  ASSERT_EQ(ZK_OK, Format(pi, nullptr));
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, FS_HPFS));
  auto* hpfsFs = static_cast<HPFS_FILESYSTEM*>(fs);
  SECT_LIST first;
  for (std::uint32_t s = 0; s < 511; ++s) first.Add(4000 + s);
  ASSERT_EQ(ZK_OK, fs->AddBadSectors(&first));
  SECT_LIST again;
  again.Add(4000);
  ASSERT_EQ(ZK_OK, fs->AddBadSectors(&again));  // listed already: nothing changes
  EXPECT_EQ(511u, hpfsFs->Super().badSectorCount);
  SECT_LIST more;
  more.Add(6000);
  ASSERT_EQ(ZK_OK, fs->AddBadSectors(&more));
  EXPECT_EQ(512u, hpfsFs->Super().badSectorCount);
  const std::uint32_t secondBlock = zk::LoadLE32(zktest::ReadFileRange(
      image_, (std::uint64_t{kStart} + hpfsFs->Super().badList) * 512, 4).data());
  ASSERT_NE(0u, secondBlock);
  SECT_LIST listed;
  EXPECT_EQ(ZK_OK, fs->GetBadSectors(&listed));
  EXPECT_EQ(512u, listed.GetCount());
  ASSERT_EQ(ZK_OK, fs->ClearBadClusters());
  EXPECT_EQ(0u, hpfsFs->Super().badSectorCount);
  CloseFileSystem(fs);
  // Every listed sector and the second block are free again.
  ASSERT_EQ(ZK_OK, hpfsReadSuperBlocks(pi));
  EXPECT_EQ(511u, hpfsCountFreeSectors(4000, 511));
  EXPECT_EQ(1u, hpfsCountFreeSectors(6000, 1));
  EXPECT_EQ(4u, hpfsCountFreeSectors(secondBlock, 4));
}

TEST_F(HpfsVolume, MapPrimitivesKeepTheirEdgeRules) {
  PI* pi = MakeDisk(kStart + 20480);
  ASSERT_NE(nullptr, pi);
  ASSERT_EQ(ZK_OK, Format(pi, nullptr));
  ASSERT_EQ(ZK_OK, hpfsReadSuperBlocks(pi));
  HPFS_VOLUME_MAP& m = hpfsMap();
  zkhandle h = 0;
  ASSERT_EQ(ZK_OK, zkLogOpen(pi, &h));
  EXPECT_EQ(ERR_HPFS_EMPTY_RANGE, hpfsVerifyUsed(0, 0));

  // Freeing reaches into whole bytes beyond the first: only then is an exhausted run table rebuilt.
  struct Case {
    std::uint32_t first, count;
    bool rebuilds;
  } cases[] = {{6000, 8, false}, {6000, 16, true}, {6004, 12, true}, {6004, 11, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    SCOPED_TRACE(c.count);
    hpfsMarkUsed(6000, 32);
    m.runs[0].first = kHpfsRunsExhausted;
    ASSERT_EQ(ZK_OK, hpfsMarkFree(h, c.first, c.count));
    EXPECT_EQ(c.rebuilds, !m.RunsExhausted());
  }

  // One sector on a 4-sector boundary, past used and unaligned free ones.
  hpfsMarkUsed(6000, 32);
  hpfsMarkFree(h, 6001, 3);
  hpfsMarkFree(h, 6008, 4);
  hpfsResetCursors(m.Sectors());
  hpfsSetCursor(6000, HPFS_ALLOC_UP);
  std::uint32_t got = 0;
  ASSERT_EQ(ZK_OK, hpfsAllocSectors(&got, 1, 0x1D));
  EXPECT_EQ(6008u, got);
  EXPECT_FALSE(m.IsFree(6008));

  // An upward search that starts near the limit finds room below its start on the second try.
  hpfsResetCursors(m.Sectors());
  hpfsSetAllocLimit(6100);
  hpfsMarkUsed(6050, 51);
  hpfsSetCursor(6090, HPFS_ALLOC_UP);
  ASSERT_EQ(ZK_OK, hpfsAllocSectors(&got, 4, 0x1D));
  EXPECT_LT(got, 6090u);
  zkLogClose(h);
}

TEST_F(HpfsVolume, AZeroInThePointerListEndsTheBandsThatLoad) {
  PI* pi = MakeDisk(kStart + 40960);
  ASSERT_NE(nullptr, pi);
  ASSERT_EQ(ZK_OK, Format(pi, nullptr));
  const auto super = Get<SUPER_BLOCK>(LSN_SUPER);
  const std::uint32_t zero = 0;
  zktest::WriteFileRange(image_, (std::uint64_t{kStart} + super.bitmapList) * 512 + 4, &zero, 4);
  ASSERT_EQ(ZK_OK, hpfsReadSuperBlocks(pi));
  EXPECT_NE(0u, hpfsMap().bitmapLsns[0]);
  EXPECT_EQ(0u, hpfsMap().bitmapLsns[1]);
  EXPECT_EQ(0u, hpfsCountFreeSectors(kBandSectors, kBandSectors));  // band 1 not loaded: nothing free
}

TEST_F(HpfsVolume, TheKernelDriverMountsOurVolumesStrictlyAndKeepsWhatItWrites) {
  for (std::uint32_t sectors : {400u, 20480u, 40960u, 8388609u}) {
    SCOPED_TRACE(sectors);
    PI* pi = MakeDisk(kStart + sectors, sectors);
    ASSERT_NE(nullptr, pi);
    ASSERT_EQ(ZK_OK, Format(pi, "KERNEL"));
    zkLibClose();
    // The smallest volume has about 80 free sectors; the others take a directory of 40 files.
    const int files = sectors < 1000 ? 5 : 40;
    const int blobKiB = sectors < 1000 ? 4 : 60;
    std::string out = Vm(
        "mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; mkdir -p d/e; "
        "i=0; while [ $i -lt " + std::to_string(files) + " ]; do echo \"file $i\" > \"d/e/a rather long file name $i.txt\" || exit 6; i=$((i+1)); done; "
        "dd if=/dev/urandom of=d/blob bs=1k count=" + std::to_string(blobKiB) + " 2>/dev/null || exit 5; "
        "find . -type f | sort | while read f; do md5sum \"$f\"; done > /tmp/before; cd /; umount /mnt || exit 8; "
        "mount -t hpfs -o ro,check=strict ${DISK1}1 /mnt || exit 7; cd /mnt; "
        "find . -type f | sort | while read f; do md5sum \"$f\"; done > /tmp/after; cd /; umount /mnt; "
        "cmp /tmp/before /tmp/after && echo \"files: $(wc -l < /tmp/after)\"",
        true);
    if (out == "@@SKIP") GTEST_SKIP() << "the hpfs machine cannot run here (no emulator, kernel or busybox)";
    EXPECT_NE(std::string::npos, out.find("files: " + std::to_string(files + 1))) << out;
  }
}

TEST_F(HpfsVolume, AVolumeTheDriverFilledIsImagedWithEverySectorItUses) {
  PI* pi = MakeDisk(2 * 65536);
  ASSERT_NE(nullptr, pi);
  ASSERT_EQ(ZK_OK, Format(pi, "FILLED"));
  zkLibClose();
  const std::string fill = Vm(
      "mount -t hpfs -o check=strict ${DISK1}1 /mnt || exit 9; cd /mnt; mkdir -p a/b/c; "
      "i=0; while [ $i -lt 300 ]; do echo \"entry $i\" > \"a/long name number $i.txt\"; i=$((i+1)); done; "
      "dd if=/dev/urandom of=a/b/c/big.bin bs=1k count=3000 2>/dev/null; cd /; umount /mnt",
      true);
  if (fill == "@@SKIP") GTEST_SKIP() << "the hpfs machine cannot run here (no emulator, kernel or busybox)";
  const std::string source = Vm(hpfstest::kHashJob);

  // The used-space map covers every sector the band bitmaps mark in use, and nothing else.
  pi = Reopen();
  ASSERT_NE(nullptr, pi);
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, FS_HPFS));
  Bitmap* map = nullptr;
  ASSERT_EQ(ZK_OK, fs->GenerateBitmap(&map, 0));
  ASSERT_EQ(ZK_OK, hpfsReadSuperBlocks(pi));
  const std::uint32_t sectors = hpfsMap().Sectors();
  EXPECT_EQ(sectors, map->GetValidBits());
  EXPECT_EQ(sectors - hpfsCountFreeSectors(0, sectors), map->GetSetCount());
  EXPECT_GT(map->GetSetCount(), 6000u);  // the 3 MB file at least
  CloseFileSystem(fs);
  hpfsFreeVolumeMap();
  zkLibClose();

  // Stored and restored onto an empty disk, the driver finds every file as it was.
  const std::string image = dir_ / "hpfs.zki";
  const std::string target = dir_ / "target.img";
  Shell("truncate -s 64M " + Quote(target) + " && echo 'label: dos' | sfdisk -q " + Quote(target));
  const std::string map1 = dir_ / "one.map", map2 = dir_ / "two.map";
  Shell("echo " + Quote(image_) + " > " + Quote(map1));
  Shell("printf '%s\\n%s writable\\n' " + Quote(image_) + " " + Quote(target) + " > " + Quote(map2));
  Shell("ZK_DISKMAP=" + Quote(map1) + " " ZK_BIN_DIR "/zkengine image create " + Quote(image) + " --disk 1 2>&1");
  Shell("ZK_DISKMAP=" + Quote(map2) + " " ZK_BIN_DIR "/zkengine --yes image restore " + Quote(image) + " --disk 2 2>&1");
  image_ = target;
  EXPECT_EQ(source, Vm(hpfstest::kHashJob));
}

}  // namespace
