// The block store: sorted tables of descriptors, content packed in chunks, the presence map, and
// renumbering; checked against a plain map of block numbers to contents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "engine/fs/fat/block_store.h"

namespace {

// Each byte is the low 8 bits of seed * 31 + i * 7 + 1, so seed 1 starts 32, 39, 46. Neighbouring
// bytes differ by 7, so a block of 512 is never all zero and doesn't fall into the store's
// all-zero case. Seeds that are 256 apart give equal contents.
std::vector<std::uint8_t> Content(std::uint32_t seed, std::size_t size = 512) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return v;
}

// Keeps the order in which the store hands out its numbers, so comparing the result with a sorted
// list checks order as well as membership.
std::vector<std::uint32_t> Numbers(const SYSTEM_BLOCKS& store) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = store.GetFirstBlock(); n != kNoBlock; n = store.GetNextBlock(n)) out.push_back(n);
  return out;
}

TEST(BlockTable, StaysSortedThroughInsertsRenumberingsAndDeletes) {
  BLOCK_TABLE table(10);
  for (std::uint32_t n : {10u, 30u, 20u, 5u, 25u}) {
    // The descriptor lives for one pass of the loop while the entries are read much later, so the
    // test relies on AddEntry copying it.
    BLOCK_DESCRIPTOR d;
    d.blockNumber = n;
    ASSERT_EQ(ZK_OK, table.AddEntry(&d));
  }
  auto order = [&] {
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = 0; i < table.GetUsed(); ++i) v.push_back(table.Entry(i)->blockNumber);
    return v;
  };
  EXPECT_EQ((std::vector<std::uint32_t>{5, 10, 20, 25, 30}), order());
  EXPECT_EQ(5u, table.GetLowest());
  EXPECT_EQ(30u, table.GetHighest());
  BLOCK_DESCRIPTOR dup;
  dup.blockNumber = 20;
  EXPECT_EQ(ERR_BLOCK_EXISTS, table.AddEntry(&dup));
  EXPECT_EQ(ERR_INVALID_PARAMETER, table.AddEntry(nullptr));

  // The entry has to move, not just change its number: 5 goes from first place to fourth, between
  // 25 and 30.
  ASSERT_EQ(ZK_OK, table.ChangeBlockNumber(5, 27));
  EXPECT_EQ((std::vector<std::uint32_t>{10, 20, 25, 27, 30}), order());
  // Moving the highest entry to the front changes both ends at once: the lowest becomes 1 and the
  // highest falls back to 27.
  ASSERT_EQ(ZK_OK, table.ChangeBlockNumber(30, 1));
  EXPECT_EQ((std::vector<std::uint32_t>{1, 10, 20, 25, 27}), order());
  EXPECT_EQ(1u, table.GetLowest());
  EXPECT_EQ(27u, table.GetHighest());
  EXPECT_EQ(ERR_BLOCK_NOT_FOUND, table.ChangeBlockNumber(99, 3));

  BLOCK_DESCRIPTOR* found = nullptr;
  for (std::uint32_t n : {1u, 10u, 20u, 25u, 27u}) {
    ASSERT_EQ(ZK_OK, table.FindEntry(n, &found));
    EXPECT_EQ(n, found->blockNumber);
  }
  EXPECT_EQ(ERR_BLOCK_NOT_FOUND, table.FindEntry(11, &found));
  // The pointer still held the entry of 27 from the loop, so a failed search must clear it.
  EXPECT_EQ(nullptr, found);
  EXPECT_EQ(ERR_INVALID_PARAMETER, table.FindEntry(1, nullptr));

  // The order takes an entry from the middle first, then the lowest, then the highest, and ends by
  // emptying the table.
  for (std::uint32_t n : {20u, 1u, 27u, 10u, 25u}) ASSERT_EQ(ZK_OK, table.DeleteEntry(n));
  EXPECT_EQ(0u, table.GetUsed());
  // An empty table reports a lowest above its highest, a range that no block number can fall into.
  EXPECT_EQ(0xFFFFFFFFu, table.GetLowest());
  EXPECT_EQ(0u, table.GetHighest());
  EXPECT_EQ(ERR_BLOCK_NOT_FOUND, table.DeleteEntry(20));
  EXPECT_EQ(ERR_BLOCK_NOT_FOUND, table.FindEntry(20, &found));

  // A full table refuses further entries.
  BLOCK_TABLE tiny(1);
  BLOCK_DESCRIPTOR a, b;
  a.blockNumber = 1;
  b.blockNumber = 2;
  ASSERT_EQ(ZK_OK, tiny.AddEntry(&a));
  // Number 2 isn't a duplicate, so the refusal can only come from the capacity of one.
  EXPECT_EQ(ERR_TABLE_FULL, tiny.AddEntry(&b));
}

