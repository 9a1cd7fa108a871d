// The FAT in memory: the FAT12/16/32 encodings, the raw and run-list forms, the cluster maps,
// reverse lookups, counts, writing back copy by copy, and damaged tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/endian.h"
#include "engine/fs/fat/fat_blocks.h"
#include "engine/fs/fat/fat_type_rule.h"
#include "tests/engine/fs/fat/fat_fixture.h"

namespace {

using zktest::FatImageFixture;

class FatBlocks : public FatImageFixture {
 protected:
  // A zero image of `sectors` sectors with a handle on all of it.
  zkhandle Blank(std::uint32_t sectors = 8192) {
    image_ = dir_ / "fat.img";
    zktest::MakeImage(image_, sectors, false);
    return OpenRange(image_, 0, sectors);
  }
  std::vector<std::uint8_t> Bytes(std::uint64_t sector, std::size_t count) {
    return zktest::ReadFileRange(image_, sector * 512, count);
  }
  void Put(std::uint64_t byte, std::vector<std::uint8_t> bytes) {
    zktest::WriteFileRange(image_, byte, bytes.data(), bytes.size());
  }
};

TEST_F(FatBlocks, EncodingsRoundTripAndSpecialValuesWiden) {
  const zkhandle h = Blank();
  // FAT12: the pair 0xABC, 0xDEF at entries 2 and 3 is stored as BC FA DE.
  {
    FAT_BLOCKS fat(1, 342);
    ASSERT_EQ(ZK_OK, fat.CreateEmptyFat(0));
    fat.SetNextCluster(2, 0xABC, 0);
    fat.SetNextCluster(3, 0xDEF, 0);
    fat.SetNextCluster(4, 0x0FFFFFF7, 0);  // bad
    fat.SetNextCluster(341, 0x0FFFFFFF, 1);
    EXPECT_EQ(2u, FatSectorsFor(1, 342));
    ASSERT_EQ(ZK_OK, fat.WriteFat(h, 10, 1));
    const auto b = Bytes(10, 1024);
    EXPECT_EQ((std::vector<std::uint8_t>{0xBC, 0xFA, 0xDE, 0xF7, 0x0F}), std::vector<std::uint8_t>(b.begin() + 3, b.begin() + 8));
    EXPECT_EQ(0, b[513 + 1]);  // nothing past the FAT's 513 bytes
    FAT_BLOCKS back(1, 342);
    ASSERT_EQ(ZK_OK, back.ReadFat(h, 10));
    EXPECT_EQ(0xABCu, back.GetNextCluster(2));
    EXPECT_EQ(0xDEFu, back.GetNextCluster(3));
    EXPECT_EQ(FAT_BAD, back.GetNextCluster(4));
    EXPECT_EQ(0xFFFFFFFFu, back.GetNextCluster(341));
    EXPECT_EQ(4u, back.GetNextBadCluster(2));
    EXPECT_EQ(kNoCluster, back.GetNextBadCluster(5));
  }
  // FAT16: 0xFFF7 and up are special; 0xFFF0 is an ordinary (out-of-range) link.
  {
    Put(100 * 512, {0xF8, 0xFF, 0xFF, 0xFF, 0xF7, 0xFF, 0xF0, 0xFF, 0xF8, 0xFF});
    FAT_BLOCKS fat(2, 5000);
    ASSERT_EQ(ZK_OK, fat.ReadFat(h, 100));
    EXPECT_EQ(FAT_BAD, fat.GetNextCluster(2));
    EXPECT_EQ(0xFFF0u, fat.GetNextCluster(3));
    EXPECT_EQ(0xFFFFFFF8u, fat.GetNextCluster(4));
  }
  // FAT32: the top four bits are not part of the value.
  {
    Put(200 * 512, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8, 0xFF, 0xFF, 0xFF, 0x05, 0, 0, 0xF0});
    FAT_BLOCKS fat(3, 2000);
    ASSERT_EQ(ZK_OK, fat.ReadFat(h, 200));
    EXPECT_EQ(0xFFFFFFF8u, fat.GetNextCluster(2));
    EXPECT_EQ(5u, fat.GetNextCluster(3));
    fat.SetNextCluster(5, 0x0FFFFFF8, 0);
    ASSERT_EQ(ZK_OK, fat.WriteFat(h, 200, 1));
    const auto b = Bytes(200, 32);
    EXPECT_EQ((std::vector<std::uint8_t>{0xF8, 0xFF, 0xFF, 0x0F, 0x05, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0x0F}),
              std::vector<std::uint8_t>(b.begin() + 8, b.begin() + 24));
  }
}

