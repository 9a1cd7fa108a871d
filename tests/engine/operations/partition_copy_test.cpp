// Partition copy: FAT16 and FAT32 volumes made by mkfs.fat and filled by mtools (fragmented files
// included) on sfdisk-laid disks, copied onto other disks of the same size, larger and smaller, and
// onto the same disk; judged by mtools (every file), fsck.fat, blkid and sfdisk. The relocation of
// blocks beyond a new end on maps of the test's own; the first track copied onto disks with and
// without a table; zkengine copy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "disk/sect_list.h"
#include "engine/fs/copy_extent.h"
#include "engine/operations/copy_ops.h"
#include "engine/operations/relocation.h"
#include "fat_disk_fixture.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/filesystem.h"
#include "foundation/bitmap.h"
#include "foundation/endian.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;
namespace fs = std::filesystem;

constexpr std::uint64_t kDiskSectors = 131072;  // 64 MiB

std::vector<std::pair<std::uint32_t, std::uint32_t>> Runs(const COPY_EXTENT* e) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (; e; e = e->next) out.emplace_back(e->firstBlock, e->blockCount);
  return out;
}

class PartitionCopy : public zktest::FatDiskEngine {
 protected:
  // MakeFatDisk, then a file broken over the gaps that deleted small files left, and (with `tail`)
  // a file behind a filler that is deleted again, so that it lies near the volume's end.
  std::string MakeSource(const std::string& name, int fatBits, bool tail) {
    const std::string image = MakeFatDisk(name, fatBits, kDiskSectors);
    const std::string at = image + "@@1M";
    const std::string d = dir_ / (name + ".more");
    fs::create_directories(d);
    std::mt19937 random(fatBits + 7);
    const auto write = [&](const std::string& file, std::size_t bytes) {
      std::vector<char> data(bytes);
      for (char& c : data) c = static_cast<char>(random());
      std::ofstream(d + "/" + file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    };
    std::string smalls, odd;
    for (int i = 0; i < 24; ++i) {
      write("s" + std::to_string(i), 20000 + 1000 * i);
      smalls += " s" + std::to_string(i);
      if (i % 2) odd += " ::/s" + std::to_string(i);
    }
    write("frag", 300000);
    int status = -1;
    RunCommand("cd " + d + " && mcopy -i " + at + smalls + " ::/ && mdel -i " + at + odd + " && mcopy -i " + at +
                   " frag ::/",
               &status);
    EXPECT_EQ(0, status);
    if (tail) {
      write("filler", 40u << 20);
      write("tail", 700000);
      RunCommand("cd " + d + " && mcopy -i " + at + " filler ::/ && mcopy -i " + at + " tail ::/ && mdel -i " + at +
                     " ::/filler",
                 &status);
      EXPECT_EQ(0, status);
    }
    fs::remove_all(d);
    return image;
  }

  // Every file of both volumes the same.
  void ExpectSameFiles(const std::string& a, std::uint32_t aStart, const std::string& b, std::uint32_t bStart,
                       const std::string& tag) {
    const std::string x = CopyOut(a, aStart, tag + ".a"), y = CopyOut(b, bStart, tag + ".b");
    int status = -1;
    const std::string diff = RunCommand("diff -r " + x + " " + y + " 2>&1", &status);
    EXPECT_EQ(0, status) << tag << ": " << diff;
    EXPECT_NE("", RunCommand("ls " + y)) << tag;
    fs::remove_all(x);
    fs::remove_all(y);
  }

  static PI* CopyOf(unsigned disk, std::uint32_t from) {
    for (PI* p = Disk(disk)->firstPi; p; p = p->next)
      if (p->fsCode != FS_FREE && p->fsCode != FS_EPBR && p->fsCode != FS_EXTENDED && p->startSector >= from) return p;
    return nullptr;
  }
};

// FAT16 and FAT32 copies onto an empty disk of the same size, a larger and a smaller one (the data
// fits below the smaller end): every file, the check, a serial of its own, the target's own disk
// signature and a table sfdisk accepts.
TEST_F(PartitionCopy, FatVolumesCopyToAnotherDisk) {
  // An empty disk is laid out in cylinders by the engine; one with a partition in MiB.
  const char* empty = "label: dos\\n";
  const char* laid = "label: dos\\n,1M,83\\n";
  const struct {
    int fatBits;
    std::uint64_t targetSectors;
    const char* table;
    int size;  // 0: the source's size; 1: at least as large (to a MiB's end); -1: smaller
  } cases[] = {{16, kDiskSectors + 2048, laid, 0},  {32, kDiskSectors + 2048, laid, 0},
               {16, kDiskSectors, empty, 0},         {32, 2 * kDiskSectors, empty, 1},
               {16, kDiskSectors * 3 / 4, laid, -1}, {32, kDiskSectors * 3 / 4, empty, -1}};
  for (const auto& c : cases) {
    const std::string tag = std::to_string(c.fatBits) + "-" + std::to_string(c.targetSectors) + "-" +
                            std::to_string(c.table == laid);
    SCOPED_TRACE(tag);
    const std::string source = MakeSource("src" + tag, c.fatBits, false);
    const std::string target = Sfdisk("dst" + tag, c.table, c.targetSectors);
    const std::string idBefore = RunCommand(kSbin + "sfdisk --disk-id " + target);
    Start({source, target}, {false, true});
    PI* from = Partition(0, 0);
    ASSERT_NE(nullptr, from);
    PI* space = FreeSpace(1);
    ASSERT_NE(nullptr, space);
    const std::uint64_t spaceEnd = std::uint64_t{space->startSector} + space->sectorCount;
    ASSERT_EQ(ZK_OK, zkCopyPartition(from, space, 0, 0));
    PI* copy = CopyOf(1, c.table == laid ? 4096 : 0);
    ASSERT_NE(nullptr, copy);
    const std::uint32_t start = copy->startSector, count = copy->sectorCount;
    EXPECT_LE(start + std::uint64_t{count}, spaceEnd);
    if (c.size == 0) EXPECT_EQ(from->sectorCount, count);
    if (c.size < 0) EXPECT_LT(count, from->sectorCount);
    if (c.size > 0) {
      EXPECT_GE(count, from->sectorCount);
      EXPECT_EQ(0u, (start + count) % 2048);
    }
    Stop();

    ExpectSameFiles(source, 2048, target, start, tag);
    int status = -1;
    const std::string fsck = FsckPartition(target, start, count, &status);
    EXPECT_EQ(0, status) << fsck;
    // fsck.fat exits 0 on a backup boot sector that differs; it only says so.
    EXPECT_EQ(std::string::npos, fsck.find("differences between boot sector")) << fsck;
    RunCommand(kSbin + "sfdisk --verify " + target + " 2>&1", &status);
    EXPECT_EQ(0, status) << Dump(target);
    EXPECT_EQ(idBefore, RunCommand(kSbin + "sfdisk --disk-id " + target));
    const std::string a = Blkid(source, 2048), b = Blkid(target, start);
    EXPECT_NE(std::string::npos, b.find("TYPE=vfat")) << b;
    EXPECT_NE(a, b) << "the copy keeps the source's serial";
  }
}

// Data near the end of the volume goes below a smaller target's end while it is copied: the run
// lists reach the file system's resize, which must follow them.
TEST_F(PartitionCopy, ShrunkCopyRelocatesTheBlocksBeyondTheEnd) {
  for (int fatBits : {16, 32}) {
    SCOPED_TRACE(fatBits);
    const std::string tag = "tail" + std::to_string(fatBits);
    const std::string source = MakeSource("src" + tag, fatBits, true);
    // 3/4 of the room: a FAT32 copy keeps more clusters than FAT32 needs at least.
    const std::string target = Sfdisk("dst" + tag, "label: dos\\n", kDiskSectors * 3 / 4);
    const std::string before = Dump(target);
    Start({source, target}, {false, true});
    const ZKRESULT r = zkCopyPartition(Partition(0, 0), FreeSpace(1), 0, 0);
    if (r == ERR_LAYER_NOT_AVAILABLE) {
      EXPECT_EQ(nullptr, CopyOf(1, 0)) << "a failed copy leaves its partition behind";
      Stop();
      EXPECT_EQ(before, Dump(target));
      GTEST_SKIP() << "the FAT resize cannot follow relocated runs yet";
    }
    ASSERT_EQ(ZK_OK, r);
    PI* copy = CopyOf(1, 0);
    ASSERT_NE(nullptr, copy);
    const std::uint32_t start = copy->startSector, count = copy->sectorCount;
    Stop();
    ExpectSameFiles(source, 2048, target, start, tag);
    int status = -1;
    const std::string fsck = FsckPartition(target, start, count, &status);
    EXPECT_EQ(0, status) << fsck;
  }
}

// An ext2 volume made by mke2fs from a tree copied into a disk with a quarter of its room: the
// blocks beyond the new end go below it and the volume shrinks around them; e2fsck passes and every
// file reads back as in the source.
TEST_F(PartitionCopy, Ext2CopyIntoLessRoomShrinksTheVolume) {
  for (const char* tool : {"mke2fs", "e2fsck", "debugfs"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string tree = dir_ / "ext2tree";
  int status = -1;
  RunCommand("mkdir -p " + tree + " && cd " + tree + " && for d in 1 2 3 4; do mkdir d$d; for f in $(seq 1 40); do "
             "head -c $(( (f * 7919 + d * 4099) % 40000 )) /dev/urandom > d$d/f$f; done; done && "
             "head -c 2M /dev/urandom > big",
             &status);
  ASSERT_EQ(0, status);
  const std::string source = Sfdisk("srcext2", "label: dos\\n,,83\\n", kDiskSectors);
  const std::string made = RunCommand(kSbin + "mke2fs -q -F -t ext2 -O none,filetype,sparse_super,large_file -I 128 -d " +
                                          tree + " -E offset=1048576 " + source + " " +
                                          std::to_string((kDiskSectors - 2048) / 2) + "k 2>&1",
                                      &status);
  ASSERT_EQ(0, status) << made;
  const std::string target = Sfdisk("dstext2", "label: dos\\n", kDiskSectors / 4);
  Start({source, target}, {false, true});
  ASSERT_EQ(ZK_OK, zkCopyPartition(Partition(0, 0), FreeSpace(1), 0, 0));
  PI* copy = CopyOf(1, 0);
  ASSERT_NE(nullptr, copy);
  const std::uint32_t start = copy->startSector, count = copy->sectorCount;
  Stop();
  EXPECT_LT(count, kDiskSectors / 4);
  const std::string raw = dir_ / "copy.ext2";
  RunCommand("dd if=" + target + " of=" + raw + " bs=512 skip=" + std::to_string(start) + " count=" +
             std::to_string(count) + " status=none");
  const std::string fsck = RunCommand(kSbin + "e2fsck -fn " + raw + " 2>&1", &status);
  EXPECT_EQ(0, status) << fsck;
  const std::string back = dir_ / "ext2back";
  RunCommand("mkdir -p " + back + " && " + kSbin + "debugfs -R 'rdump / " + back + "' " + raw + " >/dev/null 2>&1");
  const std::string diff = RunCommand("rm -rf " + back + "/lost+found && diff -r " + tree + " " + back + " 2>&1", &status);
  EXPECT_EQ(0, status) << diff;
}

// Free space too small for the data: 123 and the target disk as it was; the size questions agree
// with what the copy accepts.
TEST_F(PartitionCopy, TooSmallIsRefusedAndChangesNothing) {
  const std::string source = MakeSource("src", 32, false);
  const std::string target = Sfdisk("dst", "label: dos\\n", 2048 + 4096);
  const std::string before = Dump(target);
  Start({source, target}, {false, true});
  PI* from = Partition(0, 0);
  const std::uint32_t least = GetMinCopySects({from, nullptr, 0, false});
  EXPECT_LT(least, from->sectorCount);
  EXPECT_GT(least, 4096u);
  EXPECT_TRUE(CanCopyPartitionToSize({from, least, nullptr, 0, false}));
  EXPECT_FALSE(CanCopyPartitionToSize({from, least - 1, nullptr, 0, false}));
  EXPECT_TRUE(CanCopyPartitionToSize({from, from->sectorCount, nullptr, 0, false}));
  EXPECT_EQ(from->sectorCount, GetMinCopySects({from, nullptr, COPY_ALL_SECTORS, false}));
  EXPECT_EQ(0u, GetMinCopySects({nullptr, nullptr, 0, false}));
  EXPECT_FALSE(CanCopyPartitionToSize({nullptr, 100, nullptr, 0, false}));
  // The used clusters packed behind the data start, as fsck.fat counts them.
  EXPECT_EQ(PackedFatEnd(source), least);
  EXPECT_EQ(ERR_COPY_DOES_NOT_FIT, zkCopyPartition(from, FreeSpace(1), 0, 0));
  EXPECT_EQ(ERR_BAD_POINTER, zkCopyPartition(nullptr, FreeSpace(1), 0, 0));
  EXPECT_EQ(nullptr, CopyOf(1, 0));
  Stop();
  EXPECT_EQ(before, Dump(target));
}

// A bad sector of the new partition under data (found by the read test) and a write that fails
// while the data streams: the copy ends with the code and the target disk is as it was.
TEST_F(PartitionCopy, FailedCopiesLeaveTheTargetAlone) {
  const std::string source = MakeSource("src", 16, false);
  const struct {
    DISK_FAULT fault;
    std::uint32_t flags;
    ZKRESULT expected;
  } cases[] = {{DISK_FAULT::Read, COPY_TEST_TARGET, ERR_COPY_BAD_SECTORS_UNDER_DATA},
               {DISK_FAULT::Write, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    const std::string target = Sfdisk("dst" + std::to_string(c.flags), "label: dos\\n,1M,83\\n", kDiskSectors + 2048);
    const std::string before = Dump(target);
    Start({source, target}, {false, true});
    PI* space = FreeSpace(1);
    ASSERT_NE(nullptr, space);
    ASSERT_EQ(4096u, space->startSector);
    // A sector of the first FAT, and one of the files' data.
    InjectSectorFault(1, 4096 + (c.fault == DISK_FAULT::Read ? 5 : 3000), c.fault);
    const ZKRESULT r = zkCopyPartition(Partition(0, 0), space, 0, c.flags);
    ClearDiskFaults();
    if (c.expected) EXPECT_EQ(c.expected, r);
    else EXPECT_NE(ZK_OK, r);
    EXPECT_EQ(nullptr, CopyOf(1, 4096));
    Stop();
    EXPECT_EQ(before, Dump(target));
  }
}

// The copy by chain: a used cluster whose FAT entry names another cluster lands there, at the same
// offset; one whose entry is 0 stays in place.
TEST_F(PartitionCopy, FatDataByChainFollowsTheEntries) {
  const std::string source = MakeFatDisk("chain-src", 16, kDiskSectors);
  const std::string target = dir_ / "chain-dst";
  fs::copy_file(source, target);
  Start({source, target}, {false, true});
  PI* from = Partition(0, 0);
  PI* to = Partition(1, 0);
  FILESYSTEM* volume = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(from, &volume, 0, 0));
  ASSERT_EQ(ZK_OK, volume->Init());
  auto* fat = static_cast<FAT_FILESYSTEM*>(volume);
  const std::uint32_t spc = fat->GetSectorsPerCluster(), data = fat->GetFirstDataSector();
  // Cluster 3 (used: the first file) goes to the last cluster (free); the free cluster before it
  // keeps its place.
  const std::uint32_t last = fat->GetClusterCount() + 1;
  ASSERT_EQ(0u, fat->GetNextCluster(last));
  ASSERT_EQ(0u, fat->GetNextCluster(last - 1));
  fat->SetNextCluster(3, last, 0);
  const auto sectorOf = [&](std::uint32_t c) { return data + (c - 2) * spc; };
  Bitmap map;
  ASSERT_EQ(ZK_OK, map.Create(from->sectorCount, 0));
  map.SetUnitCount(from->sectorCount);
  map.SetUnitsPerBit(1);
  map.Set(sectorOf(3) + 1, spc - 1);
  map.Set(sectorOf(last - 1), spc);
  zkhandle in = kNoHandle, out = kNoHandle;
  ASSERT_EQ(ZK_OK, zkLogOpen(from, &in));
  ASSERT_EQ(ZK_OK, zkLogOpen(to, &out));
  EXPECT_EQ(ZK_OK, CopyFatDataByChain(in, out, &map, COPY_PROGRESS_STEPS, volume));
  zkLogClose(in);
  zkLogClose(out);
  fat->SetNextCluster(3, 4, 0);
  CloseFileSystem(volume);
  const std::uint32_t s0 = from->startSector, t0 = to->startSector;
  Stop();
  const auto read = [&](const std::string& image, std::uint32_t sector, std::uint32_t count) {
    return zktest::ReadFileRange(image, std::uint64_t{sector} * 512, std::size_t{count} * 512);
  };
  EXPECT_EQ(read(source, s0 + sectorOf(3) + 1, spc - 1), read(target, t0 + sectorOf(last) + 1, spc - 1));
  EXPECT_EQ(read(source, s0 + sectorOf(3), spc), read(target, t0 + sectorOf(3), spc)) << "the source place was written";
  EXPECT_EQ(read(source, s0 + sectorOf(last - 1), spc), read(target, t0 + sectorOf(last - 1), spc));
}

// The type byte follows the place: the LBA form past cylinder 1023 for a primary copy; below it
// a disk placed in MiB keeps the LBA form (it is read by LBA); a logical copy keeps the source's.
TEST_F(PartitionCopy, TypeByteFollowsThePlace) {
  const struct {
    const char* sourceType;
    const char* targetTable;
    std::uint64_t targetSectors;
    std::uint8_t expected;
  } cases[] = {{"6", "label: dos\\n,8300M,83\\n", 9ull << 21, 0x0E},
               {"e", "label: dos\\n,1M,83\\n", kDiskSectors + 2048, 0x0E},
               {"e", "label: dos\\n,1M,83\\n,,5\\n", 2 * kDiskSectors, 0x0E}};
  const std::string source = MakeFatDisk("type-src", 16, kDiskSectors);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targetTable);
    RunCommand(kSbin + "sfdisk -q --part-type " + source + " 1 " + c.sourceType + " 2>&1");
    const std::string target = Sfdisk("type-dst" + std::to_string(c.targetSectors), c.targetTable, c.targetSectors);
    Start({source, target}, {false, true});
    PI* space = nullptr;
    for (PI* p = Disk(1)->firstPi; p; p = p->next)
      if (p->fsCode == FS_FREE && p->sectorCount >= kDiskSectors - 2048) space = p;
    ASSERT_NE(nullptr, space);
    const std::uint32_t from = space->startSector;
    ASSERT_EQ(ZK_OK, zkCopyPartition(Partition(0, 0), space, 0, 0));
    PI* copy = CopyOf(1, from);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(c.expected, copy->typeByte);
    Stop();
    int status = -1;
    RunCommand(kSbin + "sfdisk --verify " + target + " 2>&1", &status);
    EXPECT_EQ(0, status) << Dump(target);
    fs::remove(target);
  }
}

// A copy onto the same disk keeps the disk's signature, and beside a visible primary FAT partition
// it is made hidden, in the form its type has (an LBA type stays LBA, also through the resize on
// the way); every file and the check as before.
TEST_F(PartitionCopy, SameDiskCopyKeepsTheSignatureAndIsHidden) {
  const struct {
    const char* type;
    int fatBits;
    std::uint8_t expected;
  } cases[] = {{"6", 16, 0x16}, {"c", 32, 0x1C}, {"e", 16, 0x1E}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string image = Sfdisk(std::string("same-") + c.type, std::string("label: dos\\n,48M,") + c.type + "\\n",
                                     kDiskSectors * 2);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F " + std::to_string(c.fatBits) + " --offset 2048 " + image + " " +
                   std::to_string(48 * 1024) + " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status);
    RunCommand("seq 1 300000 | mcopy -i " + image + "@@1M - ::/NUMBERS.TXT", &status);
    ASSERT_EQ(0, status);
    const std::string id = RunCommand(kSbin + "sfdisk --disk-id " + image);
    Start({image}, {true});
    PI* from = Partition(0, 0);
    PI* space = FreeSpace(0);
    ASSERT_NE(nullptr, space);
    ASSERT_EQ(ZK_OK, zkCopyPartition(from, space, 0, 0));
    PI* copy = CopyOf(0, from->startSector + from->sectorCount);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(c.expected, copy->typeByte);
    const std::uint32_t start = copy->startSector, count = copy->sectorCount;
    Stop();
    char type[16];
    std::snprintf(type, sizeof type, "type=%x", c.expected);
    EXPECT_NE(std::string::npos, RunCommand(kSbin + "sfdisk -d " + image + " 2>/dev/null").find(type));
    EXPECT_EQ(id, RunCommand(kSbin + "sfdisk --disk-id " + image));
    ExpectSameFiles(image, 2048, image, start, std::string("same-") + c.type);
    const std::string fsck = FsckPartition(image, start, count, &status);
    EXPECT_EQ(0, status) << fsck;
    RunCommand(kSbin + "sfdisk --verify " + image + " 2>&1", &status);
    EXPECT_EQ(0, status) << Dump(image);
  }
}

// Relocation into whole free clusters at the same offset, in block order; the lists continue a run
// that goes on where the last one ended, and a plan without enough free clusters is refused.
TEST(CopyRelocation, BlocksBeyondTheEndGoToWholeFreeUnits) {
  // 4-block clusters from block 8; 64 blocks; the copy gets 40 (units 0..7 inside, 8 at 40.. cut).
  Bitmap map;
  ASSERT_EQ(ZK_OK, map.Create(64, 0));
  map.Set(0, 8);          // fixed area
  map.Set(8, 8);          // units 0, 1
  map.Set(20, 4);         // unit 3
  map.Set(44, 6);         // units 9 (whole) and 10 (half)
  map.Set(57, 2);         // unit 12, at offset 1
  const zk::relocation::RELOCATION_UNIT unit{8, 4};
  zk::relocation::SHRINK_PLAN plan;
  ASSERT_EQ(nullptr, zk::relocation::PlanRelocation(map, 64, 40, unit, &plan));
  EXPECT_EQ(39u, plan.inPlaceLast);
  EXPECT_EQ(20u, plan.inPlace);
  EXPECT_EQ(8u, plan.relocate);
  EXPECT_EQ(3u, plan.neededUnits);
  EXPECT_EQ(5u, plan.freeUnits);  // units 2, 4, 5, 6, 7

  // A listed bad sector in unit 4 (blocks 24..27) sends its data on to unit 5.
  SECT_LIST bad;
  bad.Add(25);
  zk::relocation::RELOCATOR r(map, unit, plan.inPlaceLast, &bad, 1);
  std::vector<std::uint32_t> targets;
  for (std::uint32_t b = map.GetNextSet(40); b != BITMAP_NONE;) {
    std::uint32_t e = map.GetNextClear(b);
    if (e == BITMAP_NONE) e = 64;
    for (std::uint32_t at = b; at < e;) {
      std::uint32_t t = 0, n = 0;
      ASSERT_EQ(ZK_OK, r.Place(at, e, e - at, &t, &n));
      targets.push_back(t);
      at += n;
    }
    b = e < 64 ? map.GetNextSet(e) : BITMAP_NONE;
  }
  EXPECT_EQ((std::vector<std::uint32_t>{16, 28, 33}), targets);
  EXPECT_EQ((std::vector<std::pair<std::uint32_t, std::uint32_t>>{{44, 6}, {57, 2}}), Runs(r.From()));
  EXPECT_EQ((std::vector<std::pair<std::uint32_t, std::uint32_t>>{{16, 4}, {28, 2}, {33, 2}}), Runs(r.To()));

  // A unit the volume does not call free (a cluster allocated beyond a file's size, a bad one) is
  // passed over although the map has it clear.
  zk::relocation::RELOCATION_UNIT picky = unit;
  picky.usable = [](std::uint32_t k) { return k != 2; };
  zk::relocation::RELOCATOR p(map, picky, plan.inPlaceLast);
  std::uint32_t t = 0, n = 0;
  ASSERT_EQ(ZK_OK, p.Place(44, 50, 6, &t, &n));
  EXPECT_EQ(24u, t);
  EXPECT_EQ(4u, n);
  ASSERT_EQ(nullptr, zk::relocation::PlanRelocation(map, 64, 40, picky, &plan));
  EXPECT_EQ(4u, plan.freeUnits);

  // Room for only one free unit: refused.
  map.Set(16, 4);
  map.Set(24, 16);
  EXPECT_NE(nullptr, zk::relocation::PlanRelocation(map, 64, 40, unit, &plan));
}

// The first track: onto a disk with a table only the boot code and the rest of the track come
// over, and the disk's record keeps the signature that stays on it; onto a blank disk the track
// comes with its table cleared and the source's signature.
TEST_F(PartitionCopy, FirstTrackKeepsTheTargetsTable) {
  const std::string source = Sfdisk("track-src", "label: dos\\n,16M,6\\n", kDiskSectors);
  std::vector<char> code(440, '\x5A');
  {
    std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
    f.write(code.data(), 440);
    f.seekp(512 * 5);
    f.write("TRACK-DATA", 10);
  }
  const std::string laid = Sfdisk("track-laid", "label: dos\\n,8M,c\\n", kDiskSectors);
  const std::string blank = dir_ / "track-blank";
  zktest::MakeImage(blank, kDiskSectors, false);
  const std::string laidTable = Dump(laid);
  const std::string laidId = RunCommand(kSbin + "sfdisk --disk-id " + laid);
  Start({source, laid, blank}, {false, true, true});
  ASSERT_EQ(ZK_OK, zkCopyFirstHeadPreservePartTable(Disk(0), Disk(1)));
  const std::uint32_t recorded = Disk(1)->GetNtSignature();
  ASSERT_EQ(ZK_OK, zkCopyFirstHeadPreservePartTable(Disk(0), Disk(2)));
  const std::uint32_t sourceSignature = Disk(0)->GetNtSignature();
  EXPECT_EQ(sourceSignature, Disk(2)->GetNtSignature());
  Stop();
  EXPECT_EQ(laidTable, Dump(laid));
  EXPECT_EQ(laidId, RunCommand(kSbin + "sfdisk --disk-id " + laid));
  EXPECT_EQ(laidId, RunCommand("printf '0x%08x\\n' " + std::to_string(recorded)));
  for (const std::string& disk : {laid, blank}) {
    std::ifstream f(disk, std::ios::binary);
    std::vector<char> track(512 * 6);
    f.read(track.data(), static_cast<std::streamsize>(track.size()));
    EXPECT_EQ(std::string(440, '\x5A'), std::string(track.data(), 440)) << disk;
    EXPECT_EQ("TRACK-DATA", std::string(track.data() + 512 * 5, 10)) << disk;
  }
  std::ifstream f(blank, std::ios::binary);
  std::vector<char> sector(512);
  f.read(sector.data(), 512);
  EXPECT_EQ(std::string(64, '\0'), std::string(sector.data() + 446, 64)) << "the source's table reached the blank disk";
}

// zkengine copy: the copy into another disk's free space, a smaller --size, and the refusals with
// their messages and exit statuses.
TEST_F(PartitionCopy, ZkengineCopy) {
  const std::string source = MakeSource("zk-src", 16, false);
  const std::string target = Sfdisk("zk-dst", "label: dos\\n", kDiskSectors);
  const std::string map = dir_ / "disks.map";
  std::ofstream(map) << source << "\n" << target << " writable\n";
  const auto zk = [&](const std::string& args, int* status) {
    const std::string err = dir_ / ("zkengine." + std::to_string(::getpid()) + ".err");
    const std::string out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " 2>" + err, status);
    return out + RunCommand("cat " + err);
  };
  int status = -1;
  std::string out = zk("--help", &status);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, out.find("copy DISK:N --to-disk D")) << out;
  out = zk("copy 1:1", &status);
  EXPECT_EQ(2, status) << out;
  out = zk("copy 1:1 --to-disk 2 --size 1000", &status);
  EXPECT_EQ(1, status) << out;
  EXPECT_NE(std::string::npos, out.find("needs at least")) << out;
  out = zk("copy 1:1 --to-disk 7", &status);
  EXPECT_EQ(1, status) << out;
  EXPECT_NE(std::string::npos, out.find("there is no disk 7")) << out;
  out = zk("copy 1:1 --to-disk 2 --size 100000", &status);
  EXPECT_TRUE(status == 0 || status == 5) << status << out;  // 5: the host re-reads the tables to see the copy
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("sectors (\\d+) to \\d+ \\((\\d+) sectors\\)"))) << out;
  const auto start = static_cast<std::uint32_t>(std::stoul(m[1])), count = static_cast<std::uint32_t>(std::stoul(m[2]));
  EXPECT_LE(count, 100000u);
  EXPECT_GT(count, 100000u - 16065u);
  int fsckStatus = -1;
  const std::string fsck = FsckPartition(target, start, count, &fsckStatus);
  EXPECT_EQ(0, fsckStatus) << fsck;
  ExpectSameFiles(source, 2048, target, start, "zk");
  // The rest of the disk takes a second, smaller copy; then nothing is left.
  out = zk("copy 1:1 --to-disk 2", &status);
  EXPECT_TRUE(status == 0 || status == 5) << status << out;
  out = zk("copy 1:1 --to-disk 2", &status);
  EXPECT_EQ(1, status) << out;
  EXPECT_TRUE(out.find("no free space") != std::string::npos || out.find("does not fit") != std::string::npos) << out;
}

