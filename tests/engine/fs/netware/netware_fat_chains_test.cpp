// The standard places of a NetWare volume's FAT blocks, over volumes made in memory (the worked
// numbers of a large volume) and over builder-made volumes, and the maintenance of the FAT's own
// chains and the move plans on builder-made volumes (in memory: nothing is written).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "disk/pi.h"
#include "engine/fs/netware/nw_fat.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/bitmap.h"
#include "foundation/error_mgr.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

// A volume of the given segments (blocks each, 4 KiB blocks) on one partition record, held in
// memory only.
class MemoryVolume {
 public:
  explicit MemoryVolume(const std::vector<std::uint32_t>& blocks) {
    pi_.typeByte = 0x65;
    pi_.serial = 0x1234;
    std::uint32_t total = 0;
    for (std::uint32_t b : blocks) total += b;
    std::uint32_t first = 0, start = 160;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      SegStruct e{};
      e.nameLength = 3;
      std::memcpy(e.name, "MEM", 3);
      e.stamp = 1;
      e.blockShift = 3;
      e.segmentsInVolume = static_cast<std::uint8_t>(blocks.size());
      e.segmentNumber = static_cast<std::uint8_t>(i);
      e.startingDiskSector = start;
      e.sectorsInSegment = blocks[i] * 8;
      e.blocksInVolume = total;
      e.firstVolumeBlock = first;
      segments_.push_back(std::make_unique<NetW_Segment>(&pi_, reinterpret_cast<const std::uint8_t*>(&e),
                                                         static_cast<std::int32_t>(i)));
      first += blocks[i];
      start += blocks[i] * 8;
    }
    volume_ = std::make_unique<NWVolume>(segments_.front().get(), pi_.serial);
    for (auto& s : segments_) volume_->attachSegment(s.get());
    fat_ = std::make_unique<NWFat>(volume_.get(), 0);
    fat_->setFirstEntryIndex(0);
    fat_->setLastEntryIndex(total - 1);
  }
  NWFat& fat() { return *fat_; }
  std::vector<std::uint32_t> Positions(bool mirror) {
    std::vector<std::uint32_t> out;
    fat_->forEachLayoutBlock(mirror, [&out](std::uint32_t, std::uint32_t p, std::uint32_t) {
      if (p != FAT_CHAIN_END) out.push_back(p);
      return ZK_OK;
    });
    return out;
  }

 private:
  PI pi_;
  // Declared before the volume: the volume lets its segments go before they are destroyed.
  std::vector<std::unique_ptr<NetW_Segment>> segments_;
  std::unique_ptr<NWVolume> volume_;
  std::unique_ptr<NWFat> fat_;
};

std::vector<std::uint32_t> Runs(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> runs) {
  std::vector<std::uint32_t> out;
  for (auto [from, to] : runs)
    for (std::uint32_t b = from; b <= to; ++b) out.push_back(b);
  return out;
}

TEST(NetWareFatLayout, StandardPlacesOfTheWorkedVolumes) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> segments;
    std::vector<std::uint32_t> primary, mirror;
  };
  const Case cases[] = {
      // 196 FAT blocks per copy in runs of 64, the copies taking turns.
      {"one segment of 100,000 blocks", {100000},
       Runs({{0, 63}, {128, 191}, {256, 319}, {384, 387}}), Runs({{64, 127}, {192, 255}, {320, 383}, {448, 451}})},
      // The first segment's two FAT blocks map 1,024 blocks: a second segment of 24 needs none.
      {"a second segment inside the first's spare entries", {1000, 24}, {0, 1}, {64, 65}},
      // Beyond them the second segment gets what its blocks need, each copy from its start.
      {"a second segment of 100 blocks", {1000, 100}, {0, 1, 1000}, {64, 65, 1064}},
      {"a second segment of 600 blocks", {1000, 600}, {0, 1, 1000, 1001}, {64, 65, 1064, 1065}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryVolume v(c.segments);
    EXPECT_EQ(c.primary, v.Positions(false));
    EXPECT_EQ(c.mirror, v.Positions(true));
    EXPECT_EQ(c.primary.size(), v.fat().countLayoutPositions());
    // The test of one block agrees with the walk over the volume.
    const std::set<std::uint32_t> primary(c.primary.begin(), c.primary.end()), mirror(c.mirror.begin(), c.mirror.end());
    for (std::uint32_t b = 0; b < 2000; ++b) {
      EXPECT_EQ(primary.count(b) == 1, v.fat().isLayoutPosition(false, b)) << b;
      EXPECT_EQ(mirror.count(b) == 1, v.fat().isLayoutPosition(true, b)) << b;
    }
  }
}

