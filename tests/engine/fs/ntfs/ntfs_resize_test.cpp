// zkengine resize of an NTFS partition that sfdisk left room behind, formatted by mkntfs and
// filled by ntfscp: the volume grows to the new end (its $Bitmap in its own clusters or given more
// of them), judged by ntfsresize -i -f, ntfsfix -n, the backup boot sector in the new last sector
// and ntfscat of every file; and shrinks, its files moved out of the cut area.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine/operations/fs_dispatch.h"
#include "platform/disk/disk_services.h"
#include "foundation/bitmap.h"
#include "foundation/endian.h"
#include "foundation/progress.h"
#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"
#include "tests/engine/fs/ntfs/ntfs_list_shapes.h"
#include "tests/support/run_command.h"
#include "tests/support/cut_points.h"

namespace {

// The test disk's partition as zkengine names it.
const char* const kPartition = "1:1";
const char* const kFiles[] = {"empty", "small", "big", "many/a", "many/b", "many/c"};

class NtfsResize : public zktest::NtfsDiskFixture {
 protected:
  // A disk (64 MiB unless said) with one 20 MiB partition of type 7 at 1 MiB, formatted with the
  // cluster size.
  void Make(const std::string& cluster, const std::string& disk = "64M") {
    MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsresize", "ntfsfix"},
               "truncate -s " + disk + " disk.img; printf 'label: dos\\n,20M,7\\n' | sfdisk -q disk.img;"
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
  // A 32 MiB volume holding one file "s" with `streams` named streams of 3000 bytes (its
  // attribute list names extension records), loaded writable with the file's base record open in
  // frs_; frs_ stays null where the tools or the ntfs-3g driver are missing (the test is skipped).
  void OpenStreamedFile(int streams) {
    const std::string fill = "import os\nopen('s', 'wb').write(os.urandom(5000))\nfor i in range(" +
                             std::to_string(streams) + "): os.setxattr('s', 'user.s%d' % i, os.urandom(3000))\n";
    MakeVolume({"sfdisk", "mkntfs", "ntfs-3g", "ntfscat", "python3"}, zktest::ListShapeVolume("4096", fill, 32));
    if (!Ready()) return;
    if (std::ifstream(dir_.path() + "/nofuse")) GTEST_SKIP() << "the ntfs-3g driver cannot mount here";
    ASSERT_EQ(ZK_OK, Load(true));
    std::vector<std::uint8_t> entry;
    ASSERT_EQ(ZK_OK, volume_->LookupName(u"s", ntfs::FRS_ROOT, &entry));
    const auto base = static_cast<std::uint32_t>(zk::LoadLE64(entry.data()) & 0xFFFFFFFFFFFFull);
    ASSERT_EQ(ZK_OK, volume_->OpenFrs(base, FRS_MODE_READ_IN_USE, &frs_));
  }
  // The partition's size in sectors as the table now gives it.
  std::uint64_t PartitionSectors() {
    std::string out;
    Tool("sfdisk -d " + disk_ + " | sed -n 's/.*size= *\\([0-9]*\\),.*/\\1/p'", &out);
    return std::stoull(out);
  }
  // What ntfsresize says the volume in part.img may shrink to, in bytes (0 when it says nothing).
  std::uint64_t NtfsresizeLeast() {
    std::string out;
    Tool("ntfsresize -i -f " + part_, &out);
    const std::size_t at = out.find("You might resize at ");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 20));
  }
  // The partition as the table now gives it, copied out and judged: ntfsresize -i -f and ntfsfix -n
  // clean, the backup boot sector in its last sector, and every named file equal to its source in
  // src/.
  void JudgePartition(const std::vector<std::string>& names) {
    std::string out;
    const std::uint64_t sectors = PartitionSectors();
    ASSERT_EQ(0, Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(sectors) +
                          " status=none",
                      &out));
    EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
    EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
    EXPECT_EQ(0, Tool("cmp -n 512 " + part_ + " " + part_ + " 0 " + std::to_string((sectors - 1) * 512), &out)) << out;
    for (const std::string& name : names)
      EXPECT_EQ(0, Tool("ntfscat " + part_ + " " + name + " | cmp - " + dir_.path() + "/src/" + name, &out))
          << name << ": " << out;
  }
  // A 48 MiB volume whose $MFT has a long run high up and whose free room below it is cut into
  // small holes: through one ntfs-3g mount, 1-cluster files (each its own content) until the
  // volume is nearly full, then empty files (so that $MFT grows in one run at the top), then every
  // other 1-cluster file removed. A shrink to the least size moves that run into the holes, so that
  // $MFT has more runs than its record holds. The md5 of every file goes to `sums`.
  void MakeScatteredMftVolume() {
    MakeVolume({"sfdisk", "mkntfs", "ntfs-3g", "ntfsresize", "ntfsfix", "ntfsinfo", "md5sum"},
               "truncate -s 49M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img;"
               "truncate -s 48M part.img;"
               "mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1; mkdir -p mnt;"
               "ntfs-3g part.img mnt; s=$(head -c 3000 /dev/urandom | base64 -w0);"
               "i=0; while [ $i -lt 7300 ] && { printf '%s%05d' \"$s\" $i > mnt/s$i; } 2>/dev/null; do i=$((i+1)); done;"
               "j=0; while [ $j -lt 6000 ] && { true > mnt/e$j; } 2>/dev/null; do j=$((j+1)); done;"
               "rm mnt/s*[02468]; umount mnt;"
               "ntfs-3g -o ro part.img mnt; (cd mnt && find . -type f | sort | xargs md5sum) > sums; umount mnt");
  }
  // The partition as the table gives it, copied out, mounted by ntfs-3g: every file's md5 as
  // before the shrink (the output names those that differ).
  int FilesEqual(std::string* out) {
    const std::string mnt = dir_.path() + "/mnt";
    return Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(PartitionSectors()) +
                    " status=none && ntfs-3g -o ro " + part_ + " " + mnt + " && { (cd " + mnt +
                    " && md5sum -c --quiet ../sums); s=$?; umount " + mnt + "; exit $s; }",
                out);
  }
  // What ntfsresize -i -f found wrong is no more than clusters marked used that no file names.
  static void ExpectOnlyExtraClusters(const std::string& out) {
    auto occurrences = [&](const std::string& text) {
      std::size_t n = 0;
      for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
      return n;
    };
    EXPECT_NE(0u, occurrences("accounting failed at")) << out;
    EXPECT_EQ(occurrences("accounting failed at"), occurrences("extra cluster in $Bitmap")) << out;
  }
  // The disk put back to `base`, then `command` run through zkengine (`zk`) with the cut library
  // stopping it after write k (the last one torn after `torn` bytes), then the next writable open
  // recovering the partition (with the engine switches `recoverSwitches`): its own type is back.
  // Returns the partition's size in sectors.
  std::uint64_t CutAndRecover(const std::string& base, const std::string& zk, const std::string& command, std::int64_t k,
                              int torn, const std::string& recoverSwitches = "") {
    const std::string preload = std::string(ZK_TEST_BIN) + "/libzk_cut_preload.so";
    std::string out;
    zktest::RunCommand("cp --sparse=always " + base + " " + disk_);
    int status = 0;
    zktest::RunCommand("ZK_CUT_FILE=" + disk_ + " ZK_CUT_AT=" + std::to_string(k) + " ZK_CUT_TORN=" +
                           std::to_string(torn) + " LD_PRELOAD=" + preload + " " + zk + command,
                       &status);
    EXPECT_EQ(86, status);
    zktest::RunCommand(zk + recoverSwitches + "--yes limits " + std::string(kPartition) + " >/dev/null 2>&1");
    Tool("sfdisk -d " + disk_ + " | grep -c 'type=7$'", &out);
    EXPECT_EQ("1\n", out) << "the partition keeps the in-progress type";
    return PartitionSectors();
  }
  // How many segments of $MFT's data ntfsinfo lists (its record and each extension record).
  std::string MftDataSegments() {
    std::string out;
    Tool("ntfsinfo -v -i 0 " + part_ + " | grep -c 'Dumping attribute \\$DATA'", &out);
    return out;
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
  // The engine's own check compares every record the mirror holds (a whole cluster of them on
  // 64 KiB clusters, records 6 and 8 among them, which the grow rewrites).
  EXPECT_EQ(0, Zk("check " + std::string(kPartition) + " 2>&1", &out)) << out;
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
// grows inside its cluster; 65536: the record mirror holds a whole cluster of records.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsGrow, ::testing::Values("512", "4096", "65536"));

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

// A 256 MiB volume filled with 160 files of 1 MiB by ntfscp, every other one then cut to nothing:
// the least size `limits` offers is one the shrink takes, within 3% above what ntfsresize says the
// volume may shrink to (and not below it); the shrunk volume keeps every file.
TEST_F(NtfsResize, LimitsOfferTheLeastTheShrinkTakesWithinThreePercent) {
  MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsresize", "ntfsfix", "ntfstruncate", "ntfsls"},
             "truncate -s 256M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img;"
             "truncate -s $((255 * 1048576)) part.img;"
             "mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1; mkdir -p src;"
             "i=0; while [ $i -lt 160 ]; do head -c 1048576 /dev/urandom > src/f$i;"
             " ntfscp -q part.img src/f$i f$i; i=$((i+1)); done;"
             "ntfsls -i part.img > inodes; i=0; while [ $i -lt 160 ]; do"
             " ntfstruncate part.img $(awk -v n=f$i '$2 == n {print $1}' inodes) 0 >/dev/null 2>&1; : > src/f$i;"
             " i=$((i+2)); done");
  if (!Ready()) return;
  const std::uint64_t least = NtfsresizeLeast();
  ASSERT_NE(0u, least);
  std::string out;
  ASSERT_EQ(0, Zk("limits " + std::string(kPartition) + " 2>&1", &out)) << out;
  const std::size_t at = out.find("minimum ");
  ASSERT_NE(std::string::npos, at) << out;
  const std::uint64_t minimum = std::stoull(out.substr(at + 8));
  EXPECT_GE(minimum * 512, least) << out;
  EXPECT_LE(minimum * 512, least + least * 3 / 100) << out;
  const int shrunk = Zk("--yes resize " + std::string(kPartition) + " min 2>&1", &out);
  ASSERT_TRUE(shrunk == 0 || shrunk == 5) << out;
  EXPECT_EQ(minimum, PartitionSectors()) << out;
  std::vector<std::string> names;
  for (int i = 0; i < 160; ++i) names.push_back("f" + std::to_string(i));
  JudgePartition(names);
}

