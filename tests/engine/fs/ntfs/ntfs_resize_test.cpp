// zkengine resize of an NTFS partition that sfdisk left room behind, formatted by mkntfs and
// filled by ntfscp: the volume grows to the new end (its $Bitmap in its own clusters or given more
// of them), judged by ntfsresize -i -f, ntfsfix -n, the backup boot sector in the new last sector
// and ntfscat of every file; and shrinks, its files moved out of the cut area.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "engine/operations/fs_dispatch.h"
#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"
#include "tests/support/run_command.h"

namespace {

// The test disk's partition as zkengine names it.
const char* const kPartition = "1:1";
const char* const kFiles[] = {"empty", "small", "big", "many/a", "many/b", "many/c"};

class NtfsResize : public zktest::NtfsDiskFixture {
 protected:
  // A 64 MiB disk with one 20 MiB partition of type 7 at 1 MiB, formatted with the cluster size.
  void Make(const std::string& cluster) {
    MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsresize", "ntfsfix"},
               "truncate -s 64M disk.img; printf 'label: dos\\n,20M,7\\n' | sfdisk -q disk.img;"
               "truncate -s 20M part.img;"
               "mkntfs -q -F -Q -c " + cluster + " -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1;"
               "mkdir -p src/many; : > src/empty; head -c 700 /dev/urandom > src/small;"
               "head -c 3000000 /dev/urandom > src/big;"
               "for f in a b c; do head -c 40000 /dev/urandom > src/many/$f; done;"
               "ntfscp -q part.img src/empty empty; ntfscp -q part.img src/small small;"
               "ntfscp -q part.img src/big big;"
               "for f in a b c; do ntfscp -q part.img src/many/$f many_$f; done");
  }
  int Zk(const std::string& args, std::string* out) {
    zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
    int status = 0;
    *out = zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine " + args,
                              &status);
    return status;
  }
  int Tool(const std::string& command, std::string* out) {
    int status = 0;
    *out = zktest::RunCommand(zktest::kNtfsSbinPath + command + " 2>&1", &status);
    return status;
  }
  // The partition's size in sectors as the table now gives it.
  std::uint64_t PartitionSectors() {
    std::string out;
    Tool("sfdisk -d " + disk_ + " | sed -n 's/.*size= *\\([0-9]*\\),.*/\\1/p'", &out);
    return std::stoull(out);
  }
};

class NtfsGrow : public NtfsResize, public ::testing::WithParamInterface<const char*> {};

TEST_P(NtfsGrow, GrowsToTheRoomBehindAndKeepsEveryFile) {
  Make(GetParam());
  if (!Ready()) return;
  std::string out;
  // 0: an image file has no host table to re-read.
  ASSERT_EQ(0, Zk("--yes resize " + std::string(kPartition) + " max 2>&1", &out)) << out;
  const std::uint64_t sectors = PartitionSectors();
  EXPECT_EQ(63u * 2048u, sectors);
  PlacePartitionBack();
  ASSERT_EQ(0, Tool("truncate -s " + std::to_string(sectors * 512) + " " + part_, &out));

  EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
  // The volume's whole clusters fill the partition but for the backup boot sector (ntfsresize
  // counts that sector in).
  const std::uint64_t cluster = std::stoull(GetParam());
  const std::uint64_t bytes = (sectors - 1) / (cluster / 512) * cluster + 512;
  EXPECT_NE(std::string::npos, out.find("Current volume size: " + std::to_string(bytes) + " bytes")) << out;
  EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
  EXPECT_EQ(0, Tool("cmp -n 512 " + part_ + " " + part_ + " 0 " + std::to_string((sectors - 1) * 512), &out)) << out;
  for (const char* f : kFiles) {
    std::string name = f, source = dir_.path() + "/src/" + f;
    if (name.rfind("many/", 0) == 0) name = "many_" + name.substr(5);
    EXPECT_EQ(0, Tool("ntfscat " + part_ + " " + name + " | cmp - " + source, &out)) << name << ": " << out;
  }
  // The grown volume takes a file in its new room.
  ASSERT_EQ(0, Tool("head -c 30000000 /dev/urandom > " + dir_.path() + "/src/large && ntfscp -q " + part_ + " " +
                        dir_.path() + "/src/large large && ntfscat " + part_ + " large | cmp - " + dir_.path() +
                        "/src/large",
                    &out))
      << out;
  EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
}

// 512-byte clusters: $Bitmap needs more clusters than it has; 4096 (mkntfs's default): it
// grows inside its cluster.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsGrow, ::testing::Values("512", "4096"));

