// Partition images against the disks they came from: FAT32 and ext2 volumes made by mkfs.fat with
// mtools and by mke2fs on sfdisk-laid disks, stored through the image store library in every
// compression mode, read back with zkimg and checked block by block against the partition; the
// check of a stored partition against the disk; record values; a volume of the test's own that
// hands out a chosen used-block map (runs and gaps around the 500-block window, bad sectors in
// gaps, with every read request recorded); the transfer-buffer size; records altered by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "disk/drive_info.h"
#include "disk/pi.h"
#include "disk/sect_list.h"
#include "engine/fs/filesystem.h"
#include "engine/operations/engine.h"
#include "engine/operations/engine_front.h"
#include "engine/operations/image_store.h"
#include "engine_fixture.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"
#include "foundation/bitmap.h"
#include "foundation/endian.h"
#include "foundation/progress.h"
#include "foundation/switch_ids.h"
#include "foundation/switch_table.h"
#include "foundation/timing_manager.h"
#include "imagestore/part_store.h"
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

// The rest of the store's open stream, `size` bytes.
std::vector<std::uint8_t> ReadOpenStream(PartStore* s, std::uint64_t size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::uint64_t at = 0;
  while (at < size) {
    std::uint32_t got = 0;
    EXPECT_EQ(0u, s->ReadDataStream(bytes.data() + at, static_cast<std::uint32_t>(size - at), &got));
    if (got == 0) break;
    at += got;
  }
  EXPECT_EQ(size, at);
  return bytes;
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  return zktest::ReadFileRange(path, 0, static_cast<std::size_t>(fs::file_size(path)));
}

void FlipByte(const std::string& path, std::uint64_t offset) {
  std::uint8_t b = zktest::ReadFileRange(path, offset, 1).at(0);
  b ^= 0x5A;
  zktest::WriteFileRange(path, offset, &b, 1);
}

// The set bits of the map as [first, end) runs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> Runs(const Bitmap& map, std::uint32_t blocks) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (std::uint32_t b = map.GetNextSet(0); b != BITMAP_NONE && b < blocks;) {
    std::uint32_t e = map.GetNextClear(b);
    if (e == BITMAP_NONE || e > blocks) e = blocks;
    runs.push_back({b, e});
    b = map.GetNextSet(e);
  }
  return runs;
}

// A user interface that cancels once the copy has written its first bytes.
class CancelAfterFirstWrite : public PROGRESS_INFO {
 public:
  std::uint32_t Callback(std::uint32_t kind, std::uint32_t, std::uintptr_t, std::uint32_t, std::uint32_t) override {
    return (kind == PROGRESS_KIND_CHANGED || kind == PROGRESS_KIND_POLL) && megabytesTotal > 0 ? PROGRESS_ANSWER_CANCEL
                                                                                                 : PROGRESS_ANSWER_CONTINUE;
  }
};

struct FAT_LAYOUT {
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t firstDataSector = 0;
  std::uint32_t totalSectors = 0;
  std::uint32_t allocatedClusters = 0;
};

class ImageStore : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "fsck.fat", "mke2fs", "dumpe2fs"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    ASSERT_TRUE(SetTimingSource(&noTicks_));
    unsetenv("ZK_IMAGEBUFFERSIZE");
  }
  void TearDown() override {
    ClearDiskFaults();
    if (started_) front_.Stop();
    if (theSwitchTable) theSwitchTable->Clear(SW_SSO);
    unsetenv("ZK_IMAGEBUFFERSIZE");
    SetTimingSource(nullptr);
  }

  void Start(const std::vector<std::string>& images, bool writable = false) {
    UseDisks(images);
    for (auto& e : map_) e.writable = writable;
    UseDiskMap(&map_);
    ASSERT_EQ(ZK_OK, front_.Init(2, 2));
    ASSERT_EQ(ZK_OK, front_.Start());
    started_ = true;
  }
  // The disks read again from their files, after a test changed them behind the engine's back.
  void Restart() {
    front_.Stop();
    ASSERT_EQ(ZK_OK, front_.Start());
  }
  // The n-th partition with a file system or data of its own (free space and containers left out).
  static PI* Partition(unsigned disk, unsigned n) {
    DRIVE_INFO* d = nullptr;
    enGetDiskList(&d);
    for (; d && disk; --disk) d = d->next;
    for (PI* p = d ? d->firstPi : nullptr; p; p = p->next) {
      if (p->fsCode == FS_FREE || p->fsCode == FS_EXTENDED || p->fsCode == FS_EPBR) continue;
      if (n-- == 0) return p;
    }
    return nullptr;
  }

  // A 48 MiB disk with one FAT32 partition from 1 MiB to its end, a third full of files in the
  // root and a folder, with gaps left by deleted files.
  std::string MakeFatDisk(const std::string& name) {
    const std::string image = Sfdisk(name, "label: dos\\n,,c\\n", 98304);
    const std::string at = image + "@@1M";
    const std::string d = dir_ / (name + ".files");
    fs::create_directories(d);
    std::mt19937 random(7);
    for (int i = 1; i <= 6; ++i) {
      std::vector<char> bytes(static_cast<std::size_t>(i) * 700000 + 123 * i);
      for (char& c : bytes) c = static_cast<char>(random());
      std::ofstream(d + "/f" + std::to_string(i), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    {
      std::ofstream text(d + "/t1");
      for (int i = 0; i < 400000; ++i) text << i << '\n';
    }
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F 32 -n HALFFULL --offset 2048 " + image + " 48128 >/dev/null 2>&1", &status);
    EXPECT_EQ(0, status);
    RunCommand("cd " + d + " && mcopy -i " + at + " f1 f2 f3 f4 f5 f6 t1 ::/ && mdel -i " + at +
                   " ::/f2 ::/f4 && mmd -i " + at + " ::/sub && mcopy -i " + at + " f2 t1 ::/sub/",
               &status);
    EXPECT_EQ(0, status);
    return image;
  }
  // What the FAT volume at sector 2048 holds, from its boot sector and fsck.fat.
  FAT_LAYOUT ReadFatLayout(const std::string& image) {
    FAT_LAYOUT f;
    const auto bs = zktest::ReadFileRange(image, 2048ull * 512, 512);
    f.sectorsPerCluster = bs[13];
    const std::uint32_t reserved = zk::LoadLE16(bs.data() + 14);
    const std::uint32_t fats = bs[16];
    const std::uint32_t perFat = zk::LoadLE32(bs.data() + 36);
    f.firstDataSector = reserved + fats * perFat;
    f.totalSectors = zk::LoadLE16(bs.data() + 19) ? zk::LoadLE16(bs.data() + 19) : zk::LoadLE32(bs.data() + 32);
    const std::string part = dir_ / "fsck-part.img";
    RunCommand("dd if=" + image + " of=" + part + " bs=1M skip=1 status=none");
    const std::string out = RunCommand(kSbin + "fsck.fat -n -v " + part + " 2>&1");
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"((\d+)/(\d+) clusters)"))) f.allocatedClusters = std::stoul(m[1]);
    fs::remove(part);
    EXPECT_NE(0u, f.allocatedClusters) << out;
    return f;
  }
  // A 24 MiB disk with an ext2 volume (1 KiB blocks, the features the engine's ext2 layer reads) in
