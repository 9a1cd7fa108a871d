// The used-space maps of FAT volumes made by mkfs.fat and filled by mtools, fragmented by deleting
// every other file and filling the holes again, at every cluster size: the map holds exactly the
// system area, every directory sector and each file's sectors up to its size as sleuthkit's istat
// lists them, and it touches exactly the data clusters that blkls counts as allocated. (Clusters of
// 32 and 64 sectors are shown on FAT16 and FAT12: mtools needs 1 and 2 GiB for a FAT32 of them.)
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/bitmap.h"
#include "tests/engine/fs/fat/fat_filled_volume.h"

namespace {

std::set<std::uint32_t> SetBits(const Bitmap& map) {
  std::set<std::uint32_t> out;
  for (std::uint32_t b = map.GetNextSet(0); b != BITMAP_NONE; b = map.GetNextSet(b + 1)) out.insert(b);
  return out;
}

std::string Difference(const std::set<std::uint32_t>& a, const std::set<std::uint32_t>& b) {
  std::string out;
  int shown = 0;
  for (std::uint32_t x : a)
    if (!b.count(x) && shown++ < 20) out += std::to_string(x) + " ";
  return out;
}

// Files of many sizes (empty, 513 bytes, whole clusters and odd tails), a directory that spans
// several clusters, every other file deleted, and larger files copied into the holes.
const char* const kFragmentedFill =
    "for i in $(seq 1 16); do head -c $((i * 2297 + (i % 3) * 512)) /dev/urandom > f$i.bin; done; "
    ": > empty.dat; head -c 513 /dev/urandom > odd.bin; head -c 4096 /dev/urandom > whole.bin; "
    "mcopy -i $at f*.bin empty.dat odd.bin whole.bin ::/; mmd -i $at ::/Sub ::/Sub/Deeper; "
    "for i in $(seq 10 24); do echo $i > \"a long name of entry number $i, spread over several pieces.txt\"; done; "
    "mcopy -i $at a*.txt ::/Sub/; mdel -i $at $(for i in $(seq 2 2 16); do echo ::/f$i.bin; done); rewind_hint; "
    "for i in 1 2 3; do head -c $((i * 23000)) /dev/urandom > refill$i.bin; done; "
    "mcopy -i $at refill*.bin ::/Sub/Deeper/; ";

struct MAP_CASE {
  int bits;
  std::uint32_t spc;
  std::uint32_t mib;
};

void PrintTo(const MAP_CASE& c, std::ostream* os) { *os << "FAT" << c.bits << " " << c.spc << " sectors per cluster"; }

class FatUsedMapOracle : public zktest::FatFilledVolume, public ::testing::WithParamInterface<MAP_CASE> {};

TEST_P(FatUsedMapOracle, MapHoldsExactlyTheSectorsSleuthkitListsAndTheAllocatedClusters) {
  const MAP_CASE& c = GetParam();
  const std::string image = Build(c.bits, c.spc, c.mib, kFragmentedFill);
  ASSERT_FALSE(image.empty());
  const zktest::FAT_LAYOUT layout = zktest::ReadLayout(image, kPartitionStart * 512);
  ASSERT_EQ(c.spc, layout.sectorsPerCluster);

  // What the map must hold: the system area, and every sector istat lists.
  std::set<std::uint32_t> expected;
  for (std::uint32_t s = 0; s < layout.firstDataSector; ++s) expected.insert(s);
  std::set<std::uint32_t> directories = expected;
  std::set<std::uint32_t> files;
  bool fragmented = false;
  const std::vector<zktest::TSK_ENTRY> entries = TskEntries(image);
  auto owner = [&](const std::set<std::uint32_t>& sectors) {
    std::string out;
    for (const zktest::TSK_ENTRY& e : entries)
      for (std::uint32_t s : e.sectors)
        if (sectors.count(s)) {
          out += e.path + " (" + std::to_string(e.sectors.size()) + " sectors) ";
          break;
        }
    return out;
  };
  for (const zktest::TSK_ENTRY& e : entries) {
    for (std::size_t i = 0; i < e.sectors.size(); ++i) {
      expected.insert(e.sectors[i]);
      (e.directory ? directories : files).insert(e.sectors[i]);
      if (i && e.sectors[i] != e.sectors[i - 1] + 1 && !e.directory) fragmented = true;
    }
  }
  ASSERT_TRUE(fragmented) << "the fill did not fragment any file";
  ASSERT_GT(files.size(), 100u);

  FILESYSTEM* fs = nullptr;
  FAT_FILESYSTEM* fat = Open(image, &fs);
  ASSERT_NE(nullptr, fat);
  Bitmap* map = nullptr;
  ASSERT_EQ(ZK_OK, fat->GenerateBitmap(&map, BITMAP_SYSTEM_AREA | BITMAP_FILE_DATA));
  ASSERT_NE(nullptr, map);
  EXPECT_EQ(layout.totalSectors, map->GetValidBits());
  EXPECT_EQ(layout.totalSectors, map->GetUnitCount());
  EXPECT_EQ(1u, map->GetUnitsPerBit());
  const std::set<std::uint32_t> got = SetBits(*map);
  EXPECT_EQ(expected.size(), got.size());
  std::set<std::uint32_t> missing;
  for (std::uint32_t x : expected)
    if (!got.count(x)) missing.insert(x);
  EXPECT_EQ("", Difference(expected, got)) << "missing from the map, of " << owner(missing);
  EXPECT_EQ("", Difference(got, expected)) << "in the map, not in use";
  EXPECT_EQ(*expected.rbegin(), map->GetMark1());
  EXPECT_EQ(layout.firstDataSector - 1, map->GetMark2());

  // Cluster for cluster what blkls counts as allocated.
  const std::set<std::uint32_t> allocated = AllocatedSectors(image);
  auto clusters = [&](const std::set<std::uint32_t>& sectors) {
    std::set<std::uint32_t> out;
    for (std::uint32_t s : sectors)
      if (s >= layout.firstDataSector) out.insert((s - layout.firstDataSector) / layout.sectorsPerCluster);
    return out;
  };
  EXPECT_EQ(clusters(allocated), clusters(got));
  EXPECT_EQ("", Difference(got, allocated)) << "marked but not allocated";

  // Split in two: the system area and directories, and the file data.
  Bitmap* first = nullptr;
  Bitmap* second = nullptr;
  ASSERT_EQ(ZK_OK, fat->GenerateBitmaps(&first, &second, BITMAP_SYSTEM_AREA | BITMAP_SECOND_MAP));
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(directories, SetBits(*first));
  EXPECT_EQ(files, SetBits(*second));
  EXPECT_EQ(*files.rbegin(), second->GetMark1());
  delete first;
  delete second;
  // A map handed back in is replaced; a caller's flags without the system area leave it out.
  ASSERT_EQ(ZK_OK, fat->GenerateBitmap(&map, BITMAP_FILE_DATA));
  EXPECT_EQ(files, SetBits(*map));
  delete map;
  CloseFileSystem(fs);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, FatUsedMapOracle,
                         ::testing::Values(MAP_CASE{12, 1, 2}, MAP_CASE{12, 4, 8}, MAP_CASE{12, 16, 24},
                                           MAP_CASE{12, 64, 64}, MAP_CASE{16, 1, 16}, MAP_CASE{16, 2, 32},
                                           MAP_CASE{16, 8, 64}, MAP_CASE{16, 32, 160}, MAP_CASE{32, 1, 40},
                                           MAP_CASE{32, 4, 132}, MAP_CASE{32, 8, 264}, MAP_CASE{32, 16, 520}));

}  // namespace
