// Power cuts of NTFS changes: zkengine ntfs makes a file, moves a file into another directory (a
// directory whose index has blocks) and deletes a file, with a preloaded library that ends it at
// the Nth write to the disk image, for every N, with the write left out or torn in the middle of a
// sector. A change is made as one step under the partition's in-progress type: the next writable
// open finishes it from its journal or finds it not begun, and gives the partition its type back.
// What each cut leaves after that open is judged by the Debian tools: ntfsfix -n, ntfsresize -i -f
// (every cluster accounted for in $Bitmap), the contents of every file the change does not touch
// (ntfscat), and the file the change touches as it was or as the change makes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/ntfs/ntfs_codes.h"
#include "foundation/endian.h"
#include "tests/engine/fs/ntfs/ntfs_disk_fixture.h"
#include "tests/support/cut_points.h"

namespace {

// The volume as zkengine names it: disk and partition.
const std::string kVolume = "1:1";
constexpr int kCutStatus = 86;
constexpr std::uint32_t kTornBytes = 2100;  // half a record of a 4 KiB cluster, mid-sector
constexpr std::size_t kManyFiles = 60;      // names enough for an index with blocks

struct CUT_RESULT {
  bool fixAccepts = false;    // ntfsfix -n
  bool walkAccepts = false;   // ntfsresize -i -f
  bool filesIntact = false;   // every file the change leaves alone, by its contents
  std::string changed;        // md5 of the changed paths' contents, "-" for a missing one
  bool dirty = false;         // the dirty flag in $Volume
  bool mirrorDiffers = false; // $MFTMirr is not $MFT's first records
  std::string type;           // the partition's type as sfdisk shows it
};

class NtfsPowerCut : public zktest::NtfsDiskFixture {
 protected:
  void SetUp() override {
    preload_ = std::string(ZK_TEST_BIN) + "/libzk_cut_preload.so";
    if (!std::ifstream(preload_)) GTEST_SKIP() << "the cut library is missing: " << preload_;
    MakeVolume({"mkntfs", "ntfsfix", "ntfscat", "ntfsinfo"},
               "truncate -s 12M disk.img; printf 'label: dos\\n,,7\\n' | sfdisk -q disk.img; "
               "size=$(sfdisk -d disk.img | sed -n 's/.*size= *\\([0-9]*\\),.*/\\1/p'); "
               "truncate -s $((size * 512)) part.img; mkntfs -q -F -Q -p 2048 -H 255 -S 63 part.img >/dev/null; "
               "printf 'hello' > hello; head -c 300000 /dev/urandom > big");
    if (!Ready()) return;
    zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
    // Files in the root, a directory with two small files, and one whose index has blocks.
    files_ = {{"/keep.txt", "hello"}, {"/big.bin", zktest::ReadWholeFile(dir_.path() + "/big")},
              {"/A/k2.txt", "hello"}, {"/A/a long name.txt", "hello"}};
    ASSERT_EQ(0, Zk("mkdir " + kVolume + " /A"));
    ASSERT_EQ(0, Zk("mkdir " + kVolume + " /B"));
    for (const auto& [path, text] : files_)
      ASSERT_EQ(0, Zk("put " + kVolume + " '" + path + "' " + dir_.path() + (text == "hello" ? "/hello" : "/big")))
          << path;
    for (int i = 0; i < kManyFiles; ++i)
      ASSERT_EQ(0, Zk("put " + kVolume + " '/B/file with a long name " + std::to_string(i) + "' " + dir_.path() + "/hello"));
    // Two of them are read back after every cut; the others are counted in the listing.
    files_["/B/file with a long name 7"] = files_["/B/file with a long name 52"] = "hello";
    zktest::RunCommand("cp --sparse=always " + disk_ + " " + dir_.path() + "/base.img");
    for (const auto& [path, text] : files_)
      md5_[path] = zktest::RunCommand("printf %s '" + text.substr(0, text == "hello" ? 5 : 0) + "' | md5sum").substr(0, 32);
    md5_["/big.bin"] = zktest::RunCommand("md5sum < " + dir_.path() + "/big").substr(0, 32);
  }

