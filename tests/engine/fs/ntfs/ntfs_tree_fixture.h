// An NTFS volume with a directory tree (make_ntfs_tree.sh), made once per cluster size for the whole
// test program and copied into each test's folder: part.img for the ntfs-3g and sleuthkit tools
// and disk.img, an sfdisk-default disk with the partition at 1 MiB, for the engine.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"
#include "tests/foundation/code_page_fixture.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace zktest {

class NtfsTreeFixture : public NtfsDiskFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(LoadStandardCodePages()); }

  // The tree volume of that cluster size in this test's folder. Skips without the tools or FUSE.
  void MakeTree(std::uint32_t cluster) {
    for (const char* t : {"sfdisk", "mkntfs", "ntfscp", "ntfs-3g", "python3"})
      if (!HaveTool(t)) GTEST_SKIP() << t << " is not installed (see tools/debian-packages)";
    static std::map<std::uint32_t, std::unique_ptr<TempDir>> made;
    static std::map<std::uint32_t, int> status;
    if (!made.count(cluster)) {
      made[cluster] = std::make_unique<TempDir>();
      int s = 0;
      const std::string out = RunCommand("sh " + std::string(ZK_SOURCE_DIR) + "/tests/engine/fs/ntfs/make_ntfs_tree.sh" + " " + made[cluster]->path() + " " +
                                             std::to_string(cluster) + " 2>&1",
                                         &s);
      status[cluster] = s;
      if (s != 0 && s != 77) ADD_FAILURE() << out;
    }
    if (status[cluster] == 77) GTEST_SKIP() << "the ntfs-3g driver cannot mount here (no FUSE)";
    ASSERT_EQ(0, status[cluster]);
    src_ = made[cluster]->path() + "/src";
    disk_ = dir_ / "disk.img";
    part_ = dir_ / "part.img";
    int s = 0;
    const std::string out = RunCommand("set -e; cd " + dir_.path() + "; cp --sparse=always " + made[cluster]->path() +
                                           "/part.img part.img; truncate -s 49M disk.img;"
                                           " printf 'label: dos\\n,,7\\n' | " + kNtfsSbinPath + "sfdisk -q disk.img 2>&1",
                                       &s);
    ASSERT_EQ(0, s) << out;
    PlacePartition();
  }
  // A host tool's output on this test's part.img (stderr dropped).
  std::string Tool(const std::string& command) {
    return RunCommand(kNtfsSbinPath + command + " 2>/dev/null");
  }

  std::string src_;
};

}  // namespace zktest