// A volume filled to the end by ntfscp, with 300 files more made afterwards (so that $MFT grows
// into a second run in the middle of the volume), then thinned to one file: the shrink to the least
// size passes $MFT's second run, which moves below the new end with the files.
TEST_F(NtfsResize, AShrinkPastTheMftsRunsMovesThem) {
  MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsresize", "ntfsfix", "ntfstruncate", "ntfsls", "ntfsinfo"},
             "truncate -s 64M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img;"
             "truncate -s $((63 * 1048576)) part.img;"
             "mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1; mkdir -p src;"
             "head -c 1048576 /dev/urandom > src/big; : > src/empty;"
             "i=0; while ntfscp -q part.img src/big f$i 2>/dev/null; do i=$((i+1)); done;"
             "j=0; while [ $j -lt 300 ]; do ntfscp -q part.img src/empty e$j; j=$((j+1)); done;"
             "ntfsls -i part.img > inodes; last=$((i-1)); cp src/big src/f$last; j=0; while [ $j -lt $last ]; do"
             " ntfstruncate part.img $(awk -v n=f$j '$2 == n {print $1}' inodes) 0 >/dev/null 2>&1; : > src/f$j;"
             " j=$((j+1)); done; echo $last > last; cp src/empty src/e0; cp src/empty src/e299");
  if (!Ready()) return;
  std::string out;
  // $MFT's last run as ntfsinfo lists it: its LCN in hex.
  auto mftLastRun = [&]() {
    Tool("ntfsinfo -v -i 0 " + part_ + " | awk '/Runlist/ {on=1; next} on && NF == 3 {l=$2} on && NF != 3 {exit} END {print l}'",
         &out);
    return std::stoull(out, nullptr, 16);
  };
  const std::uint64_t before = mftLastRun();
  const int shrunk = Zk("--yes resize " + std::string(kPartition) + " min 2>&1", &out);
  ASSERT_TRUE(shrunk == 0 || shrunk == 5) << out;
  const std::uint64_t sectors = PartitionSectors();
  EXPECT_LT(sectors / 8, before) << "the shrink did not pass $MFT's run at " << before;
  std::vector<std::string> names;
  const int last = std::atoi(zktest::ReadWholeFile(dir_.path() + "/last").c_str());
  for (int i = 0; i <= last; ++i) names.push_back("f" + std::to_string(i));
  names.push_back("e0");
  names.push_back("e299");
  JudgePartition(names);
  EXPECT_LT(mftLastRun(), sectors / 8);
  EXPECT_EQ(0, Tool("ntfsls " + part_ + " | grep -c '^e'", &out));
  EXPECT_EQ("300\n", out);
}

// A volume whose $MFT ntfs-3g spread over an extension record: filled with 4 KiB files, every
// other one cut to nothing, then files with no data made until the volume is full (so that $MFT
// grows in the small holes, run by run, past what record 0 can name), then all but 20 of the rest
// cut to nothing. The shrink to the least size moves $MFT's runs (each segment
// keeps its VCNs) and the root directory's index, whose runs also go on in extension records.
TEST_F(NtfsResize, AShrinkMovesTheRunsOfAnMftSpreadOverExtensionRecords) {
  // Through one ntfs-3g mount, each file written by the shell itself (a process per file would
  // take minutes); the loops end where the volume is full (`true`, not `:`: a failed redirection
  // of a special built-in ends sh).
  MakeVolume({"sfdisk", "mkntfs", "ntfs-3g", "ntfscat", "ntfsresize", "ntfsfix", "ntfsls", "ntfsinfo"},
             "truncate -s 17M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img;"
             "truncate -s 16M part.img;"
             "mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1; mkdir -p mnt;"
             "ntfs-3g part.img mnt; s=$(head -c 3072 /dev/urandom | base64 -w0);"
             "i=0; while [ $i -lt 5000 ] && { printf '%s' \"$s\" > mnt/s$i; } 2>/dev/null; do i=$((i+1)); done;"
             "for f in mnt/s*[02468]; do true > $f; done;"
             "j=0; while [ $j -lt 8000 ] && { true > mnt/e$j; } 2>/dev/null; do j=$((j+1)); done;"
             "ls mnt | grep -E '^s[0-9]*[13579]$' | sort > odd; n=$(wc -l < odd);"
             "head -n $((n - 20)) odd | while read f; do true > mnt/$f; done;"
             "tail -n 20 odd > kept; umount mnt");
  if (!Ready()) return;
  std::string out;
  Tool("ntfsinfo -v -i 0 " + part_ + " | grep -c 'Dumping attribute \\$DATA'", &out);
  ASSERT_EQ("2\n", out) << "$MFT's data is not spread over two records";
  const std::string before = dir_.path() + "/before.img";
  zktest::RunCommand("cp " + part_ + " " + before);
  Tool("ntfsls " + part_ + " | wc -l", &out);
  const std::string listed = out;
  // The end of $MFT's last cluster.
  auto mftEnd = [&](const std::string& image) {
    Tool("ntfsinfo -v -i 0 " + image + " | awk '/Dumping attribute \\$DATA/ {on=1} /Dumping attribute \\$BITMAP/"
         " {on=0} on && /^\\t\\t\\t0x/ && $2 ~ /^0x/ {print $2, $3}' | while read l n; do echo $((l + n)); done |"
         " sort -n | tail -1",
         &out);
    return std::stoull(out);
  };
  const std::uint64_t endBefore = mftEnd(part_);
  const int shrunk = Zk("--yes resize " + std::string(kPartition) + " min 2>&1", &out);
  ASSERT_TRUE(shrunk == 0 || shrunk == 5) << out;
  const std::uint64_t sectors = PartitionSectors();
  ASSERT_LT((sectors - 1) / 8, endBefore) << "the shrink did not pass $MFT's runs";
  JudgePartition({});
  EXPECT_LE(mftEnd(part_), (sectors - 1) / 8);
  Tool("ntfsls " + part_ + " | wc -l", &out);
  EXPECT_EQ(listed, out);
  // The files that kept their data, and a sample of the rest, read as before.
  EXPECT_EQ(0, Tool("cd " + dir_.path() + "; n=0; for f in $(cat kept) $(ntfsls " + part_ +
                        " | awk 'NR % 97 == 0'); do ntfscat before.img $f > was; ntfscat " + part_ + " $f | cmp -s - was ||"
                        " { echo $f differs; n=1; }; done; exit $n",
                    &out))
      << out;
}