TEST(SystemBlocks, GrowsItsMapAndItsTables) {
  SYSTEM_BLOCKS store(10);
  // A block beyond the map grows it.
  auto c = Content(1);
  ASSERT_EQ(ZK_OK, store.AddBlock(50, c.data(), 4, 1, 0));
  EXPECT_EQ(51u, store.GetMapSize());
  std::vector<std::uint8_t> out(512);
  ASSERT_EQ(ZK_OK, store.GetBlockData(50, out.data(), 512));
  EXPECT_EQ(c, out);
  EXPECT_EQ(ERR_BLOCK_EXISTS, store.AddBlock(50, c.data(), 4, 1, 0));

  // 1,001 blocks need a second table; a block of either is found, starting with the last hit's.
  for (std::uint32_t n = 100; n < 1100; ++n) {
    auto b = Content(n);
    ASSERT_EQ(ZK_OK, store.AddBlock(n, b.data(), 4, 1, ADD_FROM_DISK));
  }
  EXPECT_EQ(1001u, store.GetBlockCount());
  EXPECT_EQ(2u, store.GetTableCount());
  BLOCK_DESCRIPTOR* d = nullptr;
  ASSERT_EQ(ZK_OK, store.FindBlock(1099, &d));
  // Table indexes count from 0. Block 1099 was added last and sits in the second table; finding
  // block 50 then moves the remembered index back to 0.
  EXPECT_EQ(1u, store.GetLastTable());
  EXPECT_EQ(0, d->flags & BLOCK_MODIFIED);  // from disk: clean
  ASSERT_EQ(ZK_OK, store.FindBlock(50, &d));
  EXPECT_EQ(0u, store.GetLastTable());
  // Block 50 was added with flags 0, without ADD_FROM_DISK, and so counts as modified.
  EXPECT_NE(0, d->flags & BLOCK_MODIFIED);
  for (std::uint32_t n : {100u, 598u, 1098u}) {
    ASSERT_EQ(ZK_OK, store.GetBlockData(n, out.data(), 512));
    EXPECT_EQ(Content(n), out);
  }
  // 16 KB of content per 32 blocks: chunks of 64 KB hold 128 sectors each.
  EXPECT_EQ((1001u + 127) / 128, store.GetChunkCount());

  // A block whose number lies between present ones keeps the order.
  ASSERT_EQ(ZK_OK, store.DeleteBlock(600));
  ASSERT_EQ(ZK_OK, store.AddBlock(600, c.data(), 4, 1, 0));
  auto numbers = Numbers(store);
  // Equal neighbours pass is_sorted, so the size check after it is what would catch a block listed
  // twice.
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(1001u, numbers.size());
}