class NetWareFatChains : public NetWareDiskFixture {
 protected:
  void TearDown() override {
    if (fat_) volume_->releaseFat(&fat_);
    if (volume_) NwVolMgr::releaseVolume(&volume_);
    NwVolMgr::clear();
    NetWareDiskFixture::TearDown();
  }
  // The spanning volume with its FAT loaded.
  void OpenSpan() {
    Build("spanning");
    std::vector<PI*> parts = Open({"span_a", "span_b"});
    ASSERT_EQ(2u, parts.size());
    ASSERT_EQ(ZK_OK, NwVolMgr::getVolumeForSegment(&volume_, parts[0]->si, parts[0]->serial, false));
    ASSERT_EQ(ZK_OK, volume_->getFat(&fat_));
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Table() const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::uint32_t b = 0; b < fat_->getNumEntries(); ++b) out.emplace_back(fat_->value(b), fat_->link(b));
    return out;
  }
  void Range(std::uint32_t first, std::uint32_t last) {
    fat_->setFirstEntryIndex(first);
    fat_->setLastEntryIndex(last);
  }
  std::vector<std::uint32_t> Chain(std::uint32_t first) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t b = first; b != FAT_CHAIN_END && out.size() <= fat_->getNumEntries(); b = fat_->link(b))
      out.push_back(b);
    return out;
  }
  NWVolume* volume_ = nullptr;
  NWFat* fat_ = nullptr;
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

// The builder lays the FAT out in its standard places (0, 1 and 625; the mirror 64, 65 and 689):
// nothing needs to move, and rebuilding the chains over the whole volume or over either segment
// links the same blocks again.
TEST_F(NetWareFatChains, StandardLayoutPlansNoMoveAndRebuildsAsItWas) {
  OpenSpan();
  EXPECT_EQ((std::vector<std::uint32_t>{0, 1, 625}), Chain(volume_->getFirstFatBlock()));
  EXPECT_EQ((std::vector<std::uint32_t>{64, 65, 689}), Chain(volume_->getMirrorFatBlock()));
  const auto before = Table();
  for (auto [first, last] : {std::pair<std::uint32_t, std::uint32_t>{0, 1224}, {0, 624}, {625, 1224}}) {
    SCOPED_TRACE(first);
    Range(first, last);
    std::vector<std::uint32_t> moves(volume_->getBlocksInVolume(), 0);
    EXPECT_EQ(ZK_OK, fat_->planFatRelocation(moves.data(), 0, 0));
    EXPECT_EQ(std::vector<std::uint32_t>(volume_->getBlocksInVolume(), 0), moves);
    EXPECT_EQ(ZK_OK, fat_->rebuildChainsInRange());
    EXPECT_EQ(before, Table());
    EXPECT_EQ(ZK_OK, fat_->trimChains());
    EXPECT_EQ(before, Table());
  }
  EXPECT_EQ(0u, volume_->getFirstFatBlock());
  EXPECT_EQ(64u, volume_->getMirrorFatBlock());
}

// A FAT block taken out of the primary chain comes back when the chain is extended over the
// segment that lacks it; a chain in the wrong order is sorted, one whose blocks would not be
// mapped in time is refused.
TEST_F(NetWareFatChains, RemovedBlocksComeBackAndChainsSort) {
  OpenSpan();
  const auto before = Table();
  std::uint32_t head = volume_->getFirstFatBlock();
  ASSERT_EQ(ZK_OK, fat_->removeChainRange(&head, 625, 1224, false));
  EXPECT_EQ((std::vector<std::uint32_t>{0, 1}), Chain(head));
  EXPECT_TRUE(fat_->isFree(625));
  Range(625, 1224);
  ASSERT_EQ(ZK_OK, fat_->extendChains());
  EXPECT_EQ(before, Table());

  // 625 -> 0 -> 1 sorts to 0 -> 1 -> 625.
  fat_->setLink(625, 0);
  fat_->setLink(1, FAT_CHAIN_END);
  std::uint32_t first = 625;
  ASSERT_EQ(ZK_OK, fat_->sortChain(&first));
  EXPECT_EQ(0u, first);
  EXPECT_EQ(before, Table());

  // 0 -> 1100 -> 1200: the second FAT block would map blocks 512-1023 but stands at 1100.
  fat_->setLink(0, 1100);
  fat_->setLink(1100, 1200);
  fat_->setLink(1200, FAT_CHAIN_END);
  first = 0;
  EXPECT_EQ(ERR_NW_FAT_FORWARD_REFERENCE, fat_->sortChain(&first));
}

