// Reshaping the redirection area of a NetWare partition on the builder's spares disk (a 2,048-sector
// area with 256 entries; redirected blocks at spare indexes 21, 22, 23, 60 and 68, the last two
// with free entries before them): packing, resizing in both directions, refusals that write
// nothing, and writing redirected data back home. Afterwards the layout checks clean and the
// builder's reader finds every tagged block where the tables say it is.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "disk/partition_handles.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_redir.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "foundation/error_mgr.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"
#include "tests/support/image_file.h"

namespace {

constexpr std::uint32_t kArea = 2048;

class NetWareRedirResize : public NetWareDiskFixture {
 protected:
  void TearDown() override {
    Close();
    ClearDiskFaults();
    NetWareDiskFixture::TearDown();
  }
  RedirectionArea* OpenSpares() {
    std::vector<PI*> parts = Open({"spares"});
    EXPECT_EQ(1u, parts.size());
    if (parts.empty()) return nullptr;
    pi_ = parts[0];
    EXPECT_EQ(ZK_OK, OpenFileSystem(pi_, &fs_, 0, FS_NETWARE));
    part_ = dynamic_cast<NETWPART_VOLUME*>(fs_);
    if (!part_ || part_->InitIfNeeded() != ZK_OK) return nullptr;
    return part_->getRedirectionArea();
  }
  void Close() {
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    part_ = nullptr;
    NwVolMgr::clear();
    zkLibClose();
  }
  // Spare index -> redirected value, as the area's table says.
  static std::map<std::uint32_t, std::uint32_t> Redirected(RedirectionArea* area) {
    std::map<std::uint32_t, std::uint32_t> out;
    RedirectTable* t = nullptr;
    EXPECT_EQ(ZK_OK, area->getRedirectTable(&t));
    for (std::uint32_t i = 0; t && i < t->getEntries(); ++i)
      if (RedirectTable::IsRedirected(t->getEntry(i))) out[i] = t->getEntry(i);
    return out;
  }
  // What a partition resize does around the area's resize: the data area's first sector moved by
  // the change of the area, the data did not, so segment starts and redirected values (both count
  // from the data area) move the other way.
  void FollowDataStart(std::int32_t delta) {
    for (NetW_Segment* s = pi_->si; s; s = s->nextInPartition) s->setStartingDiskSector(s->getStartingDiskSector() + delta);
    part_->renumberSegments();
    ASSERT_EQ(ZK_OK, part_->writeVdt(false));
    ASSERT_EQ(ZK_OK, part_->getRedirectionArea()->shiftFrom(0, delta));
  }
  // Reopens the disk: the layout checks clean (or files just the codes given), and the builder's
  // reader finds every tag.
  void ExpectWhole(const std::string& redirected, const std::vector<std::uint32_t>& codes = {}) {
    Close();
    ASSERT_NE(nullptr, OpenSpares());
    ZKERRORMGR mgr;
    EXPECT_EQ(ZK_OK, part_->validate(&mgr, 0));
    EXPECT_EQ(codes, Codes(mgr));
    Close();
    int status = 0;
    const std::string out =
        zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + ImagePath("spares") + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("redirected " + redirected + "\n")) << out;
    EXPECT_NE(std::string::npos, out.find("files HOT.DAT 300, WARM.DAT 30, 0 misplaced")) << out;
  }
  PI* pi_ = nullptr;
  FILESYSTEM* fs_ = nullptr;
  NETWPART_VOLUME* part_ = nullptr;
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

TEST_F(NetWareRedirResize, CompactMovesTheHighestBlocksToTheLowestFreeEntries) {
  Build("spares");
  RedirectionArea* area = OpenSpares();
  ASSERT_NE(nullptr, area);
  {
    ZKERRORMGR mgr;
    EXPECT_EQ(ZK_OK, part_->validate(&mgr, 0));
    EXPECT_EQ(std::vector<std::uint32_t>({ERR_NW_REDIR_FREE_ENTRY, ERR_NW_REDIR_FREE_ENTRY}), Codes(mgr))
        << "free entries before 60 and 68";
  }
  ASSERT_EQ(ZK_OK, area->compact());
  // 68 goes to 24 and 60 to 25; the error mask of block 22 stays with it.
  const std::map<std::uint32_t, std::uint32_t> want = {
      {21, 8992}, {22, 9000}, {23, 9008}, {24, 10192}, {25, 9792}};
  EXPECT_EQ(want, Redirected(area));
  // A second packing finds nothing to do.
  const std::uint64_t before = zktest::FileChecksum(ImagePath("spares"));
  ASSERT_EQ(ZK_OK, area->compact());
  EXPECT_EQ(before, zktest::FileChecksum(ImagePath("spares")));
  ExpectWhole("21=8992 22=9000 23=9008 24=10192 25=9792");
}

using BLOCKS = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // spare index, value

// "index=value ..." with every value moved by delta, as the builder's reader prints them.
std::string Listing(const BLOCKS& blocks, std::int32_t delta) {
  std::string out;
  for (const auto& [index, value] : blocks)
    out += (out.empty() ? "" : " ") + std::to_string(index) + "=" + std::to_string(value + delta);
  return out;
}

// Each size: where the blocks end up and the table blocks the new header names.
TEST_F(NetWareRedirResize, ResizeMovesBlocksOutOfTheCutAndOffTheNewTableBlocks) {
  struct Case {
    const char* what;
    std::uint32_t size;
    BLOCKS blocks;
    std::uint32_t tableBlocks;
    std::vector<std::uint32_t> codes;
  };
  const BLOCKS packed = {{21, 8992}, {22, 9000}, {23, 9008}, {24, 9792}, {25, 10192}};
  const Case cases[] = {
      // 60 entries: the part given up (59 on) holds 60 and 68, which move to the first free entries.
      {"shrunk with blocks in the part given up", 480, packed, 1},
      // 1,025 entries need a second table block, at 416/480/544/608: spare blocks 52, 60, 68, 76.
      {"grown onto redirected blocks", 8200, packed, 2},
      // Nothing in the part given up: the blocks stay, tables and header are rewritten; the free
      // entries before 60 and 68 are still reported, as they were before.
      {"shrunk above the blocks", 1024, {{21, 8992}, {22, 9000}, {23, 9008}, {60, 9792}, {68, 10192}}, 1,
       {ERR_NW_REDIR_FREE_ENTRY, ERR_NW_REDIR_FREE_ENTRY}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("spares");
    RedirectionArea* area = OpenSpares();
    ASSERT_NE(nullptr, area);
    const std::uint32_t dataSize = area->getDataAreaSize();
    const std::uint16_t count = area->header().updateCount;
    ASSERT_EQ(ZK_OK, area->resize(c.size));
    EXPECT_EQ(c.size, area->getRedirectionAreaSize());
    EXPECT_EQ(dataSize + kArea - c.size, area->getDataAreaSize());
    EXPECT_EQ(c.tableBlocks, nwTablesInUse(area->header()));
    EXPECT_EQ(count + 1, area->header().updateCount);
    const std::int32_t delta = static_cast<std::int32_t>(kArea) - static_cast<std::int32_t>(c.size);
    FollowDataStart(delta);
    ExpectWhole(Listing(c.blocks, delta), c.codes);
  }
}

// Sizes the blocks do not fit: nothing is written.
TEST_F(NetWareRedirResize, RefusedResizeWritesNothing) {
  struct Case {
    const char* what;
    std::uint32_t size;
    ZKRESULT code;
  };
  const Case cases[] = {
      // 25 entries: the part given up (24 on) holds 60 and 68, and no entry before it is free.
      {"too few free entries before the cut", 200, ERR_NW_NO_ROOM_TO_RESIZE_REDIR},
      {"no room for the first table block", 160, ERR_NW_NO_TABLE_ROOM},
      {"beyond the partition", 70000, ERR_NW_NO_TABLE_ROOM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("spares");
    const std::uint64_t before = zktest::FileChecksum(ImagePath("spares"));
    RedirectionArea* area = OpenSpares();
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(c.code, area->resize(c.size));
    EXPECT_EQ(kArea, area->getRedirectionAreaSize());
    EXPECT_EQ(5u, Redirected(area).size());
    // The same size changes nothing either.
    EXPECT_EQ(ZK_OK, area->resize(kArea));
    Close();
    EXPECT_EQ(before, zktest::FileChecksum(ImagePath("spares")));
  }
}

TEST_F(NetWareRedirResize, RelocateHomeWritesDataBackAndKeepsUnreadableHomes) {
  Build("spares");
  RedirectionArea* area = OpenSpares();
  ASSERT_NE(nullptr, area);
  // The home of the block at 9000 (spare 22) is still bad.
  const std::uint32_t badHome = pi_->startSector + kArea + 9000 + 3;
  InjectSectorFault(pi_->disk->unit, badHome, DISK_FAULT::Read);
  ASSERT_EQ(ZK_OK, area->relocateHome(true, 0, 0));
  ClearDiskFaults();
  // The one block left is packed to the front of the pool.
  const std::map<std::uint32_t, std::uint32_t> want = {{21, 9000}};
  EXPECT_EQ(want, Redirected(area));
  ExpectWhole("21=9000");

  // A range leaves blocks outside it alone.
  Build("spares");
  area = OpenSpares();
  ASSERT_NE(nullptr, area);
  ASSERT_EQ(ZK_OK, area->relocateHome(true, 9000, 9792));
  const std::map<std::uint32_t, std::uint32_t> rest = {{21, 8992}, {22, 10192}};
  EXPECT_EQ(rest, Redirected(area));
  ExpectWhole("21=8992 22=10192");
}

TEST_F(NetWareRedirResize, PlansThatCannotBeCarriedOutAreRefused) {
  Build("spares");
  const std::uint64_t before = zktest::FileChecksum(ImagePath("spares"));
  RedirectionArea* area = OpenSpares();
  ASSERT_NE(nullptr, area);
  struct Case {
    const char* what;
    std::map<std::uint32_t, std::uint32_t> moves;
  };
  const Case cases[] = {
      {"one destination twice", {{60, 30}, {68, 30}}},
      {"a destination that moves itself", {{60, 68}, {68, 30}}},
      {"a destination that holds data", {{60, 21}}},
      {"a destination that is a table block", {{60, 28}}},
      {"a source without data", {{30, 31}}},
      {"a destination past the table", {{60, 300}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint32_t> plan(kArea / 8, 0);
    for (const auto& [from, to] : c.moves) plan[from] = to;
    EXPECT_EQ(ERR_NW_MOVE_PLAN, area->applyPlan(plan.data()));
    EXPECT_EQ(5u, Redirected(area).size());
  }
  std::vector<std::uint32_t> none(kArea / 8, 0);
  EXPECT_EQ(ZK_OK, area->applyPlan(none.data()));
  Close();
  EXPECT_EQ(before, zktest::FileChecksum(ImagePath("spares")));
}

// The data area loses 8 sectors at 9000: the block there is given back, later values move down
// and the pool is packed; the tables on disk say so.
TEST_F(NetWareRedirResize, DropRangeGivesBlocksBackAndMovesLaterValuesDown) {
  Build("spares");
  RedirectionArea* area = OpenSpares();
  ASSERT_NE(nullptr, area);
  ASSERT_EQ(ZK_OK, area->dropRange(9000, 8));
  const std::map<std::uint32_t, std::uint32_t> want = {{21, 8992}, {22, 10184}, {23, 9000}, {24, 9784}};
  EXPECT_EQ(want, Redirected(area));
  Close();
  area = OpenSpares();
  ASSERT_NE(nullptr, area);
  EXPECT_EQ(want, Redirected(area));
}

}  // namespace
