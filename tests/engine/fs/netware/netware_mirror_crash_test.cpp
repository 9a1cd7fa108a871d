// A mirror set's shrink (the primary, then its copy) cut by a power loss after every write, clean
// and torn. Each member's own change is recovered by the next writable open; after it neither
// member is marked, each reads whole (every file of both volumes on each member), and zkengine
// check of the members finds nothing, or only that their data areas differ (1484) when the cut
// fell between the primary's change and the copy's end. Resizing the primary again then brings the
// set together: both members alike, clean, every file whole.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/fs/filesystem.h"
#include "engine/fs/netware/netw_limits.h"
#include "engine/fs/netware/netwpart_volume.h"
#include "engine/fs/netware/nw_volmgr.h"
#include "platform/disk/disk_services.h"
#include "tests/support/cut_points.h"
#include "tests/engine/fs/netware/netware_test_support.h"
#include "tests/foundation/scripted_bridge.h"

namespace {

const std::vector<std::string> kMembers = {"mirror_a", "mirror_b"};
constexpr std::uint32_t kShrunk = 20480;

class NetWareMirrorCrash : public NetWarePartitionFixture {
 protected:
  ZKRESULT Shrink() {
    NETWPART_VOLUME* part = nullptr;
    if (OpenFirstPartition(kMembers, &part) != ZK_OK) return ERR_INVALID_PARAMETER;
    NETWPART_LIMITS limits;
    if (ZKRESULT r = part->getResizeLimits(&limits)) return r;
    limits.SetSize(kShrunk, 1);
    if (limits.GetSize() != kShrunk) return ERR_INVALID_PARAMETER;
    return part->resize(&limits, false, nullptr);
  }
  // Writes the disk map of both members, writable or not.
  void Map(bool writable) {
    std::string map;
    for (const std::string& d : kMembers) map += ImagePath(d) + (writable ? " rw\n" : "\n");
    int status = 0;
    zktest::RunCommand("printf '" + map + "' > " + dir_ / "map", &status);
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(NetWareMirrorCrash, EveryCutEndsWholeOrReportedAndJoinsAgain) {
  Build("mirror");
  std::vector<std::string> pristine;
  for (const std::string& d : kMembers) {
    pristine.push_back(dir_ / (d + ".pristine"));
    std::filesystem::copy_file(ImagePath(d), pristine.back(), std::filesystem::copy_options::overwrite_existing);
  }
  const auto restore = [&]() {
    for (std::size_t i = 0; i < kMembers.size(); ++i)
      std::filesystem::copy_file(pristine[i], ImagePath(kMembers[i]), std::filesystem::copy_options::overwrite_existing);
  };
  ClearDiskFaults();
  ASSERT_EQ(ZK_OK, Shrink());
  const auto writes = static_cast<std::int64_t>(WriteRequestCount());
  Close();
  ASSERT_GT(writes, 10);
  const std::string zk = "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --netware ";
  const std::string zkYes = "ZK_DISKMAP=" + dir_ / "map" + " " ZK_BIN_DIR "/zkengine --yes --netware ";
  const std::string reader =
      "python3 " ZK_NETWARE_BUILDER " check --moved " + ImagePath(kMembers[0]) + " " + ImagePath(kMembers[1]) + " 2>&1";
  int apart = 0, together = 0;
  for (const std::int64_t k : zktest::CutPoints(0, writes - 1)) {
    for (bool torn : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "cut after " << k << " writes" << (torn ? ", torn" : ""));
      restore();
      ClearDiskFaults();
      SetWriteBudget(k);
      SetTornWrite(torn);
      EXPECT_NE(ZK_OK, Shrink());
      ClearDiskFaults();
      Close();
      int status = 0;
      // The writable open that recovers, then the members as the next open sees them.
      Map(true);
      zktest::RunCommand(zkYes + "limits 1:1 2>&1", &status);
      Map(false);
      const std::string listed = zktest::RunCommand(zk + "list 2>&1", &status);
      EXPECT_EQ(std::string::npos, listed.find(" 3c ")) << listed;
      // Findings other than the members' data areas differing, and whether that one is reported.
      std::string found;
      bool reported = false;
      for (const char* member : {"1:1", "2:1"}) {
        const std::string checked = zktest::RunCommand(zk + "check " + member + " 2>&1", &status);
        reported = reported || checked.find("problem 1484") != std::string::npos;
        for (std::size_t at = checked.find("problem "); at != std::string::npos; at = checked.find("problem ", at + 1))
          if (at + 8 < checked.size() && std::isdigit(static_cast<unsigned char>(checked[at + 8])) &&
              checked.compare(at, 12, "problem 1484") != 0)
            found += checked.substr(at, 40) + "\n";
      }
      EXPECT_EQ("", found);
      std::string out = zktest::RunCommand(reader, &status);
      EXPECT_EQ(2u, Count(out, "files ONE.DAT 120, TWO.DAT 30, 0 misplaced")) << out;
      EXPECT_EQ(2u, Count(out, "files REC.DB 60, 0 misplaced")) << out;
      EXPECT_EQ(0u, Count(out, "misplaced sectors") - Count(out, " 0 misplaced sectors")) << out;
      // Members the check finds alike are alike for the reader too, and the other way round.
      EXPECT_EQ(reported, out.find("data areas equal") == std::string::npos) << out;
      ++(reported ? apart : together);
      // The primary resized again, from wherever the cut left it.
      Map(true);
      out = zktest::RunCommand(zkYes + "resize 1:1 10M 2>&1", &status);
      EXPECT_EQ(0, status) << out;
      out = zktest::RunCommand(reader, &status);
      EXPECT_EQ(0, status) << out;
      EXPECT_NE(std::string::npos, out.find("data areas equal")) << out;
      EXPECT_EQ(2u, Count(out, "hot-fix area 416 sectors, block 8, data area 20064 from 416,")) << out;
    }
  }
  EXPECT_GT(apart, 0);
  EXPECT_GT(together, 0);
  std::printf("mirror set shrink: %lld writes, cut left apart %d times, together %d times\n",
              static_cast<long long>(writes), apart, together);
}

}  // namespace
