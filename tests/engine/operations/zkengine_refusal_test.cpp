// What zkengine refuses it refuses before its first write: on disks laid out by sfdisk with its
// defaults and volumes made by mkfs.fat and mke2fs with theirs, every refused operation leaves each
// disk image byte for byte as it was (sha256) and says why. And `resize max` gives each partition
// of such a disk the largest size `limits` reports, its volume clean for fsck.fat and its files
// unchanged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kMiB = 2048;  // sectors

struct RUN {
  int status = -1;
  std::string out, err;
};

struct EXTENT {
  std::uint64_t start = 0, size = 0;
};

class ZkengineRefusal : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mke2fs", "mcopy", "fsck.fat", "sha256sum"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }

  static EXTENT Partition(const std::string& image, int n) {
    const std::string dump = RunCommand(kSbin + "sfdisk -d " + image + " 2>/dev/null");
    std::smatch m;
    const std::regex line(image + std::to_string(n) + " : start=\\s*(\\d+), size=\\s*(\\d+)");
    EXTENT e;
    if (std::regex_search(dump, m, line)) {
      e.start = std::stoull(m[1]);
      e.size = std::stoull(m[2]);
    }
    return e;
  }

  std::string At(const std::string& image, const EXTENT& e) { return image + "@@" + std::to_string(e.start * 512); }

  // A FAT volume as mkfs.fat makes it over partition n, with a few files of known contents.
  void MakeFat(const std::string& image, int n, int bits) {
    const EXTENT e = Partition(image, n);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F " + std::to_string(bits) + " --offset " + std::to_string(e.start) + " " + image +
                   " " + std::to_string(e.size / 2) + " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status);
    const std::string data = dir_ / "data";
    RunCommand("head -c 3000000 /dev/urandom > " + data + " && mcopy -i " + At(image, e) + " " + data +
                   " ::DATA.BIN && echo note | mcopy -i " + At(image, e) + " - ::NOTE.TXT",
               &status);
    ASSERT_EQ(0, status);
  }

  // An ext2 volume as mke2fs makes it (with `options` added), written into partition n.
  void MakeExt2(const std::string& image, int n, const std::string& options = "") {
    const EXTENT e = Partition(image, n);
    const std::string part = dir_ / "ext2.img";
    int status = -1;
    RunCommand("truncate -s " + std::to_string(e.size * 512) + " " + part + " && " +  kSbin + "mke2fs -q -F -t ext2 " +
                   options + " " + part + " >/dev/null 2>&1 && dd if=" + part + " of=" + image + " bs=512 seek=" +
                   std::to_string(e.start) + " conv=notrunc status=none && rm " + part,
               &status);
    ASSERT_EQ(0, status);
  }

  // A 256 MiB disk: FAT16, FAT32 and ext2 partitions one after the other, the last to the end.
  std::string ThreeVolumes(const std::string& name) {
    const std::string image = Sfdisk(name, ",64M,6\\n,96M,c\\n,,83\\n", 256 * kMiB);
    MakeFat(image, 1, 16);
    MakeFat(image, 2, 32);
    MakeExt2(image, 3);
    return image;
  }

  RUN Zk(const std::vector<std::string>& disks, const std::string& args) {
    const std::string map = dir_ / "disks.map";
    {
      std::ofstream out(map);
      for (const std::string& d : disks) out << d << " writable\n";
    }
    RUN r;
    const std::string err = dir_ / "zkengine.err";
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }

  static std::string Sha(const std::string& path) { return RunCommand("sha256sum < " + path); }

  std::string FsckFat(const std::string& image, const EXTENT& e) {
    const std::string part = dir_ / "part.img";
    RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=" + std::to_string(e.start) +
               " count=" + std::to_string(e.size) + " status=none");
    int status = -1;
    const std::string out = RunCommand(kSbin + "fsck.fat -n " + part + " 2>&1", &status);
    return status == 0 ? "" : out;
  }
};

