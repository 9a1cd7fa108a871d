// A NetWare mirror set of two members on two disks laid out as sfdisk does by default, holding
// the same volumes block for block (the builder's mirror scenario): zkengine lists the primary and
// its copy, checks both clean, and resizes the set through its primary, the copy following with the
// same plan, and so do its segments. Every member is judged by zkengine check, sfdisk and the builder's reader, which reads
// each member's volumes on its own and compares the members' data areas. A change that a member
// cannot follow, and a copy asked for on its own, are refused before any disk is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"
#include "tests/support/image_file.h"

namespace {

const std::vector<std::string> kMembers = {"mirror_a", "mirror_b"};

class NetWareMirrorSet : public NetWareDiskFixture {
 protected:
  std::string Zkengine(const std::string& args, int* status, const std::vector<std::string>& disks = kMembers) {
    std::string map;
    for (const std::string& d : disks) map += ImagePath(d) + " writable\n";
    zktest::RunCommand("printf '" + map + "' > " + dir_ / "map", status);
    return zktest::RunCommand("ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine " + args + " 2>&1", status);
  }
  std::string Reader(int* status) {
    return zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath(kMembers[0]) + " " +
                                  ImagePath(kMembers[1]) + " 2>&1",
                              status);
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Both members: the layout and volumes clean by zkengine check, the table by sfdisk, every file
  // of both volumes found on each member, and the data areas alike.
  void ExpectSetWhole(const std::vector<std::string>& layout) {
    int status = -1;
    std::string out = Reader(&status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("data areas equal")) << out;
    EXPECT_EQ(2u, Count(out, "volume MIR: FAT 1+1 blocks, files ONE.DAT 120, TWO.DAT 30, 0 misplaced")) << out;
    EXPECT_EQ(2u, Count(out, "volume DATA: FAT 1+1 blocks, files REC.DB 60, 0 misplaced")) << out;
    for (const std::string& line : layout) EXPECT_EQ(2u, Count(out, line)) << line << "\n" << out;
    for (const char* member : {"1:1", "2:1"}) {
      out = Zkengine(std::string("--netware check ") + member, &status);
      EXPECT_NE(std::string::npos, out.find(std::string(member) + ": no problems found")) << out;
    }
    for (const std::string& d : kMembers) {
      out = zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + ImagePath(d) + " 2>&1", &status);
      EXPECT_NE(std::string::npos, out.find("No errors detected")) << out;
    }
  }
};

TEST_F(NetWareMirrorSet, ListedAsPrimaryAndCopyAndCheckedClean) {
  Build("mirror");
  int status = -1;
  const std::string out = Zkengine("--netware list", &status);
  EXPECT_EQ(0, status) << out;
  char ids[40];
  std::snprintf(ids, sizeof ids, "(%08x %08x)", Num("mirror_a.pid"), Num("mirror_b.pid"));
  EXPECT_NE(std::string::npos, out.find(std::string("mirror set of 2 members ") + ids + ": the primary")) << out;
  EXPECT_NE(std::string::npos, out.find(std::string("mirror set of 2 members ") + ids + ": a copy")) << out;
  EXPECT_LT(out.find(": the primary"), out.find("disk 2:")) << out;
  ExpectSetWhole({"hot-fix area 616 sectors, block 8, data area 30104 from 616,"});
}