TEST(SystemBlocks, RefusedRenumberingsChangeNothing) {
  SYSTEM_BLOCKS store(8);
  auto a = Content(1), b = Content(2);
  ASSERT_EQ(ZK_OK, store.AddBlock(1, a.data(), 4, 1, ADD_FROM_DISK));
  ASSERT_EQ(ZK_OK, store.AddBlock(2, b.data(), 4, 1, ADD_FROM_DISK));
  // A map of 8 covers the numbers 0 to 7. Renumbering doesn't grow it, unlike AddBlock.
  EXPECT_EQ(ERR_INVALID_PARAMETER, store.ChangeBlockNumber(1, 8, 0));  // beyond the map
  EXPECT_EQ(ERR_BLOCK_EXISTS, store.ChangeBlockNumber(1, 2, 0));
  EXPECT_EQ(ERR_BLOCK_NOT_FOUND, store.ChangeBlockNumber(3, 4, 0));
  EXPECT_EQ((std::vector<std::uint32_t>{1, 2}), Numbers(store));

  ASSERT_EQ(ZK_OK, store.ChangeBlockNumber(1, 7, 1));
  BLOCK_DESCRIPTOR* d = nullptr;
  ASSERT_EQ(ZK_OK, store.FindBlock(7, &d));
  EXPECT_EQ(0, d->flags & BLOCK_MODIFIED);  // kept clean on request
  // With a last argument of 0 the renumbered block becomes modified, although it was added as
  // coming from disk.
  ASSERT_EQ(ZK_OK, store.ChangeBlockNumber(2, 3, 0));
  ASSERT_EQ(ZK_OK, store.FindBlock(3, &d));
  EXPECT_NE(0, d->flags & BLOCK_MODIFIED);
  std::vector<std::uint8_t> out(512);
  ASSERT_EQ(ZK_OK, store.GetBlockData(7, out.data(), 512));
  EXPECT_EQ(a, out);
  EXPECT_EQ(ERR_BLOCK_NOT_FOUND, store.FindBlock(1, &d));
}

TEST(SystemBlocks, AllZeroBlocksTakeNoMemoryAndReadAsZerosAtAnyLength) {
  SYSTEM_BLOCKS store(4);
  std::vector<std::uint8_t> zeros(512, 0);
  // Starts as true so that the check below proves AddBlock wrote false.
  bool stored = true;
  ASSERT_EQ(ZK_OK, store.AddBlock(0, zeros.data(), 4, 128, 0, &stored));
  EXPECT_FALSE(stored);
  // A null content is accepted and means all zeros.
  ASSERT_EQ(ZK_OK, store.AddBlock(1, nullptr, 4, 128, 0, &stored));
  EXPECT_EQ(0u, store.GetChunkCount());
  BLOCK_DESCRIPTOR* d = nullptr;
  ASSERT_EQ(ZK_OK, store.FindBlock(1, &d));
  EXPECT_EQ(BLOCK_ALL_ZERO, d->flags & BLOCK_ALL_ZERO);
  EXPECT_EQ(nullptr, d->data);
  // Lengths below, at and above the 512 bytes added; the 0xAA filling shows that every byte asked
  // for is overwritten.
  for (std::uint32_t length : {1u, 512u, 4096u}) {
    std::vector<std::uint8_t> out(length, 0xAA);
    ASSERT_EQ(ZK_OK, store.GetBlockData(0, out.data(), length));
    EXPECT_EQ(std::vector<std::uint8_t>(length, 0), out);
  }
  EXPECT_EQ(ERR_INVALID_PARAMETER, store.GetBlockData(0, nullptr, 4));
  EXPECT_EQ(ERR_INVALID_PARAMETER, store.FindBlock(0, nullptr));
  // A content that is kept by pointer stays the caller's.
  auto kept = Content(9);
  // The descriptor points straight into this vector, so it must outlive every read of block 2.
  ASSERT_EQ(ZK_OK, store.AddBlock(2, kept.data(), 4, 128, ADD_KEEP_POINTER, &stored));
  EXPECT_FALSE(stored);
  ASSERT_EQ(ZK_OK, store.FindBlock(2, &d));
  EXPECT_EQ(kept.data(), d->data);
  // A longer buffer than the block gets zeros after the content.
  std::vector<std::uint8_t> out(600, 0xAA);
  ASSERT_EQ(ZK_OK, store.GetBlockData(2, out.data(), 600));
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), out.begin()));
  EXPECT_EQ(std::vector<std::uint8_t>(88, 0), std::vector<std::uint8_t>(out.begin() + 512, out.end()));
}

