// Restoring partitions from images: FAT16 and FAT32 volumes made by mkfs.fat and filled by mtools on
// sfdisk-laid disks, stored and restored onto other disks, judged by mtools, fsck.fat, blkid and
// sfdisk; images of the test's own (chosen bitmaps and block contents) for the run writer, the
// checks made before the disk changes and the clean-up after a failure; the first track stored and
// restored onto disks with and without a table; the smallest partition an image needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "disk/disk_upcalls.h"
#include "disk/drive_info.h"
#include "disk/pi.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/image_restore.h"
#include "engine/operations/image_store.h"
#include "engine_fixture.h"
#include "foundation/bitmap.h"
#include "foundation/endian.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/timing_manager.h"
#include "imagestore/part_store.h"
#include "fat_disk_fixture.h"
#include "store_test_support.h"
#include "platform/disk/disk_services.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;
namespace fs = std::filesystem;

using zktest::NoTicks;
using zktest::CreateImage;
using zktest::OpenImage;
using zktest::StorePtr;

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  return zktest::ReadFileRange(path, 0, static_cast<std::size_t>(fs::file_size(path)));
}

std::uint8_t PatternByte(std::uint32_t block, std::uint32_t i) {
  return static_cast<std::uint8_t>(block * 131 + i * 7 + (block >> 8) + 1);
}

// A record of the test's own: its values, its used blocks and the bytes of each.
struct SYNTHETIC {
  std::uint32_t fsCode = FS_LINUX;
  std::uint32_t type = 0x83;
  std::uint32_t blocks = 0;
  std::uint32_t totalSectors = 0;  // 0: blocks
  std::uint32_t mark1 = 0, mark2 = 0;
  std::uint32_t fatParam1 = 0, fatParam2 = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // [first, end)
  std::int64_t usedAdjust = 0;                                 // a used count that lies
  std::int64_t dataAdjust = 0;                                 // bytes missing from the data stream
};

void WriteSynthetic(const std::string& path, const SYNTHETIC& s) {
  StorePtr store = CreateImage(path);
  ASSERT_TRUE(store);
  int index = -1;
  ASSERT_EQ(0u, store->AddPartition(&index));
  Bitmap map;
  ASSERT_EQ(ZK_OK, map.Create(s.blocks, 0));
  std::uint32_t used = 0;
  for (auto [f, e] : s.runs) {
    map.Set(f, e - f);
    used += e - f;
  }
  store->SetSectorSize(512);
  store->SetTotalSectors(s.totalSectors ? s.totalSectors : s.blocks);
  store->SetSectorsPerBlock(1);
  store->SetBlockCount(s.blocks);
  store->SetUsedBlockCount(static_cast<std::uint32_t>(used + s.usedAdjust));
  store->SetPartitionType(s.type);
  store->SetFileSystemType(s.fsCode);
  store->SetTableIndex(0);
  store->SetPartFlags(PART_FLAG_PRIMARY);
  store->SetBitmapMark1(s.mark1);
  store->SetBitmapMark2(s.mark2);
  store->SetFatParam1(s.fatParam1);
  store->SetFatParam2(s.fatParam2);
  map.SetUnitCount(s.blocks);
  ASSERT_EQ(ZK_OK, WriteImageBitmap(&map, store.get()));
  ASSERT_EQ(0u, store->CreateUdataStream());
  std::vector<std::uint8_t> data;
  for (auto [f, e] : s.runs)
    for (std::uint32_t b = f; b < e; ++b)
      for (std::uint32_t i = 0; i < 512; ++i) data.push_back(PatternByte(b, i));
  data.resize(static_cast<std::size_t>(static_cast<std::int64_t>(data.size()) - s.dataAdjust));
  if (!data.empty()) {
    ASSERT_EQ(0u, store->WriteDataStream(data.data(), static_cast<std::uint32_t>(data.size())));
  }
  store->CloseDataStream();
  store->ClosePartition();
  ASSERT_EQ(0u, store->Close());
}

class ImageRestore : public zktest::FatDiskEngine {
 protected:
  ZKRESULT Store(PI* pi, const std::string& path) {
    StorePtr s = CreateImage(path);
    if (!s) return 1;
    const ZKRESULT r = StorePartition(pi, s.get(), nullptr, STORE_NO_CHECK);
    EXPECT_EQ(0u, s->Close());
    return r;
  }
  ZKRESULT Restore(PI* freeSpace, const std::string& path, std::uint32_t flags = RESTORE_FINE_PROGRESS) {
    StorePtr s = OpenImage(path);
    if (!s) return 1;
    const ZKRESULT r = RetrievePartition(freeSpace, s.get(), 1, flags);
    s->ClosePartition();
    return r;
  }
};