// A range about to disappear: every used block in it gets a free target outside it, no target
// twice, and every free block in it is held back until the reservations are released.
TEST_F(NetWareFatChains, RemovalPlanEmptiesTheRange) {
  OpenSpan();
  Range(0, 1224);
  const std::uint32_t low = 600, high = 700;
  std::vector<std::uint32_t> moves(volume_->getBlocksInVolume(), 0);
  const auto before = Table();
  ASSERT_EQ(ZK_OK, fat_->planRemoval(moves.data(), low, high));
  std::set<std::uint32_t> targets;
  std::uint32_t used = 0;
  for (std::uint32_t b = low; b <= high; ++b) {
    if (before[b].second != 0) {
      ++used;
      const std::uint32_t t = moves[b];
      EXPECT_TRUE(t < low || t > high) << b;
      EXPECT_EQ(0u, before[t].second) << t;  // free before
      EXPECT_EQ(kNwFatReserved, fat_->link(t)) << t;
      EXPECT_TRUE(targets.insert(t).second) << t;
    } else {
      EXPECT_EQ(kNwFatReserved, fat_->link(b)) << b;
    }
  }
  EXPECT_GT(used, 50u);
  fat_->releaseReservations(low, high);
  for (std::uint32_t b = low; b <= high; ++b)
    if (before[b].second == 0) EXPECT_EQ(0u, fat_->link(b)) << b;
  EXPECT_EQ(ERR_NW_EMPTY_RANGE, fat_->planRemoval(moves.data(), 10, 9));
}

}  // namespace

namespace {

// The spanning volume's second segment grows by 100 blocks at its front and shrinks back: every
// link follows its block, the moved chain heads are told, and the table comes back as it was.
TEST_F(NetWareFatChains, EntriesComeInAndGoWithTheLinksFollowing) {
  OpenSpan();
  const auto before = Table();
  const std::uint32_t at = 625, n = 100, count = fat_->getNumEntries();
  // The table was made for the volume's three FAT blocks: 1,536 entries.
  ASSERT_EQ(1536u, fat_->getCapacity());
  std::vector<std::uint32_t> moves(count + n, 0);
  Bitmap moved;
  ASSERT_EQ(ZK_OK, moved.Create(count + n, 0));
  EXPECT_EQ(ERR_NW_FAT_TABLE_SIZE, fat_->insertEntries(moves.data(), &moved, at, 1536 - count + 1));
  EXPECT_EQ(before, Table());

  ASSERT_EQ(ZK_OK, fat_->insertEntries(moves.data(), &moved, at, n));
  ASSERT_EQ(count + n, fat_->getNumEntries());
  const auto place = [&](std::uint32_t b) { return b < at ? b : b + n; };
  for (std::uint32_t b = 0; b < count; ++b) {
    const auto [value, link] = before[b];
    const bool end = link == FAT_CHAIN_END || (link & kNwFatTopBit) != 0;
    EXPECT_EQ(value, fat_->value(place(b))) << b;
    EXPECT_EQ(link == 0 || end ? link : place(link), fat_->link(place(b))) << b;
    const bool head = value == 0 && link != 0;
    EXPECT_EQ(head && b >= at, moved.IsSet(b)) << b;
    if (head && b >= at) EXPECT_EQ(b + n, moves[b]) << b;
  }
  for (std::uint32_t b = at; b < at + n; ++b) EXPECT_TRUE(fat_->isFree(b)) << b;

  Bitmap back;
  ASSERT_EQ(ZK_OK, back.Create(count + n, 0));
  ASSERT_EQ(ZK_OK, fat_->removeEntries(moves.data(), &back, at, n));
  EXPECT_EQ(before, Table());
  std::uint32_t heads = 0;
  for (std::uint32_t b = at; b < count; ++b) {
    const bool head = before[b].first == 0 && before[b].second != 0;
    heads += head;
    EXPECT_EQ(head, back.IsSet(b + n)) << b;
    if (head) EXPECT_EQ(b, moves[b + n]) << b;
  }
  EXPECT_GT(heads, 0u);
}

}  // namespace