// Random additions, deletions, renumberings and reads agree with a plain map at every step.
TEST(SystemBlocks, AgreesWithAPlainMapUnderRandomOperations) {
  std::mt19937 rng(20261214);
  SYSTEM_BLOCKS store(64);
  std::map<std::uint32_t, std::vector<std::uint8_t>> model;
  // Follows the size the store should report: adding block n raises it to at least n + 1, and
  // deletions never lower it.
  std::uint32_t mapSize = 64;
  // Yields 0 to limit - 1, so the limit must not be 0.
  auto pick = [&](std::uint32_t limit) { return std::uniform_int_distribution<std::uint32_t>(0, limit - 1)(rng); };
  for (int step = 0; step < 6000; ++step) {
    SCOPED_TRACE(step);
    // The wide range first grows the map; the later 200 numbers make duplicates and hits on
    // present blocks far more frequent.
    const std::uint32_t n = pick(step < 3000 ? 2500 : 200);
    switch (pick(5)) {
      case 0:
      case 1: {
        const bool zero = pick(4) == 0;
        auto c = zero ? std::vector<std::uint8_t>(512, 0) : Content(static_cast<std::uint32_t>(step));
        const ZKRESULT r = store.AddBlock(n, c.data(), 4, 128, pick(2) ? ADD_FROM_DISK : 0);
        if (model.count(n)) {
          ASSERT_EQ(ERR_BLOCK_EXISTS, r);
        } else {
          ASSERT_EQ(ZK_OK, r);
          model[n] = c;
          mapSize = std::max(mapSize, n + 1);
        }
        break;
      }
      case 2: {
        const ZKRESULT r = store.DeleteBlock(n);
        // The erase updates the model and predicts the answer in one go, as it returns how many
        // entries it removed.
        ASSERT_EQ(model.erase(n) ? ZK_OK : ERR_BLOCK_NOT_FOUND, r);
        break;
      }
      case 3: {
        const std::uint32_t to = pick(mapSize + 10);
        const ZKRESULT r = store.ChangeBlockNumber(n, to, pick(2));
        // The order of these cases is the store's order of checks: range, then target taken, then
        // source missing. Renumbering a present block to itself therefore gives ERR_BLOCK_EXISTS.
        if (to >= mapSize) {
          ASSERT_EQ(ERR_INVALID_PARAMETER, r);
        } else if (model.count(to)) {
          ASSERT_EQ(ERR_BLOCK_EXISTS, r);
        } else if (!model.count(n)) {
          ASSERT_EQ(ERR_BLOCK_NOT_FOUND, r);
        } else {
          ASSERT_EQ(ZK_OK, r);
          // Here n is present and the target is not, so they differ and the erase can't remove the
          // new entry.
          model[to] = model[n];
          model.erase(n);
        }
        break;
      }
      default: {
        std::vector<std::uint8_t> out(512, 0x55);
        const ZKRESULT r = store.GetBlockData(n, out.data(), 512);
        if (model.count(n)) {
          ASSERT_EQ(ZK_OK, r);
          ASSERT_EQ(model[n], out);
        } else {
          ASSERT_EQ(ERR_BLOCK_NOT_FOUND, r);
        }
      }
    }
    ASSERT_EQ(model.size(), store.GetBlockCount());
    ASSERT_EQ(mapSize, store.GetMapSize());
    // Comparing everything is slow, so it runs at steps 0, 500 and so on up to 5500.
    if (step % 500 == 0) {
      std::vector<std::uint32_t> expected;
      for (const auto& [k, v] : model) expected.push_back(k);
      ASSERT_EQ(expected, Numbers(store));
      for (const auto& [k, v] : model) {
        std::vector<std::uint8_t> out(512);
        ASSERT_EQ(ZK_OK, store.GetBlockData(k, out.data(), 512));
        ASSERT_EQ(v, out);
      }
    }
  }
  // Reset empties the store; it can be filled again.
  store.ResetBlocks();
  EXPECT_EQ(0u, store.GetBlockCount());
  EXPECT_EQ(kNoBlock, store.GetFirstBlock());
  auto c = Content(3);
  EXPECT_EQ(ZK_OK, store.AddBlock(3, c.data(), 4, 128, 0));
}

}  // namespace