// Round trips of FAT16 and FAT32 volumes onto another disk of the same size and onto a larger
// one: every file, the check, the label and serial number, and the table as Linux tools see them.
TEST_F(ImageRestore, FatVolumesComeBackWholeOnAnotherDisk) {
  const struct {
    int fatBits;
    std::uint64_t targetSectors;
    const char* targetTable;  // sfdisk script of the target
  } cases[] = {{16, 98304, "label: dos\\n"},
               {16, 131072, "label: dos\\n"},
               {16, 131072, "label: dos\\n,,5\\n"},  // a logical partition in an empty extended one
               {32, 133120, "label: dos\\n"},
               {32, 200704, "label: dos\\n"}};
  for (const auto& c : cases) {
    const bool logical = std::strstr(c.targetTable, ",,5") != nullptr;
    SCOPED_TRACE("FAT" + std::to_string(c.fatBits) + " onto " + std::to_string(c.targetSectors) + " sectors" +
                 (logical ? " as a logical partition" : ""));
    const std::string name =
        "src" + std::to_string(c.fatBits) + "-" + std::to_string(c.targetSectors) + (logical ? "-logical" : "");
    const std::string source = MakeFatDisk(name + ".img", c.fatBits, c.fatBits == 32 ? 133120 : 98304);
    const std::string image = dir_ / (name + ".zki");
    Start({source});
    PI* pi = Partition(0, 0);
    ASSERT_NE(nullptr, pi);
    const std::uint32_t storedSectors = pi->sectorCount;
    const std::uint8_t storedType = pi->typeByte;
    ASSERT_EQ(ZK_OK, Store(pi, image));
    Stop();

    // Another machine's empty disk: only its table and its own disk identifier.
    const std::string target = Sfdisk(name + "-target.img", c.targetTable, c.targetSectors);
    const std::string idBefore = RunCommand(kSbin + "sfdisk --disk-id " + target);
    Start({target}, {true});
    PI* space = FreeSpace(0);
    ASSERT_NE(nullptr, space);
    ASSERT_EQ(ZK_OK, Restore(space, image));
    PI* restored = Partition(0, 0);
    ASSERT_NE(nullptr, restored);
    const std::uint32_t start = restored->startSector;
    EXPECT_EQ(storedSectors, restored->sectorCount);
    // A disk placed in MiB is read by LBA: the stored type stays, also below cylinder 1024.
    EXPECT_EQ(storedType, restored->typeByte);
    EXPECT_EQ(c.fatBits == 32 ? FS_FAT32 : FS_FAT, restored->fsCode);
    EXPECT_EQ("RESTORE" + std::to_string(c.fatBits), std::string(restored->label));
    Stop();

    const std::string before = CopyOut(source, 2048, name + ".before");
    const std::string diff = RunCommand("diff -r " + before + " " + CopyOut(target, start, name + ".after") + " 2>&1");
    EXPECT_EQ("", diff);
    int status = -1;
    const std::string fsck = FsckPartition(target, start, storedSectors, &status);
    EXPECT_EQ(0, status) << fsck;
    // fsck.fat exits 0 on a backup boot sector that differs; it only says so.
    EXPECT_EQ(std::string::npos, fsck.find("differences between boot sector")) << fsck;
    if (!logical) {
      EXPECT_EQ(start, zk::LoadLE32(zktest::ReadFileRange(target, std::uint64_t{start} * 512 + 28, 4).data()));
    }
    EXPECT_EQ(Blkid(source, 2048), Blkid(target, start));
    RunCommand(kSbin + "sfdisk --verify " + target + " 2>&1", &status);
    EXPECT_EQ(0, status);
    const std::string dump = Dump(target);
    std::smatch m;
    const std::regex entry(std::string(logical ? "img5" : "img1") + R"( : start=\s*(\d+), size=\s*(\d+), type=(\w+))");
    ASSERT_TRUE(std::regex_search(dump, m, entry)) << dump;
    EXPECT_EQ(std::to_string(start), m[1].str());
    EXPECT_EQ(std::to_string(storedSectors), m[2].str());
    char storedText[8];
    std::snprintf(storedText, sizeof storedText, "%x", static_cast<unsigned>(storedType));
    EXPECT_EQ(storedText, m[3].str());
    // The target keeps its own disk identifier.
    EXPECT_EQ(idBefore, RunCommand(kSbin + "sfdisk --disk-id " + target));
  }
}