// Whole FAT32 blocks are decoded and encoded in one piece: every entry of several blocks and of a
// short last one, with reserved top bits on disk, against a decoding and an encoding of its own.
TEST_F(FatBlocks, Fat32BlocksReadAndWrittenWholeAgreeEntryByEntry) {
  const zkhandle h = Blank();
  struct Case {
    std::uint32_t validClusters;
    bool runList;
  } cases[] = {{2500, false}, {2500, true}, {1024, false}, {3073, false}};
  std::uint32_t seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.validClusters << (c.runList ? " run lists" : " raw"));
    // On disk: links, chain ends, bad marks, free entries, and top bits that are not part of the value.
    std::vector<std::uint32_t> disk(c.validClusters);
    for (std::uint32_t i = 0; i < c.validClusters; ++i) {
      seed = seed * 1103515245 + 12345;
      const std::uint32_t kind = (seed >> 16) % 8;
      std::uint32_t v = kind == 0 ? 0 : kind == 1 ? 0x0FFFFFFF : kind == 2 ? 0x0FFFFFF7 : kind == 3 ? 0x0FFFFFF8
                      : (i + 1 < c.validClusters ? i + 1 : 2);
      if ((seed >> 8) % 3 == 0) v |= ((seed >> 20) & 0xF) << 28;
      disk[i] = v;
    }
    const std::uint32_t sectors = FatSectorsFor(3, c.validClusters);
    std::vector<std::uint8_t> bytes(std::size_t{sectors} * 512, 0);
    for (std::uint32_t i = 0; i < c.validClusters; ++i) zk::StoreLE32(bytes.data() + 4 * i, disk[i]);
    Put(300 * 512, bytes);
    FAT_BLOCKS fat(3, c.validClusters);
    fat.SetRunListMode(c.runList);
    ASSERT_EQ(ZK_OK, fat.ReadFat(h, 300));
    for (std::uint32_t i = 0; i < c.validClusters; ++i) {
      const std::uint32_t held = disk[i] & 0x0FFFFFFF;
      ASSERT_EQ(held >= 0x0FFFFFF7 ? held | 0xF0000000u : held, fat.GetNextCluster(i)) << "entry " << i;
    }
    // Written to another place: the values without their top bits, and zeros to the copy's end.
    Put(400 * 512, std::vector<std::uint8_t>(std::size_t{sectors + 8} * 512, 0xEE));
    ASSERT_EQ(ZK_OK, fat.WriteWholeFat(h, 3, 400, sectors + 8));
    const auto out = Bytes(400, std::size_t{sectors + 8} * 512);
    for (std::uint32_t i = 0; i < c.validClusters; ++i)
      ASSERT_EQ(disk[i] & 0x0FFFFFFF, zk::LoadLE32(out.data() + 4 * i)) << "entry " << i;
    for (std::size_t b = std::size_t{c.validClusters} * 4; b < out.size(); ++b) ASSERT_EQ(0, out[b]) << "byte " << b;
  }
}

TEST_F(FatBlocks, BlocksFollowTheEntryCount) {
  struct Case {
    std::uint32_t validClusters, blocks, lastEntries;
  } cases[] = {{2048, 2, 1024}, {1025, 2, 1}, {1024, 1, 1024}, {100, 1, 100}};
  for (const Case& c : cases) {
    FAT_BLOCKS fat(3, c.validClusters);
    ASSERT_EQ(ZK_OK, fat.CreateEmptyFat(0));
    EXPECT_EQ(c.blocks, fat.GetBlockCount());
    BLOCK_DESCRIPTOR* d = nullptr;
    ASSERT_EQ(ZK_OK, fat.FindBlock(c.blocks - 1, &d));
    EXPECT_EQ(c.lastEntries, d->entryCount);
    // The entry past the end is refused both ways.
    fat.SetNextCluster(c.validClusters, 5, 0);
    EXPECT_EQ(0u, fat.GetNextCluster(c.validClusters));
    EXPECT_EQ(c.validClusters - 2, fat.CountFreeClusters(2, c.validClusters - 1));
  }
  FAT_BLOCKS notRead(2, 100);
  EXPECT_EQ(0u, notRead.GetNextCluster(5));
  notRead.SetNextCluster(5, 6, 0);
  EXPECT_FALSE(notRead.IsFatInMemory());
}