// A volume filled by ntfscp, then thinned (every other file cut to nothing by ntfstruncate) so
// that data sits high: it shrinks to within 5% of what ntfsresize says it may (its log and record
// mirror, which mkntfs puts in the middle, moved with the files), and grows back to the disk's end;
// every file stays equal.
TEST_F(NtfsResize, ShrinksAThinnedVolumeNearTheLeastAndGrowsBack) {
  MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsresize", "ntfsfix", "ntfstruncate", "ntfsls"},
             "truncate -s 64M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img;"
             "truncate -s $((64 * 1024 * 1024 - 1048576)) part.img;"
             "mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1; mkdir -p src;"
             "i=0; while [ $i -lt 40 ]; do head -c 1048576 /dev/urandom > src/f$i;"
             " ntfscp -q part.img src/f$i f$i; i=$((i+1)); done;"
             "i=0; while [ $i -lt 40 ]; do ino=$(ntfsls -i part.img | awk -v n=f$i '$2 == n {print $1}'); ntfstruncate part.img $ino 0; : > src/f$i; i=$((i+2)); done");
  if (!Ready()) return;
  std::string out;
  ASSERT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
  const std::size_t at = out.find("You might resize at ");
  ASSERT_NE(std::string::npos, at) << out;
  const std::uint64_t least = std::stoull(out.substr(at + 20));
  // 5% above the least, in whole MiB.
  const std::uint64_t target = (least + least / 20 + (1 << 20) - 1) >> 20;
  ASSERT_LT(target, 40u) << out;
  auto judge = [&](const char* step) {
    SCOPED_TRACE(step);
    const std::uint64_t sectors = PartitionSectors();
    PlacePartitionBack();
    ASSERT_EQ(0, Tool("truncate -s " + std::to_string(sectors * 512) + " " + part_, &out));
    EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Current device size: " + std::to_string(sectors * 512))) << out;
    EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
    EXPECT_EQ(0, Tool("cmp -n 512 " + part_ + " " + part_ + " 0 " + std::to_string((sectors - 1) * 512), &out)) << out;
    for (int i = 0; i < 40; ++i) {
      const std::string name = "f" + std::to_string(i);
      EXPECT_EQ(0, Tool("ntfscat " + part_ + " " + name + " | cmp - " + dir_.path() + "/src/" + name, &out))
          << name << ": " << out;
    }
  };
  const int shrunk = Zk("--yes resize " + std::string(kPartition) + " " + std::to_string(target) + "M 2>&1", &out);
  ASSERT_TRUE(shrunk == 0 || shrunk == 5) << out;
  EXPECT_EQ(target * 2048, PartitionSectors()) << out;
  judge("shrunk");
  const int grown = Zk("--yes resize " + std::string(kPartition) + " max 2>&1", &out);
  ASSERT_TRUE(grown == 0 || grown == 5) << out;
  EXPECT_EQ(63u * 2048u, PartitionSectors()) << out;
  judge("grown back");
}