// A shrink cut at every write to the disk (the preloaded cut library ends zkengine there), cleanly
// and torn after 1,536 or 2,560 bytes (a record write goes out as its whole cluster: each tears
// one of a 4 KiB cluster's records inside its sectors). The shrink to 9 MiB moves
// $LogFile and $MFTMirr, which mkntfs puts in the middle of the volume, as well as the files. The
// partition carries the in-progress type while the shrink runs, and the next writable open
// recovers it (the record the cut tore written again from the journal, a shrink that had moved
// every file finished, the mirror and the boot sectors made to agree with records 0 and 1). Each cut leaves a volume of the old or the new size under the partition's own type, that
// ntfsfix -n accepts, with every file equal; clusters marked used that no file names (ntfsresize's
// "extra cluster", which zkengine's check gives back) are the most a cut leaves behind.
TEST_F(NtfsResize, AShrinkCutAtEveryWriteIsRecoveredWithEveryFileEqual) {
  const std::string preload = std::string(ZK_TEST_BIN) + "/libzk_cut_preload.so";
  if (!std::ifstream(preload)) GTEST_SKIP() << "the cut library is missing: " << preload;
  MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsresize", "ntfsfix", "ntfstruncate", "ntfsls"},
             "truncate -s 24M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img;"
             "truncate -s $((23 * 1048576)) part.img;"
             "mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1; mkdir -p src;"
             "i=0; while [ $i -lt 12 ]; do head -c 700000 /dev/urandom > src/f$i;"
             " ntfscp -q part.img src/f$i f$i; i=$((i+1)); done;"
             "i=0; while [ $i -lt 12 ]; do ino=$(ntfsls -i part.img | awk -v n=f$i '$2 == n {print $1}');"
             " ntfstruncate part.img $ino 0 >/dev/null 2>&1; : > src/f$i; i=$((i+2)); done");
  if (!Ready()) return;
  std::string out;
  const std::string base = dir_.path() + "/base.img", count = dir_.path() + "/count";
  zktest::RunCommand("cp " + disk_ + " " + base);
  const std::string shrink = "--yes resize " + std::string(kPartition) + " 9M >/dev/null 2>&1";
  zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
  const std::string zk = "ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine ";
  out = zktest::RunCommand("ZK_CUT_FILE=" + disk_ + " ZK_CUT_COUNT=" + count + " LD_PRELOAD=" + preload + " " + zk + shrink);
  const int writes = std::atoi(zktest::ReadWholeFile(count).c_str());
  ASSERT_GT(writes, 10) << out;
  EXPECT_EQ(9u * 2048u, PartitionSectors());
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("f" + std::to_string(i));
  for (const int torn : {0, 1536, 2560}) {
    int lostOnly = 0, shrunk = 0;
    for (const std::int64_t k : zktest::CutPoints(1, writes)) {
      const std::string where = "cut at write " + std::to_string(k) + " of " + std::to_string(writes) +
                                (torn ? ", torn after " + std::to_string(torn) + " bytes" : "");
      SCOPED_TRACE(where);
      // The next writable open recovers the partition.
      const std::uint64_t sectors = CutAndRecover(base, zk, shrink, k, torn);
      EXPECT_TRUE(sectors == 9u * 2048u || sectors == 23u * 2048u) << sectors;
      shrunk += sectors == 9u * 2048u;
      ASSERT_EQ(0, Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(sectors) +
                            " status=none",
                        &out));
      EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
      EXPECT_EQ(0, Tool("cmp -n 512 " + part_ + " " + part_ + " 0 " + std::to_string((sectors - 1) * 512), &out))
          << "the backup boot sector";
      for (const std::string& name : names)
        EXPECT_EQ(0, Tool("ntfscat -f " + part_ + " " + name + " 2>/dev/null | cmp - " + dir_.path() + "/src/" + name,
                          &out))
            << name << ": " << out;
      if (Tool("ntfsresize -i -f " + part_, &out) != 0) {
        // Only clusters marked used that no file names: a check gives them back.
        ExpectOnlyExtraClusters(out);
        if (++lostOnly == 1) {
          // zkengine's check reports them and gives them back.
          EXPECT_EQ(0, Tool(zk + "--yes check " + std::string(kPartition) + " 2>&1", &out)) << out;
          EXPECT_NE(std::string::npos, out.find("1609")) << out;
          Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(sectors) + " status=none",
               &out);
          EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
        }
      }
    }
    std::cout << writes << " cuts" << (torn ? " torn after " + std::to_string(torn) + " bytes" : "") << ": " << shrunk << " at the new size, " << lostOnly
              << " leaving lost clusters\n";
  }
}

// A grow cut at every write, cleanly and torn inside a record: the next writable open leaves the
// volume at the old size or at the new one (a grow whose $Bitmap covered the new clusters is
// finished), under the partition's own type, ntfsfix -n clean and every file equal. The one thing
// a cut may leave is the bit of the first cluster past the old end shown free (between the map's
// bytes and record 6), which ntfsresize reports as one "missing cluster".
TEST_F(NtfsResize, AGrowCutAtEveryWriteIsRecoveredWithEveryFileEqual) {
  const std::string preload = std::string(ZK_TEST_BIN) + "/libzk_cut_preload.so";
  if (!std::ifstream(preload)) GTEST_SKIP() << "the cut library is missing: " << preload;
  Make("4096");
  if (!Ready()) return;
  std::string out;
  const std::string base = dir_.path() + "/base.img", count = dir_.path() + "/count";
  zktest::RunCommand("cp " + disk_ + " " + base);
  const std::string grow = "--yes resize " + std::string(kPartition) + " max >/dev/null 2>&1";
  zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
  const std::string zk = "ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine ";
  zktest::RunCommand("ZK_CUT_FILE=" + disk_ + " ZK_CUT_COUNT=" + count + " LD_PRELOAD=" + preload + " " + zk + grow);
  const int writes = std::atoi(zktest::ReadWholeFile(count).c_str());
  ASSERT_GT(writes, 5);
  for (const int torn : {0, 2560}) {
    int grown = 0;
    for (const std::int64_t k : zktest::CutPoints(1, writes)) {
      SCOPED_TRACE("cut at write " + std::to_string(k) + " of " + std::to_string(writes) + ", torn after " +
                   std::to_string(torn));
      zktest::RunCommand("cp " + base + " " + disk_);
      int status = 0;
      zktest::RunCommand("ZK_CUT_FILE=" + disk_ + " ZK_CUT_AT=" + std::to_string(k) + " ZK_CUT_TORN=" +
                             std::to_string(torn) + " LD_PRELOAD=" + preload + " " + zk + grow,
                         &status);
      ASSERT_EQ(86, status);
      zktest::RunCommand(zk + "--yes limits " + std::string(kPartition) + " >/dev/null 2>&1");
      Tool("sfdisk -d " + disk_ + " | grep -c 'type=7$'", &out);
      EXPECT_EQ("1\n", out) << "the partition keeps the in-progress type";
      const std::uint64_t sectors = PartitionSectors();
      ASSERT_EQ(0, Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(sectors) +
                            " status=none",
                        &out));
      EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
      for (const char* f : kFiles) {
        std::string name = f, source = dir_.path() + "/src/" + f;
        if (name.rfind("many/", 0) == 0) name = "many_" + name.substr(5);
        EXPECT_EQ(0, Tool("ntfscat " + part_ + " " + name + " | cmp - " + source, &out)) << name << ": " << out;
      }
      if (Tool("ntfsresize -i -f " + part_, &out) != 0) {
        EXPECT_NE(std::string::npos, out.find("Totally 1 cluster accounting mismatches")) << out;
        EXPECT_NE(std::string::npos, out.find("missing cluster in $Bitmap")) << out;
      }
      grown += out.find("Current volume size: 20") == std::string::npos;
    }
    EXPECT_GT(grown, 0);
  }
}