TEST_F(FatBlocks, RunListBlocksSplitAndJoinTheirRuns) {
  FAT_BLOCKS fat(3, 4096);
  fat.SetRunListMode(true);
  ASSERT_EQ(ZK_OK, fat.CreateEmptyFat(0));
  auto runs = [&](std::uint32_t k) {
    BLOCK_DESCRIPTOR* d = nullptr;
    EXPECT_EQ(ZK_OK, fat.FindBlock(k, &d));
    std::vector<std::vector<std::uint32_t>> out;
    if (!(d->flags & BLOCK_RUN_LIST)) return out;
    const auto* r = static_cast<const FAT_RUN*>(d->data);
    for (std::uint32_t i = 0; i < d->stats[FAT_STAT_RUNS]; ++i) out.push_back({r[i].start, r[i].length, r[i].first});
    return out;
  };
  // One entry in an all-zero block: three runs, two at either end.
  fat.SetNextCluster(2048 + 500, 9, 0);
  EXPECT_EQ((std::vector<std::vector<std::uint32_t>>{{0, 500, 0}, {500, 1, 9}, {501, 523, 0}}), runs(2));
  fat.SetNextCluster(3072, 9, 0);
  EXPECT_EQ((std::vector<std::vector<std::uint32_t>>{{0, 1, 9}, {1, 1023, 0}}), runs(3));
  EXPECT_EQ(3u, fat.GetHighestNonEmptyBlock());
  // 501 continues 500's run (9, 10); 499 starts a run that 500 continues (8, 9, 10).
  fat.SetNextCluster(2048 + 501, 10, 0);
  fat.SetNextCluster(2048 + 499, 8, 0);
  EXPECT_EQ((std::vector<std::vector<std::uint32_t>>{{0, 499, 0}, {499, 3, 8}, {502, 522, 0}}), runs(2));
  // Cutting the middle splits it in three.
  fat.SetNextCluster(2048 + 500, 0x0FFFFFFF, 0);
  EXPECT_EQ((std::vector<std::vector<std::uint32_t>>{{0, 499, 0}, {499, 1, 8}, {500, 1, 0x0FFFFFFF}, {501, 1, 10}, {502, 522, 0}}),
            runs(2));
  EXPECT_EQ(0xFFFFFFFFu, fat.GetNextCluster(2048 + 500));
  EXPECT_EQ(10u, fat.GetNextCluster(2048 + 501));
  // Freeing every entry returns the block to the all-zero form and lowers the highest block.
  fat.SetNextCluster(3072, 0, 0);
  EXPECT_TRUE(runs(3).empty());
  EXPECT_EQ(2u, fat.GetHighestNonEmptyBlock());
  for (std::uint32_t c : {2048u + 499, 2048u + 500, 2048u + 501}) fat.SetNextCluster(c, 0, 0);
  BLOCK_DESCRIPTOR* d = nullptr;
  ASSERT_EQ(ZK_OK, fat.FindBlock(2, &d));
  EXPECT_NE(0, d->flags & BLOCK_ALL_ZERO);
  EXPECT_EQ(1024u, d->stats[FAT_STAT_FREE]);
}

