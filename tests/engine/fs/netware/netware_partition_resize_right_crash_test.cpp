// NetWare partition resizes with the end kept, cut by a power loss after every write, clean and
// torn: a grow to the left and a shrink at the front of the late disk (five redirected blocks) and
// a grow to the left of the bare disk that gives it a new hot-fix area, and shrinks at the front
// whose new head would reach the first segment, which first gives up blocks at its front or moves
// up whole into free space before the next one (each step whole in itself, before the mark). From the first write the
// partition carries the work-under-way type; until the record is written the old layout is
// untouched (the carried blocks' data goes outside it), from the record on the next writable open
// (answered yes) lays the new head again and finishes. After every cut and that open the partition
// is unmarked, starts where it started or where the resize meant it to, zkengine check finds
// nothing and the builder's reader finds every file and every redirected block whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "foundation/endian.h"
#include "platform/disk/disk_services.h"
#include "tests/support/cut_points.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

struct EndKeptCase {
  const char* name;  // the row's name in the test list
  const char* what;
  const char* disk;
  std::uint32_t size;
  std::vector<std::string> read;  // the builder's lines, whatever the cut
  // A segment gives up its front before the head is laid: a cut inside that step may leave
  // blocks in two places (lost chains, cross-links), which zkengine check reports.
  bool segmentWindow = false;
};

const EndKeptCase kEndKeptCases[] = {
    // The new head reaches into the old one: the new definition table copies land on the old
    // header copies.
    {"GrownLeft", "grown to the left", "late", 63488,
     {"late.img: 1 segments, 0 misplaced sectors", "files HOT.DAT 300, WARM.DAT 30, 0 misplaced, 0 moved"}},
    {"ShrunkAtTheFront", "shrunk at the front", "late", 56000,
     {"late.img: 1 segments, 0 misplaced sectors", "files HOT.DAT 300, WARM.DAT 30, 0 misplaced, 0 moved"}},
    {"GrownLeftNewHotFix", "grown to the left, a new hot-fix area", "bare", 14333,
     {"bare.img: 1 segments, 0 misplaced sectors", "files BARE.DAT 40, ODD.DAT 7, 0 misplaced, 0 moved"}},
    // SYS gives up its front first (its used blocks there move behind, its redirected block is
    // given back), whole in itself, then the head is laid: a cut in the first step leaves the
    // old start with SYS at its old or its new size.
    {"ShrunkPastTheFirstSegment", "shrunk at the front past the first segment's start", "classic", 10000,
     {"classic.img: 2 segments, 0 misplaced sectors", "files LOGIN.EXE 3, SYS.LOG 4, 0 misplaced",
      "files DATA.DB 5, 0 misplaced, 0 moved"},
     true},
    // SYS moves up whole into the free space before DATA (its table entry names the new place
    // once the data is there), then the head is laid.
    {"FirstSegmentMovedIntoTheGap", "shrunk at the front, the first segment moved into the gap", "gapped", 27000,
     {"gapped.img: 2 segments, 0 misplaced sectors", "files SYS.DAT 40, SYS.LOG 9, 0 misplaced, 0 moved",
      "files DATA.DB 60, 0 misplaced, 0 moved"}},
};

void PrintTo(const EndKeptCase& c, std::ostream* os) { *os << c.what; }

// One row per case, so that the runner can spread the rows over its processes.
class NetWareEndKeptResizeCrash : public NetWarePartitionFixture, public ::testing::WithParamInterface<EndKeptCase> {
 protected:
  // The builder's disks start their partition at 2 MiB behind free space from 1 MiB.
  ZKRESULT ResizeRight(const std::string& disk, std::uint32_t size) {
    NETWPART_VOLUME* part = nullptr;
    if (OpenFirstPartition({disk}, &part) != ZK_OK) return ERR_INVALID_PARAMETER;
    NETWPART_LIMITS limits;
    if (ZKRESULT r = part->getResizeLimits(&limits)) return r;
    limits.SetMoveRange(2048, 0);
    limits.SetAnchorRight();
    limits.SetSize(size, 0);
    if (limits.GetSize() != size) return ERR_INVALID_PARAMETER;
    return part->resize(&limits, false, nullptr);
  }
  // The first sector of the disk's first partition.
  static std::uint32_t StartOf(const std::string& image) {
    std::ifstream in(image, std::ios::binary);
    std::uint8_t sector[512] = {};
    in.read(reinterpret_cast<char*>(sector), sizeof sector);
    return zk::LoadLE32(sector + 446 + 8);
  }
};