// A hidden partition (type 0x17) comes back hidden after a shrink or a grow cut at any of its first
// and last writes, cleanly and torn mid-sector: where the partition's entry has the in-progress
// type before the marker is down (a grow's entry may have its new size by then), and after the
// marker has left (the boot sector of the new size in its place, or the partition cut to the new
// size), the next writable open finds the type kept beside the volume's last sector. The volume is
// whole at its old or new size, ntfsfix -n clean, every file equal.
TEST_F(NtfsResize, AHiddenPartitionKeepsItsTypeAfterAResizeCutAtItsFirstAndLastWrites) {
  const std::string preload = std::string(ZK_TEST_BIN) + "/libzk_cut_preload.so";
  if (!std::ifstream(preload)) GTEST_SKIP() << "the cut library is missing: " << preload;
  Make("4096");
  if (!Ready()) return;
  std::string out;
  ASSERT_EQ(0, Tool("sfdisk -q --part-type " + disk_ + " 1 17", &out)) << out;
  const std::string base = dir_.path() + "/base.img", count = dir_.path() + "/count";
  zktest::RunCommand("cp " + disk_ + " " + base);
  zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
  const std::string zk = "ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine ";
  const struct {
    const char* size;
    std::uint64_t sectors;
  } kResizes[] = {{"10M", 10u * 2048u}, {"max", 63u * 2048u}};
  for (const auto& resize : kResizes) {
    const std::string command = "--yes resize " + std::string(kPartition) + " " + resize.size + " >/dev/null 2>&1";
    zktest::RunCommand("cp " + base + " " + disk_);
    zktest::RunCommand("ZK_CUT_FILE=" + disk_ + " ZK_CUT_COUNT=" + count + " LD_PRELOAD=" + preload + " " + zk + command);
    const int writes = std::atoi(zktest::ReadWholeFile(count).c_str());
    ASSERT_GT(writes, 10);
    ASSERT_EQ(resize.sectors, PartitionSectors());
    for (const int torn : {0, 256}) {
      for (const std::int64_t k : zktest::CutPoints(1, writes, 0, 8)) {
        SCOPED_TRACE(std::string("resize to ") + resize.size + ", cut at write " + std::to_string(k) + " of " +
                     std::to_string(writes) + ", torn after " + std::to_string(torn) + " bytes");
        zktest::RunCommand("cp " + base + " " + disk_);
        int status = 0;
        zktest::RunCommand("ZK_CUT_FILE=" + disk_ + " ZK_CUT_AT=" + std::to_string(k) + " ZK_CUT_TORN=" +
                               std::to_string(torn) + " LD_PRELOAD=" + preload + " " + zk + command,
                           &status);
        ASSERT_EQ(86, status);
        zktest::RunCommand(zk + "--yes limits " + std::string(kPartition) + " >/dev/null 2>&1");
        Tool("sfdisk -d " + disk_ + " | grep -c 'type=17$'", &out);
        EXPECT_EQ("1\n", out) << "the partition does not have its hidden type back";
        const std::uint64_t sectors = PartitionSectors();
        EXPECT_TRUE(sectors == 20u * 2048u || sectors == resize.sectors) << sectors;
        ASSERT_EQ(0, Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(sectors) +
                              " status=none",
                          &out));
        EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
        for (const char* f : kFiles) {
          std::string name = f, source = dir_.path() + "/src/" + f;
          if (name.rfind("many/", 0) == 0) name = "many_" + name.substr(5);
          EXPECT_EQ(0, Tool("ntfscat -f " + part_ + " " + name + " 2>/dev/null | cmp - " + source, &out))
              << name << ": " << out;
        }
      }
    }
  }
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

// A grow with the read test reads every sector the volume gains (the room holds old bytes, as a
// used disk's does: a hole of an image file reads as zeros without being read); the clusters of
// the unreadable ones end in $Bad (each at its own VCN), marked used, with the volume clean.
// Without the test the same faults change nothing and the added room stays free.
TEST_F(NtfsResize, GrowWithScanPutsUnreadableAddedClustersIntoBad) {
  Make("4096");
  if (!Ready()) return;
  constexpr std::uint32_t kOld = 20 * 2048, kNew = 40 * 2048;
  // Volume-relative sectors in the added room: one in a cluster of its own, two in one cluster,
  // and the old backup boot sector's cluster.
  const std::uint32_t faults[] = {kOld + 1000, kOld + 8000, kOld + 8001, kOld - 1};
  const std::vector<std::uint64_t> expected = {(kOld - 1) / 8, (kOld + 1000) / 8, (kOld + 8000) / 8};
  const std::string base = dir_ / "base.img";
  zktest::RunCommand("cp " + disk_ + " " + base + " && head -c " + std::to_string((kNew - kOld) * 512) +
                     " /dev/urandom | dd of=" + base + " bs=512 seek=" + std::to_string(2048 + kOld) +
                     " conv=notrunc status=none");
  for (const bool scan : {true, false}) {
    SCOPED_TRACE(scan ? "with the test" : "without");
    zktest::RunCommand("cp " + base + " " + disk_);
    ASSERT_EQ(ZK_OK, Load(true));
    CloseFileSystem(fs_);
    fs_ = nullptr;
    for (std::uint32_t s : faults) InjectSectorFault(0, 2048 + s, DISK_FAULT::Read);
    const std::uint64_t readBefore = SectorsReadCount();
    ASSERT_EQ(ZK_OK, ntfsResize(pi_, kNew, 0, scan ? 1 : 0));
    const std::uint64_t read = SectorsReadCount() - readBefore;
    ClearDiskFaults();
    zkLibClose();
    if (scan) EXPECT_GE(read, std::uint64_t{kNew - kOld});
    else EXPECT_LT(read, std::uint64_t{kNew - kOld} / 4);
    std::string out;
    ASSERT_EQ(kNew, PartitionSectors());
    Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(kNew) + " status=none", &out);
    EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
    // ntfsresize checks the cluster accounting and names the bad clusters it finds in $Bad.
    const int resizeStatus = Tool("ntfsresize -i -f " + part_, &out);
    EXPECT_EQ(std::string::npos, out.find("mismatch")) << out;
    EXPECT_EQ(scan, out.find("bad sector") != std::string::npos) << out;
    if (!scan) EXPECT_EQ(0, resizeStatus) << out;
    // $BadClus:$Bad's runs as ntfsinfo lists them.
    Tool("ntfsinfo -v -i 8 " + part_, &out);
    const auto at = out.find("Runlist:", out.find("'$Bad'"));
    ASSERT_NE(std::string::npos, at) << out;
    std::istringstream rows(out.substr(at + 8));
    std::string heading[3];
    rows >> heading[0] >> heading[1] >> heading[2];
    std::vector<std::uint64_t> listed;
    std::uint64_t nextVcn = 0;
    for (std::string vcn, lcn, length; rows >> vcn >> lcn >> length && vcn.rfind("0x", 0) == 0;) {
      const std::uint64_t v = std::stoull(vcn, nullptr, 16), n = std::stoull(length, nullptr, 16);
      EXPECT_EQ(nextVcn, v) << out;
      nextVcn = v + n;
      if (lcn == "<HOLE>") continue;
      EXPECT_EQ(v, std::stoull(lcn, nullptr, 16)) << out;
      for (std::uint64_t k = 0; k < n; ++k) listed.push_back(v + k);
    }
    EXPECT_EQ((kNew - 1) / 8, nextVcn) << out;
    EXPECT_EQ(scan ? expected : std::vector<std::uint64_t>{}, listed) << out;
    // ntfscluster finds the cluster in $BadClus.
    if (scan) {
      Tool("ntfscluster -f -c " + std::to_string(expected[1]) + " " + part_, &out);
      EXPECT_NE(std::string::npos, out.find("$BadClus")) << out;
    }
    for (const char* f : kFiles) {
      std::string name = f, source = dir_.path() + "/src/" + f;
      if (name.rfind("many/", 0) == 0) name = "many_" + name.substr(5);
      EXPECT_EQ(0, Tool("ntfscat " + part_ + " " + name + " | cmp - " + source, &out)) << name << ": " << out;
    }
  }
}

