// What zkengine says when something is wrong names the file, the partition and the fix: a cut image
// or a missing span file by its name, a partition that changed since it was imaged as a difference
// (not as a damaged image), a disk the map leaves read-only with the word `writable`; the least room
// a restore asks for is the room it then takes; and the window program's wording (its buttons, a
// view of the result) is said in the command line's own terms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

// The disk as zkengine numbers it, in one place.
const std::string kDisk = "1";

constexpr std::uint64_t kMiB = 2048;  // sectors

struct RUN {
  int status = -1;
  std::string out, err;
};

class ZkengineMessages : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "sha256sum"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
    // A 64 MiB FAT32 partition with 3 MB of data, and free space behind it (sfdisk's defaults).
    disk_ = Sfdisk("disk.img", ",64M,c\\n", 160 * kMiB);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F 32 --offset 2048 " + disk_ + " 65536 >/dev/null 2>&1 && head -c 3000000 " +
                   "/dev/urandom > " + dir_ / "data" + " && " + Mcopy(dir_ / "data", "::DATA.BIN"),
               &status);
    ASSERT_EQ(0, status);
  }

  std::string Mcopy(const std::string& from, const std::string& to) {
    return "MTOOLS_SKIP_CHECK=1 mcopy -o -i " + disk_ + "@@1048576 " + from + " " + to;
  }

  RUN Zk(const std::string& disk, const std::string& args, bool writable = true) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << disk << (writable ? " writable\n" : "\n");
    RUN r;
    const std::string err = dir_ / "zkengine.err";
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }

  // An empty disk with a table whose free space is `mib` MiB less the first MiB.
  std::string EmptyDisk(const std::string& name, std::uint64_t mib) { return Sfdisk(name, "label: dos\\n", mib * kMiB); }

  static std::string Sha(const std::string& path) { return RunCommand("sha256sum < " + path); }

  std::string disk_;
};

// A cut image and a missing span file are named; so is an image that is not there.
TEST_F(ZkengineMessages, ImageFilesThatAreMissingOrCutAreNamed) {
  const std::string whole = dir_ / "whole.zki", cut = dir_ / "cut.zki", spanned = dir_ / "spanned.zki";
  ASSERT_EQ(0, Zk(disk_, "image create " + whole + " --disk " + kDisk).status);
  RunCommand("head -c 1500000 " + whole + " > " + cut);
  ASSERT_EQ(0, Zk(disk_, "image create " + spanned + " --disk " + kDisk + " --span-size 1M").status);
  const std::string second = dir_ / "spanned.002";
  ASSERT_TRUE(std::filesystem::exists(second));
  std::filesystem::remove(second);
  struct CASE {
    std::string image;
    std::string says;
  } cases[] = {
      {cut, cut + " is cut short"},
      {spanned, "next span file " + second + " is missing"},
      {dir_ / "absent.zki", dir_ / "absent.zki: no such image file"},
  };
  for (const CASE& c : cases)
    for (const std::string action : {"verify", "restore"}) {
      const std::string before = Sha(disk_);
      const RUN r = Zk(disk_, "--yes image " + action + " " + c.image + " --disk " + kDisk);
      EXPECT_EQ(1, r.status) << action << " " << c.image << "\n" << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.says)) << action << " " << c.image << "\n" << r.err;
      EXPECT_EQ(before, Sha(disk_)) << action << " " << c.image;
    }
}

// A partition changed since it was imaged is a difference of the disk, and the image reads whole.
TEST_F(ZkengineMessages, VerifyOfAChangedPartitionSaysTheDiskDiffers) {
  const std::string image = dir_ / "p.zki";
  ASSERT_EQ(0, Zk(disk_, "image create " + image + " --disk " + kDisk).status);
  int status = -1;
  RunCommand("echo changed > " + dir_ / "note" + " && " + Mcopy(dir_ / "note", "::NOTE.TXT"), &status);
  ASSERT_EQ(0, status);
  const RUN r = Zk(disk_, "image verify " + image + " --disk " + kDisk);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("stored partition 1 differs from partition " + kDisk + ":1 on the disk"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("the image itself reads back whole")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("壊れています")) << "called the image damaged:\n" << r.err;
}

// A change of a disk the map does not mark writable names the disk and the option.
TEST_F(ZkengineMessages, ReadOnlyDiskNamesTheWritableOption) {
  const std::string before = Sha(disk_);
  for (const std::string args : {"--yes create " + kDisk + " fat 0 8M", "label " + kDisk + ":1 NEWNAME"}) {
    const RUN r = Zk(disk_, args, false);
    EXPECT_EQ(1, r.status) << args << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find("disk " + kDisk + " (" + disk_ + ") is not marked writable")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("\"" + disk_ + " writable\"")) << r.err;
  }
  EXPECT_EQ(before, Sha(disk_));
}

// The least room a refused restore names is room enough: a room of that size takes the image.
TEST_F(ZkengineMessages, RestoreTakesTheLeastRoomItAsksFor) {
  const std::string image = dir_ / "p.zki";
  ASSERT_EQ(0, Zk(disk_, "image create " + image + " --disk " + kDisk).status);
  const std::string small = EmptyDisk("small.img", 20);
  const std::string before = Sha(small);
  RUN r = Zk(small, "--yes image restore " + image + " --disk " + kDisk);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ(before, Sha(small)) << "a refused restore wrote";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(最低\s*([0-9.]+)\s*MB)"))) << r.err;
  const double least = std::stod(m[1]);
  EXPECT_GT(least, 32.0) << "a FAT32 volume needs its least cluster count";
  // The room asked for, on whole MiB, behind the first MiB the table keeps.
  const std::string enough = EmptyDisk("enough.img", static_cast<std::uint64_t>(least + 0.999) + 1);
  r = Zk(enough, "--yes image restore " + image + " --disk " + kDisk);
  EXPECT_EQ(0, r.status) << r.err;
  r = Zk(enough, "image verify " + image + " --disk " + kDisk);
  EXPECT_NE(0, r.status) << "the restored partition was shrunk, so it is no copy byte for byte";
  const std::string fsck = RunCommand("dd if=" + enough + " of=" + dir_ / "part" + " bs=1M skip=1 status=none && " +
                                      kSbin + "fsck.fat -n " + dir_ / "part" + " >/dev/null 2>&1 || echo damaged");
  EXPECT_EQ("", fsck);
}

// The window program's questions about its view, and its buttons, are said in the command line's
// terms.
TEST_F(ZkengineMessages, WindowWordingIsSaidInCommandLineTerms) {
  const std::string image = dir_ / "p.zki";
  ASSERT_EQ(0, Zk(disk_, "image create " + image + " --disk " + kDisk).status);
  const std::string target = EmptyDisk("target.img", 96);
  const RUN r = Zk(target, "--no image restore " + image + " --disk " + kDisk);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("the image was restored; zkengine list shows its partitions")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("結果を見ますか")) << r.err;
}

}  // namespace