// Each refusal leaves every disk of the run as it was and names its reason on stderr.
TEST_F(ZkengineRefusal, RefusedOperationsLeaveEveryByte) {
  const std::string three = ThreeVolumes("three.img");
  // One ext2 partition with room behind it, where only a resize could use the room; its journal
  // is a feature the engine does not carry.
  const std::string roomy = Sfdisk("roomy.img", ",64M,83\\n", 128 * kMiB);
  MakeExt2(roomy, 1, "-O has_journal");
  // A disk too small for the FAT16 volume's data, and one whose whole space is free.
  const std::string small = Sfdisk("small.img", ",,c\\n", 2 * kMiB);
  // A partition of 300 sectors, too small for an HPFS or NTFS volume or a swap area.
  const std::string tiny = Sfdisk("tiny.img", ",300,7\\n", 2 * kMiB);
  const std::string bare = dir_ / "bare.img";
  zktest::MakeImage(bare, 2 * kMiB, false);
  const std::string image = dir_ / "fat16.zki";
  {
    const RUN made = Zk({three}, "image create " + image + " --disk 1 --part 1");
    ASSERT_EQ(0, made.status) << made.out << made.err;
  }
  const std::string empty = dir_ / "empty.img";
  zktest::MakeImage(empty, 256 * kMiB, false);

  struct CASE {
    const char* what;
    std::vector<std::string> disks;
    std::string args;
    const char* says;  // on stderr
  };
  const std::vector<CASE> cases = {
      {"NTFS format of 300 sectors", {tiny}, "--yes format 1:1 ntfs", "error 1048"},
      {"HPFS format of 300 sectors", {tiny}, "--yes format 1:1 hpfs", "error 1048"},
      {"FAT16 layout with too many clusters", {three}, "--yes format 1:1 --fs fat16 --cluster-size 512",
       "error 2006"},
      {"FAT32 layout with too few clusters", {three}, "--yes format 1:2 --fs fat32 --cluster-size 65536",
       "error 2026"},
      {"FAT16 beyond its limits", {three}, "--yes resize 1:1 200000", "outside what 1:1 may become"},
      {"FAT32 below its limits", {three}, "--yes resize 1:2 1000", "outside what 1:2 may become"},
      {"ext2 with features the engine does not read, grown", {roomy}, "--yes resize 1:1 max", "error 510"},
      {"restore onto a full disk", {small}, "--yes image restore " + image + " --disk 1", "has no free space"},
      {"restore over too small a partition", {small}, "--yes image restore " + image + " --disk 1 --target 1",
       "error 982"},
      {"restore onto a disk too small", {bare}, "--yes image restore " + image + " --disk 1", "error 982"},
      {"copy of ext2 with features the engine does not read, to another size", {roomy, empty},
       "--yes copy 1:1 --to-disk 2 --size 300000", "error 510"},
      {"copy of ext2 smaller than its data", {three, empty}, "--yes copy 1:3 --to-disk 2 --size 4000",
       "4000 are too few"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> before;
    for (const std::string& d : c.disks) before.push_back(Sha(d));
    const RUN r = Zk(c.disks, c.args);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    for (std::size_t i = 0; i < c.disks.size(); ++i) EXPECT_EQ(before[i], Sha(c.disks[i])) << c.disks[i];
  }
}

// resize max on each partition of the sfdisk disk: the ones between others keep their size and
// nothing is written; on a disk with room behind, FAT16 and FAT32 volumes grow to the largest size
// limits reports, fsck.fat finds them clean and the files read back unchanged.
TEST_F(ZkengineRefusal, ResizeMaxTakesTheSizeLimitsReports) {
  const std::string three = ThreeVolumes("three.img");
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const std::string before = Sha(three);
    const std::string part = "1:" + std::to_string(n);
    const RUN limits = Zk({three}, "limits " + part);
    ASSERT_EQ(0, limits.status) << limits.err;
    const RUN r = Zk({three}, "--yes resize " + part + " max");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("the size stays")) << r.out;
    EXPECT_EQ(before, Sha(three));
  }

  struct GROW {
    int bits;
    const char* type;
  };
  for (const GROW& g : {GROW{16, "6"}, GROW{32, "c"}}) {
    SCOPED_TRACE(g.bits);
    const std::string image = Sfdisk("grow.img", std::string(",64M,") + g.type + "\\n", 192 * kMiB);
    MakeFat(image, 1, g.bits);
    const std::string data = dir_ / "data";
    const std::string sumBefore = RunCommand("md5sum < " + data);
    const RUN limits = Zk({image}, "limits 1:1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(limits.out, m, std::regex("maximum (\\d+)"))) << limits.out;
    std::uint64_t maximum = std::stoull(m[1]);
    // max keeps the volume's cluster size and FAT type: as large as the room and they allow, the
    // range limits lists for them.
    ASSERT_TRUE(std::regex_search(limits.out, m, std::regex("clusters of (\\d+) bytes"))) << limits.out;
    const std::string kept = std::string(g.bits == 32 ? "FAT32" : "FAT12/16") + " with " + m[1].str() +
                             "-byte clusters: \\d+ to (\\d+) sectors";
    ASSERT_TRUE(std::regex_search(limits.out, m, std::regex(kept))) << limits.out;
    maximum = std::min<std::uint64_t>(maximum, std::stoull(m[1]));
    const RUN r = Zk({image}, "--yes resize 1:1 max");
    EXPECT_TRUE(r.status == 0 || r.status == 5) << r.out << r.err;
    const EXTENT after = Partition(image, 1);
    EXPECT_EQ(maximum, after.size);
    if (maximum == 192 * kMiB - after.start)
      EXPECT_EQ(192 * kMiB, after.start + after.size) << "the partition ends at the disk's end";
    EXPECT_EQ("", FsckFat(image, after));
    const std::string back = dir_ / "back";
    RunCommand("mcopy -n -i " + At(image, after) + " ::DATA.BIN " + back);
    EXPECT_EQ(sumBefore, RunCommand("md5sum < " + back));
    int status = -1;
    const std::string verify = RunCommand(kSbin + "sfdisk --verify " + image + " 2>&1", &status);
    EXPECT_EQ(0, status) << verify;
  }
}