// The user's answer to the resize's progress: cancel once the main level reaches `at` percent.
class CANCELLING_INFO : public PROGRESS_INFO {
 public:
  explicit CANCELLING_INFO(std::uint32_t at) : at_(at) { levelsShown = 3; }
  std::uint32_t Callback(std::uint32_t kind, std::uint32_t, std::uintptr_t, std::uint32_t, std::uint32_t) override {
    const PROGRESS* main = GetMainProgress();
    if (kind != PROGRESS_KIND_CHANGED || !main) return PROGRESS_ANSWER_CONTINUE;
    if (main->GetPercent() < at_) return PROGRESS_ANSWER_CONTINUE;
    if (!cancelled) cancelledAt = main->GetPercent();
    cancelled = true;
    return PROGRESS_ANSWER_CANCEL;
  }
  bool cancelled = false;
  std::uint32_t cancelledAt = 0;

 private:
  std::uint32_t at_;
};

// A resize the user cancels: before the first write (a grow, or a shrink still planning) the disk
// is left as it was; a shrink cancelled while files move stops between two files, its volume whole
// at the old size with the clusters the moved files left given back (ntfsresize finds no lost
// cluster) and every file equal.
TEST_F(NtfsResize, ACancelledResizeLeavesAWholeVolumeOfTheOldSize) {
  MakeVolume({"sfdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsresize", "ntfsfix", "ntfstruncate", "ntfsls"},
             "truncate -s 24M disk.img; printf 'label: dos\\n,20M,7\\n' | sfdisk -q disk.img;"
             "truncate -s 20M part.img;"
             "mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1; mkdir -p src;"
             "i=0; while [ $i -lt 12 ]; do head -c 600000 /dev/urandom > src/f$i;"
             " ntfscp -q part.img src/f$i f$i; i=$((i+1)); done;"
             "ntfsls -i part.img > inodes; i=0; while [ $i -lt 12 ]; do"
             " ntfstruncate part.img $(awk -v n=f$i '$2 == n {print $1}' inodes) 0 >/dev/null 2>&1; : > src/f$i;"
             " i=$((i+2)); done");
  if (!Ready()) return;
  const std::string base = dir_.path() + "/base.img";
  zktest::RunCommand("cp " + disk_ + " " + base);
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("f" + std::to_string(i));
  struct CASE {
    const char* what;
    std::uint32_t sectors;
    std::uint32_t cancelAt;
    bool unchanged;
  };
  const CASE cases[] = {
      {"a grow cancelled at once", 23 * 2048, 0, true},
      {"a shrink cancelled at once", 12 * 2048, 0, true},
      {"a shrink cancelled half way through its files", 12 * 2048, 50, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    zktest::RunCommand("cp " + base + " " + disk_);
    ASSERT_EQ(ZK_OK, Load(true));
    CloseFileSystem(fs_);
    fs_ = nullptr;
    CANCELLING_INFO info(c.cancelAt);
    theProgressInfo = &info;
    const ZKRESULT r = ntfsResize(pi_, c.sectors, 0, 0);
    theProgressInfo = nullptr;
    zkLibClose();
    EXPECT_EQ(ERR_USER_CANCELLED, r);
    EXPECT_EQ(20u * 2048u, PartitionSectors());
    if (c.unchanged) {
      EXPECT_TRUE(zktest::ReadWholeFile(base) == zktest::ReadWholeFile(disk_));
      continue;
    }
    EXPECT_LT(info.cancelledAt, 90u);
    EXPECT_FALSE(zktest::ReadWholeFile(base) == zktest::ReadWholeFile(disk_)) << "no file moved before the cancel";
    JudgePartition(names);
  }
}

// A shrink that moves many files waits on the disk a few times, not once or twice a file: the
// files go in batches whose copies share one sync and whose records share one journal write.
// 150 small files written after a filler that is then removed lie above the new end; each one
// synced on its own would cost some 300 syncs. The shrunk volume is clean with every file equal.
TEST_F(NtfsResize, AShrinkOfManyFilesSyncsAFewTimesNotOnceAFile) {
  MakeVolume({"sfdisk", "mkntfs", "ntfs-3g", "ntfscat", "ntfsresize", "ntfsfix"},
             "truncate -s 33M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img;"
             "truncate -s 32M part.img;"
             "mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null 2>&1; mkdir -p mnt src;"
             "ntfs-3g part.img mnt; head -c 16000000 /dev/zero > mnt/filler;"
             "i=0; while [ $i -lt 150 ]; do head -c $((1000 + i * 97)) /dev/urandom > src/f$i;"
             " cp src/f$i mnt/f$i; i=$((i+1)); done; rm mnt/filler; umount mnt");
  if (!Ready()) return;
  ASSERT_EQ(ZK_OK, Load(true));
  CloseFileSystem(fs_);
  fs_ = nullptr;
  const std::uint64_t before = DiskSyncCount();
  ASSERT_EQ(ZK_OK, ntfsResize(pi_, 14 * 2048, 0, 0));
  const std::uint64_t syncs = DiskSyncCount() - before;
  zkLibClose();
  EXPECT_LE(syncs, 40u);
  EXPECT_EQ(14u * 2048u, PartitionSectors());
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) names.push_back("f" + std::to_string(i));
  JudgePartition(names);
}

// A grow waits on the disk a fixed few times, however many clusters its $Bitmap takes: the bits,
// the records (through one journal write) and the mirror go out as one group, the boot sectors as
// another. Grown from 20 MiB to 1 GiB, $Bitmap takes 256 KiB at 512-byte clusters (512 clusters,
// most of them new), a cluster at 4 KiB, and at 64 KiB the mirror holds records 6 and 8. The
// grown volume is clean with every file equal, and the check of what the grow wrote finds it so.
TEST_F(NtfsResize, AGrowSyncsAFewTimesHoweverLargeItsBitmap) {
  for (const char* cluster : {"512", "4096", "65536"}) {
    SCOPED_TRACE(std::string(cluster) + "-byte clusters");
    Make(cluster, "1G");
    if (!Ready()) return;
    ASSERT_EQ(ZK_OK, Load(true));
    CloseFileSystem(fs_);
    fs_ = nullptr;
    const std::uint64_t oldVolume = 20u * 2048u - 1;
    const std::uint32_t sectors = 1023u * 2048u;
    const std::uint64_t before = DiskSyncCount();
    ASSERT_EQ(ZK_OK, ntfsResize(pi_, sectors, 0, 0));
    const std::uint64_t syncs = DiskSyncCount() - before;
    EXPECT_LE(syncs, 11u);
    bool sound = false;
    EXPECT_EQ(ZK_OK, ntfsCheckGrown(pi_, oldVolume, &sound));
    EXPECT_TRUE(sound);
    zkLibClose();
    EXPECT_EQ(sectors, PartitionSectors());
    JudgePartition({"empty", "small", "big"});
  }
}