// one partition, files copied in by mke2fs.
  std::string MakeExt2Disk(const std::string& name) {
    const std::string image = Sfdisk(name, "label: dos\\n,,83\\n", 49152);
    const std::string d = dir_ / (name + ".files");
    fs::create_directories(d + "/dir");
    std::mt19937 random(11);
    for (int i = 1; i <= 4; ++i) {
      std::vector<char> bytes(static_cast<std::size_t>(i) * 900000);
      for (char& c : bytes) c = static_cast<char>(random() % 7);
      std::ofstream(d + (i % 2 ? "/dir/e" : "/e") + std::to_string(i), std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    int status = -1;
    RunCommand(kSbin + "mke2fs -q -F -t ext2 " + ext2test::kFixtureFeatures + " -b 1024 -L ext2vol -E offset=1048576 -d " +
                   d + " " + image + " 23552",
               &status);
    EXPECT_EQ(0, status);
    return image;
  }

  ZKRESULT Store(PI* pi, const std::string& path, std::uint32_t storeFlags, std::uint32_t flags,
                 const char* label = nullptr) {
    StorePtr s = CreateImage(path, storeFlags);
    if (!s) return 1;
    const ZKRESULT r = StorePartition(pi, s.get(), label, flags);
    const std::uint32_t closed = s->Close();
    EXPECT_EQ(0u, closed);
    return r;
  }
  ZKRESULT Verify(PI* pi, const std::string& path, std::uint32_t number, std::uint32_t flags) {
    StorePtr s = OpenImage(path);
    return s ? VerifyImage(pi, s.get(), number, flags) : 1;
  }
  std::unique_ptr<Bitmap> StoredMap(const std::string& path, std::uint32_t number = 1) {
    StorePtr s = OpenImage(path);
    Bitmap* map = nullptr;
    if (!s || s->OpenPartition(number - 1) != 0) return nullptr;
    EXPECT_EQ(ZK_OK, ReadImageBitmap(&map, s->GetBlockCount(), s.get()));
    return std::unique_ptr<Bitmap>(map);
  }
  // zkimg extract: the partition, the stored blocks at their places.
  std::vector<std::uint8_t> Extract(const std::string& path, unsigned index = 0) {
    const std::string out = path + ".out";
    int status = -1;
    RunCommand(std::string(ZK_TEST_BIN) + "/zkimg extract " + path + " " + std::to_string(index + 1) + " " + out +
                   " >/dev/null 2>&1",
               &status);
    EXPECT_EQ(0, status);
    auto bytes = fs::exists(out) ? ReadAll(out) : std::vector<std::uint8_t>{};
    fs::remove(out);
    return bytes;
  }
  // The extracted partition holds the partition's blocks (from sector `start` of the disk image)
  // at their places along the stored bitmap, and zeros where nothing was stored.
  void ExpectBlocksOf(const std::string& disk, std::uint64_t start, const Bitmap& map, std::uint32_t blocks,
                      std::uint32_t sectorsPerBlock, const std::vector<std::uint8_t>& extracted) {
    const std::uint64_t blockBytes = std::uint64_t{sectorsPerBlock} * 512;
    std::vector<std::uint8_t> expected(extracted.size(), 0);
    for (auto [first, end] : Runs(map, blocks)) {
      const std::uint64_t at = first * blockBytes;
      ASSERT_LT(at, extracted.size()) << "run at block " << first;
      const std::uint64_t length = std::min<std::uint64_t>((end - first) * blockBytes, extracted.size() - at);
      const auto want = zktest::ReadFileRange(disk, start * 512 + at, length);
      std::copy(want.begin(), want.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
    }
    EXPECT_TRUE(expected == extracted);
  }

  NoTicks noTicks_;
  EngineF6 front_;
  bool started_ = false;
};

TEST_F(ImageStore, FatPartitionStoresItsAllocatedClustersAndSystemAreaInEveryCompressionMode) {
  const std::string disk = MakeFatDisk("fat.img");
  const FAT_LAYOUT layout = ReadFatLayout(disk);
  Start({disk});
  PI* pi = Partition(0, 0);
  ASSERT_NE(nullptr, pi);
  ASSERT_EQ(FS_FAT32, pi->fsCode);
  const std::uint32_t expectedUsed = layout.allocatedClusters * layout.sectorsPerCluster + layout.firstDataSector;

  const struct {
    const char* name;
    std::uint32_t storeFlags;
  } modes[] = {{"none", 0},
               {"lzs", PARTSTORE_COMPRESS_A},
               {"huffman", PARTSTORE_COMPRESS_B},
               {"zlib1", PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB},
               {"zlib5", PARTSTORE_COMPRESS_B | PARTSTORE_ZLIB}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    const std::string image = dir_ / (std::string(mode.name) + ".zki");
    ASSERT_EQ(ZK_OK, Store(pi, image, mode.storeFlags, STORE_NO_CHECK | STORE_FINE_PROGRESS));
    {
      StorePtr s = OpenImage(image);
      ASSERT_EQ(1u, s->GetPartitionCount());
      ASSERT_EQ(0u, s->OpenPartition(0));
      EXPECT_EQ(expectedUsed, s->GetUsedBlockCount());
      EXPECT_EQ(layout.totalSectors, s->GetBlockCount());
      EXPECT_EQ(1u, s->GetSectorsPerBlock());
      EXPECT_EQ(512u, s->GetSectorSize());
      EXPECT_EQ(pi->sectorCount, s->GetTotalSectors());
      EXPECT_EQ(0x0Cu, s->GetPartitionType());
      EXPECT_EQ(FS_FAT32, s->GetFileSystemType());
      EXPECT_EQ(layout.sectorsPerCluster, s->GetFatParam1());
      EXPECT_EQ(layout.firstDataSector, s->GetFatParam2());
      EXPECT_EQ(layout.firstDataSector - 1, s->GetBitmapMark2());
      EXPECT_EQ(PART_FLAG_PRIMARY, s->GetPartFlags());
      EXPECT_EQ(2048u, s->GetStartSector());
      EXPECT_GE(s->GetMinimumSectors(), expectedUsed);
      char label[64] = {};
      s->GetPartLabel(label, sizeof(label));
      EXPECT_STREQ("HALFFULL", label);
      char description[500] = {};
      s->GetDescription(description, sizeof(description));
      EXPECT_NE(nullptr, std::strstr(description, "(FAT32)")) << description;
      EXPECT_NE(nullptr, std::strstr(description, "HALFFULL 47 MB ]")) << description;
    }
    auto map = StoredMap(image);
    ASSERT_TRUE(map);
    EXPECT_EQ(layout.firstDataSector, map->CountSet(0, layout.firstDataSector - 1, 0xFFFFFFFF));
    ExpectBlocksOf(disk, 2048, *map, layout.totalSectors, 1, Extract(image));
    EXPECT_EQ(ZK_OK, Verify(pi, image, 1, STORE_NO_CHECK | STORE_FINE_PROGRESS));
  }
}

// One changed byte in a used block, on the disk or in the image, fails the check; a changed
// byte in an unused block does not.
TEST_F(ImageStore, VerifyFindsAChangedUsedByteButNotAnUnusedOne) {
  const struct {
    const char* name;
    bool fat;
  } kinds[] = {{"FAT32", true}, {"ext2", false}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string disk = kind.fat ? MakeFatDisk("v-fat.img") : MakeExt2Disk("v-ext2.img");
    if (started_) {
      front_.Stop();
      UseDisks({disk});
      map_[0].writable = false;
      UseDiskMap(&map_);
      ASSERT_EQ(ZK_OK, front_.Start());
    } else {
      Start({disk});
    }
    PI* pi = Partition(0, 0);
    ASSERT_NE(nullptr, pi);
    const std::string image = dir_ / (std::string(kind.name) + ".zki");
    ASSERT_EQ(ZK_OK, Store(pi, image, PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB, STORE_NO_CHECK));
    EXPECT_EQ(ZK_OK, Verify(pi, image, 1, STORE_NO_CHECK));

    auto map = StoredMap(image);
    ASSERT_TRUE(map);
    StorePtr s = OpenImage(image);
    ASSERT_EQ(0u, s->OpenPartition(0));
    const std::uint32_t blocks = s->GetBlockCount(), spb = s->GetSectorsPerBlock();
    s.reset();
    // The last used block holds file data; the first unused block after the system area nothing.
    const std::uint32_t usedBlock = map->GetPrevSet(blocks);
    const std::uint32_t unusedBlock = map->GetNextClear(kind.fat ? 0 : 1);
    ASSERT_NE(BITMAP_NONE, unusedBlock);
    const std::uint64_t base = 2048ull * 512;
    const std::uint64_t blockBytes = std::uint64_t{spb} * 512;

    FlipByte(disk, base + unusedBlock * blockBytes + 100);
    Restart();
    EXPECT_EQ(ZK_OK, Verify(Partition(0, 0), image, 1, STORE_NO_CHECK)) << "unused block " << unusedBlock;

    FlipByte(disk, base + usedBlock * blockBytes + 7);
    Restart();
    EXPECT_EQ(ERR_IMAGE_CORRUPT, Verify(Partition(0, 0), image, 1, STORE_NO_CHECK)) << "used block " << usedBlock;
    FlipByte(disk, base + usedBlock * blockBytes + 7);
    Restart();
    EXPECT_EQ(ZK_OK, Verify(Partition(0, 0), image, 1, STORE_NO_CHECK));

    // A byte in the middle of the image lies in the stored data.
    const std::string copy = image + ".changed";
    fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
    FlipByte(copy, fs::file_size(copy) / 2);
    EXPECT_EQ(ERR_IMAGE_CORRUPT, Verify(Partition(0, 0), copy, 1, STORE_NO_CHECK));
  }
}

TEST_F(ImageStore, RecordValuesOfPrimaryAndLogicalPartitionsAndTheirDisk) {
  const std::string disk =
      Sfdisk("table.img", "label: dos\\nlabel-id: 0x1234ABCD\\n,12M,c,*\\n,,5\\n,8M,83\\n,,83\\n", 65536);
  int status = -1;
  RunCommand(kSbin + "mkfs.fat -F 32 -n BOOTVOL --offset 2048 " + disk + " 12288 >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status);
  Start({disk});
  PI* fat = Partition(0, 0);
  PI* second = Partition(0, 2);  // the second logical partition: no file system on it
  ASSERT_NE(nullptr, fat);
  ASSERT_NE(nullptr, second);
  ASSERT_TRUE(second->flags & PI_FLAG_LOGICAL);

  const std::string image = dir_ / "table.zki";
  {
    StorePtr s = CreateImage(image, 0);
    ASSERT_EQ(ZK_OK, StorePartition(fat, s.get(), nullptr, STORE_NO_CHECK));
    ASSERT_EQ(ZK_OK, StorePartition(second, s.get(), "given text", STORE_NO_CHECK));
    ASSERT_EQ(0u, s->Close());
  }
  StorePtr s = OpenImage(image);
  ASSERT_EQ(2u, s->GetPartitionCount());
  char description[500] = {};
  s->GetDescription(description, sizeof(description));
  const std::string text = description;
  EXPECT_NE(std::string::npos, text.find("(FAT32)")) << text;
  EXPECT_NE(std::string::npos, text.find("BOOTVOL 12 MB ]\r\n[  ")) << text;
  EXPECT_NE(std::string::npos, text.find(": given text " + std::to_string(second->sectorCount / 2048) + " MB ]")) << text;

  ASSERT_EQ(0u, s->OpenPartition(0));
  EXPECT_EQ(PART_FLAG_PRIMARY | PART_FLAG_ACTIVE, s->GetPartFlags());
  EXPECT_EQ(0u, s->GetTableIndex());
  EXPECT_EQ(0x1234ABCDu, s->GetDiskSignature());
  EXPECT_EQ(2048u, s->GetStartSector());

  ASSERT_EQ(0u, s->OpenPartition(1));
  EXPECT_EQ(PART_FLAG_LOGICAL, s->GetPartFlags());
  EXPECT_EQ(second->startSector, s->GetStartSector());
  EXPECT_EQ(0x83u, s->GetPartitionType());
  // A volume the engine cannot read is stored whole, sector by sector.
  EXPECT_EQ(second->sectorCount, s->GetBlockCount());
  EXPECT_EQ(second->sectorCount, s->GetUsedBlockCount());
  EXPECT_EQ(second->sectorCount - 1, s->GetBitmapMark1());
  EXPECT_EQ(second->sectorCount - 1, s->GetBitmapMark2());
  char label[32] = {};
  s->GetPartLabel(label, sizeof(label));
  EXPECT_STREQ("given text", label);
  s.reset();
  // A disk whose sector 0 cannot be read: the signature is left out, the store goes on.
  InjectSectorFault(fat->disk->unit, 0, DISK_FAULT::Read);
  const std::string unreadable = dir_ / "no-sector0.zki";
  ASSERT_EQ(ZK_OK, Store(fat, unreadable, 0, STORE_NO_CHECK));
  ClearDiskFaults();
  {
    StorePtr u = OpenImage(unreadable);
    ASSERT_EQ(0u, u->OpenPartition(0));
    EXPECT_EQ(0u, u->GetDiskSignature());
    EXPECT_EQ(2048u, u->GetStartSector());
  }
  auto extracted = Extract(image, 1);
  EXPECT_EQ(zktest::ReadFileRange(disk, std::uint64_t{second->startSector} * 512, std::uint64_t{second->sectorCount} * 512),
            extracted);
}

// The store checks the volume first unless told not to; the check reads the volume itself and
// leaves it unmarked as loaded, and the used-block map is still made from it.
TEST_F(ImageStore, FatVolumeCheckedBeforeTheStoreIsStoredWhole) {
  const std::string disk = MakeFatDisk("checked.img");
  const FAT_LAYOUT layout = ReadFatLayout(disk);
  Start({disk});
  PI* pi = Partition(0, 0);
  ASSERT_NE(nullptr, pi);
  const std::string image = dir_ / "checked.zki";
  ASSERT_EQ(ZK_OK, Store(pi, image, PARTSTORE_COMPRESS_A | PARTSTORE_ZLIB, 0));
  StorePtr s = OpenImage(image);
  ASSERT_EQ(0u, s->OpenPartition(0));
  EXPECT_EQ(layout.allocatedClusters * layout.sectorsPerCluster + layout.firstDataSector, s->GetUsedBlockCount());
  s.reset();
  EXPECT_EQ(ZK_OK, Verify(pi, image, 1, 0));
}

TEST_F(ImageStore, SystemOnlySwitchKeepsBothMarksAtTheLastBlock) {
  const std::string disk = MakeExt2Disk("sso.img");
  Start({disk});
  theSwitchTable->Set(SW_SSO);
  PI* pi = Partition(0, 0);
  ASSERT_NE(nullptr, pi);
  const std::string image = dir_ / "sso.zki";
  ASSERT_EQ(ZK_OK, Store(pi, image, 0, STORE_NO_CHECK));
  StorePtr s = OpenImage(image);
  ASSERT_EQ(0u, s->OpenPartition(0));
  EXPECT_EQ(s->GetBlockCount() - 1, s->GetBitmapMark1());
  EXPECT_EQ(s->GetBlockCount() - 1, s->GetBitmapMark2());
  s.reset();
  EXPECT_EQ(ZK_OK, Verify(pi, image, 1, STORE_NO_CHECK));
}

TEST_F(ImageStore, Ext2VolumeStoresItsAllocatedBlocks) {
  const std::string disk = MakeExt2Disk("e.img");
  const std::string part = dir_ / "e-part.img";
  RunCommand("dd if=" + disk + " of=" + part + " bs=1M skip=1 status=none");
  const std::string info = RunCommand(kSbin + "dumpe2fs -h " + part + " 2>/dev/null");
  std::smatch total, free;
  ASSERT_TRUE(std::regex_search(info, total, std::regex(R"(Block count:\s+(\d+))")));
  ASSERT_TRUE(std::regex_search(info, free, std::regex(R"(Free blocks:\s+(\d+))")));
  Start({disk});
  PI* pi = Partition(0, 0);
  ASSERT_NE(nullptr, pi);
  const std::string image = dir_ / "e.zki";
  ASSERT_EQ(ZK_OK, Store(pi, image, PARTSTORE_COMPRESS_B, STORE_NO_CHECK));
  StorePtr s = OpenImage(image);
  ASSERT_EQ(0u, s->OpenPartition(0));
  EXPECT_EQ(std::stoul(total[1]), s->GetBlockCount());
  EXPECT_EQ(2u, s->GetSectorsPerBlock());
  EXPECT_EQ(std::stoul(total[1]) - std::stoul(free[1]), s->GetUsedBlockCount());
  EXPECT_EQ(FS_EXT2, s->GetFileSystemType());
  char label[32] = {};
  s->GetPartLabel(label, sizeof(label));
  EXPECT_STREQ("ext2vol", label);
  const std::uint32_t blocks = s->GetBlockCount();
  s.reset();
  auto map = StoredMap(image);
  ASSERT_TRUE(map);
  ExpectBlocksOf(disk, 2048, *map, blocks, 2, Extract(image));
}

TEST_F(ImageStore, CancelDuringTheCopyEndsTheStoreAndTheImageTakesTheNextPartition) {
  const std::string disk = MakeExt2Disk("cancel.img");
  Start({disk});
  PI* pi = Partition(0, 0);
  ASSERT_NE(nullptr, pi);
  setenv("ZK_IMAGEBUFFERSIZE", "64K", 1);
  const std::string image = dir_ / "cancel.zki";
  StorePtr s = CreateImage(image, 0);
  {
    CancelAfterFirstWrite ui;
    ui.levelsShown = 3;
    ui.StartRateClock();
    ASSERT_NE(nullptr, GetMainProgress());
    GetMainProgress()->AllowCancel();
    EXPECT_EQ(ERR_USER_CANCELLED, StorePartition(pi, s.get(), nullptr, STORE_NO_CHECK));
  }
  EXPECT_EQ(ZK_OK, StorePartition(pi, s.get(), nullptr, STORE_NO_CHECK));
  EXPECT_EQ(0u, s->Close());
  s.reset();
  // The image store cannot delete a record (it answers 2 to the request): the cancelled record
  // stays, and its short data stream is refused when it is read.
  StorePtr back = OpenImage(image);
  ASSERT_EQ(2u, back->GetPartitionCount());
  EXPECT_EQ(2u, back->DeletePartition(0));
  back.reset();
  EXPECT_EQ(ERR_IMAGE_CORRUPT, Verify(nullptr, image, 1, 0));
  EXPECT_EQ(ERR_IMAGE_CORRUPT, Verify(pi, image, 1, STORE_NO_CHECK));
  EXPECT_EQ(ZK_OK, Verify(pi, image, 2, STORE_NO_CHECK));
}

// Values of a record written by hand that no store writes, each on an otherwise sound record of
// a real store: the check refuses them before using them.
TEST_F(ImageStore, AlteredRecordValuesAreRefusedBeforeUse) {
  const std::string disk = MakeExt2Disk("alter.img");
  Start({disk});
  PI* pi = Partition(0, 0);
  ASSERT_NE(nullptr, pi);
  const std::string good = dir_ / "good.zki";
  ASSERT_EQ(ZK_OK, Store(pi, good, 0, STORE_NO_CHECK));
  IMAGE_RECORD record;
  {
    StorePtr s = OpenImage(good);
    ASSERT_EQ(0u, s->OpenPartition(0));
    ASSERT_EQ(ZK_OK, ReadImageRecord(s.get(), &record));
  }
  // Writes a one-partition image with the stored values, one of them changed, and the stored
  // bitmap and data.
  auto rewrite = [&](const std::string& path, const std::function<void(PartStore*)>& change) {
    StorePtr from = OpenImage(good);
    ASSERT_EQ(0u, from->OpenPartition(0));
    StorePtr to = CreateImage(path, 0);
    int index = -1;
    ASSERT_EQ(0u, to->AddPartition(&index));
    to->SetSectorSize(record.sectorSize);
    to->SetTotalSectors(record.totalSectors);
    to->SetSectorsPerBlock(record.sectorsPerBlock);
    to->SetBlockCount(record.blockCount);
    to->SetUsedBlockCount(record.usedBlockCount);
    to->SetPartitionType(record.partitionType);
    to->SetFileSystemType(record.fileSystemType);
    to->SetTableIndex(record.tableIndex);
    to->SetPartFlags(record.partFlags);
    to->SetBitmapMark1(record.bitmapMark1);
    to->SetBitmapMark2(record.bitmapMark2);
    to->SetStartSector(record.startSector);
    change(to.get());
    for (int stream = 0; stream < 2; ++stream) {
      std::uint64_t size = 0;
      ASSERT_EQ(0u, stream ? from->OpenUdataStream(&size) : from->OpenUbmapStream(&size));
      ASSERT_EQ(0u, stream ? to->CreateUdataStream() : to->CreateUbmapStream());
      const std::vector<std::uint8_t> bytes = ReadOpenStream(from.get(), size);
      ASSERT_EQ(0u, to->WriteDataStream(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
      from->CloseDataStream();
      to->CloseDataStream();
    }
    to->ClosePartition();
    ASSERT_EQ(0u, to->Close());
  };
  const std::string same = dir_ / "same.zki";
  rewrite(same, [](PartStore*) {});
  EXPECT_EQ(ZK_OK, Verify(pi, same, 1, STORE_NO_CHECK));

  const std::uint32_t blocks = record.blockCount;
  const struct {
    const char* what;
    std::function<void(PartStore*)> change;
  } cases[] = {
      {"sectors per block 0", [](PartStore* s) { s->SetSectorsPerBlock(0); }},
      {"sectors per block huge", [](PartStore* s) { s->SetSectorsPerBlock(0x80000000u); }},
      {"sector size 0", [](PartStore* s) { s->SetSectorSize(0); }},
      {"sector size 4096", [](PartStore* s) { s->SetSectorSize(4096); }},
      {"block count 0", [](PartStore* s) { s->SetBlockCount(0); }},
      {"block count past the partition", [&](PartStore* s) { s->SetBlockCount(blocks * 4); }},
      {"block count past any bitmap", [](PartStore* s) { s->SetBlockCount(0xFFFFFFFFu); }},
      {"total sectors 0", [](PartStore* s) { s->SetTotalSectors(0); }},
      {"used more than blocks", [&](PartStore* s) { s->SetUsedBlockCount(blocks + 1); }},
      {"used differs from the bitmap", [&](PartStore* s) { s->SetUsedBlockCount(record.usedBlockCount - 1); }},
      {"mark 1 past the end", [&](PartStore* s) { s->SetBitmapMark1(blocks); }},
      {"mark 2 past the end", [&](PartStore* s) { s->SetBitmapMark2(0xFFFFFFF0u); }},
      {"table slot 4", [](PartStore* s) { s->SetTableIndex(4); }},
      {"type byte 0", [](PartStore* s) { s->SetPartitionType(0); }},
      {"extended type", [](PartStore* s) { s->SetPartitionType(0x0F); }},
      {"interrupted-move marker", [](PartStore* s) { s->SetPartitionType(0x3C); }},
      {"type past a byte", [](PartStore* s) { s->SetPartitionType(0x183); }},
      {"free-space code", [](PartStore* s) { s->SetFileSystemType(FS_FREE); }},
      {"unknown code", [](PartStore* s) { s->SetFileSystemType(99); }},
      {"FAT cluster size 0",
       [](PartStore* s) {
         s->SetFileSystemType(FS_FAT32);
         s->SetFatParam1(0);
         s->SetFatParam2(10);
       }},
      {"FAT data past the end",
       [&](PartStore* s) {
         s->SetFileSystemType(FS_FAT32);
         s->SetFatParam1(1);
         s->SetFatParam2(record.totalSectors);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_ / "altered.zki";
    fs::remove(path);
    rewrite(path, c.change);
    StorePtr s = OpenImage(path);
    if (!s) continue;  // refused by the image store itself
    // A used count that its bitmap does not hold is found by the check against the bitmap.
    if (s->OpenPartition(0) == 0 && std::strcmp(c.what, "used differs from the bitmap") != 0) {
      IMAGE_RECORD r;
      EXPECT_EQ(ERR_IMAGE_CORRUPT, ReadImageRecord(s.get(), &r));
    }
    s.reset();
    const ZKRESULT verified = Verify(pi, path, 1, STORE_NO_CHECK);
    EXPECT_EQ(ERR_IMAGE_CORRUPT, verified);
  }
}

// An item without a partition (a NetWare volume) is checked on its image alone.
TEST_F(ImageStore, VerifyWithoutAPartitionChecksTheImageAlone) {
  const std::string disk = MakeExt2Disk("nopart.img");
  Start({disk});
  PI* pi = Partition(0, 0);
  ASSERT_NE(nullptr, pi);
  const std::string image = dir_ / "nopart.zki";
  ASSERT_EQ(ZK_OK, Store(pi, image, PARTSTORE_COMPRESS_A, STORE_NO_CHECK));
  EXPECT_EQ(ZK_OK, Verify(nullptr, image, 1, 0));
  EXPECT_EQ(504u, Verify(nullptr, image, 2, 0));  // no such partition
  const std::string copy = image + ".changed";
  fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
  FlipByte(copy, fs::file_size(copy) / 2);
  EXPECT_EQ(ERR_IMAGE_CORRUPT, Verify(nullptr, copy, 1, 0));
}

// Blocks of a made-up partition, each of its own bytes; every request is recorded, and one that
// covers a bad sector fails as a disk does.
class PatternBlocks : public IMAGE_BLOCK_SOURCE {
 public:
  explicit PatternBlocks(std::vector<std::uint32_t> bad = {}) : bad_(std::move(bad)) {}
  static std::uint8_t Byte(std::uint32_t block, std::uint32_t i) { return static_cast<std::uint8_t>(block * 131 + i * 7 + (block >> 8)); }
  ZKRESULT ReadBlocks(std::uint32_t first, std::uint32_t count, void* buffer) override {
    requests.push_back({first, count});
    for (std::uint32_t s : bad_)
      if (s >= first && s < first + count) return 25;
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint32_t b = first; b < first + count; ++b)
      for (std::uint32_t i = 0; i < 512; ++i) *out++ = Byte(b, i);
    return ZK_OK;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> requests;

 private:
  std::vector<std::uint32_t> bad_;
};

struct COPY_RESULT {
  ZKRESULT code = 0;
  std::vector<std::uint8_t> stream;
  USED_BLOCK_COPY copy;
};

// Copies the map's used blocks into the data stream of a new image and reads the stream back.
COPY_RESULT CopyMap(const std::string& path, const Bitmap& map, std::uint32_t used, std::uint32_t bufferBlocks,
                    std::uint32_t flags, PatternBlocks* source, const SECT_LIST* bad = nullptr) {
  COPY_RESULT result;
  {
    StorePtr s = CreateImage(path, 0);
    int index = -1;
    EXPECT_EQ(0u, s->AddPartition(&index));
    s->SetSectorSize(512);
    s->SetSectorsPerBlock(1);
    s->SetBlockCount(map.GetValidBits());
    s->SetTotalSectors(map.GetValidBits());
    s->SetUsedBlockCount(used);
    EXPECT_EQ(0u, s->CreateUdataStream());
    result.copy.map = &map;
    result.copy.blockCount = map.GetValidBits();
    result.copy.usedBlocks = used;
    result.copy.bytesPerBlock = 512;
    result.copy.bufferBlocks = bufferBlocks;
    result.copy.badSectors = bad;
    result.copy.source = source;
    result.copy.store = s.get();
    result.copy.flags = flags;
    result.code = CopyUsedBlocks(result.copy);
    s->CloseDataStream();
    s->ClosePartition();
    EXPECT_EQ(0u, s->Close());
  }
  if (result.code != ZK_OK) return result;
  StorePtr s = OpenImage(path);
  std::uint64_t size = 0;
  EXPECT_EQ(0u, s->OpenPartition(0));
  EXPECT_EQ(0u, s->OpenUdataStream(&size));
  result.stream = ReadOpenStream(s.get(), size);
  return result;
}

std::vector<std::uint8_t> ExpectedStream(const Bitmap& map) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t b = 0; b < map.GetValidBits(); ++b)
    if (map.IsSet(b))
      for (std::uint32_t i = 0; i < 512; ++i) bytes.push_back(PatternBlocks::Byte(b, i));
  return bytes;
}

// Runs of every length around the 500-block window and gaps short and long, copied through
// buffers from a few blocks to all of them, with and without fine progress, and with bad sectors
// in gaps that a window would have read: the stream holds the used blocks in order, every request
// is a piece of one run or a window of at most 500 blocks that starts and ends on a used block
// and holds no bad sector, and no used block is read twice.
TEST(UsedBlockCopy, RunsWindowsBufferFillsAndBadSectors) {
  zktest::TempDir dir;
  const std::uint32_t blocks = 60000;
  Bitmap map;
  ASSERT_EQ(ZK_OK, map.Create(blocks, 0));
  std::mt19937 random(3);
  std::vector<std::uint32_t> badBlocks;
  for (std::uint32_t b = 0; b < blocks;) {
    const std::uint32_t kind = random() % 6;
    const std::uint32_t run = kind == 0 ? 1 + random() % 3 : kind < 4 ? 1 + random() % 120 : 400 + random() % 300;
    const std::uint32_t gap = kind == 5 ? 500 + random() % 200 : 1 + random() % 40;
    map.Set(b, std::min(run, blocks - b));
    if (kind == 2 && gap > 2 && b + run + gap / 2 < blocks) badBlocks.push_back(b + run + gap / 2);
    b += run + gap;
  }
  map.SetBit(blocks - 1);
  const std::uint32_t used = map.CountSet(0, blocks - 1, 0xFFFFFFFF);
  SECT_LIST bad;
  for (std::uint32_t s : badBlocks) {
    ASSERT_FALSE(map.IsSet(s));
    bad.Add(s);
  }
  bad.Sort();
  const auto expected = ExpectedStream(map);

  const struct {
    std::uint32_t bufferBlocks;
    std::uint32_t flags;
  } cases[] = {{7, 0}, {128, 0}, {1000, STORE_FINE_PROGRESS}, {4096, 0}, {blocks, 0}, {blocks, STORE_FINE_PROGRESS}};
  for (const auto& c : cases) {
    SCOPED_TRACE("buffer " + std::to_string(c.bufferBlocks) + (c.flags ? " fine" : ""));
    PatternBlocks source(badBlocks);
    const COPY_RESULT r = CopyMap(dir / ("copy" + std::to_string(&c - cases) + ".zki"), map, used, c.bufferBlocks,
                                  c.flags, &source, &bad);
    ASSERT_EQ(ZK_OK, r.code);
    EXPECT_TRUE(r.stream == expected);
    EXPECT_EQ(source.requests.size(), r.copy.reads);
    std::uint32_t readUsed = 0, windows = 0;
    const std::uint32_t cap = c.flags ? std::max<std::uint32_t>(1000, used * 2 / 100) : 0xFFFFFFFF;
    for (auto [first, count] : source.requests) {
      ASSERT_TRUE(map.IsSet(first) && map.IsSet(first + count - 1)) << first << "+" << count;
      const std::uint32_t set = map.CountSet(first, first + count - 1, 0xFFFFFFFF);
      readUsed += set;
      if (set != count) {
        ++windows;
        EXPECT_LE(count, 500u) << first;
      } else {
        EXPECT_LE(count, std::min(c.bufferBlocks, cap)) << first;
      }
    }
    EXPECT_EQ(used, readUsed);  // no used block read twice
    EXPECT_EQ(windows, r.copy.optimizedReads);
    if (c.bufferBlocks >= 128) {
      EXPECT_GT(windows, 0u);
    }
  }
}

TEST(UsedBlockCopy, OneRequestPerBufferFillForConsecutiveBlocksAndTheCountMustHold) {
  zktest::TempDir dir;
  Bitmap map;
  ASSERT_EQ(ZK_OK, map.Create(20000, 0));
  map.Set(100, 10000);
  {
    PatternBlocks source;
    const COPY_RESULT r = CopyMap(dir / "one.zki", map, 10000, 1000, 0, &source);
    ASSERT_EQ(ZK_OK, r.code);
    EXPECT_EQ(10u, source.requests.size());
    EXPECT_EQ(0u, r.copy.optimizedReads);
    EXPECT_TRUE(r.stream == ExpectedStream(map));
  }
  // A count that the map does not hold.
  for (std::uint32_t count : {9999u, 10001u}) {
    SCOPED_TRACE(count);
    PatternBlocks source;
    EXPECT_EQ(ERR_IMAGE_USED_COUNT, CopyMap(dir / ("count" + std::to_string(count) + ".zki"), map, count, 1000, 0, &source).code);
  }
  // A failed read ends the copy with the read's code.
  PatternBlocks failing({5000});
  EXPECT_EQ(25u, CopyMap(dir / "bad.zki", map, 10000, 1000, 0, &failing).code);
}

TEST(ImageBufferSize, VariableUnitsFallbacksAndRounding) {
  const struct {
    const char* text;  // null: the variable is not set
    std::uint32_t bytesPerBlock;
    std::uint32_t largest;
    std::uint32_t expected;  // 0: half the memory budget up to 8 MiB (capped at largest)
  } cases[] = {
      {"4M", 512, 0xFFFFFFFF, 8192},
      {"4m", 512, 100, 100},  // capped at the largest useful count
      {"100K", 4096, 0xFFFFFFFF, 25},
      {"100kb", 4096, 0xFFFFFFFF, 25},
      {"65536", 512, 0xFFFFFFFF, 128},
      {" 2M ", 1024, 0xFFFFFFFF, 2048},
      {"1", 512, 0xFFFFFFFF, 0},       // less than a block: the memory budget
      {"0", 512, 0xFFFFFFFF, 0},       // the memory budget
      {"12x", 512, 0xFFFFFFFF, 0},     // not a size: ignored
      {"M", 512, 0xFFFFFFFF, 0},       // no number
      {"-4M", 512, 0xFFFFFFFF, 0},     // no number
      {"99999999999999999999", 512, 0xFFFFFFFF, 0},  // past 64 bits
      {"18014398509481984M", 512, 0xFFFFFFFF, 0},    // the unit overflows 64 bits
      {"20000000000000K", 512, 1000, 1000},          // a large but valid size: capped
      {"4M", 512, 0, 1},                             // nothing to copy still gets a block
      {nullptr, 512, 0xFFFFFFFF, 0},
  };
  std::uint32_t budget = 0;
  QueryMemoryBudget(&budget);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(not set)");
    if (c.text) setenv("ZK_IMAGEBUFFERSIZE", c.text, 1);
    else unsetenv("ZK_IMAGEBUFFERSIZE");
    const std::uint32_t expected =
        c.expected ? c.expected
                   : std::clamp<std::uint32_t>(std::min(budget / 2, 8u << 20) / c.bytesPerBlock, 1, std::max(c.largest, 1u));
    EXPECT_EQ(expected, GetImageBufferSize(nullptr, nullptr, c.largest, c.bytesPerBlock));
  }
  unsetenv("ZK_IMAGEBUFFERSIZE");
  EXPECT_EQ(0u, GetImageBufferSize(nullptr, nullptr, 10, 0));

  // The store's transfer buffer: whole 64 KB pieces above 64 KB.
  const struct {
    std::uint64_t blocks;
    std::uint32_t bytesPerBlock;
    std::uint32_t expected;
  } rounding[] = {
      {8192, 512, 8192}, {25, 4096, 16}, {200, 512, 128}, {100, 512, 100}, {1, 0x30000, 1}, {3, 0x18000, 2},
      {0xFFFFFFFF, 512, 0x200000},  // 1 GiB at most
  };
  for (const auto& r : rounding) {
    SCOPED_TRACE(std::to_string(r.blocks) + " x " + std::to_string(r.bytesPerBlock));
    EXPECT_EQ(r.expected, TransferBufferBlocks(r.blocks, r.bytesPerBlock));
  }
}

TEST(PartitionKind, ByFileSystemCodeAndLogicalFlag) {
  PI pi;
  pi.fsCode = FS_FAT32;
  EXPECT_EQ(PART_KIND_PRIMARY, GetPartitionKind(&pi));
  pi.fsCode = FS_EXTENDED;
  EXPECT_EQ(PART_KIND_EXTENDED, GetPartitionKind(&pi));
  pi.fsCode = FS_EPBR;
  pi.flags = PI_FLAG_LOGICAL;
  EXPECT_EQ(PART_KIND_EPBR, GetPartitionKind(&pi));
  pi.fsCode = FS_NTFS;
  EXPECT_EQ(PART_KIND_LOGICAL, GetPartitionKind(&pi));
}

}  // namespace
