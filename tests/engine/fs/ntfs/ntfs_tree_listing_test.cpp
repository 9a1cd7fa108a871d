// zkengine ntfs ls and get over the tree volumes (512 B, 4 KiB and 64 KiB clusters): the recursive
// listing holds the paths that ntfsls -a -s -R and fls -r show, and every file read equals ntfscat.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/engine/fs/ntfs/ntfs_tree_fixture.h"

namespace {

using Paths = std::set<std::string>;

// A path is the volume's own when one of its names starts with '$'.
bool IsSystemPath(const std::string& path) { return path.find("/$") != std::string::npos; }

class NtfsTreeListing : public zktest::NtfsTreeFixture, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override { MakeTree(GetParam()); }

  std::string Zk(const std::string& args, int* status = nullptr) {
    return zktest::RunCommand("ZK_DISKS=" + disk_ + " " + std::string(ZK_TEST_BIN) + "/zkengine ntfs " + args +
                                  " 2>/dev/null",
                              status);
  }
  // zkengine's listing: "d - PATH" / "f SIZE PATH" lines; files only when asked.
  Paths ZkPaths(const std::string& listing, bool filesOnly = false) {
    Paths out;
    std::istringstream in(listing);
    std::string kind, size, line;
    while (in >> kind >> size && std::getline(in, line))
      if (!filesOnly || kind == "f") out.insert(line.substr(1));
    return out;
  }
  // ntfsls -R: a "DIR:" line, then its names, then an empty line.
  Paths NtfslsPaths(const std::string& listing) {
    Paths out;
    std::istringstream in(listing);
    std::string line, dir;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line.back() == ':' && line[0] == '/') {
        dir = line.substr(0, line.size() - 1);
        if (dir == "/") dir.clear();
        continue;
      }
      if (line == "." || line == "..") continue;
      const std::string path = dir + "/" + line;
      if (!IsSystemPath(path)) out.insert(path);
    }
    return out;
  }
  // fls -r -p: "TYPE INODE:\tPATH"; streams carry ':' after the name, deleted entries a '*'.
  Paths FlsPaths(const std::string& listing) {
    Paths out;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos || line.find(" * ") != std::string::npos) continue;
      const std::string path = "/" + line.substr(tab + 1);
      if (!IsSystemPath(path) && path.find(':') == std::string::npos) out.insert(path);
    }
    return out;
  }
};

TEST_P(NtfsTreeListing, RecursiveListingEqualsNtfslsAndFls) {
  if (!Ready()) return;
  int status = -1;
  const Paths ours = ZkPaths(Zk("ls 1:1 / -r", &status));
  ASSERT_EQ(0, status);
  EXPECT_EQ(5000u + 23u, ours.size());  // 5,000 in /big, the deep tree, the data files
  EXPECT_EQ(NtfslsPaths(Tool("ntfsls -a -s -R " + part_)), ours);
  EXPECT_EQ(FlsPaths(Tool("fls -r -p " + part_)), ours);
  // A subtree, named with backslashes and a drive letter.
  EXPECT_EQ((Paths{"/a/b/c/d/e/f/g/h/i/j/k/l/leaf.txt"}), ZkPaths(Zk("ls 1:1 'C:\\a\\b\\c\\d\\e\\f\\g\\h\\i\\j\\k\\l'")));
}

TEST_P(NtfsTreeListing, EveryFileReadEqualsNtfscat) {
  if (!Ready()) return;
  int status = -1;
  const Paths files = ZkPaths(Zk("ls 1:1 / -r", &status), true);
  ASSERT_EQ(0, status);
  std::size_t compared = 0;
  for (const std::string& path : files) {
    // Of the 5,000 empty files a sample is enough.
    if (path.rfind("/big/", 0) == 0 && path.compare(path.size() - 2, 2, "77") != 0) continue;
    const std::string expected = Tool("ntfscat " + part_ + " '" + path + "'");
    EXPECT_TRUE(expected == Zk("get 1:1 '" + path + "'", &status)) << path;
    EXPECT_EQ(0, status) << path;
    ++compared;
  }
  EXPECT_EQ(50u + 9u, compared);
  // A file written to a host file is the same.
  Zk("get 1:1 /data/r300000 " + dir_.path() + "/out", &status);
  EXPECT_EQ(0, status);
  EXPECT_TRUE(zktest::ReadWholeFile(src_ + "/r300000") == zktest::ReadWholeFile(dir_.path() + "/out"));
}

TEST_P(NtfsTreeListing, BadPathsFailWithTheirCodes) {
  if (!Ready()) return;
  struct Case {
    const char* args;
    int status;
  } cases[] = {
      {"get 1:1 /nothing", 1},
      {"get 1:1 '/a:UPPER.TXT'", 1},  // never the root's UPPER.TXT
      {"get 1:1 /a", 1},              // a directory
      {"ls 1:1 /UPPER.TXT", 1},
      {"ls 1:1 '/a*'", 1},
  };
  for (const Case& c : cases) {
    int status = -1;
    EXPECT_EQ("", Zk(c.args, &status)) << c.args;
    EXPECT_EQ(c.status, status) << c.args;
  }
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsTreeListing, ::testing::Values(512u, 4096u, 65536u));

}  // namespace