// The check after a grow judges what the grow wrote: each fault below, made in a volume grown
// clean, makes it hand the volume to the whole check, which finds the fault (the whole check does
// not compare the backup boot sector: that one only the check of the grow finds).
TEST_F(NtfsResize, TheCheckAfterAGrowFindsWhatTheGrowWroteWrong) {
  Make("4096");
  if (!Ready()) return;
  const std::uint64_t oldVolume = 20u * 2048u - 1;
  const std::uint32_t sectors = 63u * 2048u;
  ASSERT_EQ(ZK_OK, Load(true));
  CloseFileSystem(fs_);
  fs_ = nullptr;
  ASSERT_EQ(ZK_OK, ntfsResize(pi_, sectors, 0, 0));
  zkLibClose();
  const std::string grown = dir_.path() + "/grown.img";
  zktest::RunCommand("cp " + disk_ + " " + grown);
  struct FAULT {
    const char* what;
    std::string command;  // run in the test folder over disk.img
    bool wholeCheckFinds;
  };
  // The mirror's first cluster, from the boot sector.
  std::string out;
  Tool("od -An -t u8 -j $((1048576 + 56)) -N 8 " + disk_, &out);
  const std::uint64_t mirror = std::stoull(out);
  const FAULT faults[] = {
      {"the backup boot sector of another size",
       "printf '\\001' | dd bs=1 seek=$((1048576 + " + std::to_string((sectors - 1) * 512ull + 40) +
           ")) conv=notrunc status=none of=disk.img",
       false},
      {"the mirror's record 0 differs from $MFT's",
       "printf 'X' | dd bs=1 seek=$((1048576 + " + std::to_string(mirror * 4096 + 100) +
           ")) conv=notrunc status=none of=disk.img",
       true},
      {"a cluster of the added room marked used", "", true},
  };
  for (const FAULT& f : faults) {
    SCOPED_TRACE(f.what);
    zktest::RunCommand("cp " + grown + " " + disk_);
    if (!f.command.empty()) {
      ASSERT_EQ(0, Tool("cd " + dir_.path() + " && " + f.command, &out)) << out;
    } else {
      ASSERT_EQ(ZK_OK, Load(true));
      ASSERT_EQ(ZK_OK, volume_->SetClustersUsed(static_cast<std::uint32_t>(volume_->GetClusterCount()) - 7, 1, true));
      ASSERT_EQ(ZK_OK, volume_->WriteVolumeBitmap());
      CloseFileSystem(fs_);
      fs_ = nullptr;
    }
    ASSERT_EQ(ZK_OK, Load(true));
    CloseFileSystem(fs_);
    fs_ = nullptr;
    bool sound = true;
    EXPECT_EQ(ZK_OK, ntfsCheckGrown(pi_, oldVolume, &sound));
    EXPECT_FALSE(sound);
    zkLibClose();
    Zk("check " + std::string(kPartition) + " 2>&1", &out);
    if (f.wholeCheckFinds) EXPECT_EQ(std::string::npos, out.find("no problems found")) << out;
  }
  // The volume as the grow left it holds together.
  zktest::RunCommand("cp " + grown + " " + disk_);
  ASSERT_EQ(ZK_OK, Load(true));
  CloseFileSystem(fs_);
  fs_ = nullptr;
  bool sound = false;
  EXPECT_EQ(ZK_OK, ntfsCheckGrown(pi_, oldVolume, &sound));
  EXPECT_TRUE(sound);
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

// $MFT's run at the top of a volume whose free room below is in small holes (see
// MakeScatteredMftVolume): moved below the least size it takes far more runs than record 0 holds,
// so they are spread over new extension records (free records that record 0's own runs reach).
// ntfsresize -i -f and ntfsfix -n are clean, ntfs-3g mounts the volume and every file is equal.
TEST_F(NtfsResize, AShrinkSpreadsMftOverMoreExtensionRecordsWhenItsMovedRunsNoLongerFit) {
  MakeScatteredMftVolume();
  if (!Ready()) return;
  const std::string segmentsBefore = MftDataSegments();
  std::string out;
  const int shrunk = Zk("--yes resize " + std::string(kPartition) + " min 2>&1", &out);
  ASSERT_TRUE(shrunk == 0 || shrunk == 5) << out;
  EXPECT_LT(PartitionSectors(), 40u * 2048u) << "the shrink did not pass $MFT's run at the top";
  JudgePartition({});
  EXPECT_GT(std::stoi(MftDataSegments()), std::stoi(segmentsBefore) + 1) << "$MFT is not spread over more records";
  EXPECT_EQ(0, FilesEqual(&out)) << out;
  // The volume shrunk so takes files again through ntfs-3g, and stays clean.
  EXPECT_EQ(0, Tool("ntfs-3g " + part_ + " " + dir_.path() + "/mnt && for i in 0 1 2 3 4 5 6 7; do printf x > " +
                        dir_.path() + "/mnt/n$i; done; umount " + dir_.path() + "/mnt && ntfsresize -i -f " + part_,
                    &out))
      << out;
}

// That shrink cut at sampled writes (cleanly), and at every write from the bitmap writes before
// the spreading of $MFT's runs to the mirror after it (its record bits, its new extension records,
// record 0, the old layout given up; cleanly and torn inside a record): the next writable open
// leaves a volume of the old or the new size that ntfsfix -n accepts and in which every file is
// equal. Around the spreading nothing is left behind: ntfsresize -i -f and zkengine's check find no
// problem (extension records written before record 0 named them are freed again, with the
// clusters they name); elsewhere clusters marked used that no file names are the most a cut leaves.
TEST_F(NtfsResize, AShrinkSpreadingMftCutAtSampledWritesIsRecoveredWithEveryFileEqual) {
  const std::string preload = std::string(ZK_TEST_BIN) + "/libzk_cut_preload.so";
  if (!std::ifstream(preload)) GTEST_SKIP() << "the cut library is missing: " << preload;
  MakeScatteredMftVolume();
  if (!Ready()) return;
  std::string out;
  const std::string base = dir_.path() + "/base.img", count = dir_.path() + "/count", trace = dir_.path() + "/trace";
  zktest::RunCommand("cp " + disk_ + " " + base);
  const std::uint64_t oldSectors = PartitionSectors();
  const std::string shrink = "--yes resize " + std::string(kPartition) + " min >/dev/null";
  zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
  const std::string zk = "ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine ";
  zktest::RunCommand("ZK_CUT_FILE=" + disk_ + " ZK_CUT_COUNT=" + count + " ZK_CUT_TRACE=1 LD_PRELOAD=" + preload + " " +
                     zk + shrink + " 2>" + trace);
  const int writes = std::atoi(zktest::ReadWholeFile(count).c_str());
  ASSERT_GT(writes, 10);
  const std::uint64_t newSectors = PartitionSectors();
  // The cluster of records 16 to 19, where the new extension records go: its first write (after
  // $MFT's bitmap) begins the spreading, record 0 and the mirror follow within a dozen writes.
  Tool("od -An -t u8 -j 48 -N 8 " + part_, &out);
  const std::uint64_t extensions = 2048u * 512u + std::stoull(out) * 4096u + 16u * 1024u;
  Tool("sed -n 's/^cut library: write \\([0-9]*\\) at " + std::to_string(extensions) + ",.*/\\1/p' " + trace +
           " | head -1",
       &out);
  ASSERT_FALSE(out.empty()) << "no write reached the records of the new extension records";
  const std::int64_t spread = std::stoll(out);
  std::set<std::int64_t> around, points;
  for (std::int64_t k = std::max<std::int64_t>(1, spread - 3); k <= std::min<std::int64_t>(writes, spread + 9); ++k)
    around.insert(k);
  // Under ZK_CUT_SLICE this process takes its slice of each set.
  const std::set<std::int64_t> aroundSlice = zktest::InCutSlice(around);
  for (const std::int64_t k : zktest::CutPoints(1, writes, 4, 1)) points.insert(k);
  points.insert(aroundSlice.begin(), aroundSlice.end());
  for (const int torn : {0, 2560}) {
    int shrunk = 0;
    for (const std::int64_t k : torn ? aroundSlice : points) {
      SCOPED_TRACE("cut at write " + std::to_string(k) + " of " + std::to_string(writes) + ", torn after " +
                   std::to_string(torn) + " bytes");
      zktest::RunCommand("cp " + base + " " + disk_);
      int status = 0;
      zktest::RunCommand("ZK_CUT_FILE=" + disk_ + " ZK_CUT_AT=" + std::to_string(k) + " ZK_CUT_TORN=" +
                             std::to_string(torn) + " LD_PRELOAD=" + preload + " " + zk + shrink + " 2>&1",
                         &status);
      ASSERT_EQ(86, status);
      zktest::RunCommand(zk + "--yes limits " + std::string(kPartition) + " >/dev/null 2>&1");
      Tool("sfdisk -d " + disk_ + " | grep -c 'type=7$'", &out);
      EXPECT_EQ("1\n", out) << "the partition keeps the in-progress type";
      const std::uint64_t sectors = PartitionSectors();
      EXPECT_TRUE(sectors == oldSectors || sectors == newSectors) << sectors;
      shrunk += sectors == newSectors;
      EXPECT_EQ(0, FilesEqual(&out)) << out;
      EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
      if (around.count(k)) {
        EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
        Tool(zk + "check " + std::string(kPartition) + " 2>&1", &out);
        EXPECT_NE(std::string::npos, out.find("no problems found")) << out;
      } else if (Tool("ntfsresize -i -f " + part_, &out) != 0) {
        ExpectOnlyExtraClusters(out);
      }
    }
    std::cout << (torn ? aroundSlice : points).size() << " cuts" << (torn ? " torn after " + std::to_string(torn) + " bytes" : "") << ": "
              << shrunk << " at the new size\n";
  }
}

}  // namespace

