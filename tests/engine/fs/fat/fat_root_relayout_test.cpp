// The root directory between the fixed area of FAT12/16 and a cluster chain, and the packing of
// its entries: on filled volumes, checked by content hashes, fsck.fat and the bytes on disk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_dir_entry.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "engine/fs/fat/fat_relayout.h"
#include "engine/fs/filesystem.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/fat/fat_crash_harness.h"

namespace {

using zktest::FILE_HASHES;
using zktest::ReadFileRange;
using zktest::RunCommand;

constexpr std::uint64_t kPartitionStart = 2048;

class FatRootRelayout : public zktest::FatCrashFixture {
 protected:
  // A disk with one partition (sfdisk's defaults) holding a volume of `bits` with `spc` sectors
  // per cluster; `fill` runs with $i the mtools image argument, in a scratch folder.
  std::string Build(int bits, std::uint32_t spc, std::uint32_t mib, const std::string& fill) {
    const std::string image =
        PartitionedImage("root.img", (std::uint64_t{mib} + 1) * 2048, std::string(",,") + (bits == 32 ? "c" : "6") + "\\n");
    if (image.empty()) return image;
    const std::string script = "set -e; export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; mkfs.fat -F " +
                               std::to_string(bits) + " -s " + std::to_string(spc) + " --offset 2048 " + image + " " +
                               std::to_string(mib * 1024) + " >/dev/null 2>&1; cd " + dir_.path() + "; i='-i " +
                               image + "@@1M'; " + fill;
    int status = -1;
    const std::string out = RunCommand("bash -c " + Quote(script) + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    return status == 0 ? image : std::string();
  }
  static std::string Quote(const std::string& s) {
    std::string o = "'";
    for (char ch : s) o += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return o + "'";
  }

  // Files at the root with long names, deleted entries between them, and a tree below.
  static std::string Filled() {
    return "head -c 3000 /dev/urandom > a; head -c 70000 /dev/urandom > b; "
           "for n in $(seq 1 14); do mcopy $i a \"::/Root file with a long name $n.txt\"; done; "
           "mcopy $i b ::/BIG.BIN; mmd $i ::/DIR1; mcopy $i a ::/DIR1/INNER.TXT; mmd $i ::/DIR1/SUB; "
           "mcopy $i b ::/DIR1/SUB/DEEP.BIN; for n in 3 7 8 12; do mdel $i \"::/Root file with a long name $n.txt\"; "
           "done; mcopy $i a ::/LAST.TXT";
  }

  // The volume of the disk's one partition, loaded.
  FAT_FILESYSTEM* Open(const std::string& image, FILESYSTEM** fs) {
    const auto parts = OpenPartitions(image);
    EXPECT_EQ(1u, parts.size());
    if (parts.size() != 1 || OpenFileSystem(parts[0], fs, 0, 0) != ZK_OK) return nullptr;
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(*fs);
    if (!fat || fat->InitIfNeeded() != ZK_OK) return nullptr;
    return fat;
  }
  void Close(FILESYSTEM* fs) {
    CloseFileSystem(fs);
    zkLibClose();
    UseDiskMap(nullptr);
  }

  std::vector<std::uint8_t> Sectors(const std::string& image, std::uint32_t first, std::uint32_t count) {
    return ReadFileRange(image, (kPartitionStart + first) * 512, std::size_t{count} * 512);
  }
  std::vector<std::uint32_t> Chain(FAT_FILESYSTEM* v, std::uint32_t head) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t c = head; c >= 2 && c < FAT_EOC && out.size() <= v->GetClusterCount(); c = v->GetNextCluster(c))
      out.push_back(c);
    return out;
  }
};

