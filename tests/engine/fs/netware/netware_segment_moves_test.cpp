// Whole segments moved inside their partition on builder-made disks: forward and backward over
// themselves and clear of themselves, the destination read-tested where the source does not
// cover it; refused moves write nothing; removal and renaming of a segment.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disk/partition_handles.h"
#include "disk/sect_list.h"
#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_mover.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_segment_moves.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "foundation/bitmap.h"
#include "foundation/error_mgr.h"
#include "foundation/memory.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"
#include "tests/support/image_file.h"

namespace {

class NetWareSegmentMoves : public NetWareDiskFixture {
 protected:
  void TearDown() override {
    ClearDiskFaults();
    Close();
    NetWareDiskFixture::TearDown();
  }
  // The disk's NetWare partition with its volume object loaded.
  PI* OpenPart(const std::string& disk) {
    std::vector<PI*> parts = Open({disk});
    EXPECT_EQ(1u, parts.size());
    if (parts.empty()) return nullptr;
    EXPECT_EQ(ZK_OK, OpenFileSystem(parts[0], &fs_, 0, FS_NETWARE));
    part_ = dynamic_cast<NETWPART_VOLUME*>(fs_);
    EXPECT_NE(nullptr, part_);
    if (!part_ || part_->InitIfNeeded() != ZK_OK) return nullptr;
    return parts[0];
  }
  void Close() {
    if (fs_) CloseFileSystem(fs_);
    fs_ = nullptr;
    part_ = nullptr;
    NwVolMgr::clear();
    zkLibClose();
  }
  // The volume checked by the engine (no findings) and read by the builder's reader, which
  // follows every file through the FAT. Only used blocks move: the free blocks of the new place
  // keep what lay there (after a move over itself, older sectors of the segment), which the
  // reader's scan of every sector counts as misplaced; the answer is the reader's volume lines.
  std::string CheckVolume(const std::string& disk, NetW_Segment* seed, PI* pi) {
    NWVolume* volume = nullptr;
    EXPECT_EQ(ZK_OK, NwVolMgr::getVolumeForSegment(&volume, seed, pi->serial, false));
    if (volume) {
      ZKERRORMGR mgr;
      EXPECT_EQ(ZK_OK, volume->check(&mgr));
      EXPECT_TRUE(Codes(mgr).empty()) << ::testing::PrintToString(Codes(mgr));
      NwVolMgr::releaseVolume(&volume);
    }
    Close();
    int status = 0;
    const std::string out =
        zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + ImagePath(disk) + " 2>&1", &status);
    const std::size_t volumeLines = out.find("volume ");
    return volumeLines == std::string::npos ? out : out.substr(volumeLines);
  }
  FILESYSTEM* fs_ = nullptr;
  NETWPART_VOLUME* part_ = nullptr;
  zktest::ScriptedBridge bridge_;
  zktest::BridgeInstall install_{&bridge_};
};