namespace {

// Volumes whose files need attribute lists, made through ntfs-3g at 4 KiB and 64 KiB clusters. A
// shrink to the least size either finishes (ntfsfix -n and ntfsresize -i -f clean, every file's and
// stream's md5 and every hard link as before) or is refused with the disk byte for byte as it was;
// the grow back to the room behind keeps every file too.
using zktest::kListShapes;
using zktest::kListShapeSums;
using zktest::LIST_SHAPE;
using zktest::ListShapeVolume;

class NtfsResizeListShapes : public NtfsResize, public ::testing::WithParamInterface<LIST_SHAPE> {};

TEST_P(NtfsResizeListShapes, AShrinkToTheLeastFinishesOrLeavesTheDiskAsItWas) {
  const LIST_SHAPE& shape = GetParam();
  const std::string& sums = kListShapeSums;
  MakeVolume({"sfdisk", "mkntfs", "ntfs-3g", "ntfsresize", "ntfsfix", "python3"},
             ListShapeVolume(shape.cluster, shape.fill, shape.mib));
  if (!Ready()) return;
  if (std::ifstream(dir_.path() + "/nofuse")) GTEST_SKIP() << "the ntfs-3g driver cannot mount here";
  const std::string before = zktest::ReadWholeFile(disk_);
  const std::string mnt = dir_.path() + "/mnt";
  auto same = [&](const char* when) {
    std::string out;
    EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << when << ": " << out;
    EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << when << ": " << out;
    Tool("ntfs-3g -o ro " + part_ + " " + mnt + " && (cd " + mnt + " && " + sums + ") > " + dir_.path() +
             "/now; umount " + mnt,
         &out);
    EXPECT_TRUE(zktest::ReadWholeFile(dir_.path() + "/sums") == zktest::ReadWholeFile(dir_.path() + "/now"))
        << when << ": files differ";
  };
  std::string out;
  const int shrink = Zk("--yes resize " + std::string(kPartition) + " min 2>&1", &out);
  if (shrink != 0) {
    EXPECT_TRUE(before == zktest::ReadWholeFile(disk_)) << "a refused shrink wrote: " << out;
    return;
  }
  ASSERT_LT(PartitionSectors(), std::uint64_t(shape.mib) * 2048) << out;
  Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(PartitionSectors()) + " status=none",
       &out);
  same("shrunk");
  ASSERT_EQ(0, Zk("--yes resize " + std::string(kPartition) + " max 2>&1", &out)) << out;
  Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(PartitionSectors()) + " status=none",
       &out);
  same("grown");
}

INSTANTIATE_TEST_SUITE_P(Shapes, NtfsResizeListShapes, ::testing::ValuesIn(kListShapes), zktest::ListShapeTestName);

// A volume of every list shape at once (hard links, named streams, a file in fragments of a
// cluster each, all lying high) shrunk to the least size and cut: at every one of the shrink's
// last 40 writes and at a spread of the others (every write under ZK_CUT_ALL), cleanly and torn
// inside a record. The next writable open leaves the volume whole at its old or new size under the
// partition's own type, ntfsfix -n clean, every file's and stream's md5 and every hard link as
// before. After a cut among the last 40 writes ntfsresize -i -f finds nothing either; elsewhere
// clusters marked used that no file names are the most a cut leaves.
class NtfsResizeListShapesCut : public NtfsResize, public ::testing::WithParamInterface<const char*> {};