// A table repair answered at the open goes with the command's work: a command refused afterwards
// leaves the disk as it was (and says the repair was not written), one that does its work writes
// the repair with it. The FAT16 volume is longer than its table entry, which the repair grows.
TEST_F(ZkengineRefusal, TableRepairAtOpenGoesWithTheWork) {
  const std::string image = Sfdisk("short.img", ",64M,6\\n", 128 * kMiB);
  MakeFat(image, 1, 16);
  const EXTENT volume = Partition(image, 1);
  int status = -1;
  RunCommand("echo 'start=" + std::to_string(volume.start) + ", size=" + std::to_string(volume.size - 4096) +
                 ", type=6' | " + kSbin + "sfdisk -q --no-reread -N 1 " + image + " >/dev/null 2>&1",
             &status);
  ASSERT_EQ(0, status);
  ASSERT_EQ(volume.size - 4096, Partition(image, 1).size);

  struct CASE {
    const char* what;
    std::string args;
    int status;
  };
  const CASE refused[] = {
      {"resize below the least size", "--yes resize 1:1 1000", 1},
      {"check of a partition the disk does not have", "--yes check 1:3", 1},
      {"format to a cluster size the size does not hold", "--yes format 1:1 --fs fat16 --cluster-size 512", 1},
  };
  for (const CASE& c : refused) {
    SCOPED_TRACE(c.what);
    const std::string before = Sha(image);
    const RUN r = Zk({image}, c.args);
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("repairs answered at the start were not written")) << r.err;
    EXPECT_EQ(before, Sha(image));
  }
  const RUN labelled = Zk({image}, "--yes label 1:1 KEPT");
  ASSERT_EQ(0, labelled.status) << labelled.out << labelled.err;
  // The entry holds the volume again (the repair ends it on a cylinder).
  EXPECT_GE(Partition(image, 1).size, volume.size);
  EXPECT_EQ("", FsckFat(image, volume));
  const RUN again = Zk({image}, "--no label 1:1");
  EXPECT_EQ(0, again.status) << again.err;
  EXPECT_NE(std::string::npos, again.out.find("KEPT")) << again.out;
}

// Tables sfdisk writes with starts given on the cylinders of its 255 x 63 geometry, each EPBR
// after the first in the sector before its logical partition: every subcommand takes them as
// they are, asking nothing and writing nothing.
TEST_F(ZkengineRefusal, CylinderStartedSfdiskTablesAreTakenAsTheyAre) {
  constexpr std::uint64_t kCylinder = 255 * 63;
  const auto at = [&](std::uint64_t cylinders) { return std::to_string(cylinders * kCylinder); };
  const std::string script = "label: dos\\nunit: sectors\\nstart=63, size=" + std::to_string(4 * kCylinder - 63) +
                             ", type=6\\nstart=" + at(4) + ", size=" + at(12) + ", type=5\\nstart=" +
                             std::to_string(4 * kCylinder + 63) + ", size=" + std::to_string(4 * kCylinder - 63) +
                             ", type=83\\nstart=" + at(8) + ", size=" + std::to_string(4 * kCylinder - 1) + ", type=6\\nstart=" + at(12) +
                             ", size=" + at(4) + ", type=83\\n";
  const std::string image = Sfdisk("cylinders.img", script, 16 * kCylinder);
  int status = -1;
  const std::string verify = RunCommand(kSbin + "sfdisk --verify " + image + " 2>&1", &status);
  ASSERT_EQ(0, status) << verify;
  MakeFat(image, 6, 16);
  const std::string before = Sha(image);
  for (const char* args : {"list", "--yes limits 1:6", "--yes check 1:6", "--yes fat ls 1:6"}) {
    SCOPED_TRACE(args);
    const RUN r = Zk({image}, args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("EPBR")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("answered")) << r.err;  // no question was put
    EXPECT_EQ(before, Sha(image));
  }
}

}  // namespace