TEST_F(FatBlocks, ChainsReadFromDiskKnowTheirStartsAndPredecessors) {
  const zkhandle h = Blank();
  // FAT16 at sector 1: 5 -> 6 -> 7; cluster 9 alone; entry 1 holds 0x7FFF (clean-shutdown bit)
  // and cluster 0x7FFF is used by a chain of its own.
  std::vector<std::uint8_t> fat16(128 * 512, 0);
  auto set16 = [&](std::uint32_t c, std::uint32_t v) {
    zk::StoreLE16(&fat16[2 * c], static_cast<std::uint16_t>(v));
  };
  set16(0, 0xFFF8);
  set16(1, 0x7FFF);
  set16(5, 6);
  set16(6, 7);
  set16(7, 0xFFFF);
  set16(9, 0xFFFF);
  set16(0x7FFF, 0xFFFF);
  Put(512, fat16);
  for (bool runList : {false, true}) {
    SCOPED_TRACE(runList ? "run lists" : "raw");
    FAT_BLOCKS fat(2, 0x8000);
    fat.SetRunListMode(runList);
    ASSERT_EQ(ZK_OK, fat.ReadFat(h, 1));
    EXPECT_EQ(6u, fat.GetPreviousCluster(7));
    EXPECT_EQ(5u, fat.GetPreviousCluster(6));
    EXPECT_EQ(0u, fat.GetPreviousCluster(5));
    EXPECT_TRUE(fat.IsChainStart(5));
    EXPECT_FALSE(fat.IsChainStart(6));
    EXPECT_TRUE(fat.IsChainStart(9));
    EXPECT_TRUE(fat.IsChainStart(0x7FFF));  // entry 1 is no link
    EXPECT_EQ(3u, fat.CountChains());
    EXPECT_EQ(5u, fat.CountUsedClusters(2, 0x7FFF));
    EXPECT_EQ(5u, fat.GetNextUsedCluster(2));
    EXPECT_EQ(0x7FFFu, fat.GetLastUsedCluster());
    EXPECT_EQ(2u, fat.GetNextFreeCluster(2));
    EXPECT_EQ(8u, fat.GetNextFreeCluster(5));
    std::vector<std::uint32_t> chain;
    EXPECT_EQ(ZK_OK, fat.WalkChain(5, [&](std::uint32_t c) { chain.push_back(c); }));
    EXPECT_EQ((std::vector<std::uint32_t>{5, 6, 7}), chain);
    if (runList) {
      BLOCK_DESCRIPTOR* d = nullptr;
      ASSERT_EQ(ZK_OK, fat.FindBlock(0, &d));
      ASSERT_NE(0, d->flags & BLOCK_RUN_LIST);
      const auto* r = static_cast<const FAT_RUN*>(d->data);
      EXPECT_EQ(5u, r[3].start);
      EXPECT_EQ(2u, r[3].length);
      EXPECT_EQ(6u, r[3].first);
      EXPECT_EQ(0xFFFFFFFFu, r[4].first);  // widened as read
    }
    // Nothing changed: writing the copy back writes nothing.
    const auto before = zktest::FileChecksum(image_);
    ASSERT_EQ(ZK_OK, fat.WriteFat(h, 1, 0));
    ASSERT_EQ(ZK_OK, fat.WriteFat(h, 1 + 128, 1));  // a second copy that holds zeros stays so
    EXPECT_EQ(before, zktest::FileChecksum(image_));
  }
}

TEST_F(FatBlocks, ReservedClustersAreNeitherFreeNorHandedOut) {
  FAT_BLOCKS fat(2, 100);
  ASSERT_EQ(ZK_OK, fat.CreateEmptyFat(0));
  fat.SetNextCluster(2, 0x0FFFFFFF, 1);
  fat.ReserveClusters(3, 10);
  fat.ReserveClusters(20, 10);  // refused: start above end
  EXPECT_EQ(11u, fat.GetNextFreeCluster(2));
  EXPECT_EQ(8u, fat.CountReservedClusters(0, 99));
  // 98 data clusters, 1 used, 8 reserved; bits 0 and 1 are used and never count as free.
  EXPECT_EQ(89u, fat.CountFreeClusters(0, 100));
  fat.FreeReservedClusters(3, 5);
  EXPECT_EQ(3u, fat.GetNextFreeCluster(2));
  EXPECT_EQ(92u, fat.CountFreeClusters(2, 99));
  EXPECT_EQ(0u, fat.CountFreeClusters(50, 40));
}

TEST_F(FatBlocks, GrowingAddsFreeEntriesInEveryForm) {
  for (bool runList : {false, true}) {
    FAT_BLOCKS fat(3, 1500);
    fat.SetRunListMode(runList);
    ASSERT_EQ(ZK_OK, fat.CreateEmptyFat(0));
    fat.SetNextCluster(1400, 1401, 1);
    fat.SetNextCluster(1401, 0x0FFFFFFF, 0);
    // Entries read before the growth: the blocks they were found in must not be answered for
    // the ones the growth adds.
    EXPECT_EQ(1401u, fat.GetNextCluster(1400));
    EXPECT_EQ(0u, fat.GetNextCluster(1499));
    ASSERT_EQ(ZK_OK, fat.GrowFat(3000));
    EXPECT_EQ(4500u, fat.GetValidClusters());
    EXPECT_EQ(5u, fat.GetBlockCount());
    EXPECT_EQ(1401u, fat.GetNextCluster(1400));
    EXPECT_EQ(0u, fat.GetNextCluster(1499));
    EXPECT_EQ(0u, fat.GetNextCluster(4499));
    fat.SetNextCluster(4499, 0x0FFFFFFF, 1);
    EXPECT_EQ(0xFFFFFFFFu, fat.GetNextCluster(4499));
    EXPECT_EQ(4498u - 3u, fat.CountFreeClusters(2, 4499));
  }
}

