// zkengine resize of a NetWare partition with its start kept, on builder-made disks: the hot-fix
// area takes the size the limits chose and the data area starts where it ends, the segments stay
// where they lie on the disk, redirected blocks keep their data; the partition table is judged by
// sfdisk, the layout and volumes by zkengine check and the builder's reader. Members of a mirror
// set that do not hold the same data area cannot follow one another: refused and left as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/support/image_file.h"

namespace {

class NetWarePartitionResize : public NetWareDiskFixture {
 protected:
  std::string Zkengine(const std::vector<std::string>& disks, const std::string& args, int* status) {
    std::string map;
    for (const std::string& d : disks) map += ImagePath(d) + " writable\n";
    zktest::RunCommand("printf '" + map + "' > " + dir_ / "map", status);
    return zktest::RunCommand("ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine " + args + " 2>&1", status);
  }
};

TEST_F(NetWarePartitionResize, StartKeptResizesKeepEveryVolumeWhole) {
  struct Case {
    const char* what;
    const char* scenario;
    std::vector<const char*> sizes;  // one resize each
    std::vector<std::string> read;   // lines of the builder's reader afterwards
    std::vector<std::string> findings;  // what zkengine check still finds (the fixture's own)
  };
  const Case cases[] = {
      // 30,720 sectors to 20,480: the hot-fix area shrinks from 616 to 416 sectors, so the data
      // area starts 200 sectors earlier and the segment's table start grows by as much.
      {"shrunk", "roomy", {"10M"},
       {"hot-fix area 416 sectors, block 8, data area 20064 from 416,", "1 segments, 0 misplaced sectors",
        "volume ROOM: FAT 1+1 blocks, files KEEP.DAT 200, ODD.DAT 40, 0 misplaced, 0 moved"},
       {}},
      {"shrunk, then grown to the disk's end", "roomy", {"10M", "max"},
       {"hot-fix area 416 sectors, block 8, data area 30304 from 416,", "1 segments, 0 misplaced sectors",
        "volume ROOM: FAT 1+1 blocks, files KEEP.DAT 200, ODD.DAT 40, 0 misplaced, 0 moved"},
       {}},
      // Five redirected blocks: the area gives up 1,224 sectors, the redirected blocks' homes
      // (counted from the data area's start) grow by as much and their data is still found.
      {"shrunk with redirected blocks", "spares", {"20M"},
       {"hot-fix area 824 sectors, block 8, data area 40136 from 824,",
        "redirected 21=10216 22=10224 23=10232 60=11016 68=11416", "1 segments, 0 misplaced sectors",
        "volume HOT: FAT 2+2 blocks, files HOT.DAT 300, WARM.DAT 30, 0 misplaced, 0 moved"},
       // The fixture's unpacked spare entry, which the check finds before the resize as well.
       {"problem 1435"}},
      // Two volumes, two redirected blocks (one in each): 14,336 sectors to 10,240, the area to
      // 248 sectors; VOL1, the last segment, gives up its free end; the homes grow by 40.
      {"shrunk into the last segment, with redirected blocks", "classic", {"5M"},
       {"hot-fix area 248 sectors, block 8, data area 9992 from 248,", "redirected 23=232 24=6280",
        "2 segments, 0 misplaced sectors", "volume SYS: FAT 2+2 blocks, files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced",
        "volume VOL1: FAT 1+1 blocks, files DATA.DB 5, 0 misplaced"},
       {}},
      // To the least size: the segment gives up its free blocks at its end (500 blocks to 415,
      // what the 4,096 sectors of two cylinders hold), the hot-fix area shrinks to 248 sectors.
      {"to its least size, the segment giving up its end", "roomy", {"min"},
       {"hot-fix area 248 sectors, block 8, data area 3848 from 248,", "1 segments, 0 misplaced sectors",
        "volume ROOM: FAT 1+1 blocks, files KEEP.DAT 200, ODD.DAT 40, 0 misplaced"},
       {}},
      // The segment lies at data-area sector 8,192, behind a gap larger than it will be: it gives
      // up its free end (1,000 blocks to 717) and is copied down whole to the definition table's
      // end, clear of its old place; the five redirected blocks' data is copied with it and their
      // entries are given back.
      {"to its least size with redirected blocks", "spares", {"min"},
       {"hot-fix area 248 sectors, block 8, data area 5896 from 248,", "redirected none",
        "1 segments, 0 misplaced sectors", "volume HOT: FAT 2+2 blocks, files HOT.DAT 300, WARM.DAT 30, 0 misplaced"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.scenario);
    int status = -1;
    std::string out;
    for (const char* size : c.sizes) {
      out = Zkengine({c.scenario}, std::string("--netware --yes resize 1:1 ") + size, &status);
      EXPECT_EQ(0, status) << out;
    }
    out = zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath(c.scenario) + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    for (const std::string& line : c.read) EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
    out = Zkengine({c.scenario}, "--netware check 1:1", &status);
    if (c.findings.empty()) EXPECT_NE(std::string::npos, out.find("1:1: no problems found")) << out;
    for (const std::string& f : c.findings) EXPECT_NE(std::string::npos, out.find(f)) << out;
    out = zktest::RunCommand("sfdisk --verify " + ImagePath(c.scenario) + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("No errors detected")) << out;
  }
}

TEST_F(NetWarePartitionResize, MirrorSetMemberIsRefusedAndLeftAsItWas) {
  Build("spanning");
  const std::uint64_t a = zktest::FileChecksum(ImagePath("span_a"));
  const std::uint64_t b = zktest::FileChecksum(ImagePath("span_b"));
  int status = -1;
  const std::string out = Zkengine({"span_a", "span_b"}, "--netware --yes resize 1:1 5000", &status);
  EXPECT_NE(0, status) << out;
  EXPECT_EQ(a, zktest::FileChecksum(ImagePath("span_a")));
  EXPECT_EQ(b, zktest::FileChecksum(ImagePath("span_b")));
}

}  // namespace

#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_segment.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "engine/fs/netware/nw_volume.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

// A volume built before the resize reads its redirected blocks with the same bytes after it,
// through the hot-fix area's new tables: on the spares disk the shrink to 14,336 sectors gives the
// area fewer system blocks, so HOT's redirected blocks 100-102 move from spare blocks 21-23 to
// others.
TEST_F(NetWarePartitionResize, OpenVolumesReadTheirRedirectedBlocksAfterTheResize) {
  zktest::ScriptedBridge bridge;
  zktest::BridgeInstall install{&bridge};
  Build("spares");
  std::vector<PI*> parts = Open({"spares"});
  ASSERT_EQ(1u, parts.size());
  PI* pi = parts[0];
  struct Read {
    std::int32_t index;
    std::uint32_t block;
  };
  const Read reads[] = {{0, 100}, {0, 101}, {0, 102}};
  std::vector<NWVolume*> volumes;
  std::vector<std::vector<std::uint8_t>> before;
  for (const Read& r : reads) {
    NWVolume* v = nullptr;
    ASSERT_EQ(ZK_OK, NwVolMgr::getVolumeForSegment(&v, nwFindSegmentByIndex(pi->si, r.index), pi->serial, false));
    std::vector<std::uint8_t> bytes(v->getBytesPerBlock());
    ASSERT_EQ(ZK_OK, v->readBlock(r.block, bytes.data()));
    volumes.push_back(v);
    before.push_back(bytes);
  }
  FILESYSTEM* fs = nullptr;
  ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, FS_NETWARE));
  auto* part = dynamic_cast<NETWPART_VOLUME*>(fs);
  ASSERT_NE(nullptr, part);
  ASSERT_EQ(ZK_OK, part->InitIfNeeded());
  NETWPART_LIMITS limits;
  ASSERT_EQ(ZK_OK, part->getResizeLimits(&limits));
  limits.SetSize(14336, 1);
  ASSERT_EQ(14336u, limits.GetSize());
  ASSERT_EQ(ZK_OK, part->resize(&limits, false, nullptr));
  CloseFileSystem(fs);
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    std::vector<std::uint8_t> bytes(volumes[i]->getBytesPerBlock());
    ASSERT_EQ(ZK_OK, volumes[i]->readBlock(reads[i].block, bytes.data()));
    EXPECT_EQ(before[i], bytes) << "block " << reads[i].block;
    NwVolMgr::releaseVolume(&volumes[i]);
  }
  NwVolMgr::clear();
  zkLibClose();
}

}  // namespace