// ROOM: 500 blocks (4,000 sectors) at data-area sector 160, files in its first 300 blocks.
TEST_F(NetWareSegmentMoves, MovesKeepTheVolumeWhole) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> shifts;  // sectors from the present start, one move each
  };
  const Case cases[] = {
      {"100 sectors toward the end, over itself (copied from the end back)", {100}},
      {"clear of itself", {8000}},
      {"back over its own start (copied forward)", {6000, -3000}},
      {"to the first sector a segment may use, over itself", {1000, -1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("roomy");
    std::int64_t at = 160;
    for (std::int64_t shift : c.shifts) {
      PI* pi = OpenPart("roomy");
      ASSERT_NE(nullptr, pi);
      NetW_Segment* s = pi->si;
      at += shift;
      const FreeSpace free(pi, static_cast<std::uint32_t>(pi->nwDataStart + at), 4000);
      ASSERT_EQ(ZK_OK, part_->moveSegment(s, free, true, false));
      EXPECT_EQ(at, s->getStartingDiskSector());
      Close();
    }
    PI* pi = OpenPart("roomy");
    ASSERT_NE(nullptr, pi);
    ASSERT_NE(nullptr, pi->si);
    EXPECT_EQ(at, pi->si->getStartingDiskSector());
    const std::string out = CheckVolume("roomy", pi->si, pi);
    EXPECT_NE(std::string::npos, out.find("volume ROOM: FAT 1+1 blocks, files KEEP.DAT 200, ODD.DAT 40, 0 misplaced, 0 moved\n"
                                          "volume ROOM: FAT at 0 / 64\n")) << out;
  }
}

// Moves over themselves in batches of two blocks: each batch reads before it writes, so only the
// direction of the walk keeps a batch from overwriting sectors that a later batch still reads.
// Every used block must arrive with the bytes it had.
TEST_F(NetWareSegmentMoves, OverlappingMovesInSmallBatchesCarryEveryUsedBlock) {
  struct Case {
    const char* what;
    std::int64_t first, shift;  // a plain move of the segment by `first`, then the batched one
  };
  const Case cases[] = {
      {"toward the end by 100 sectors", 0, 100},
      {"toward the start by 100 sectors", 1000, -100},
      {"toward the end by three blocks", 0, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("roomy");
    PI* pi = OpenPart("roomy");
    ASSERT_NE(nullptr, pi);
    if (c.first) {
      ASSERT_EQ(ZK_OK, part_->moveSegment(pi->si, FreeSpace(pi, pi->nwDataStart + 160 + c.first, 4000), false, false));
    }
    NetW_Segment* s = pi->si;
    const std::uint32_t from = s->getAbsoluteStartSector();
    const std::size_t base = std::size_t{pi->startSector} * 512;
    Bitmap used;
    ASSERT_EQ(ZK_OK, s->markUsedSectors(&used));
    EXPECT_EQ(252u * 8, used.GetSetCount());
    Close();
    std::ifstream in(ImagePath("roomy"), std::ios::binary);
    const std::vector<char> before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pi = OpenPart("roomy");
    ASSERT_NE(nullptr, pi);
    const auto transfer = [pi](std::uint32_t sector, std::uint32_t count, std::uint8_t* bytes, bool write) {
      zkhandle h = 0;
      if (ZKRESULT r = zkLogOpen(pi, &h)) return r;
      const ZKRESULT r = write ? zkLogWrite(h, sector, bytes, count) : zkLogRead(h, sector, bytes, count);
      zkLogClose(h);
      return r;
    };
    NWMover mover(transfer);
    std::uint32_t budget = 0;
    QueryMemoryBudget(&budget);
    ASSERT_EQ(ZK_OK, mover.allocateBuffers(4096, budget / 2 - 2 * 4096, 4096));
    NwRegion region;
    region.pi = pi;
    region.start = from;
    region.count = 4000;
    region.sectorsPerBlock = 8;
    region.used = &used;
    const auto to = static_cast<std::uint32_t>(from + c.shift);
    ASSERT_EQ(ZK_OK, part_->moveRegion(region, FreeSpace(pi, to, 4000), &mover, false));
    Close();
    std::ifstream again(ImagePath("roomy"), std::ios::binary);
    const std::vector<char> after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    ASSERT_EQ(before.size(), after.size());
    std::uint32_t wrong = 0;
    for (std::uint32_t k = 0; k < 500; ++k) {
      if (!used.IsSet(k * 8)) continue;
      wrong += !std::equal(before.begin() + base + (from + k * 8) * 512, before.begin() + base + (from + k * 8 + 8) * 512,
                           after.begin() + base + (to + k * 8) * 512);
    }
    EXPECT_EQ(0u, wrong);
  }
}

// SPARES: volume HOT of 1,000 blocks at data-area sector 8192, its blocks 100, 101, 102, 200 and
// 250 redirected (homes 8992, 9000, 9008, 9792, 10192). A moved segment takes its data out of the
// spare blocks: the entries of homes left behind are given back, so that nothing later placed
// there reads or writes a spare block holding old data. A move over its own place steps through
// free space clear of both places, so it leaves every home behind too. The builder's reader
// follows the table: every file whole shows no data stayed behind in a spare block.
TEST_F(NetWareSegmentMoves, MovedSegmentsGiveBackTheSpareBlocksOfTheirOldPlace) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> shifts;  // sectors from the present start, one move each
    const char* redirected;            // the table afterwards, as the builder's reader lists it
  };
  const Case cases[] = {
      {"clear of itself", {20000}, "none"},
      {"over itself by 100 sectors", {100}, "none"},
      {"over itself, some homes in the new place", {1700}, "none"},
      {"away, then back over the old homes", {20000, -19600}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("spares");
    std::int64_t at = 8192;
    for (std::int64_t shift : c.shifts) {
      PI* pi = OpenPart("spares");
      ASSERT_NE(nullptr, pi);
      at += shift;
      ASSERT_EQ(ZK_OK, part_->moveSegment(pi->si, FreeSpace(pi, static_cast<std::uint32_t>(pi->nwDataStart + at), 8000),
                                          true, false));
      Close();
    }
    PI* pi = OpenPart("spares");
    ASSERT_NE(nullptr, pi);
    ASSERT_NE(nullptr, pi->si);
    EXPECT_EQ(at, pi->si->getStartingDiskSector());
    const std::string volume = CheckVolume("spares", pi->si, pi);
    EXPECT_NE(std::string::npos, volume.find("volume HOT: FAT 2+2 blocks, files HOT.DAT 300, WARM.DAT 30, 0 misplaced, 0 moved"))
        << volume;
    int status = 0;
    const std::string out =
        zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + ImagePath("spares") + " 2>&1", &status);
    EXPECT_NE(std::string::npos, out.find(std::string("spares.img: redirected ") + c.redirected + "\n")) << out;
  }
}