TEST_F(FatBlocks, MoveMapAnswersWhichOldClusterMovesWhere) {
  MOVE_MAP map(5000);
  ASSERT_EQ(ZK_OK, map.CreateMap());
  EXPECT_TRUE(map.IsMoveMap());
  EXPECT_TRUE(map.IsChainStart(2));
  map.SetNextCluster(4000, 10, 0);
  map.SetNextCluster(4001, 11, 0);
  EXPECT_EQ(10u, map.GetNextCluster(4000));
  EXPECT_EQ(4000u, map.GetPreviousCluster(10));
  EXPECT_EQ(4001u, map.GetPreviousCluster(11));
  EXPECT_FALSE(map.IsChainStart(10));
  EXPECT_EQ(0u, map.GetPreviousCluster(12));  // no old cluster moves there
  EXPECT_TRUE(map.IsUsed(4000));
  EXPECT_FALSE(map.IsUsed(0));
}

TEST_F(FatBlocks, LargeFat32CopiesAreWrittenWhereBlocksChangedAndNeverPastTheirEnd) {
  const zkhandle h = Blank();
  // 300 FAT sectors; the last block holds 300 mod 8 = 4 sectors of entries.
  const std::uint32_t validClusters = 300 * 128 - 100;
  FAT_BLOCKS fat(3, validClusters);
  ASSERT_EQ(ZK_OK, fat.CreateEmptyFat(0));
  ASSERT_EQ(ZK_OK, fat.WriteFat(h, 1000, 1));
  EXPECT_FALSE(fat.IsModified());
  // Mark the copy and the sector after it, change blocks 3, 20 and the last one, write again.
  Put(1000 * 512, std::vector<std::uint8_t>(301 * 512, 0xEE));
  fat.SetNextCluster(3 * 1024 + 7, 99, 1);
  fat.SetNextCluster(20 * 1024, 0x0FFFFFFF, 1);
  fat.SetNextCluster(validClusters - 1, 0x0FFFFFFF, 1);
  ASSERT_EQ(ZK_OK, fat.WriteFat(h, 1000, 1));
  EXPECT_FALSE(fat.IsModified());
  std::vector<std::uint32_t> written;
  for (std::uint32_t s = 0; s < 301; ++s) {
    const auto b = Bytes(1000 + s, 512);
    if (b != std::vector<std::uint8_t>(512, 0xEE)) written.push_back(s);
  }
  std::vector<std::uint32_t> expected;
  for (std::uint32_t s = 24; s < 32; ++s) expected.push_back(s);
  for (std::uint32_t s = 160; s < 168; ++s) expected.push_back(s);
  for (std::uint32_t s = 296; s < 300; ++s) expected.push_back(s);
  EXPECT_EQ(expected, written);
  EXPECT_EQ(99u, zktest::Le32(Bytes(1000 + 24, 512).data() + 7 * 4));

  // A FAT16 copy is written whole.
  FAT_BLOCKS fat16(2, 5000);
  ASSERT_EQ(ZK_OK, fat16.CreateEmptyFat(0));
  Put(3000 * 512, std::vector<std::uint8_t>(21 * 512, 0xEE));
  ASSERT_EQ(ZK_OK, fat16.WriteFat(h, 3000, 1));
  EXPECT_EQ(std::vector<std::uint8_t>(512, 0), Bytes(3000 + 19, 512));
  EXPECT_EQ(std::vector<std::uint8_t>(512, 0xEE), Bytes(3000 + 20, 512));
  // And a whole write may fill a larger copy with zero sectors.
  ASSERT_EQ(ZK_OK, fat16.WriteWholeFat(h, 2, 3000, 21));
  EXPECT_EQ(std::vector<std::uint8_t>(512, 0), Bytes(3000 + 20, 512));
}

