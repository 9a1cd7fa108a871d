// zkengine list over a partition whose work was cut short (type 0x3C): a FAT resize and a NetWare
// move cut by the power-cut library, and a hand-made mark on a logical partition. The listing writes nothing, shows
// the partition as unfinished work and names the command that finishes or undoes it; that command,
// run as shown, leaves a partition that sfdisk and fsck.fat accept.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kDiskSectors = 131072;  // 64 MiB

class ZkengineListUnfinished : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "fsck.fat", "mcopy"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }

  // zkengine over the image, writable in the disk map; stdout and the exit status.
  std::string Zkengine(const std::string& image, const std::string& args, int* status,
                       const std::string& env = "") {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << image << " writable\n";
    return RunCommand(env + " ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " 2>/dev/null", status);
  }
  std::string PartitionType(const std::string& image, int n) {
    const std::string dump = RunCommand(kSbin + "sfdisk -d " + image);
    const std::string node = image + std::to_string(n) + " :";
    const std::size_t at = dump.find(node);
    if (at == std::string::npos) return "";
    const std::size_t type = dump.find("type=", at) + 5;
    return dump.substr(type, dump.find_first_of(",\n", type) - type);
  }
};

TEST_F(ZkengineListUnfinished, ACutResizeIsShownWithTheCommandThatFinishesIt) {
  const std::string image = Sfdisk("cut.img", "label: dos\\n,30M,6\\n,,83\\n", kDiskSectors);
  int status = -1;
  RunCommand(kSbin + "mkfs.fat --offset 2048 " + image + " 30720 >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status);
  const std::string file = dir_ / "data.bin";
  RunCommand("head -c 300000 /dev/urandom > " + file);
  for (const char* name : {"A.BIN", "B.BIN", "C.BIN"})
    RunCommand("mcopy -i " + image + "@@1M " + file + " ::" + name);
  const std::string sum = RunCommand("md5sum < " + file);
  const std::string saved = dir_ / "saved.img";
  RunCommand("cp " + image + " " + saved);

  // The first cut of the shrink that leaves the partition marked.
  bool marked = false;
  for (int at = 1; at <= 20 && !marked; ++at) {
    RunCommand("cp " + saved + " " + image);
    Zkengine(image, "--yes resize 1:1 20M", &status,
             "LD_PRELOAD=" ZK_TEST_BIN "/libzk_cut_preload.so ZK_CUT_FILE=" + image + " ZK_CUT_AT=" + std::to_string(at));
    marked = PartitionType(image, 1) == "3c";
  }
  ASSERT_TRUE(marked) << "no cut left the partition marked";

  const std::uint64_t before = zktest::FileChecksum(image);
  const std::string list = Zkengine(image, "list", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(before, zktest::FileChecksum(image)) << "the listing wrote";
  EXPECT_NE(std::string::npos, list.find(" 3c ")) << list;
  EXPECT_NE(std::string::npos, list.find("unfinished work")) << list;
  EXPECT_NE(std::string::npos, list.find("`zkengine check 1:1`")) << list;
  EXPECT_NE(std::string::npos, list.find("`zkengine delete 1:1`")) << list;
  // Only the marked partition gets the note.
  EXPECT_EQ(list.find("unfinished work"), list.rfind("unfinished work")) << list;

  // Run as shown: the partition is a whole FAT volume again with every file.
  Zkengine(image, "check 1:1", &status);
  EXPECT_EQ(0, status);
  // Finished (the smaller volume has fewer than 65536 sectors) or undone.
  const std::string type = PartitionType(image, 1);
  EXPECT_TRUE(type == "4" || type == "6") << type;
  RunCommand(kSbin + "sfdisk --verify " + image + " >/dev/null 2>&1", &status);
  EXPECT_EQ(0, status);
  const std::string part = dir_ / "part.img";
  std::string sectors = RunCommand(kSbin + "sfdisk -d " + image + " | sed -n 's/.*img1 : .*size= *\\([0-9]*\\).*/\\1/p'");
  while (!sectors.empty() && sectors.back() == '\n') sectors.pop_back();
  EXPECT_TRUE(sectors == "40960" || sectors == "61440") << sectors;
  RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=2048 count=" + sectors + " status=none");
  RunCommand(kSbin + "fsck.fat -n " + part + " >/dev/null 2>&1", &status);
  EXPECT_EQ(0, status);
  for (const char* name : {"A.BIN", "B.BIN", "C.BIN"})
    EXPECT_EQ(sum, RunCommand("mcopy -n -i " + part + " ::" + name + " - | md5sum")) << name;
  EXPECT_EQ(std::string::npos, Zkengine(image, "list", &status).find("unfinished"));
}

// A NetWare partition's move cut short: its check needs --netware, and the note says so.
TEST_F(ZkengineListUnfinished, ACutNetWareMoveNamesTheNetWareCheck) {
  if (!zktest::HaveTool("python3")) GTEST_SKIP() << "python3 is missing";
  const std::string built = dir_ / "built";
  int status = -1;
  const std::string out = RunCommand("python3 " ZK_NETWARE_BUILDER " build classic " + built + " 2>&1", &status);
  ASSERT_EQ(0, status) << out;
  const std::string saved = dir_ / "saved.img", image = dir_ / "nw.img";
  RunCommand("cp --sparse=always " + built + "/classic.img " + saved + " && truncate -s 32M " + saved);
  bool marked = false;
  for (int at = 1; at <= 20 && !marked; ++at) {
    RunCommand("cp --sparse=always " + saved + " " + image);
    Zkengine(image, "--yes --netware move 1:1 8192", &status,
             "LD_PRELOAD=" ZK_TEST_BIN "/libzk_cut_preload.so ZK_CUT_FILE=" + image + " ZK_CUT_AT=" + std::to_string(at));
    marked = PartitionType(image, 1) == "3c";
  }
  ASSERT_TRUE(marked) << "no cut left the partition marked";
  const std::string list = Zkengine(image, "list", &status);
  EXPECT_NE(std::string::npos, list.find("`zkengine --netware check 1:1`")) << list;
  Zkengine(image, "--netware check 1:1", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ("65", PartitionType(image, 1));
  RunCommand(kSbin + "sfdisk --verify " + image + " >/dev/null 2>&1", &status);
  EXPECT_EQ(0, status);
}

TEST_F(ZkengineListUnfinished, AMarkedLogicalPartitionIsNamedByItsNumber) {
  const std::string image = Sfdisk("mark.img", "label: dos\\n,20M,6\\n,,5\\n,10M,3c\\n,,83\\n", kDiskSectors);
  int status = -1;
  RunCommand(kSbin + "mkfs.fat --offset 2048 " + image + " 20480 >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status);
  const std::uint64_t before = zktest::FileChecksum(image);
  const std::string list = Zkengine(image, "list", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(before, zktest::FileChecksum(image));
  EXPECT_NE(std::string::npos, list.find("`zkengine check 1:5`")) << list;
  EXPECT_NE(std::string::npos, list.find("`zkengine delete 1:5`")) << list;
  EXPECT_EQ(list.find("unfinished work"), list.rfind("unfinished work")) << list;

  // Nothing under the mark to finish: deleting it, as shown, leaves tables sfdisk accepts.
  Zkengine(image, "--yes delete 1:5", &status);
  EXPECT_EQ(0, status);
  RunCommand(kSbin + "sfdisk --verify " + image + " >/dev/null 2>&1", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(std::string::npos, RunCommand(kSbin + "sfdisk -d " + image).find("type=3c"));
  EXPECT_EQ(std::string::npos, Zkengine(image, "list", &status).find("unfinished"));
}

}  // namespace