// The copy follows every resize of its primary: the same size, hot-fix area and data area, its
// segments (and its own redirected block) at the same places of its data area.
TEST_F(NetWareMirrorSet, CopyFollowsItsPrimarysResize) {
  struct Case {
    const char* what;
    std::vector<const char*> sizes;
    std::vector<std::string> layout;  // reader lines each member shows afterwards
    const char* entry;                 // zkengine list's line of each member
  };
  const Case cases[] = {
      // 30,720 sectors to 20,480: the hot-fix areas shrink from 616 to 416 sectors, the data areas
      // start 200 sectors earlier; each member's redirected block keeps its data.
      {"shrunk", {"10M"}, {"hot-fix area 416 sectors, block 8, data area 20064 from 416,"},
       "1   primary         2048      20480      22527 65"},
      {"shrunk, then grown to the disk's end", {"10M", "max"},
       {"hot-fix area 416 sectors, block 8, data area 30304 from 416,"},
       "1   primary         2048      30720      32767 65"},
      {"to its least size", {"min"}, {"hot-fix area 248 sectors, block 8, data area 7944 from 248,"},
       "1   primary         2048       8192      10239 65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("mirror");
    int status = -1;
    for (const char* size : c.sizes) {
      const std::string out = Zkengine(std::string("--netware --yes resize 1:1 ") + size, &status);
      EXPECT_EQ(0, status) << out;
    }
    const std::string list = Zkengine("--netware list", &status);
    EXPECT_EQ(2u, Count(list, c.entry)) << list;
    ExpectSetWhole(c.layout);
  }
}

// A segment of the primary resized, shrunk or moved inside its partition: the segment of the same
// table index on the copy follows with the same start and size, its blocks moving alike.
TEST_F(NetWareMirrorSet, CopysSegmentsFollowThePrimarys) {
  struct Case {
    const char* what;
    std::vector<const char*> args;
  };
  const Case cases[] = {
      {"MIR to its least size", {"min --segment 0"}},
      {"DATA grown at its end", {"4000 --segment 1"}},
      {"DATA moved further into the data area", {"2400 --segment 1 --start 8000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("mirror");
    int status = -1;
    for (const char* a : c.args) {
      const std::string out = Zkengine(std::string("--netware --yes resize 1:1 ") + a, &status);
      EXPECT_EQ(0, status) << out;
    }
    ExpectSetWhole({"hot-fix area 616 sectors, block 8, data area 30104 from 616,"});
  }
}

// Members whose hot-fix areas differ in size (one made on a disk 1 MiB larger, its area taking the
// difference): a segment change of the primary rewrites each member's definition tables at that
// member's own data start, so neither member's volumes nor hot-fix area take another's tables.
TEST_F(NetWareMirrorSet, MembersWithHotFixAreasOfTwoSizesKeepTheirTablesAtTheirOwnDataStart) {
  const char* scenarios[] = {"mirror_areas", "mirror_areas_primary"};
  const char* changes[] = {"4000 --segment 1", "min --segment 0", "2400 --segment 1 --start 8000"};
  for (const char* scenario : scenarios) {
    for (const char* change : changes) {
      SCOPED_TRACE(std::string(scenario) + ": " + change);
      Build(scenario);
      int status = -1;
      std::string out = Zkengine(std::string("--netware --yes resize 1:1 ") + change, &status);
      EXPECT_EQ(0, status) << out;
      out = Reader(&status);
      EXPECT_EQ(0, status) << out;
      EXPECT_NE(std::string::npos, out.find("data areas equal")) << out;
      EXPECT_EQ(2u, Count(out, "volume MIR: FAT 1+1 blocks, files ONE.DAT 120, TWO.DAT 30, 0 misplaced")) << out;
      EXPECT_EQ(2u, Count(out, "volume DATA: FAT 1+1 blocks, files REC.DB 60, 0 misplaced")) << out;
      // Each member keeps its own hot-fix area and its own redirected block.
      EXPECT_EQ(1u, Count(out, "hot-fix area 616 sectors, block 8, data area 30104 from 616,")) << out;
      EXPECT_EQ(1u, Count(out, "hot-fix area 2664 sectors, block 8, data area 30104 from 2664,")) << out;
      EXPECT_EQ(1u, Count(out, "redirected 21=480\n")) << out;
      EXPECT_EQ(1u, Count(out, "redirected 21=4256\n")) << out;
      for (const char* member : {"1:1", "2:1"}) {
        out = Zkengine(std::string("--netware check ") + member, &status);
        EXPECT_EQ(0, status) << out;
        EXPECT_NE(std::string::npos, out.find(std::string(member) + ": no problems found")) << out;
      }
      for (const std::string& d : kMembers) {
        out = zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + ImagePath(d) + " 2>&1", &status);
        EXPECT_NE(std::string::npos, out.find("No errors detected")) << out;
      }
    }
  }
}

// A resize cut after the primary's last write and before the copy's first leaves the members with
// data areas of two sizes: the check of either member reports it (1484), and resizing the primary
// to the size it has now brings the copy after it.
TEST_F(NetWareMirrorSet, SetLeftApartIsReportedAndJoinedAgainThroughThePrimary) {
  struct Case {
    const char* what;
    const char* before;       // a resize of the whole set first (empty: none)
    std::uint32_t primary;    // the primary's size, reached alone
    const char* again;        // the resize run again
    std::string layout;
  };
  const Case cases[] = {
      {"shrink", "", 20480, "10M", "hot-fix area 416 sectors, block 8, data area 20064 from 416,"},
      {"grow", "10M", 30720, "max", "hot-fix area 416 sectors, block 8, data area 30304 from 416,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build("mirror");
    int status = -1;
    std::string out;
    if (*c.before) {
      out = Zkengine(std::string("--netware --yes resize 1:1 ") + c.before, &status);
      ASSERT_EQ(0, status) << out;
    }
    {
      zktest::ScriptedBridge bridge;
      zktest::BridgeInstall install{&bridge};
      std::vector<PI*> parts = Open(kMembers);
      ASSERT_EQ(2u, parts.size());
      FILESYSTEM* fs = nullptr;
      ASSERT_EQ(ZK_OK, OpenFileSystem(parts[0], &fs, 0, FS_NETWARE));
      auto* part = dynamic_cast<NETWPART_VOLUME*>(fs);
      ASSERT_NE(nullptr, part);
      ASSERT_EQ(ZK_OK, part->InitIfNeeded());
      NETWPART_LIMITS limits;
      ASSERT_EQ(ZK_OK, part->getResizeLimits(&limits));
      limits.SetSize(c.primary, 1);
      ASSERT_EQ(c.primary, limits.GetSize());
      // The primary alone, as the cut leaves it: its copy is never reached.
      part->setFollowsPrimary(true);
      ASSERT_EQ(ZK_OK, part->resize(&limits, false, nullptr));
      part->setFollowsPrimary(false);
      CloseFileSystem(fs);
      NwVolMgr::clear();
      zkLibClose();
    }
    for (const char* member : {"1:1", "2:1"}) {
      out = Zkengine(std::string("--netware check ") + member, &status);
      EXPECT_EQ(6, status) << out;
      EXPECT_NE(std::string::npos, out.find("1484")) << out;
    }
    out = Zkengine(std::string("--netware --yes resize 1:1 ") + c.again, &status);
    EXPECT_EQ(0, status) << out;
    ExpectSetWhole({c.layout});
  }
}

// Nothing is written on any member when one cannot follow or when a copy is asked for alone.
TEST_F(NetWareMirrorSet, RefusalsWriteNoMember) {
  struct Case {
    const char* what;
    const char* scenario;
    const char* args;
    const char* says;
    std::vector<std::string> disks = kMembers;
  };
  const Case cases[] = {
      // The copy's 31 redirected blocks do not fit the hot-fix area of 416 sectors the primary's
      // shrink plans; the primary alone could shrink.
      {"a copy whose hot-fix area cannot follow", "mirror_worn", "--netware --yes resize 1:1 10M",
       "error 511"},
      // Hot-fix areas of two sizes: one area size for both would move one member's segments.
      {"members whose hot-fix areas differ", "mirror_areas", "--netware --yes resize 1:1 10M", "error 511"},
      {"the copy resized on its own", "mirror", "--netware --yes resize 2:1 10M",
       "2:1 is a copy in a NetWare mirror set and is not resized on its own (engine code 40): resize the set's "
       "primary 1:1"},
      {"a segment of the copy resized on its own", "mirror", "--netware --yes resize 2:1 min --segment 1",
       "2:1 is a copy in a NetWare mirror set"},
      // The copy's disk is not open: it could not follow.
      {"the copy's disk not open", "mirror", "--netware --yes resize 1:1 10M", "error 1485", {"mirror_a"}},
      {"the copy's disk not open, a segment", "mirror", "--netware --yes resize 1:1 min --segment 0", "error 1485",
       {"mirror_a"}},
      // Members whose segments of one table index differ (a volume spanning them, not a mirror).
      {"a segment the copy does not hold alike", "spanning", "--netware --yes resize 1:1 max --segment 0",
       "error 1481", {"span_a", "span_b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.scenario);
    std::vector<std::uint64_t> before;
    for (const std::string& d : c.disks) before.push_back(zktest::FileChecksum(ImagePath(d)));
    int status = -1;
    const std::string out = Zkengine(c.args, &status, c.disks);
    EXPECT_NE(0, status) << out;
    EXPECT_NE(std::string::npos, out.find(c.says)) << out;
    for (std::size_t i = 0; i < c.disks.size(); ++i)
      EXPECT_EQ(before[i], zktest::FileChecksum(ImagePath(c.disks[i]))) << c.disks[i];
  }
}

}  // namespace