// The fixed root moves into a chain named by "DYN_ROOT" and back: the chain holds the old root's
// sectors (zeros beyond), and the way back gives the very same root, frees the chain and keeps
// every file.
TEST_F(FatRootRelayout, FixedRootToChainAndBack) {
  const std::string image = Build(16, 4, 24, Filled());
  ASSERT_FALSE(image.empty());
  const zktest::FAT_LAYOUT l = zktest::ReadLayout(image, partitionOffset_);
  const std::uint32_t rootFirst = l.reserved + l.fats * l.fatSectors;
  const auto rootBefore = Sectors(image, rootFirst, l.rootSectors);
  const FILE_HASHES hashes = Hashes(image);
  FILESYSTEM* fs = nullptr;
  FAT_FILESYSTEM* v = Open(image, &fs);
  ASSERT_NE(nullptr, v);
  const std::uint32_t freeBefore = v->GetFatInfo()->fat->CountFreeClusters(2, v->GetLastCluster());
  EXPECT_EQ(ERR_INVALID_PARAMETER, v->MakeRootChain(nullptr));
  std::uint32_t head = 0;
  ASSERT_EQ(ZK_OK, v->MakeRootChain(&head));
  EXPECT_EQ(head, v->GetSecondRootCluster());
  const auto chain = Chain(v, head);
  // 20-odd entries take 2 sectors, rounded to one 4-sector cluster.
  EXPECT_EQ(1u, chain.size());
  auto root = Sectors(image, rootFirst, l.rootSectors);
  EXPECT_EQ(0, std::memcmp(root.data(), "DYN_ROOT   \x10", 12));
  EXPECT_EQ(head, zktest::Le16(&root[26]));
  EXPECT_TRUE(std::all_of(root.begin() + 32, root.end(), [](std::uint8_t b) { return b == 0; }));
  const auto inChain = Sectors(image, v->ClusterToSector(head), 4);
  EXPECT_TRUE(std::equal(inChain.begin(), inChain.end(), rootBefore.begin()));

  ASSERT_EQ(ZK_OK, v->MoveRootToStaticArea());
  EXPECT_EQ(0u, v->GetSecondRootCluster());
  ASSERT_EQ(ZK_OK, v->FlushFat());
  EXPECT_EQ(freeBefore, v->GetFatInfo()->fat->CountFreeClusters(2, v->GetLastCluster()));
  Close(fs);
  EXPECT_EQ(rootBefore, Sectors(image, rootFirst, l.rootSectors));
  EXPECT_EQ(hashes, Hashes(image));
  ExpectClean(image, "after the round trip");
}

// A run stopped after the chain was made (type 0x3C, step mark 2 in the FAT, "DYN_ROOT" in the
// fixed root) is undone by the recovery at the next start: the root comes back whole.
TEST_F(FatRootRelayout, StoppedAfterTheChainIsRecovered) {
  const std::string image = Build(16, 4, 24, Filled());
  ASSERT_FALSE(image.empty());
  const FILE_HASHES hashes = Hashes(image);
  FILESYSTEM* fs = nullptr;
  FAT_FILESYSTEM* v = Open(image, &fs);
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(ZK_OK, v->MarkInProgress());
  v->BeginCriticalWrite();
  std::uint32_t head = 0;
  ASSERT_EQ(ZK_OK, v->MakeRootChain(&head));
  v->EndCriticalWrite();
  EXPECT_EQ(2u, v->GetNextCluster(0));
  Close(fs);
  EXPECT_EQ(0x3C, ReadFileRange(image, 446 + 4, 1)[0]);
  ASSERT_FALSE(OpenPartitions(image).empty());  // the recovery runs as the disk opens
  zkLibClose();
  UseDiskMap(nullptr);
  EXPECT_NE(0x3C, ReadFileRange(image, 446 + 4, 1)[0]);
  EXPECT_EQ(hashes, Hashes(image));
  int status = -1;
  const std::string out = zktest::RunFsckOnPartition(image, partitionOffset_, dir_.path(), &status);
  EXPECT_TRUE(zktest::FsckFindings(out, true).empty()) << out;
}

// The round trip as marked work (type 0x3C, each FAT write under its step marks) ends with a
// volume as a formatter leaves it: entries 0 and 1 without marks or kept type, the type back, and
// nothing for fsck.fat or the next open to find.
TEST_F(FatRootRelayout, MarkedRoundTripLeavesNoMarks) {
  const std::string image = Build(16, 4, 24, Filled());
  ASSERT_FALSE(image.empty());
  const zktest::FAT_LAYOUT l = zktest::ReadLayout(image, partitionOffset_);
  const auto firstFatSector = [&](std::uint32_t copy) { return Sectors(image, l.reserved + copy * l.fatSectors, 1); };
  const auto fatStartBefore = firstFatSector(0);
  const std::uint8_t typeBefore = ReadFileRange(image, 446 + 4, 1)[0];
  const FILE_HASHES hashes = Hashes(image);
  FILESYSTEM* fs = nullptr;
  FAT_FILESYSTEM* v = Open(image, &fs);
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(ZK_OK, v->MarkInProgress());
  v->BeginCriticalWrite();
  std::uint32_t head = 0;
  ASSERT_EQ(ZK_OK, v->MakeRootChain(&head));
  ASSERT_EQ(ZK_OK, v->MoveRootToStaticArea());
  ASSERT_EQ(ZK_OK, v->FlushFat());
  v->EndCriticalWrite();
  ASSERT_EQ(ZK_OK, v->RestorePartitionType());
  Close(fs);
  EXPECT_EQ(typeBefore, ReadFileRange(image, 446 + 4, 1)[0]);
  for (std::uint32_t copy = 0; copy < l.fats; ++copy) {
    const auto s = firstFatSector(copy);
    EXPECT_TRUE(std::equal(s.begin(), s.begin() + 4, fatStartBefore.begin())) << "copy " << copy;
  }
  ASSERT_FALSE(OpenPartitions(image).empty());
  zkLibClose();
  UseDiskMap(nullptr);
  EXPECT_EQ(hashes, Hashes(image));
  ExpectClean(image, "after the marked round trip");
}