// The destination is read-tested only where the source does not lie: a bad sector in the part
// the segment covers already (in a free block, which is not copied) does not stop the move; one
// in the sectors newly taken stops it before anything is written. A range that is too small,
// that reaches into the definition tables or into another segment is refused as well.
TEST_F(NetWareSegmentMoves, RefusedMovesWriteNothing) {
  struct Case {
    const char* what;
    const char* disk;
    std::int64_t to, sectors;  // data-area sector of the range, its size (0: the segment's)
    std::int64_t bad;          // data-area sector made unreadable, -1: none
    ZKRESULT code;
  };
  const Case cases[] = {
      {"a bad sector in the sectors newly taken", "roomy", 260, 0, 160 + 4000 + 50, ERR_TOO_MANY_BAD_SECTORS},
      {"a range smaller than the segment", "roomy", 8000, 3999, -1, ERR_NW_BAD_RANGE},
      {"a range in the definition tables", "roomy", 100, 0, -1, ERR_NW_BAD_RANGE},
      {"a range running into the next segment", "classic", 1000, 0, -1, ERR_NW_REGION_OVERLAP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.disk);
    const std::uint64_t before = zktest::FileChecksum(ImagePath(c.disk));
    PI* pi = OpenPart(c.disk);
    ASSERT_NE(nullptr, pi);
    NetW_Segment* s = pi->si;
    if (c.bad >= 0) InjectSectorFault(pi->disk->unit, pi->startSector + pi->nwDataStart + c.bad, DISK_FAULT::Read);
    const FreeSpace free(pi, static_cast<std::uint32_t>(pi->nwDataStart + c.to),
                         static_cast<std::uint32_t>(c.sectors ? c.sectors : s->getSectorsInSegment()));
    EXPECT_EQ(c.code, part_->moveSegment(s, free, true, false));
    EXPECT_EQ(160u, s->getStartingDiskSector());
    ClearDiskFaults();
    Close();
    EXPECT_EQ(before, zktest::FileChecksum(ImagePath(c.disk)));
  }
  // The same bad sector where the segment lies already, in a free block: the move goes on.
  Build("roomy");
  PI* pi = OpenPart("roomy");
  ASSERT_NE(nullptr, pi);
  InjectSectorFault(pi->disk->unit, pi->startSector + pi->nwDataStart + 160 + 400 * 8, DISK_FAULT::Read);
  EXPECT_EQ(ZK_OK, part_->moveSegment(pi->si, FreeSpace(pi, pi->nwDataStart + 260, 4000), true, false));
  ClearDiskFaults();
}

}  // namespace