// FAT volumes restored into less room than they had: with their used clusters inside it, and with
// files beyond its end, which the restore writes into free clusters below the end and the volume's
// resize follows. The volume is fitted to the new partition; every file, the check, the label and
// serial number and the table come out right.
TEST_F(ImageRestore, FatVolumesFitIntoLessRoom) {
  const struct {
    int fatBits;
    std::uint64_t sourceSectors, targetSectors;
    std::uint32_t fillerMib;  // 0: the files lie at the front
  } cases[] = {{16, 98304, 81920, 0}, {32, 133120, 114688, 0}, {16, 98304, 65536, 30}, {32, 133120, 90112, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE("FAT" + std::to_string(c.fatBits) + " into " + std::to_string(c.targetSectors) + " sectors" +
                 (c.fillerMib ? ", files beyond the end" : ""));
    const std::string name = "less" + std::to_string(c.fatBits) + "-" + std::to_string(c.fillerMib);
    const std::string source = MakeFatDisk(name + ".img", c.fatBits, c.sourceSectors, c.fillerMib);
    const std::string image = dir_ / (name + ".zki");
    Start({source});
    ASSERT_EQ(ZK_OK, Store(Partition(0, 0), image));
    Stop();
    const std::string target = Sfdisk(name + "-target.img", "label: dos\\n", c.targetSectors);
    Start({target}, {true});
    PI* space = FreeSpace(0);
    ASSERT_NE(nullptr, space);
    const std::uint32_t room = space->sectorCount;
    const ZKRESULT r = Restore(space, image);
    ASSERT_EQ(ZK_OK, r);
    PI* restored = Partition(0, 0);
    ASSERT_NE(nullptr, restored);
    EXPECT_GE(room, restored->sectorCount);
    const std::uint32_t start = restored->startSector, count = restored->sectorCount;
    Stop();
    const std::string before = CopyOut(source, 2048, name + ".before");
    EXPECT_EQ("", RunCommand("diff -r " + before + " " + CopyOut(target, start, name + ".after") + " 2>&1"));
    int status = -1;
    const std::string fsck = FsckPartition(target, start, count, &status);
    EXPECT_EQ(0, status) << fsck;
    EXPECT_EQ(Blkid(source, 2048), Blkid(target, start));
    RunCommand(kSbin + "sfdisk --verify " + target + " 2>&1", &status);
    EXPECT_EQ(0, status);
  }
}

// A volume restored beside the partition it was stored from gets a serial number of its own.
TEST_F(ImageRestore, SerialNumberInUseIsReplaced) {
  const std::string source = MakeFatDisk("twin.img", 16, 98304);
  const std::string target = Sfdisk("twin-target.img", "label: dos\\n", 98304);
  const std::string image = dir_ / "twin.zki";
  Start({source, target}, {false, true});
  PI* pi = Partition(0, 0);
  ASSERT_NE(nullptr, pi);
  const std::uint32_t serial = pi->serial;
  ASSERT_EQ(ZK_OK, Store(pi, image));
  ASSERT_EQ(ZK_OK, Restore(FreeSpace(1), image));
  PI* restored = Partition(1, 0);
  ASSERT_NE(nullptr, restored);
  EXPECT_NE(serial, restored->serial);
  EXPECT_NE(0u, restored->serial);
  const std::uint32_t start = restored->startSector;
  Stop();
  const std::string id =
      RunCommand(kSbin + "blkid -p -s UUID -o value -O " + std::to_string(std::uint64_t{start} * 512) + " " + target);
  char expected[16];
  std::snprintf(expected, sizeof(expected), "%04X-%04X\n", serial >> 16, serial & 0xFFFF);
  EXPECT_NE(expected, id);
  int status = -1;
  const std::string fsck = FsckPartition(target, start, 96256, &status);
  EXPECT_EQ(0, status) << fsck;
}

// The run writer over a chosen bitmap: runs longer than a window, short runs close together,
// runs split by small transfer buffers. Every used block lands in its place, the gaps of a
// window hold zeros (never another block's bytes), blocks outside the windows keep what the
// disk held, and the number of write requests follows the runs, not the sectors.
TEST_F(ImageRestore, RunsAreWrittenInPlaceWithZeroedGaps) {
  SYNTHETIC s;
  s.blocks = 6000;
  s.runs = {{0, 10},      {20, 25},     {30, 31},     {200, 1400},  {1410, 1412}, {1413, 1414},
            {1600, 1601}, {2300, 2301}, {2310, 2700}, {2705, 2706}, {3990, 4600}, {5990, 6000}};
  const std::string image = dir_ / "runs.zki";
  WriteSynthetic(image, s);
  std::uint32_t used = 0;
  for (auto [f, e] : s.runs) used += e - f;

  const struct {
    const char* bufferSize;  // ZK_IMAGEBUFFERSIZE, null for the default
    std::uint32_t bufferBlocks;
    bool verify;
  } cases[] = {{nullptr, 0, false}, {"8K", 16, false}, {"1536", 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bufferSize ? c.bufferSize : "default buffer");
    if (c.bufferSize) setenv("ZK_IMAGEBUFFERSIZE", c.bufferSize, 1);
    else unsetenv("ZK_IMAGEBUFFERSIZE");
    const std::string target = Sfdisk("runs-target.img", "label: dos\\n", 16384);
    // Whatever the disk held before, behind its first MiB.
    {
      std::vector<std::uint8_t> old(7ull * 1048576, 0xEE);
      zktest::WriteFileRange(target, 1048576, old.data(), old.size());
    }
    Start({target}, {true});
    if (c.verify) theSwitchTable->Set(SW_RAV);
    ClearDiskFaults();
    ASSERT_EQ(ZK_OK, Restore(FreeSpace(0), image));
    const std::uint64_t writes = WriteRequestCount();
    PI* restored = Partition(0, 0);
    ASSERT_NE(nullptr, restored);
    // A file system of a kind the engine does not read ends on a whole placement unit.
    EXPECT_EQ(0u, (restored->startSector + restored->sectorCount) % PlacementCylinder(Disk(0)));
    EXPECT_LE(6000u, restored->sectorCount);
    EXPECT_EQ(used, restored->usedSectors);
    const std::uint32_t start = restored->startSector;
    Stop();
    if (c.verify) theSwitchTable->Clear(SW_RAV);
    // A request per run or window and per buffer, and a few for the table.
    const std::uint64_t buffers = c.bufferBlocks ? (used + c.bufferBlocks - 1) / c.bufferBlocks : 1;
    EXPECT_LT(writes, 2 * buffers + 24);

    const auto bytes = zktest::ReadFileRange(target, std::uint64_t{start} * 512, 6000ull * 512);
    Bitmap map;
    ASSERT_EQ(ZK_OK, map.Create(s.blocks, 0));
    for (auto [f, e] : s.runs) map.Set(f, e - f);
    std::uint32_t wrong = 0, zeroGaps = 0;
    for (std::uint32_t b = 0; b < s.blocks; ++b) {
      const std::uint8_t* p = bytes.data() + std::uint64_t{b} * 512;
      if (map.IsSet(b)) {
        for (std::uint32_t i = 0; i < 512; ++i)
          if (p[i] != PatternByte(b, i)) {
            ++wrong;
            break;
          }
      } else {
        const bool zero = std::all_of(p, p + 512, [](std::uint8_t v) { return v == 0; });
        const bool old = std::all_of(p, p + 512, [](std::uint8_t v) { return v == 0xEE; });
        if (zero) ++zeroGaps;
        if (!zero && !old) ++wrong;
      }
    }
    EXPECT_EQ(0u, wrong);
    // The short runs near each other went as windows, their gaps zeroed.
    EXPECT_GT(zeroGaps, 0u);
    // The long gaps between windows were not written.
    EXPECT_EQ(0xEE, bytes[3000ull * 512]);
    EXPECT_EQ(0xEE, bytes[5000ull * 512]);
  }
}

// An image whose bitmap, used count or data stream disagree, or whose partition cannot fit,
// is refused before the disk changes: the target stays byte for byte as it was.
TEST_F(ImageRestore, ImagesThatCannotBeRestoredLeaveTheDiskAlone) {
  SYNTHETIC base;
  base.blocks = 3000;
  base.runs = {{0, 100}, {500, 900}, {2900, 3000}};
  const struct {
    const char* what;
    std::function<void(SYNTHETIC&)> change;
    std::uint64_t targetSectors;
    ZKRESULT expected;
  } cases[] = {
      {"used count above the bitmap's", [](SYNTHETIC& s) { s.usedAdjust = 1; }, 8192, ERR_IMAGE_CORRUPT},
      {"used count below the bitmap's", [](SYNTHETIC& s) { s.usedAdjust = -1; }, 8192, ERR_IMAGE_CORRUPT},
      {"data stream a block short", [](SYNTHETIC& s) { s.dataAdjust = 512; }, 8192, ERR_IMAGE_CORRUPT},
      {"last used block past the end", [](SYNTHETIC& s) { s.mark1 = 5000; }, 8192, ERR_IMAGE_CORRUPT},
      // 3000 sectors of a kind that cannot be shrunk, onto a 2 MiB disk (1 MiB free).
      {"too little room", [](SYNTHETIC&) {}, 4096, ERR_TARGET_TOO_SMALL},
      // A FAT volume whose used clusters beyond the new end outnumber the free ones inside.
      {"FAT clusters do not fit",
       [](SYNTHETIC& s) {
         s.fsCode = FS_FAT;
         s.type = 0x06;
         s.blocks = 4000;
         s.mark1 = 3999;
         s.mark2 = 39;
         s.fatParam1 = 4;
         s.fatParam2 = 40;
         s.runs = {{0, 40}, {40, 1500}, {1504, 2040}, {2200, 4000}};
       },
       4096, ERR_TARGET_TOO_SMALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SYNTHETIC s = base;
    c.change(s);
    const std::string image = dir_ / "refused.zki";
    fs::remove(image);
    WriteSynthetic(image, s);
    const std::string target = Sfdisk("refused-target.img", "label: dos\\n", c.targetSectors);
    Start({target}, {true});
    // What the restore may change, taken once the engine holds the disk.
    const auto before = ReadAll(target);
    EXPECT_EQ(c.expected, Restore(FreeSpace(0), image));
    EXPECT_EQ(nullptr, Partition(0, 0));
    EXPECT_NE(nullptr, FreeSpace(0));
    Stop();
    const auto after = ReadAll(target);
    const auto at = std::mismatch(before.begin(), before.end(), after.begin(), after.end());
    EXPECT_TRUE(at.first == before.end()) << "first change at byte " << (at.first - before.begin());
  }
}

// A restore that fails once its partition exists (the disk refuses a write) deletes the
// partition again: the table is as before and the free space is offered again.
TEST_F(ImageRestore, FailedWriteRemovesTheNewPartition) {
  SYNTHETIC s;
  s.blocks = 3000;
  s.runs = {{0, 100}, {500, 2500}};
  const std::string image = dir_ / "fails.zki";
  WriteSynthetic(image, s);
  // One buffer for all, and buffers of 16 blocks: the failing write is then one of many, made
  // while the next buffer is decoded.
  for (const char* bufferSize : {static_cast<const char*>(nullptr), "8K"}) {
    SCOPED_TRACE(bufferSize ? bufferSize : "default buffer");
    if (bufferSize) setenv("ZK_IMAGEBUFFERSIZE", bufferSize, 1);
    else unsetenv("ZK_IMAGEBUFFERSIZE");
    const std::string target = Sfdisk("fails-target.img", "label: dos\\n", 8192);
    const std::string before = Dump(target);
    Start({target}, {true});
    PI* space = FreeSpace(0);
    ASSERT_NE(nullptr, space);
    const std::uint32_t start = space->startSector, count = space->sectorCount;
    InjectSectorFault(0, start + 1200, DISK_FAULT::Write);
    EXPECT_NE(ZK_OK, Restore(space, image));
    ClearDiskFaults();
    EXPECT_EQ(nullptr, Partition(0, 0));
    ASSERT_NE(nullptr, FreeSpace(0));
    EXPECT_EQ(start, FreeSpace(0)->startSector);
    EXPECT_EQ(count, FreeSpace(0)->sectorCount);
    Stop();
    EXPECT_EQ(before, Dump(target));
  }
  unsetenv("ZK_IMAGEBUFFERSIZE");
}

// Less room than the stored partition: the used blocks beyond the new end go, in ascending order,
// into the free blocks below it (the fixed area stays where it is), and the partition takes the
// room it was given.
TEST_F(ImageRestore, ShrinkingRestoreRelocatesTheBlocksBeyondTheEnd) {
  SYNTHETIC s;
  s.blocks = 6000;
  s.mark2 = 99;
  s.runs = {{0, 100}, {300, 400}, {1000, 1001}, {4500, 4600}, {5000, 5050}, {5990, 6000}};
  const std::string image = dir_ / "shrink.zki";
  WriteSynthetic(image, s);
  const std::string target = Sfdisk("shrink-target.img", "label: dos\\n", 4096);
  Start({target}, {true});
  PI* space = FreeSpace(0);
  ASSERT_NE(nullptr, space);
  const std::uint32_t room = space->sectorCount;
  ASSERT_GT(room, 1001u);
  ASSERT_LT(room, 4500u);
  ASSERT_EQ(ZK_OK, Restore(space, image));
  PI* restored = Partition(0, 0);
  ASSERT_NE(nullptr, restored);
  EXPECT_EQ(room, restored->sectorCount);
  const std::uint32_t start = restored->startSector;
  Stop();

  const auto bytes = zktest::ReadFileRange(target, std::uint64_t{start} * 512, std::uint64_t{room} * 512);
  auto holds = [&](std::uint32_t at, std::uint32_t block) {
    for (std::uint32_t i = 0; i < 512; ++i)
      if (bytes[std::uint64_t{at} * 512 + i] != PatternByte(block, i)) return false;
    return true;
  };
  std::uint32_t wrong = 0;
  for (auto [f, e] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 100}, {300, 400}, {1000, 1001}})
    for (std::uint32_t b = f; b < e; ++b) wrong += !holds(b, b);
  // The first free blocks behind the fixed area, 100 to 299, took the 160 blocks beyond the end.
  std::uint32_t to = 100;
  for (auto [f, e] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4500, 4600}, {5000, 5050}, {5990, 6000}})
    for (std::uint32_t b = f; b < e; ++b) wrong += !holds(to++, b);
  EXPECT_EQ(0u, wrong);
}