TEST_P(NtfsResizeListShapesCut, AShrinkCutAtItsLastWritesEndsWholeAtTheOldOrNewSize) {
  const std::string preload = std::string(ZK_TEST_BIN) + "/libzk_cut_preload.so";
  if (!std::ifstream(preload)) GTEST_SKIP() << "the cut library is missing: " << preload;
  const std::string cluster = GetParam();
  const std::string fill =
      "import os\nopen('low', 'wb').write(os.urandom(16 << 20))\n"
      "open('f', 'wb').write(os.urandom(30000))\nfor i in range(80): os.link('f', 'l%d' % i)\n"
      "open('s', 'wb').write(os.urandom(5000))\nfor i in range(60): os.setxattr('s', 'user.s%d' % i, os.urandom(3000))\n"
      "a = open('frag', 'wb'); b = open('gap', 'wb')\nfor i in range(120):\n"
      " a.write(os.urandom(" + cluster + ")); a.flush(); os.fsync(a.fileno())\n"
      " b.write(b'g' * " + cluster + "); b.flush(); os.fsync(b.fileno())\n"
      "a.close(); b.close(); os.remove('gap'); os.remove('low')\n";
  MakeVolume({"sfdisk", "mkntfs", "ntfs-3g", "ntfsresize", "ntfsfix", "python3"}, ListShapeVolume(cluster, fill, 64));
  if (!Ready()) return;
  if (std::ifstream(dir_.path() + "/nofuse")) GTEST_SKIP() << "the ntfs-3g driver cannot mount here";
  std::string out;
  const std::string base = dir_.path() + "/base.img", count = dir_.path() + "/count", mnt = dir_.path() + "/mnt";
  zktest::RunCommand("cp --sparse=always " + disk_ + " " + base);
  const std::uint64_t oldSectors = PartitionSectors();
  const std::string shrink = "--yes resize " + std::string(kPartition) + " min >/dev/null 2>&1";
  zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
  const std::string zk = "ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) + "/zkengine ";
  zktest::RunCommand("ZK_CUT_FILE=" + disk_ + " ZK_CUT_COUNT=" + count + " LD_PRELOAD=" + preload + " " + zk + shrink);
  const int writes = std::atoi(zktest::ReadWholeFile(count).c_str());
  ASSERT_GT(writes, 10);
  const std::uint64_t newSectors = PartitionSectors();
  ASSERT_LT(newSectors, oldSectors) << "the shrink did not happen";
  const std::int64_t lastFrom = std::max<std::int64_t>(1, writes - 39);
  std::set<std::int64_t> points;
  if (lastFrom > 1) {
    for (const std::int64_t k : zktest::CutPoints(1, lastFrom - 1, 8, 1)) points.insert(k);
  }
  for (std::int64_t k = lastFrom; k <= writes; ++k) points.insert(k);
  for (const int torn : {0, 1536}) {
    int shrunk = 0;
    for (const std::int64_t k : points) {
      SCOPED_TRACE("cut at write " + std::to_string(k) + " of " + std::to_string(writes) + ", torn after " +
                   std::to_string(torn) + " bytes");
      // The next writable open recovers the partition. The records the cut left are consistent as
      // they stand: no extension record that its base record still lists is marked free in $MFT's
      // bitmap (the recovery would set its bit again, and say so in the debug log).
      const std::string log = dir_.path() + "/recovery.log";
      std::remove(log.c_str());
      const std::uint64_t sectors = CutAndRecover(base, zk, shrink, k, torn, "/DBG=" + log + " ");
      EXPECT_TRUE(sectors == oldSectors || sectors == newSectors) << sectors;
      EXPECT_EQ(std::string::npos, zktest::ReadWholeFile(log).find("is marked in use again"))
          << "an extension record still listed by its base record was free in $MFT's bitmap";
      shrunk += sectors == newSectors;
      ASSERT_EQ(0, Tool("dd if=" + disk_ + " of=" + part_ + " bs=512 skip=2048 count=" + std::to_string(sectors) +
                            " status=none",
                        &out));
      EXPECT_EQ(0, Tool("ntfsfix -n " + part_, &out)) << out;
      Tool("ntfs-3g -o ro " + part_ + " " + mnt + " && (cd " + mnt + " && " + kListShapeSums + ") > " + dir_.path() +
               "/now; umount " + mnt,
           &out);
      EXPECT_TRUE(zktest::ReadWholeFile(dir_.path() + "/sums") == zktest::ReadWholeFile(dir_.path() + "/now"))
          << "files differ: " << out;
      if (k >= lastFrom) {
        EXPECT_EQ(0, Tool("ntfsresize -i -f " + part_, &out)) << out;
      } else if (Tool("ntfsresize -i -f " + part_, &out) != 0) {
        ExpectOnlyExtraClusters(out);
      }
    }
    std::cout << points.size() << " cuts" << (torn ? " torn after " + std::to_string(torn) + " bytes" : "") << ": "
              << shrunk << " at the new size\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsResizeListShapesCut, ::testing::Values("4096", "8192", "65536"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// While a shrink holds a batch of records in memory, an extension record that one of them frees
// stays marked in $MFT's bitmap on the disk, whatever writes the bitmap meanwhile: the base record
// on the disk names it until the batch is down. Then its bit goes; a batch dropped unwritten
// leaves the record in use, in memory too.
TEST_F(NtfsResize, AnExtensionRecordFreedInAHeldBatchStaysMarkedOnTheDiskUntilTheBatchIsDown) {
  OpenStreamedFile(60);
  if (!frs_) return;
  const std::uint32_t base = frs_->RecordNumber();
  std::uint32_t listLength = 0;
  const std::uint8_t* list = frs_->AttributeList(&listLength);
  ASSERT_NE(nullptr, list);
  std::uint32_t extension = base;
  for (const ntfs::ATTRIBUTE_LIST_ENTRY* e = ntfs::NextListEntry(list, listLength, nullptr); e && extension == base;
       e = ntfs::NextListEntry(list, listLength, e))
    extension = static_cast<std::uint32_t>(e->segmentNumber.Get());
  ASSERT_EQ(ZK_OK, volume_->CloseFrs(frs_));
  ASSERT_NE(base, extension) << "the file has no extension record";
  // The record's bit in $MFT's bitmap as the disk has it.
  auto markedOnDisk = [&] {
    PlacePartitionBack();
    const std::string bits = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfscat -a 0xb0 -i 0 " + part_);
    return bits.size() > extension / 8 && (static_cast<unsigned char>(bits[extension / 8]) >> (extension % 8) & 1);
  };
  ASSERT_TRUE(markedOnDisk());
  const Bitmap* inMemory = volume_->GetRecordBitmap();

  volume_->HoldFrsWrites(true);
  ASSERT_EQ(ZK_OK, volume_->FreeFrs(extension));
  EXPECT_FALSE(inMemory->IsSet(extension)) << "a freed record is not handed out again";
  ASSERT_EQ(ZK_OK, volume_->WriteMftBitmap());
  EXPECT_TRUE(markedOnDisk()) << "freed on the disk while the batch naming it was held";
  volume_->DropHeldFrs();
  volume_->HoldFrsWrites(false);
  EXPECT_TRUE(inMemory->IsSet(extension)) << "a dropped batch leaves the record in use";
  ASSERT_EQ(ZK_OK, volume_->WriteMftBitmap());
  EXPECT_TRUE(markedOnDisk());

  volume_->HoldFrsWrites(true);
  ASSERT_EQ(ZK_OK, volume_->FreeFrs(extension));
  ASSERT_EQ(ZK_OK, volume_->WriteMftBitmap());
  EXPECT_TRUE(markedOnDisk());
  volume_->HoldFrsWrites(false);
  ASSERT_EQ(ZK_OK, volume_->WriteHeldFrs());
  ASSERT_EQ(ZK_OK, volume_->WriteMftBitmap());
  EXPECT_FALSE(markedOnDisk()) << "the batch is down: the record is free";
  // The volume as it was (the file still names the record).
  ASSERT_EQ(ZK_OK, volume_->ClaimFrs(extension));
  ASSERT_EQ(ZK_OK, volume_->WriteMftBitmap());
}

// The clusters of an attribute list that a held record stops naming (the shrink rewrites lists
// while it holds a batch of records) stay marked on the disk and taken for the allocator until
// the batch is down: the record on the disk names them till then. A list taken and replaced again
// within the same batch goes free at once, as no record on the disk ever named it; a batch dropped
// unwritten leaves the old list in use.
TEST_F(NtfsResize, ListClustersAHeldRecordStopsNamingStayMarkedOnTheDiskUntilTheBatchIsDown) {
  OpenStreamedFile(200);
  if (!frs_) return;
  std::vector<ntfs::CLUSTER_RANGE> first, second, third;
  ASSERT_EQ(ZK_OK, frs_->ListClusters(&first));
  ASSERT_FALSE(first.empty()) << "the file's attribute list is resident";
  std::uint32_t length = 0;
  const std::uint8_t* value = frs_->AttributeList(&length);
  const std::vector<std::uint8_t> list(value, value + length);
  const Bitmap* inMemory = volume_->VolumeBitmap();
  const auto markedOnDisk = [&](std::uint32_t cluster) {
    PlacePartitionBack();
    const std::string bits = zktest::RunCommand(zktest::kNtfsSbinPath + "ntfscat -i 6 " + part_);
    return bits.size() > cluster / 8 && (static_cast<unsigned char>(bits[cluster / 8]) >> (cluster % 8) & 1);
  };

  volume_->HoldFrsWrites(true);
  ASSERT_EQ(ZK_OK, frs_->ReplaceAttributeList(list.data(), length));
  ASSERT_EQ(ZK_OK, frs_->ListClusters(&second));
  ASSERT_EQ(ZK_OK, frs_->ReplaceAttributeList(list.data(), length));
  ASSERT_EQ(ZK_OK, frs_->ListClusters(&third));
  ASSERT_NE(first.front().first, second.front().first);
  ASSERT_NE(second.front().first, third.front().first);
  ASSERT_EQ(ZK_OK, frs_->Write());
  EXPECT_TRUE(volume_->HasHeldClusterFrees());
  EXPECT_TRUE(inMemory->IsSet(first.front().first)) << "the allocator may hand out a list the disk still names";
  EXPECT_FALSE(inMemory->IsSet(second.front().first)) << "a list no record on the disk named is kept";
  ASSERT_EQ(ZK_OK, volume_->WriteVolumeBitmap());
  EXPECT_TRUE(markedOnDisk(first.front().first)) << "freed on the disk while the record naming it was held";
  volume_->HoldFrsWrites(false);
  ASSERT_EQ(ZK_OK, volume_->WriteHeldFrs());
  EXPECT_FALSE(volume_->HasHeldClusterFrees());
  EXPECT_FALSE(inMemory->IsSet(first.front().first));
  ASSERT_EQ(ZK_OK, volume_->WriteVolumeBitmap());
  EXPECT_FALSE(markedOnDisk(first.front().first)) << "the batch is down: the old list is free";

  // A batch dropped unwritten: the record on the disk keeps the list it names.
  volume_->HoldFrsWrites(true);
  ASSERT_EQ(ZK_OK, frs_->ReplaceAttributeList(list.data(), length));
  volume_->DropHeldFrs();
  volume_->HoldFrsWrites(false);
  EXPECT_TRUE(inMemory->IsSet(third.front().first));
  EXPECT_FALSE(volume_->HasHeldClusterFrees());
  ASSERT_EQ(ZK_OK, volume_->CloseFrs(frs_));
  frs_ = nullptr;
}

}  // namespace