TEST_F(FatBlocks, DamagedTablesAreBoundedAndNeverReadOutOfRange) {
  const zkhandle h = Blank();
  // FAT16 of 5,000 entries: a loop 2 -> 3 -> 4 -> 2, a link past the table (0xFFF0), a link
  // to the reserved cluster 1, a chain into a free cluster, one into a bad cluster, and a
  // cluster that links to itself.
  std::vector<std::uint8_t> bytes(40 * 512, 0);
  auto set = [&](std::uint32_t c, std::uint32_t v) {
    zk::StoreLE16(&bytes[2 * c], static_cast<std::uint16_t>(v));
  };
  set(0, 0xFFF8);
  set(1, 0xFFFF);
  set(2, 3), set(3, 4), set(4, 2);
  set(10, 0xFFF0);
  set(11, 1);
  set(12, 13);  // 13 is free
  set(14, 15), set(15, 0xFFF7);
  set(16, 16);
  set(4999, 0xFFF5);
  Put(512, bytes);
  for (bool runList : {false, true}) {
    SCOPED_TRACE(runList ? "run lists" : "raw");
    FAT_BLOCKS fat(2, 5000);
    fat.SetRunListMode(runList);
    ASSERT_EQ(ZK_OK, fat.ReadFat(h, 1));
    struct Case {
      std::uint32_t first;
      ZKRESULT result;
      std::uint32_t visited;
    } cases[] = {{2, ERR_FAT_CHAIN, 4998}, {10, ERR_CLUSTER_OUT_OF_RANGE, 1}, {11, ERR_CLUSTER_OUT_OF_RANGE, 1},
                 {12, ERR_FAT_CHAIN, 2},   {14, ERR_FAT_CHAIN, 2},           {16, ERR_FAT_CHAIN, 4998},
                 {4999, ERR_CLUSTER_OUT_OF_RANGE, 1}, {0, ERR_CLUSTER_OUT_OF_RANGE, 0}, {5000, ERR_CLUSTER_OUT_OF_RANGE, 0}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.first);
      std::uint32_t visited = 0;
      EXPECT_EQ(c.result, fat.WalkChain(c.first, [&](std::uint32_t) { ++visited; }));
      EXPECT_EQ(c.visited, visited);
    }
    // The loop has no start; the self-link is no predecessor of anything else.
    EXPECT_FALSE(fat.IsChainStart(2));
    EXPECT_EQ(4u, fat.GetPreviousCluster(2));
    EXPECT_EQ(0u, fat.GetPreviousCluster(5000));
    EXPECT_EQ(0u, fat.GetPreviousCluster(0xFFF0));
    EXPECT_EQ(15u, fat.GetNextBadCluster(2));
    EXPECT_EQ(0xFFF0u, fat.GetNextCluster(10));
  }
  // A table cut short by the end of the partition is refused and not taken as read.
  const zkhandle cut = OpenRange(image_, 0, 1 + 19);
  FAT_BLOCKS fat(2, 5000);
  EXPECT_EQ(ERR_SECTOR_OUT_OF_RANGE, fat.ReadFat(cut, 1));
  EXPECT_FALSE(fat.IsFatInMemory());
  EXPECT_EQ(0u, fat.GetNextCluster(2));
  EXPECT_EQ(0u, fat.GetPreviousCluster(3));
}

TEST(FatTypeRule, NewLayoutsKeepAwayFromTheBoundaryThatReadersDisagreeOn) {
  struct Case {
    std::uint32_t clusters;
    std::uint8_t newLayout;
  } cases[] = {{0, FAT_TYPE_NONE},     {1, FAT_TYPE_12},      {4084, FAT_TYPE_12},   {4085, FAT_TYPE_NONE},
               {4086, FAT_TYPE_NONE},  {4087, FAT_TYPE_16},   {65524, FAT_TYPE_16},  {65525, FAT_TYPE_32},
               {0x0FFFFFF5, FAT_TYPE_32}, {0x0FFFFFF6, FAT_TYPE_NONE}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.newLayout, FatTypeForNewLayout(c.clusters)) << c.clusters;
    EXPECT_EQ(c.newLayout != FAT_TYPE_NONE, FatClusterCountAllowed(c.newLayout ? c.newLayout : FAT_TYPE_12, c.clusters))
        << c.clusters;
  }
  // Reading: 4,085 clusters are FAT16 when the FAT holds 16-bit entries (16 sectors), else FAT12.
  EXPECT_EQ(FAT_TYPE_12, FatTypeOfExistingVolume(4084, 16));
  EXPECT_EQ(FAT_TYPE_12, FatTypeOfExistingVolume(4085, 12));
  EXPECT_EQ(FAT_TYPE_16, FatTypeOfExistingVolume(4085, 16));
  EXPECT_EQ(FAT_TYPE_16, FatTypeOfExistingVolume(4086, 12));
  EXPECT_EQ(FAT_TYPE_16, FatTypeOfExistingVolume(65524, 256));
}

}  // namespace