// A volume that cannot be shrunk fits into less room exactly when its last used block ends inside
// it: the last block at the room's last sector fits, one further does not.
TEST_F(ImageRestore, LastUsedBlockMustEndInsideTheRoom) {
  const std::string target = Sfdisk("edge-target.img", "label: dos\\n", 4096);
  Start({target});
  const std::uint32_t room = FreeSpace(0)->sectorCount;
  Stop();
  for (const std::uint32_t last : {room - 1, room}) {
    SCOPED_TRACE("last used block " + std::to_string(last) + " of a room of " + std::to_string(room));
    SYNTHETIC s;
    s.blocks = 6000;
    s.mark1 = last;
    s.runs = {{0, 50}, {last, last + 1}};
    const std::string image = dir_ / "edge.zki";
    fs::remove(image);
    WriteSynthetic(image, s);
    Sfdisk("edge-target.img", "label: dos\\n", 4096);
    Start({target}, {true});
    const ZKRESULT r = Restore(FreeSpace(0), image);
    if (last < room) {
      EXPECT_EQ(ZK_OK, r);
      PI* restored = Partition(0, 0);
      ASSERT_NE(nullptr, restored);
      EXPECT_EQ(room, restored->sectorCount);
      const std::uint32_t start = restored->startSector;
      Stop();
      const auto block = zktest::ReadFileRange(target, (std::uint64_t{start} + last) * 512, 512);
      EXPECT_EQ(PatternByte(last, 0), block[0]);
      EXPECT_EQ(PatternByte(last, 511), block[511]);
    } else {
      EXPECT_EQ(ERR_TARGET_TOO_SMALL, r);
      Stop();
    }
  }
}