namespace {

// Removing a segment: the others keep their data and are numbered anew; the last one leaves an
// empty table; in a mirror set each member loses its segment of that index. A missing index
// writes nothing.
TEST_F(NetWareSegmentMoves, RemovedSegmentsLeaveTheOthersWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> disks;
    std::int32_t index;
    ZKRESULT code;
    std::vector<std::uint32_t> left;  // segments each disk keeps
  };
  const Case cases[] = {
      {"the second of two", {"classic"}, 1, ZK_OK, {1}},
      {"the first of two", {"classic"}, 0, ZK_OK, {1}},
      {"the only one", {"roomy"}, 0, ZK_OK, {0}},
      {"one of a mirror set, on every member", {"span_a", "span_b"}, 0, ZK_OK, {0, 0}},
      {"an index nobody holds", {"classic"}, 5, ERR_NW_SEGMENT_NOT_FOUND, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.disks[0] == "span_a" ? "spanning" : c.disks[0]);
    std::vector<std::uint64_t> before;
    for (const std::string& d : c.disks) before.push_back(zktest::FileChecksum(ImagePath(d)));
    std::vector<PI*> parts = Open(c.disks);
    ASSERT_EQ(c.disks.size(), parts.size());
    ASSERT_EQ(ZK_OK, OpenFileSystem(parts[0], &fs_, 0, FS_NETWARE));
    part_ = dynamic_cast<NETWPART_VOLUME*>(fs_);
    ASSERT_NE(nullptr, part_);
    ASSERT_EQ(ZK_OK, part_->InitIfNeeded());
    char kept[16] = {};
    if (c.disks[0] == "classic" && c.code == ZK_OK) {
      if (NetW_Segment* other = nwFindSegmentByIndex(parts[0]->si, 1 - c.index)) other->getName(kept);
    }
    EXPECT_EQ(c.code, part_->removeSegment(c.index));
    Close();
    parts = Open(c.disks);
    ASSERT_EQ(c.disks.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      std::uint32_t n = 0;
      for (NetW_Segment* s = parts[i]->si; s; s = s->nextInPartition) ++n;
      EXPECT_EQ(c.left[i], n) << c.disks[i];
      if (c.code != ZK_OK) EXPECT_EQ(before[i], zktest::FileChecksum(ImagePath(c.disks[i])));
    }
    Close();
    if (c.code == ZK_OK && kept[0]) {
      int status = 0;
      const std::string out =
          zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + ImagePath(c.disks[0]) + " 2>&1", &status);
      EXPECT_EQ(0, status) << out;
      EXPECT_NE(std::string::npos, out.find(std::string("volume ") + kept + ": FAT")) << out;
      EXPECT_EQ(std::string::npos, out.find(std::string("volume ") + (std::string(kept) == "SYS" ? "VOL1" : "SYS")))
          << out;
    }
  }
}

