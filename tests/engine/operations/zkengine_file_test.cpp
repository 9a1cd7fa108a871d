// zkengine file on an sfdisk-default disk whose second partition is FAT (mkfs.fat, filled by
// mtools): files read and written by partition path, checked with mtype.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

class ZkengineFile : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "mtype", "sfdisk"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    image_ = Sfdisk("disk.img", "label: dos\\n,8MiB,83\\n,,0e\\n", 48 * 2048);
    // The second partition starts where the first 8 MiB after the 1 MiB gap end.
    int status = -1;
    RunCommand(kSbin + "mkfs.fat --offset 18432 " + image_ + " " + std::to_string((48 * 2048 - 18432) / 2) +
                   " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status);
    std::ofstream(dir_ / "boot.ini") << "[boot loader]\r\ntimeout=30\r\n";
    ASSERT_EQ("", Mtools("mcopy " + dir_ / "boot.ini" + " ::BOOT.INI"));
    std::ofstream(dir_ / "disks.map") << image_ << " rw\n";
  }
  std::string Mtools(const std::string& command) {
    return RunCommand("MTOOLS_SKIP_CHECK=1 " + command.substr(0, command.find(' ')) + " -i " + image_ + "@@" +
                      std::to_string(18432 * 512) + command.substr(command.find(' ')) + " 2>&1");
  }
  int Engine(const std::string& args, std::string* out) {
    int status = -1;
    *out = RunCommand("ZK_DISKMAP=" + dir_ / "disks.map" + " " ZK_TEST_BIN "/zkengine file " + args + " 2>&1", &status);
    return status;
  }
  std::string image_;
};

TEST_F(ZkengineFile, ReadsAndWritesByPartitionPath) {
  std::string out;
  ASSERT_EQ(0, Engine("volumes", &out)) << out;
  EXPECT_EQ("\\\\.\\disk1.part2\n", out);
  ASSERT_EQ(0, Engine("cat '\\\\.\\disk1.part2\\BOOT.INI'", &out)) << out;
  EXPECT_EQ("[boot loader]\r\ntimeout=30\r\n", out);

  std::ofstream(dir_ / "new.ini") << "[boot loader]\r\ndefault=C:\\\r\n";
  ASSERT_EQ(0, Engine("put '\\\\.\\disk1.part2\\boot.ini' " + dir_ / "new.ini", &out)) << out;
  EXPECT_EQ("[boot loader]\r\ndefault=C:\\\r\n", Mtools("mtype ::BOOT.INI"));
  ASSERT_EQ(0, Engine("put '\\\\.\\disk1.part2\\NOTES.TXT' " + dir_ / "new.ini", &out)) << out;
  EXPECT_EQ("[boot loader]\r\ndefault=C:\\\r\n", Mtools("mtype ::NOTES.TXT"));
  ASSERT_EQ(0, Engine("ls '\\\\.\\disk1.part2\\'", &out)) << out;
  EXPECT_EQ("BOOT.INI\nNOTES.TXT\n", out);

  // A missing file, a Linux partition and a path of no partition say what is wrong.
  EXPECT_NE(0, Engine("cat '\\\\.\\disk1.part2\\NONE.TXT'", &out));
  EXPECT_NE(std::string::npos, out.find("cannot be opened")) << out;
  EXPECT_NE(0, Engine("cat '\\\\.\\disk1.part1\\etc\\fstab'", &out));
  EXPECT_NE(0, Engine("cat /etc/fstab", &out));
  EXPECT_NE(std::string::npos, out.find("no partition path")) << out;
}

// A listing that cannot be made says why and fails: a partition that holds ext2 (mke2fs at its
// defaults), one that does not exist, a path that is a file or names nothing. An empty directory
// lists nothing and succeeds.
TEST_F(ZkengineFile, ListingWhatIsNoDirectoryFailsWithItsReason) {
  if (!zktest::HaveTool("mke2fs")) GTEST_SKIP() << "mke2fs is not installed";
  const std::string ext2 = dir_ / "ext2.img";
  int status = -1;
  RunCommand("truncate -s 8M " + ext2 + " && " + kSbin + "mke2fs -q -F -t ext2 " + ext2 + " >/dev/null 2>&1 && dd if=" +
                 ext2 + " of=" + image_ + " bs=1M seek=1 conv=notrunc status=none",
             &status);
  ASSERT_EQ(0, status);
  ASSERT_EQ("", Mtools("mmd ::EMPTY"));
  const struct {
    const char* path;
    const char* why;
  } cases[] = {
      {"'\\\\.\\disk1.part1\\'", "holds no FAT or NTFS volume"},
      {"'\\\\.\\disk1.part3\\'", "names no partition"},
      {"'\\\\.\\disk2.part1\\'", "names no partition"},
      {"'\\\\.\\disk1.part2\\BOOT.INI'", "is no directory"},
      {"'\\\\.\\disk1.part2\\NODIR'", "is no directory"},
  };
  std::string out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(1, Engine(std::string("ls ") + c.path, &out)) << out;
    EXPECT_NE(std::string::npos, out.find(c.why)) << out;
  }
  EXPECT_EQ(0, Engine("ls '\\\\.\\disk1.part2\\EMPTY'", &out)) << out;
  EXPECT_EQ("", out);
}

}  // namespace