// The disk signature of the image goes to a target whose MBR has none, unless another disk of
// the machine carries it already; a target with a signature keeps its own.
TEST_F(ImageRestore, StoredDiskSignatureGoesToADiskWithout) {
  const std::string source = MakeFatDisk("sig.img", 16, 98304);
  const std::uint32_t sourceSignature = zk::LoadLE32(zktest::ReadFileRange(source, 440, 4).data());
  ASSERT_NE(0u, sourceSignature);
  const std::string image = dir_ / "sig.zki";
  Start({source});
  ASSERT_EQ(ZK_OK, Store(Partition(0, 0), image));
  Stop();
  for (const bool sourcePresent : {false, true}) {
    SCOPED_TRACE(sourcePresent ? "the source disk is present" : "the source disk is elsewhere");
    const std::string target = Sfdisk("sig-target.img", "label: dos\\n", 98304);
    const std::uint8_t none[4] = {};
    zktest::WriteFileRange(target, 440, none, 4);
    if (sourcePresent) Start({source, target}, {false, true});
    else Start({target}, {true});
    const unsigned disk = sourcePresent ? 1 : 0;
    ASSERT_EQ(ZK_OK, Restore(FreeSpace(disk), image));
    const std::uint32_t recorded = Disk(disk)->GetNtSignature();
    Stop();
    const std::uint32_t written = zk::LoadLE32(zktest::ReadFileRange(target, 440, 4).data());
    EXPECT_EQ(recorded, written);
    EXPECT_NE(0u, written);
    if (sourcePresent) EXPECT_NE(sourceSignature, written);
    else EXPECT_EQ(sourceSignature, written);
  }
}