  int Zk(const std::string& args, const std::string& environment = "") {
    int status = 0;
    zktest::RunCommand(environment + " ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) +
                           "/zkengine ntfs " + args + " >/dev/null 2>&1",
                       &status);
    return status;
  }
  std::string Tool(const std::string& command) { return zktest::RunCommand(zktest::kNtfsSbinPath + command + " 2>&1"); }
  // A file's contents as ntfscat reads them from a volume marked dirty too.
  std::string Cat(const std::string& path) {
    return zktest::RunCommand(zktest::kNtfsSbinPath + "ntfscat -f " + part_ + " '" + path + "' 2>/dev/null");
  }
  void Restore() { zktest::RunCommand("cp --sparse=always " + dir_.path() + "/base.img " + disk_); }

  // The writes the change makes to the disk image.
  std::uint32_t CountWrites(const std::string& change) {
    Restore();
    const std::string count = dir_.path() + "/count";
    EXPECT_EQ(0, Zk(change, "ZK_CUT_FILE=" + disk_ + " ZK_CUT_COUNT=" + count + " LD_PRELOAD=" + preload_));
    return static_cast<std::uint32_t>(std::atol(zktest::ReadWholeFile(count).c_str()));
  }

  // The dirty flag as $MFT's record 3 holds it, read from the bytes: the tools refuse to open
  // some damaged volumes at all.
  static bool DirtyFlag(const std::string& partition) {
    std::string part = zktest::ReadWholeFile(partition);
    if (part.size() < 512) return false;
    const auto* boot = reinterpret_cast<const std::uint8_t*>(part.data());
    const std::uint64_t cluster = std::uint64_t{zk::LoadLE16(boot + 0x0B)} * boot[0x0D];
    const std::uint64_t at = zk::LoadLE64(boot + 0x30) * cluster + 3 * 1024;
    if (at + 1024 > part.size()) return false;
    auto* r = reinterpret_cast<std::uint8_t*>(part.data() + at);
    const std::uint32_t usa = zk::LoadLE16(r + 4), count = zk::LoadLE16(r + 6);
    for (std::uint32_t i = 1; i < count && i * 512 <= 1024; ++i) std::memcpy(r + i * 512 - 2, r + usa + 2 * i, 2);
    for (std::uint32_t a = zk::LoadLE16(r + 0x14); a + 24 <= 1024;) {
      const std::uint32_t type = zk::LoadLE32(r + a), length = zk::LoadLE32(r + a + 4);
      if (type == 0xFFFFFFFF || length < 24) break;
      if (type == 0x70) return (zk::LoadLE16(r + a + zk::LoadLE16(r + a + 0x14) + 10) & 1) != 0;
      a += length;
    }
    return false;
  }

  // A zkengine command over the disk (writable), answered yes; its output.
  std::string ZkCommand(const std::string& args, int* status = nullptr, const std::string& environment = "") {
    return zktest::RunCommand(environment + " ZK_DISKMAP=" + dir_.path() + "/map " + std::string(ZK_TEST_BIN) +
                                  "/zkengine --yes " + args + " 2>&1",
                              status);
  }
  // The next writable open: it finishes or undoes what a cut left.
  void Recover() { ZkCommand("limits " + kVolume + " --no-fail"); }

  // `paths`: the files the change touches (read back by md5, "-" when missing).
  // Sets the dirty flag in record 3 of $MFT and of $MFTMirr, as a system that was not shut down
  // cleanly leaves it.
  static bool SetDirtyByte(std::string* part) {
    if (part->size() < 512) return false;
    const auto* boot = reinterpret_cast<const std::uint8_t*>(part->data());
    const std::uint64_t cluster = std::uint64_t{zk::LoadLE16(boot + 0x0B)} * boot[0x0D];
    bool set = false;
    for (const std::uint64_t lcn : {zk::LoadLE64(boot + 0x30), zk::LoadLE64(boot + 0x38)}) {
      const std::uint64_t at = lcn * cluster + 3 * 1024;
      if (at + 1024 > part->size()) return false;
      auto* r = reinterpret_cast<std::uint8_t*>(part->data() + at);
      for (std::uint32_t a = zk::LoadLE16(r + 0x14); a + 24 <= 1024;) {
        const std::uint32_t type = zk::LoadLE32(r + a), length = zk::LoadLE32(r + a + 4);
        if (type == 0xFFFFFFFF || length < 24) break;
        const std::uint32_t flags = a + zk::LoadLE16(r + a + 0x14) + 10;
        if (type == 0x70 && flags % 512 < 510) {
          r[flags] |= 1;
          set = true;
        }
        a += length;
      }
    }
    return set;
  }