// A fixed root of 512 entries fills its 32 sectors exactly: on 4-sector clusters its chain takes
// the 8 clusters of its sectors and one more for the entries to come.
TEST_F(FatRootRelayout, AFullRootGetsOneClusterMore) {
  const std::string image =
      Build(16, 4, 24, "mkdir -p many; for n in $(seq 1 600); do : > many/F$n; done; mcopy $i many/* ::/ 2>/dev/null || true");
  ASSERT_FALSE(image.empty());
  const zktest::FAT_LAYOUT l = zktest::ReadLayout(image, partitionOffset_);
  const auto root = Sectors(image, l.reserved + l.fats * l.fatSectors, l.rootSectors);
  ASSERT_EQ(32u, l.rootSectors);
  ASSERT_NE(0, root[root.size() - 32]) << "the fixture must fill the root";
  FILESYSTEM* fs = nullptr;
  FAT_FILESYSTEM* v = Open(image, &fs);
  ASSERT_NE(nullptr, v);
  std::uint32_t head = 0;
  ASSERT_EQ(ZK_OK, v->MakeRootChain(&head));
  EXPECT_EQ(9u, Chain(v, head).size());
  EXPECT_EQ(ZK_OK, v->MoveRootToStaticArea());
  EXPECT_EQ(ZK_OK, v->FlushFat());
  Close(fs);
  ExpectClean(image, "after the full root went back");
}

// Packing: the used entries stand first in their old order, the rest is zero, every file stays;
// each kind of root refuses the other kind's packing.
TEST_F(FatRootRelayout, CompactionPacksTheRootInOrder) {
  for (int bits : {16, 32}) {
    SCOPED_TRACE(bits);
    const std::string image = Build(bits, 1, bits == 32 ? 40 : 16, Filled());
    ASSERT_FALSE(image.empty());
    const FILE_HASHES hashes = Hashes(image);
    FILESYSTEM* fs = nullptr;
    FAT_FILESYSTEM* v = Open(image, &fs);
    ASSERT_NE(nullptr, v);
    auto rootBytes = [&]() {
      std::vector<std::uint8_t> out;
      if (bits == 16) return Sectors(image, v->GetFirstRootSector(), v->GetRootDirSectors());
      for (std::uint32_t c : Chain(v, v->GetRootCluster())) {
        auto s = Sectors(image, v->ClusterToSector(c), v->GetSectorsPerCluster());
        out.insert(out.end(), s.begin(), s.end());
      }
      return out;
    };
    const auto before = rootBytes();
    std::vector<std::uint8_t> expected(before.size(), 0);
    std::size_t to = 0, deleted = 0;
    for (std::size_t at = 0; at < before.size() && before[at] != 0; at += 32) {
      if (before[at] == 0xE5) {
        ++deleted;
        continue;
      }
      std::memcpy(&expected[to], &before[at], 32);
      to += 32;
    }
    ASSERT_GT(deleted, 4u) << "the fixture must leave deleted entries";
    EXPECT_EQ(ERR_ROOT_WRONG_FAT_TYPE, bits == 16 ? v->CompactRootChain(1) : v->CompactStaticRoot(1));
    if (bits == 32) {
      // A volume without a fixed root area cannot take the root's entries back; nothing is written.
      const std::uint64_t writes = WriteRequestCount();
      EXPECT_EQ(ERR_STATIC_ROOT_TOO_SMALL, v->MoveRootToStaticArea());
      EXPECT_EQ(writes, WriteRequestCount());
    }
    EXPECT_EQ(ZK_OK, bits == 16 ? v->CompactStaticRoot(1) : v->CompactRootChain(1));
    EXPECT_EQ(expected, rootBytes());
    Close(fs);
    EXPECT_EQ(hashes, Hashes(image));
    ExpectClean(image, "after packing");
  }
}

}  // namespace