// The smallest partition a stored FAT volume needs: its used clusters packed behind the data
// start, as fsck.fat counts them; not more than the end of its last used sector.
TEST_F(ImageRestore, SmallestRestoreOfAFatVolumeIsItsPackedClusters) {
  const std::string source = MakeFatDisk("min.img", 32, 133120);
  const std::string image = dir_ / "min.zki";
  Start({source});
  ASSERT_EQ(ZK_OK, Store(Partition(0, 0), image));
  Stop();
  const std::uint32_t packedEnd = PackedFatEnd(source);
  ASSERT_NE(0u, packedEnd);

  StorePtr s = OpenImage(image);
  ASSERT_EQ(0u, s->OpenPartition(0));
  const std::uint32_t minimum = enGetImageMinSects(s.get());
  EXPECT_EQ(packedEnd, minimum);
  EXPECT_LE(minimum, s->GetBitmapMark1() + 1);
  s->ClosePartition();
  EXPECT_EQ(minimum, GetImageMinSectsByIndex(s.get(), 1));
  EXPECT_EQ(0u, GetImageMinSectsByIndex(s.get(), 2));
}

// The estimate on records of the test's own: the end of the last used block (never its start),
// packed FAT clusters, ext2's used blocks, the free blocks of the fixed area.
TEST_F(ImageRestore, SmallestRestoreFollowsTheStoredMarks) {
  const struct {
    const char* what;
    SYNTHETIC s;
    std::uint32_t expected;
  } cases[] = {
      {"last used block, no fixed area", {FS_LINUX, 0x83, 1000, 0, 499, 0, 0, 0, {{0, 10}, {499, 500}}}, 500},
      {"FAT without mark 1: highest used block + 1",
       {FS_FAT, 0x06, 1000, 0, 0, 0, 4, 40, {{0, 40}, {40, 48}, {700, 704}}},
       704},
      {"FAT clusters packed from the data start",
       {FS_FAT, 0x06, 1000, 0, 703, 39, 4, 40, {{0, 40}, {40, 48}, {300, 301}, {700, 704}}},
       40 + 4 * 4},
      {"ext2: its used blocks", {FS_EXT2, 0x83, 1000, 0, 900, 99, 0, 0, {{0, 100}, {850, 901}}}, 151},
      {"fixed area with room for the blocks beyond",
       {FS_HPFS, 0x07, 1000, 0, 900, 99, 0, 0, {{0, 50}, {880, 901}}},
       100},
      {"fixed area too full: the rest packed behind it",
       {FS_HPFS, 0x07, 1000, 0, 900, 99, 0, 0, {{0, 95}, {880, 901}}},
       95 + 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir_ / "mark.zki";
    fs::remove(image);
    WriteSynthetic(image, c.s);
    StorePtr s = OpenImage(image);
    ASSERT_TRUE(s);
    EXPECT_EQ(c.expected, GetImageMinSectsByIndex(s.get(), 1));
  }
}

// The first track: onto a disk with a table only the boot code and the rest of the track come
// back; onto a blank disk the whole stored sector 0 comes back without its table; a disk with a
// shorter track takes only its own track; a stored track shorter than a sector changes nothing.
TEST_F(ImageRestore, FirstTrackComesBackAroundTheTargetsTable) {
  const std::string source = MakeFatDisk("mbr.img", 16, 98304);
  // Boot code and a boot manager's sectors of our own in the source's first track.
  std::vector<std::uint8_t> code(440), rest(62 * 512);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 3 + 1);
  for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = static_cast<std::uint8_t>(i * 5 + 2);
  zktest::WriteFileRange(source, 0, code.data(), code.size());
  zktest::WriteFileRange(source, 512, rest.data(), rest.size());
  const auto sourceTrack = zktest::ReadFileRange(source, 0, 63 * 512);
  const std::string image = dir_ / "mbr.zki";
  Start({source});
  ASSERT_EQ(63u, Disk(0)->sectorsPerTrack);
  {
    StorePtr s = CreateImage(image);
    ASSERT_EQ(ZK_OK, zkStoreMbr(Disk(0), s.get()));
    ASSERT_EQ(0u, s->Close());
  }
  Stop();

  // A disk with a table of its own keeps it and its identifier.
  const std::string laid = Sfdisk("mbr-laid.img", "label: dos\\n,10M,83\\n,,7\\n", 65536);
  const std::string laidDump = Dump(laid);
  const auto laidSector0 = zktest::ReadFileRange(laid, 0, 512);
  Start({laid}, {true});
  {
    StorePtr s = OpenImage(image);
    ASSERT_EQ(ZK_OK, zkRetrieveMbr(Disk(0), s.get()));
  }
  Stop();
  auto track = zktest::ReadFileRange(laid, 0, 63 * 512);
  EXPECT_TRUE(std::equal(track.begin(), track.begin() + 440, sourceTrack.begin()));
  EXPECT_TRUE(std::equal(track.begin() + 440, track.begin() + 512, laidSector0.begin() + 440));
  EXPECT_TRUE(std::equal(track.begin() + 512, track.end(), sourceTrack.begin() + 512));
  EXPECT_EQ(laidDump, Dump(laid));

  // A blank disk takes the whole sector 0, its table cleared.
  const std::string blank = dir_ / "mbr-blank.img";
  zktest::MakeImage(blank, 65536, false);
  Start({blank}, {true});
  {
    StorePtr s = OpenImage(image);
    ASSERT_EQ(ZK_OK, zkRetrieveMbr(Disk(0), s.get()));
  }
  Stop();
  track = zktest::ReadFileRange(blank, 0, 63 * 512);
  std::vector<std::uint8_t> expected = sourceTrack;
  ASSERT_EQ(63u * 512, expected.size());
  for (std::size_t i = 446; i < 510; ++i) expected[i] = 0;
  EXPECT_TRUE(expected == track);
  const std::string blankDump = Dump(blank);
  EXPECT_EQ(std::string::npos, blankDump.find("start=")) << blankDump;
  EXPECT_EQ(RunCommand(kSbin + "sfdisk --disk-id " + source), RunCommand(kSbin + "sfdisk --disk-id " + blank));

  // 32 sectors a track: only the disk's own track.
  const std::string shortTrack = dir_ / "mbr-32.img";
  zktest::MakeImage(shortTrack, 65536, false);
  Start({shortTrack}, {true}, 32);
  ASSERT_EQ(32u, Disk(0)->sectorsPerTrack);
  {
    StorePtr s = OpenImage(image);
    ASSERT_EQ(ZK_OK, zkRetrieveMbr(Disk(0), s.get()));
  }
  Stop();
  track = zktest::ReadFileRange(shortTrack, 0, 63 * 512);
  EXPECT_TRUE(std::equal(track.begin() + 512, track.begin() + 32 * 512, sourceTrack.begin() + 512));
  EXPECT_TRUE(std::all_of(track.begin() + 32 * 512, track.end(), [](std::uint8_t v) { return v == 0; }));

  // A stream of less than a sector.
  const std::string tiny = dir_ / "tiny.zki";
  {
    StorePtr s = CreateImage(tiny);
    ASSERT_EQ(0u, s->CreateMbrStream());
    ASSERT_EQ(0u, s->WriteStream(code.data(), 100));
    s->CloseStream();
    ASSERT_EQ(0u, s->Close());
  }
  const auto laidBefore = ReadAll(laid);
  Start({laid}, {true});
  {
    StorePtr s = OpenImage(tiny);
    EXPECT_EQ(ERR_IMAGE_CORRUPT, zkRetrieveMbr(Disk(0), s.get()));
  }
  Stop();
  EXPECT_TRUE(laidBefore == ReadAll(laid));
}

}  // namespace