  // `probe`: a shell command over PART (the partition's file) whose output stands for what the
  // change alters besides the contents of `paths` (its md5 is added to CUT_RESULT::changed).
  CUT_RESULT Judge(const std::vector<std::string>& paths, const std::string& probe = "") {
    PlacePartitionBack();
    CUT_RESULT c;
    // One shell for the tools: ntfsfix's and ntfsresize's verdicts, the md5 of each file, the
    // names listed in /B.
    std::string script = "ntfsfix -n " + part_ + " 2>&1 | grep -c 'processed successfully';";
    script += "ntfsresize -i -f " + part_ + " >/dev/null 2>&1; echo $?;";
    for (const auto& [path, text] : files_)
      if (std::find(paths.begin(), paths.end(), path) == paths.end())
        script += "ntfscat -f " + part_ + " '" + path + "' 2>/dev/null | md5sum;";
    for (const std::string& path : paths)
      script += "(ntfscat -f " + part_ + " '" + path + "' 2>/dev/null > " + dir_.path() + "/one && md5sum < " +
                dir_.path() + "/one || echo -);";
    if (!probe.empty()) {
      std::string command = probe;
      for (std::size_t at = 0; (at = command.find("PART", at)) != std::string::npos; at += part_.size())
        command.replace(at, 4, part_);
      script += "(" + command + ") 2>/dev/null | md5sum;";
    }
    script += "ntfsls -f -p /B " + part_ + " 2>/dev/null | grep -c 'file with a long name'";
    std::istringstream out(zktest::RunCommand(zktest::kNtfsSbinPath + "sh -c \"" + script + "\""));
    std::string line;
    std::getline(out, line);
    c.fixAccepts = line == "1";
    std::getline(out, line);
    c.walkAccepts = line == "0";
    c.filesIntact = true;
    for (const auto& [path, text] : files_) {
      if (std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
      std::getline(out, line);
      if (line.substr(0, 32) != md5_[path]) c.filesIntact = false;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::getline(out, line);
      c.changed += (i ? " " : "") + line.substr(0, 32);
    }
    if (!probe.empty()) {
      std::getline(out, line);
      c.changed += " " + line.substr(0, 32);
    }
    std::getline(out, line);
    if (line != std::to_string(kManyFiles)) c.filesIntact = false;
    c.dirty = DirtyFlag(part_);
    // $MFT's first records against $MFTMirr, as the boot sector places them.
    const std::string part = zktest::ReadWholeFile(part_);
    const auto* boot = reinterpret_cast<const std::uint8_t*>(part.data());
    const std::uint64_t cluster = std::uint64_t{zk::LoadLE16(boot + 0x0B)} * boot[0x0D];
    const std::uint64_t mft = zk::LoadLE64(boot + 0x30) * cluster, mirror = zk::LoadLE64(boot + 0x38) * cluster;
    c.mirrorDiffers = part.compare(mft, 4 * 1024, part, mirror, 4 * 1024) != 0;
    const std::string dump = zktest::RunCommand(zktest::kNtfsSbinPath + "sfdisk -d " + disk_);
    const std::size_t at = dump.find("type=");
    c.type = at == std::string::npos ? "" : dump.substr(at + 5, dump.find_first_of(",\n", at) - at - 5);
    return c;
  }

  // The writes to cut (the suite's usual choice); with `sampled` fewer: the first and last three
  // and six spread between them (every one all the same with ZK_CUT_ALL=1).
  static std::vector<std::uint32_t> CutPoints(std::uint32_t writes, bool sampled) {
    std::vector<std::uint32_t> points;
    for (const std::int64_t k : sampled ? zktest::CutPoints(1, writes, 6, 3) : zktest::CutPoints(1, writes))
      points.push_back(static_cast<std::uint32_t>(k));
    return points;
  }

  // Cuts the change at every write (with `sampled`: at CutPoints), clean and torn; after each cut
  // the next writable open recovers the volume, once also cut at one of its own writes. `paths`:
  // the files the change touches; `before` and `after`: their md5s (as Judge gives them, with
  // `probe`) before and after the change. The partition must have type `type_` after each.
  void CutEverywhere(const std::string& change, const std::vector<std::string>& paths, bool sampled = false,
                     const std::string& probe = "") {
    Restore();
    const std::string before = Judge(paths, probe).changed;
    const std::uint32_t writes = CountWrites(change);
    ASSERT_GT(writes, 3u) << change;
    const std::string after = Judge(paths, probe).changed;
    ASSERT_NE(before, after) << change;
    std::uint32_t listed = 0;
    for (const std::uint32_t torn : {0u, kTornBytes}) {
      for (const std::uint32_t k : CutPoints(writes, sampled)) {
        Restore();
        const std::string where = change + ": cut at write " + std::to_string(k) + (torn ? " (torn)" : "");
        ASSERT_EQ(kCutStatus, Zk(change, "ZK_CUT_FILE=" + disk_ + " ZK_CUT_AT=" + std::to_string(k) +
                                             " ZK_CUT_TORN=" + std::to_string(torn) + " LD_PRELOAD=" + preload_))
            << where;
        // A cut change is the engine's own unfinished work: the listing names the command that
        // finishes it (the listing writes nothing).
        const std::string list = ZkCommand("list");
        if (list.find("unfinished work") != std::string::npos) {
          ++listed;
          EXPECT_NE(std::string::npos, list.find("zkengine check " + kVolume)) << where << "\n" << list;
        }
        // The recovery itself cut at one of its writes (another for each cut), then run again:
        // after every other cut, so that each write of the change gets one clean and one torn.
        if ((k + (torn ? 1 : 0)) % 2 == 0) CutRecovery(k, torn);
        Recover();
        const CUT_RESULT c = Judge(paths, probe);
        EXPECT_TRUE(c.fixAccepts) << where;
        EXPECT_TRUE(c.walkAccepts) << where;
        EXPECT_TRUE(c.filesIntact) << where;
        EXPECT_TRUE(c.changed == before || c.changed == after) << where << ": " << c.changed;
        EXPECT_FALSE(c.dirty) << where;
        EXPECT_FALSE(c.mirrorDiffers) << where;
        EXPECT_EQ(type_, c.type) << where;
      }
    }
    RecordProperty(paths[0] + " writes", static_cast<int>(writes));
    RecordProperty(paths[0] + " cuts listed as unfinished work", static_cast<int>(listed));
    EXPECT_GT(listed, 0u) << change;
  }

  // The recovery of what the k-th cut left, cut at one of its own writes.
  void CutRecovery(std::uint32_t k, std::uint32_t torn) {
    const std::string count = dir_.path() + "/count";
    zktest::RunCommand("cp --sparse=always " + disk_ + " " + dir_.path() + "/cut.img");
    const std::string saved = disk_;
    disk_ = dir_.path() + "/cut.img";
    zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
    ZkCommand("limits " + kVolume + " --no-fail", nullptr,
              "ZK_CUT_FILE=" + disk_ + " ZK_CUT_COUNT=" + count + " LD_PRELOAD=" + preload_);
    disk_ = saved;
    zktest::RunCommand("echo '" + disk_ + " writable' > " + dir_.path() + "/map");
    const auto recoveryWrites = static_cast<std::uint32_t>(std::atol(zktest::ReadWholeFile(count).c_str()));
    if (recoveryWrites > 0)
      ZkCommand("limits " + kVolume + " --no-fail", nullptr,
                "ZK_CUT_FILE=" + disk_ + " ZK_CUT_AT=" + std::to_string(k % recoveryWrites + 1) +
                    " ZK_CUT_TORN=" + std::to_string(torn ? 300 : 0) + " LD_PRELOAD=" + preload_);
  }

  // /C, made by the Linux driver with 600 files of long names holding "hello", becomes part of the
  // volume every cut starts from. With `crowd` named streams fill its record first, so that the
  // driver moves the index root into an extension record; otherwise its index bitmap is then
  // rewritten into a cluster of its own. Two of its files are read back after every cut.
  void MakeDriverDirectory(bool crowd) {
    if (!zktest::HaveTool("ntfs-3g") || !zktest::HaveTool("python3")) GTEST_SKIP() << "ntfs-3g and python3 make the directory";
    Restore();
    PlacePartitionBack();
    const std::string mnt = dir_.path() + "/mnt";
    int status = 0;
    zktest::RunCommand("mkdir -p " + mnt + " && ntfs-3g " + part_ + " " + mnt + " 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "the ntfs-3g driver cannot mount here";
    const std::string made = zktest::RunCommand(
        std::string("python3 -c \"import os\nos.mkdir('") + mnt + "/C')\n" +
            (crowd ? "for i in range(3): os.setxattr('" + mnt + "/C', 'user.s%d' % i, b'x' * 200)\n" : "") +
            "for i in range(600): open('" + mnt + "/C/%04d' % i + 'y' * 200, 'w').write('hello')\n\" 2>&1; umount " + mnt,
        &status);
    ASSERT_EQ(0, status) << made;
    PlacePartition();
    {
      ASSERT_EQ(ZK_OK, Load(true));
      std::vector<std::uint8_t> entry;
      ASSERT_EQ(ZK_OK, volume_->LookupName(u"C", ntfs::FRS_ROOT, &entry));
      const auto directory = static_cast<std::uint32_t>(zk::LoadLE64(entry.data()));
      if (crowd) {
        NTFS_FRS* c = nullptr;
        ASSERT_EQ(ZK_OK, volume_->OpenFrs(directory, FRS_MODE_READ_IN_USE, &c));
        const std::uint8_t* root = nullptr;
        const ZKRESULT found = ntfs::FindAttribute(c->BaseRecord(), volume_->GetFrsSize(), ntfs::ATTR_INDEX_ROOT,
                                                   kIndexNameI30Length, kIndexNameI30, -1, true, &root);
        volume_->CloseFrs(c);
        ASSERT_EQ(ERR_NTFS_NO_ATTRIBUTE, found) << "the driver kept the root in the base record";
      } else {
        ASSERT_TRUE(zktest::MoveIndexBitmapIntoClusters(volume_, directory));
      }
      CloseFileSystem(fs_);
      fs_ = nullptr;
      volume_ = nullptr;
      zkLibClose();
    }
    zktest::RunCommand("cp --sparse=always " + disk_ + " " + dir_.path() + "/base.img");
    for (const char* number : {"0007", "0521"}) {
      const std::string path = "/C/" + std::string(number) + std::string(200, 'y');
      files_[path] = "hello";
      md5_[path] = md5_["/keep.txt"];
    }
  }

  std::string preload_;
  std::string type_ = "7";  // the partition's type as sfdisk shows it
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> md5_;
};

TEST_F(NtfsPowerCut, ACreateCutAtEveryWriteLeavesTheFileMadeOrNot) {
  if (!Ready()) return;
  CutEverywhere("put " + kVolume + " '/A/a new file.txt' " + dir_.path() + "/hello", {"/A/a new file.txt"});
}

TEST_F(NtfsPowerCut, AMoveAcrossDirectoriesCutAtEveryWriteLeavesTheFileUnderOneName) {
  if (!Ready()) return;
  CutEverywhere("mv " + kVolume + " '/A/a long name.txt' '/B/b long name.txt'", {"/A/a long name.txt", "/B/b long name.txt"});
}

TEST_F(NtfsPowerCut, ADeleteCutAtEveryWriteLeavesTheFileWholeOrGone) {
  if (!Ready()) return;
  CutEverywhere("rm " + kVolume + " /big.bin", {"/big.bin"});
}

// A cut file size: the file keeps its old size and contents or has its new ones, and the clusters
// a shorter file gives back or a longer one takes are accounted for in $Bitmap either way.
TEST_F(NtfsPowerCut, ATruncateCutAtSampledWritesLeavesTheFileAtItsOldOrNewSize) {
  if (!Ready()) return;
  CutEverywhere("truncate " + kVolume + " /big.bin 70000", {"/big.bin"}, true);
  CutEverywhere("truncate " + kVolume + " /A/k2.txt 90000", {"/A/k2.txt"}, true);
}

// Attributes live in the file's record and in each directory entry that names it (its long and
// its 8.3 name): a cut leaves all of them as they were or all as the change makes them.
TEST_F(NtfsPowerCut, AnAttributeChangeCutAtSampledWritesLeavesTheOldOrNewAttributes) {
  if (!Ready()) return;
  CutEverywhere("attrib " + kVolume + " '/A/a long name.txt' +R +H -A", {"/A/a long name.txt"}, true,
                "ntfsinfo -f -F '/A/a long name.txt' PART | grep 'File attributes'; "
                "ntfsinfo -f -v -F /A PART | grep 'File attributes'");
}

// A name put into a directory whose index root the driver keeps in an extension record, and a
// file taken out of one whose index bitmap is held in clusters, cut at sampled writes: the name is
// there or not, every other file as it was.
TEST_F(NtfsPowerCut, ANameInADirectoryWithItsRootInAnExtensionRecordCutAtSampledWrites) {
  if (!Ready()) return;
  MakeDriverDirectory(true);
  if (!Ready()) return;
  CutEverywhere("put " + kVolume + " '/C/0300 a new name' " + dir_.path() + "/hello", {"/C/0300 a new name"}, true);
}

TEST_F(NtfsPowerCut, ADeleteInADirectoryWithItsIndexBitmapInClustersCutAtSampledWrites) {
  if (!Ready()) return;
  MakeDriverDirectory(false);
  if (!Ready()) return;
  CutEverywhere("rm " + kVolume + " '/C/0450" + std::string(200, 'y') + "'", {"/C/0450" + std::string(200, 'y')}, true);
}

// A hidden partition (type 0x17) comes back hidden: also after a cut between its in-progress type
// and the change's mark, and between the mark leaving and the type's return.
TEST_F(NtfsPowerCut, AHiddenPartitionKeepsItsTypeAfterEveryCut) {
  if (!Ready()) return;
  zktest::RunCommand(zktest::kNtfsSbinPath + "sfdisk -q --part-type " + dir_.path() + "/base.img 1 17");
  type_ = "17";
  CutEverywhere("put " + kVolume + " '/A/a new file.txt' " + dir_.path() + "/hello", {"/A/a new file.txt"}, true);
}

// A volume another system left unclean keeps its dirty flag: a change made on it neither clears
// the flag nor is refused, and the engine's check reports it as not clean.
TEST_F(NtfsPowerCut, AVolumeMarkedDirtyBeforeAChangeStaysMarked) {
  if (!Ready()) return;
  Restore();
  PlacePartitionBack();
  std::string part = zktest::ReadWholeFile(part_);
  ASSERT_FALSE(DirtyFlag(part_));
  ASSERT_TRUE(SetDirtyByte(&part));
  { std::ofstream(part_, std::ios::binary) << part; }
  ASSERT_TRUE(DirtyFlag(part_));
  PlacePartition();
  ASSERT_EQ(0, Zk("mkdir " + kVolume + " /C"));
  const CUT_RESULT c = Judge({"/keep.txt"});
  EXPECT_TRUE(c.dirty);
  EXPECT_FALSE(c.mirrorDiffers);
  EXPECT_EQ("7", c.type);
  int status = -1;
  const std::string check = ZkCommand("check " + kVolume, &status);
  EXPECT_NE(std::string::npos, check.find("1516")) << check;
}

// A change cut after its mark is down, on a volume whose $MFT and mirror then lose record 0: the
// recovery cannot load the volume and leaves the partition marked, and says why on the terminal
// (not only in the debug log); check then names the mark. Nothing past the mark is written.
TEST_F(NtfsPowerCut, ARecoveryThatLeavesThePartitionMarkedSaysWhyOnTheTerminal) {
  if (!Ready()) return;
  Restore();
  Zk("mkdir " + kVolume + " /C", "ZK_CUT_FILE=" + disk_ + " ZK_CUT_AT=4 LD_PRELOAD=" + preload_);
  PlacePartitionBack();
  std::string part = zktest::ReadWholeFile(part_);
  ASSERT_GT(part.size(), 512u);
  const auto* boot = reinterpret_cast<const std::uint8_t*>(part.data());
  const std::uint64_t cluster = std::uint64_t{zk::LoadLE16(boot + 0x0B)} * boot[0x0D];
  for (const std::uint64_t lcn : {zk::LoadLE64(boot + 0x30), zk::LoadLE64(boot + 0x38)}) {
    ASSERT_LT(lcn * cluster + 4, part.size());
    std::memcpy(part.data() + lcn * cluster, "XXXX", 4);  // record 0 is no record any more
  }
  { std::ofstream(part_, std::ios::binary) << part; }
  PlacePartition();
  ASSERT_EQ("3c", zktest::RunCommand(zktest::kNtfsSbinPath + "sfdisk --part-type " + disk_ + " 1 2>/dev/null | tr -d '\\n'"));
  int status = -1;
  const std::string recovery = ZkCommand("limits " + kVolume + " --no-fail", &status);
  EXPECT_NE(std::string::npos, recovery.find("left it marked: the volume does not load"))
      << recovery;
  EXPECT_EQ("3c", zktest::RunCommand(zktest::kNtfsSbinPath + "sfdisk --part-type " + disk_ + " 1 2>/dev/null | tr -d '\\n'"));
  const std::string check = ZkCommand("check " + kVolume, &status);
  EXPECT_NE(0, status);
  EXPECT_NE(std::string::npos, check.find("left it marked: the volume")) << check;
}

}  // namespace