// A shrink cut at every write to the disk (the preloaded cut library ends zkengine there): each
// cut leaves a volume of the old or the new size with every file equal, that ntfsfix -n accepts or
// (a cut between the boot sector and a copy of it) ntfsfix puts right; clusters marked used that
// no file names (ntfsresize's "extra cluster") are the most a cut leaves behind.
TEST_F(NtfsResize, AShrinkCutAtEveryWriteLeavesEveryFileEqual) {
  const std::string preload = std::string(ZK_TEST_BIN) + "/libzk_cut_preload.so";
  if (!std::ifstream(preload)) GTEST_SKIP() << "the cut library is missing: " << preload;
  MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsresize", "ntfsfix", "ntfstruncate", "ntfsls"},
             "truncate -s 24M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img;"
             "truncate -s $((23 * 1048576)) part.img;"
             "mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1; mkdir -p src;"
             "i=0; while [ $i -lt 12 ]; do head -c 700000 /dev/urandom > src/f$i;"
             " ntfscp -q part.img src/f$i f$i; i=$((i+1)); done;"
             "i=0; while [ $i -lt 12 ]; do ino=$(ntfsls -i part.img | awk -v n=f$i '$2 == n {print $1}');"
             " ntfstruncate part.img $ino 0 >/dev/null; : > src/f$i; i=$((i+2)); done");
  if (!Ready()) return;
  std::string out;
  const std::string base = dir_.path() + "/base.img", count = dir_.path() + "/count";
  zktest::RunCommand("cp " + disk_ + " " + base);
  const std::string shrink = "--yes resize " + std::string(kPartition) + " 14M >/dev/null 2>&1";
  zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
  out = zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map ZK_CUT_FILE=" + disk_ + " ZK_CUT_COUNT=" + count +
                           " LD_PRELOAD=" + preload + " " + std::string(ZK_TEST_BIN) + "/zkengine " + shrink);
  const int writes = std::atoi(zktest::ReadWholeFile(count).c_str());
  ASSERT_GT(writes, 10) << out;
  EXPECT_EQ(14u * 2048u, PartitionSectors());
  int lostOnly = 0, bootCopies = 0;
  for (int k = 1; k <= writes; ++k) {
    const std::string where = "cut at write " + std::to_string(k) + " of " + std::to_string(writes);
    zktest::RunCommand("cp " + base + " " + disk_);
    int status = 0;
    zktest::RunCommand("ZK_DISKMAP=" + dir_.path() + "/map ZK_CUT_FILE=" + disk_ + " ZK_CUT_AT=" + std::to_string(k) +
                           " LD_PRELOAD=" + preload + " " + std::string(ZK_TEST_BIN) + "/zkengine " + shrink,
                       &status);
    ASSERT_EQ(86, status) << where;
    const std::uint64_t sectors = PartitionSectors();
    Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(sectors) + " status=none", &out);
    if (Tool("ntfsfix -n " + part_, &out) != 0) {
      // Between the writes of the boot sector and its copies: ntfsfix puts the copy right.
      EXPECT_NE(std::string::npos, out.find("alternate boot sector... BAD")) << where << "\n" << out;
      Tool("ntfsfix " + part_, &out);
      EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << where << "\n" << out;
      ++bootCopies;
    }
    for (int i = 0; i < 12; ++i) {
      const std::string name = "f" + std::to_string(i);
      EXPECT_EQ(0, Tool("ntfscat -f " + part_ + " " + name + " 2>/dev/null | cmp - " + dir_.path() + "/src/" + name, &out))
          << where << " " << name << ": " << out;
    }
    if (Tool("ntfsresize -i -f " + part_, &out) != 0 && out.find("accounting failed") != std::string::npos) {
      // Only clusters marked used that no file names: a check gives them back.
      auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
      };
      EXPECT_NE(0u, count("accounting failed at")) << where << "\n" << out;
      EXPECT_EQ(count("accounting failed at"), count("extra cluster in $Bitmap")) << where << "\n" << out;
      ++lostOnly;
    }
  }
  std::cout << writes << " cuts, " << lostOnly << " leaving lost clusters, " << bootCopies
            << " a boot sector copy to put right\n";
}

// A resize by less than a cluster keeps the clusters; the boot sector gives the new total and its
// backup is in the new last sector: down by three sectors, then back up. (zkengine rounds sizes to
// whole MiB on this disk, so the layer's entry point is called.)
TEST_F(NtfsResize, LessThanAClusterMovesTheBackupBootSector) {
  Make("4096");
  if (!Ready()) return;
  for (const std::uint32_t sectors : {20u * 2048u - 3u, 20u * 2048u}) {
    SCOPED_TRACE(sectors);
    ASSERT_EQ(ZK_OK, Load(true));
    CloseFileSystem(fs_);
    fs_ = nullptr;
    ASSERT_EQ(ZK_OK, ntfsResize(pi_, sectors, 0, 0));
    zkLibClose();
    std::string out;
    ASSERT_EQ(sectors, PartitionSectors());
    Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(sectors) + " status=none", &out);
    EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
    EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
    EXPECT_EQ(0, Tool("cmp -n 512 " + part_ + " " + part_ + " 0 " + std::to_string((sectors - 1) * 512), &out)) << out;
    EXPECT_EQ(0, Tool("ntfscat " + part_ + " big | cmp - " + dir_.path() + "/src/big", &out)) << out;
  }
}

// A shrink below what the volume holds is refused with the disk unchanged.
TEST_F(NtfsResize, AShrinkBelowTheDataIsRefusedBeforeAnythingIsWritten) {
  Make("4096");
  if (!Ready()) return;
  const std::string before = zktest::ReadWholeFile(disk_);
  std::string out;
  EXPECT_NE(0, Zk("--yes resize " + std::string(kPartition) + " 4M 2>&1", &out)) << out;
  EXPECT_TRUE(before == zktest::ReadWholeFile(disk_)) << out;
}

}  // namespace