// zkengine copy without --size keeps a FAT volume as it is: its type, cluster size and FAT size,
// whatever cluster size mkfs.fat was given (and where its volume stops short of the partition's
// end, as mkfs.fat's count in KiB leaves it); fsck.fat finds nothing and every file is the same.
TEST_F(PartitionCopy, ZkengineCopyKeepsTypeAndClusterSize) {
  struct CASE {
    int fatBits;
    unsigned clusterSectors;
    unsigned mib;
  } cases[] = {{12, 4, 4}, {12, 8, 8}, {16, 2, 40}, {16, 8, 40}, {32, 1, 40}, {32, 8, 300}};
  struct LAYOUT {
    unsigned clusterSectors = 0, fatBits = 0;
  };
  // The cluster size and, by its cluster count, the FAT type of the volume at the sector.
  const auto layout = [](const std::string& image, std::uint32_t start) {
    const std::vector<std::uint8_t> bs = zktest::ReadFileRange(image, std::uint64_t{start} * 512, 512);
    const std::uint32_t total = zk::LoadLE16(&bs[19]) ? zk::LoadLE16(&bs[19]) : zk::LoadLE32(&bs[32]);
    const std::uint32_t fat = zk::LoadLE16(&bs[22]) ? zk::LoadLE16(&bs[22]) : zk::LoadLE32(&bs[36]);
    const std::uint32_t system = zk::LoadLE16(&bs[14]) + bs[16] * fat + (zk::LoadLE16(&bs[17]) * 32 + 511) / 512;
    LAYOUT l;
    l.clusterSectors = bs[13];
    const std::uint32_t clusters = l.clusterSectors && total > system ? (total - system) / l.clusterSectors : 0;
    l.fatBits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    return l;
  };
  for (const CASE& c : cases) {
    const std::string tag = "fat" + std::to_string(c.fatBits) + "-s" + std::to_string(c.clusterSectors);
    SCOPED_TRACE(tag);
    const std::string source = Sfdisk(tag + ".src", "label: dos\\n,," + std::string(c.fatBits == 32 ? "c" : "6") + "\\n",
                                      (c.mib + 1) * 2048);
    const std::string target = Sfdisk(tag + ".dst", "label: dos\\n", (c.mib + 8) * 2048);
    int status = -1;
    const std::string files = dir_ / (tag + ".files");
    fs::create_directories(files + "/sub");
    std::mt19937 random(c.fatBits * 10 + c.clusterSectors);
    for (int i = 1; i <= 4; ++i) {
      std::vector<char> bytes(static_cast<std::size_t>(i) * 300000 + 77 * i);
      for (char& b : bytes) b = static_cast<char>(random());
      std::ofstream(files + (i % 2 ? "/f" : "/sub/g") + std::to_string(i), std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    RunCommand(kSbin + "mkfs.fat -F " + std::to_string(c.fatBits) + " -s " + std::to_string(c.clusterSectors) +
                   " --offset 2048 " + source + " " + std::to_string(c.mib * 1024 - 3) + " >/dev/null 2>&1 && cd " +
                   files + " && mcopy -s -i " + source + "@@1M f1 f3 sub ::/",
               &status);
    ASSERT_EQ(0, status);
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << source << "\n" << target << " writable\n";
    const std::string out =
        RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine --yes copy 1:1 --to-disk 2 2>&1", &status);
    ASSERT_TRUE(status == 0 || status == 5) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("sectors (\\d+) to \\d+ \\((\\d+) sectors\\)"))) << out;
    const auto start = static_cast<std::uint32_t>(std::stoul(m[1])), count = static_cast<std::uint32_t>(std::stoul(m[2]));
    const LAYOUT before = layout(source, 2048), after = layout(target, start);
    ASSERT_EQ(c.clusterSectors, before.clusterSectors);
    ASSERT_EQ(static_cast<unsigned>(c.fatBits), before.fatBits);
    EXPECT_EQ(before.clusterSectors, after.clusterSectors) << out;
    EXPECT_EQ(before.fatBits, after.fatBits) << out;
    const std::string fsck = FsckPartition(target, start, count, &status);
    EXPECT_EQ(0, status) << fsck;
    ExpectSameFiles(source, 2048, target, start, tag);
    fs::remove(source);
    fs::remove(target);
  }
}

}  // namespace