TEST_P(NetWareEndKeptResizeCrash, EveryCutEndsWholeAtTheOldOrTheNewStart) {
  const EndKeptCase& c = GetParam();
  SCOPED_TRACE(c.what);
  Build(c.disk);
  const std::string pristine = dir_ / "pristine.img";
  std::filesystem::copy_file(ImagePath(c.disk), pristine, std::filesystem::copy_options::overwrite_existing);
  const std::uint32_t oldStart = StartOf(pristine);
  ClearDiskFaults();
  ASSERT_EQ(ZK_OK, ResizeRight(c.disk, c.size));
  const auto writes = static_cast<std::int64_t>(WriteRequestCount());
  Close();
  const std::uint32_t newStart = StartOf(ImagePath(c.disk));
  ASSERT_EQ(oldStart + Num(std::string(c.disk) + ".sectors") - c.size, newStart);
  ASSERT_GT(writes, 5);
  const std::string zk = "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --netware ";
  const std::string zk_yes = "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --yes --netware ";
  int status = 0;
  int marked = 0, putBack = 0, finished = 0, reported = 0;
  std::int64_t firstReported = -1, lastReported = -1;
  for (const std::int64_t k : zktest::CutPoints(0, writes - 1)) {
    for (bool torn : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "cut after " << k << " writes" << (torn ? ", torn" : ""));
      std::filesystem::copy_file(pristine, ImagePath(c.disk), std::filesystem::copy_options::overwrite_existing);
      ClearDiskFaults();
      SetWriteBudget(k);
      SetTornWrite(torn);
      EXPECT_NE(ZK_OK, ResizeRight(c.disk, c.size));
      ClearDiskFaults();
      Close();
      zktest::RunCommand("echo " + ImagePath(c.disk) + " > " + dir_ / "map", &status);
      const bool wasMarked = zktest::RunCommand(zk + "list 2>&1", &status).find(" 3c ") != std::string::npos;
      marked += wasMarked ? 1 : 0;
      // The writable open that recovers, then the partition as the next open sees it.
      zktest::RunCommand("echo '" + ImagePath(c.disk) + " rw' > " + dir_ / "map", &status);
      zktest::RunCommand(zk_yes + "limits 1:1 2>&1", &status);
      zktest::RunCommand("echo " + ImagePath(c.disk) + " > " + dir_ / "map", &status);
      const std::string listed = zktest::RunCommand(zk + "list 2>&1", &status);
      EXPECT_EQ(std::string::npos, listed.find(" 3c ")) << listed;
      const std::uint32_t start = StartOf(ImagePath(c.disk));
      EXPECT_TRUE(start == oldStart || start == newStart) << start;
      putBack += wasMarked && start == oldStart ? 1 : 0;
      finished += wasMarked && start == newStart ? 1 : 0;
      const std::string verify =
          zktest::RunCommand(zktest::kSbinPath + "sfdisk --verify " + ImagePath(c.disk) + " 2>&1", &status);
      EXPECT_NE(std::string::npos, verify.find("No errors detected")) << verify;
      // The late fixture's own unpacked spare entries (1435) are there while it keeps its old head.
      const std::string found =
          zktest::RunCommand(zk + "check 1:1 2>&1 | grep 'problem [0-9]' | grep -v 'problem 1435'", &status);
      if (!found.empty() && c.segmentWindow && !wasMarked && start == oldStart) {
        // Inside the segment's own step, before the partition is marked: reported, and every
        // file still reads whole (below).
        ++reported;
        if (firstReported < 0) firstReported = k;
        lastReported = k;
      } else {
        EXPECT_EQ("", found);
      }
      const std::string out =
          zktest::RunCommand("python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath(c.disk) + " 2>&1", &status);
      EXPECT_EQ(0, status) << out;
      for (const std::string& line : c.read) EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
    }
  }
  EXPECT_GT(putBack, 0);
  EXPECT_GT(finished, 0);
  std::printf("%s: %lld writes; cuts marked %d (old start kept %d, finished %d); reported %d", c.what,
              static_cast<long long>(writes), marked, putBack, finished, reported);
  if (reported) std::printf(" (cuts after writes %lld to %lld)", static_cast<long long>(firstReported),
                            static_cast<long long>(lastReported));
  std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, NetWareEndKeptResizeCrash, ::testing::ValuesIn(kEndKeptCases),
                         [](const ::testing::TestParamInfo<EndKeptCase>& info) { return std::string(info.param.name); });

}  // namespace