// A renamed segment of a mirror set: every member's segment of that index takes the name, and
// once the tables are written the volume reads back under it.
TEST_F(NetWareSegmentMoves, RenamedSegmentsFollowInEveryMirrorMember) {
  Build("spanning");
  std::vector<PI*> parts = Open({"span_a", "span_b"});
  ASSERT_EQ(2u, parts.size());
  ASSERT_EQ(ZK_OK, OpenFileSystem(parts[0], &fs_, 0, FS_NETWARE));
  part_ = dynamic_cast<NETWPART_VOLUME*>(fs_);
  ASSERT_NE(nullptr, part_);
  ASSERT_EQ(ZK_OK, part_->InitIfNeeded());
  EXPECT_EQ(ERR_NW_SEGMENT_NOT_FOUND, part_->setSegmentName("NOPE", 3));
  ASSERT_EQ(ZK_OK, part_->setSegmentName("RENAMED", 0));
  for (PI* pi : parts) {
    char name[16];
    pi->si->getName(name);
    EXPECT_STREQ("RENAMED", name);
    FILESYSTEM* fs = nullptr;
    ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, FS_NETWARE));
    auto* member = dynamic_cast<NETWPART_VOLUME*>(fs);
    ASSERT_NE(nullptr, member);
    ASSERT_EQ(ZK_OK, member->InitIfNeeded());
    member->renumberSegments();
    EXPECT_EQ(ZK_OK, member->writeVdt(false));
    CloseFileSystem(fs);
  }
  Close();
  // The builder's tags carry the volume's old name, so its scan of every sector finds them
  // misplaced; the volume itself reads whole under the new name.
  int status = 0;
  const std::string out = zktest::RunCommand(
      "python3 " ZK_NETWARE_BUILDER " check " + ImagePath("span_a") + " " + ImagePath("span_b") + " 2>&1", &status);
  EXPECT_NE(std::string::npos, out.find("volume RENAMED: FAT 3+3 blocks, files BIG.DAT 700, ODD.DAT 20, 0 misplaced"))
      << out;
}

}  // namespace

namespace {

// A segment moved, or copied, into the NetWare partition of another disk: with a move the first
// disk's table loses it and the volume reads whole from the second; with a copy both tables hold
// it and either disk alone holds the whole volume.
TEST_F(NetWareSegmentMoves, SegmentsMoveAndCopyIntoAnotherPartition) {
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copied" : "moved");
    Build("pair");
    std::vector<PI*> parts = Open({"pair_a", "pair_b"});
    ASSERT_EQ(2u, parts.size());
    ASSERT_EQ(ZK_OK, OpenFileSystem(parts[0], &fs_, 0, FS_NETWARE));
    part_ = dynamic_cast<NETWPART_VOLUME*>(fs_);
    ASSERT_NE(nullptr, part_);
    ASSERT_EQ(ZK_OK, part_->InitIfNeeded());
    PI* target = parts[1];
    ASSERT_EQ(nullptr, target->si);
    ASSERT_EQ(ZK_OK, part_->moveSegment(parts[0]->si, FreeSpace(target, target->nwDataStart + 800, 4000), true, copy));
    Close();
    parts = Open({"pair_a", "pair_b"});
    ASSERT_EQ(2u, parts.size());
    EXPECT_EQ(copy, parts[0]->si != nullptr);
    ASSERT_NE(nullptr, parts[1]->si);
    EXPECT_EQ(800u, parts[1]->si->getStartingDiskSector());
    EXPECT_EQ(nullptr, parts[1]->si->nextInPartition);
    Close();
    int status = 0;
    const std::string out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + ImagePath("pair_b") + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("pair_b.img: 1 segments, 0 misplaced sectors")) << out;
    EXPECT_NE(std::string::npos, out.find("volume PAIR: FAT 1+1 blocks, files MOVE.DAT 200, ODD.DAT 40, 0 misplaced, 0 moved"))
        << out;
    const std::string first = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check " + ImagePath("pair_a") + " 2>&1", &status);
    EXPECT_NE(std::string::npos, first.find(copy ? "pair_a.img: 1 segments, 0 misplaced sectors" : "pair_a.img: 0 segments"))
        << first;
  }
}

}  // namespace
