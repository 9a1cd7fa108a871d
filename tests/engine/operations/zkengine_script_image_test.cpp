// zkengine script storing and restoring whole disks: a disk laid out by sfdisk with its defaults
// (FAT32, FAT16 and ext2 partitions made by mkfs and filled with files), stored by one script and
// restored by another onto an empty disk, sized proportionally with the last partition grown;
// the built-in STORE_ALL and RESTORE_ALL doing the same from switches alone; and scripts whose
// STORE or RESTORE fails, leaving what the same refusal of `zkengine image` leaves. Judged by
// sfdisk --verify, fsck.fat -n, e2fsck -fn and every file compared with the tree it came from.
#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;
namespace fs = std::filesystem;

constexpr std::uint64_t kSourceSectors = 819200;  // 400 MiB
constexpr std::uint64_t kTargetSectors = 1228800;  // 600 MiB
// What sfdisk lays out for ",128M,c  ,64M,6  ,,83" on the source disk.
constexpr std::uint64_t kFat32Start = 2048, kFat32Sectors = 262144;
constexpr std::uint64_t kFat16Start = 264192, kFat16Sectors = 131072;
constexpr std::uint64_t kExt2Start = 395264, kExt2Sectors = kSourceSectors - kExt2Start;
// The ext2 features of the volumes these scripts store (a journal is refused: see
// JournalledExt2VolumeStopsTheStoreAtItsLine).
const std::string kEngineExt2Features = "-O none,filetype,sparse_super,large_file -I 128";

struct RUN {
  int status = -1;
  std::string err;
};

struct PART {
  std::uint64_t start = 0, size = 0;
  std::string type;
};

class ZkengineScriptImage : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "fsck.fat", "mke2fs", "e2fsck", "debugfs"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  std::string Sh(const std::string& command) {
    int status = -1;
    std::string out = RunCommand(kSbin + command + " 2>&1", &status);
    EXPECT_EQ(0, status) << command << "\n" << out;
    return out;
  }

  // Files of many sizes (a few bytes to a few hundred KB, none a whole number of clusters) in the
  // root and in two levels of folders.
  std::string MakeTree() {
    const std::string tree = dir_ / "tree";
    fs::create_directories(tree + "/docs/deeper");
    for (int i = 1; i <= 24; ++i) {
      const std::string folder = i % 3 == 0 ? "/docs/deeper" : i % 3 == 1 ? "/docs" : "";
      Sh("head -c " + std::to_string(i * i * 997 + 13) + " /dev/urandom > " + tree + folder + "/file" +
         std::to_string(i) + ".bin");
    }
    std::ofstream(tree + "/readme.txt") << "stored by a script\n";
    return tree;
  }

  // The source disk: FAT32, FAT16 and ext2 by mkfs with the given ext2 options, each holding the
  // tree, written into the partitions sfdisk laid out.
  std::string MakeSource(const std::string& tree, const std::string& ext2Options) {
    const std::string disk = Sfdisk("source.img", "label: dos\\n,128M,c\\n,64M,6\\n,,83\\n", kSourceSectors);
    const std::string fat32 = dir_ / "p1.fat", fat16 = dir_ / "p2.fat", ext2 = dir_ / "p3.ext2";
    Sh("mkfs.fat -F 32 -C " + fat32 + " " + std::to_string(kFat32Sectors / 2));
    Sh("mkfs.fat -F 16 -C " + fat16 + " " + std::to_string(kFat16Sectors / 2));
    for (const std::string& fat : {fat32, fat16}) Sh("mcopy -s -i " + fat + " " + tree + "/* ::/");
    Sh("truncate -s " + std::to_string(kExt2Sectors * 512) + " " + ext2);
    Sh("mke2fs -q -F -t ext2 " + ext2Options + " -d " + tree + " " + ext2);
    for (const auto& [file, start] : {std::pair{fat32, kFat32Start}, {fat16, kFat16Start}, {ext2, kExt2Start}}) {
      Sh("dd if=" + file + " of=" + disk + " bs=512 seek=" + std::to_string(start) + " conv=notrunc,sparse status=none");
      fs::remove(file);
    }
    return disk;
  }

  // zkengine over the one disk (writable) with the arguments; "%DIR%" stands for the test folder.
  RUN Zk(const std::string& disk, std::string args) {
    for (std::size_t at; (at = args.find("%DIR%")) != std::string::npos;) args.replace(at, 5, dir_.path());
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << disk << " writable\n";
    const std::string err = dir_ / ("zkengine." + std::to_string(::getpid()) + ".err");
    RUN r;
    RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine --yes " + args + " >/dev/null 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }
  std::string Script(const std::string& name, const std::string& text) {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::vector<PART> Parts(const std::string& disk) {
    std::vector<PART> parts;
    std::istringstream in(RunCommand(kSbin + "sfdisk -d " + disk + " 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex(R"(start= *(\d+), size= *(\d+), type=(\w+))")))
        parts.push_back({std::stoull(m[1]), std::stoull(m[2]), m[3]});
    }
    return parts;
  }

  std::string Extract(const std::string& disk, const PART& p, const std::string& name) {
    const std::string raw = dir_ / name;
    Sh("dd if=" + disk + " of=" + raw + " bs=512 skip=" + std::to_string(p.start) + " count=" +
       std::to_string(p.size) + " status=none conv=sparse");
    return raw;
  }

  // The restored disk against the tree: tables clean, a partition for every volume kind ("fat" or
  // "ext2") in the stored order, each file system checked clean and holding every file of the
  // tree, byte for byte.
  void ExpectVolumes(const std::string& disk, const std::string& tree, const std::vector<std::string>& kinds,
                     std::vector<PART>* out) {
    int status = -1;
    const std::string verdict = RunCommand(kSbin + "sfdisk --verify " + disk + " 2>&1", &status);
    EXPECT_EQ(0, status) << verdict;
    const std::vector<PART> parts = Parts(disk);
    ASSERT_EQ(kinds.size(), parts.size()) << Sh("sfdisk -d " + disk);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const std::string raw = Extract(disk, parts[i], "volume" + std::to_string(i));
      const std::string files = dir_ / ("volume" + std::to_string(i) + ".files");
      fs::remove_all(files);
      fs::create_directories(files);
      std::string check;
      if (kinds[i] == "fat") {
        check = RunCommand(kSbin + "fsck.fat -n " + raw + " 2>&1", &status);
        Sh("mcopy -s -n -i " + raw + " ::/ " + files + "/");
      } else {
        check = RunCommand(kSbin + "e2fsck -fn " + raw + " 2>&1", &status);
        Sh("debugfs -R 'rdump / " + files + "' " + raw);
        fs::remove_all(files + "/lost+found");
      }
      EXPECT_EQ(0, status) << kinds[i] << " " << i << "\n" << check;
      const std::string diff = RunCommand("diff -r " + tree + " " + files + " 2>&1", &status);
      EXPECT_EQ(0, status) << diff;
      fs::remove(raw);
      fs::remove_all(files);
    }
    *out = parts;
  }
  void ExpectDiskLikeTree(const std::string& disk, const std::string& tree, std::vector<PART>* out) {
    ExpectVolumes(disk, tree, {"fat", "fat", "ext2"}, out);
  }

  // The proportional restore onto the larger disk: every volume grew with it, and the last
  // partition's MAX grows it to the end of the disk.
  void ExpectProportionalAndMax(const std::vector<PART>& parts, const RUN& run, bool maxLine) {
    EXPECT_GT(parts[0].size, kFat32Sectors + kFat32Sectors / 3);
    EXPECT_GT(parts[1].size, kFat16Sectors + kFat16Sectors / 3);
    EXPECT_TRUE(run.status == 0 || run.status == 5) << run.err;
    if (maxLine) {
      const std::uint64_t end = parts[2].start + parts[2].size;
      EXPECT_GT(end + 16065, kTargetSectors) << "the last partition did not grow";
    }
  }
};

TEST_F(ZkengineScriptImage, OneScriptStoresEveryPartitionAndAnotherRestoresThemOntoAnEmptyDisk) {
  const std::string tree = MakeTree();
  const std::string source = MakeSource(tree, kEngineExt2Features);
  const std::string image = dir_ / "disk.zki";
  const RUN stored = Zk(source, "script " + Script("store.zkb",
                                                   "SELECT DRIVE 1\n"
                                                   "SET IMAGE FILENAME \"" + image + "\"\n"
                                                   "SET DESCRIPTION \"three partitions\"\n"
                                                   "SELECT PARTITION ALL\n"
                                                   "STORE WITH COMPRESSION LOW\n"));
  ASSERT_EQ(0, stored.status) << stored.err;
  const std::string listed = Sh(ZK_TEST_BIN "/zkimg list " + image);
  for (const char* part : {"fs=15 sectors=262144 ", "fs=1 sectors=131072 ", "fs=9 sectors=423936 "})
    EXPECT_NE(std::string::npos, listed.find(part)) << listed;

  const std::string target = Sfdisk("target.img", "label: dos\\n", kTargetSectors);
  const RUN restored = Zk(target, "/LOG=%DIR%/restore.log script " +
                                      Script("restore.zkb",
                                             "SELECT DRIVE 1\n"
                                             "SET IMAGE FILENAME \"" + image + "\"\n"
                                             "SELECT FREESPACE LARGEST\n"
                                             "SELECT IMAGE ALL\n"
                                             "RESIZE IMAGE PROPORTIONAL\n"
                                             "RESTORE\n"
                                             "SELECT PARTITION LAST\n"
                                             "RESIZE PARTITION MAX\n"));
  std::vector<PART> parts;
  ExpectDiskLikeTree(target, tree, &parts);
  ASSERT_EQ(3u, parts.size());
  ExpectProportionalAndMax(parts, restored, true);
  // Every executed line is in the log, the restore's before the resize.
  std::ifstream in(std::string(dir_ / "restore.log"), std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_LT(log.find("RESTORE\r\n"), log.find("RESIZE PARTITION MAX")) << log;

  // RESIZE IMAGE MAX grows the last restored partition as far as its file system can: an ext2
  // volume, which the engine cannot resize, keeps its size and the restore succeeds.
  const std::string second = Sfdisk("second.img", "label: dos\\n", kTargetSectors);
  const RUN max = Zk(second, "script " + Script("max.zkb", "SELECT DRIVE 1\n"
                                                           "SET IMAGE FILENAME \"" + image + "\"\n"
                                                           "SELECT FREESPACE FIRST\n"
                                                           "SELECT IMAGE ALL\n"
                                                           "RESIZE IMAGE MAX\n"
                                                           "RESTORE\n"));
  EXPECT_TRUE(max.status == 0 || max.status == 5) << max.err;
  ExpectDiskLikeTree(second, tree, &parts);
  ASSERT_EQ(3u, parts.size());
  EXPECT_GE(parts[0].size, kFat32Sectors);
  EXPECT_LT(parts[0].size, kFat32Sectors + 2 * 16065);
  if (parts[2].size == kExt2Sectors) return;
  EXPECT_GT(parts[2].start + parts[2].size + 2 * 16065, kTargetSectors) << "the last partition did not grow";
}

TEST_F(ZkengineScriptImage, EachResizeImageChoiceSizesTheRestoredPartitions) {
  const std::string tree = MakeTree();
  // 300 MiB: FAT32 of 160 MiB (the larger), FAT16 over the rest.
  const std::string source = Sfdisk("source.img", "label: dos\\n,160M,c\\n,,6\\n", 614400);
  const std::vector<PART> stored = Parts(source);
  ASSERT_EQ(2u, stored.size());
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string volume = dir_ / "volume.fat";
    Sh("mkfs.fat -F " + std::string(i ? "16" : "32") + " -C " + volume + " " + std::to_string(stored[i].size / 2));
    Sh("mcopy -s -i " + volume + " " + tree + "/* ::/");
    Sh("dd if=" + volume + " of=" + source + " bs=512 seek=" + std::to_string(stored[i].start) +
       " conv=notrunc,sparse status=none");
    fs::remove(volume);
  }
  const std::string image = dir_ / "two.zki";
  ASSERT_EQ(0, Zk(source, "image create " + image + " --disk 1").status);

  // A restored partition keeps its size when it lies between its stored size and that rounded up
  // to the next placement unit (a cylinder at most).
  const auto kept = [](const PART& p, const PART& s) { return p.size >= s.size && p.size < s.size + 2 * 16065; };
  const auto toEnd = [](const PART& p) { return p.start + p.size + 2 * 16065 > kTargetSectors; };
  struct Case {
    const char* choice;
    bool firstKept, firstGrew, lastKept, lastToEnd;
  } cases[] = {
      {"NO", true, false, true, false},
      {"PROPORTIONAL", false, true, false, true},
      {"MAX", true, false, false, true},
      {"MOST SPACE", false, true, true, true},
  };
  for (const Case& c : cases) {
    const std::string target = Sfdisk("target.img", "label: dos\\n", kTargetSectors);
    const RUN r = Zk(target, "script " + Script("restore.zkb", "SELECT DRIVE 1\n"
                                                               "SET IMAGE FILENAME \"" + image + "\"\n"
                                                               "SELECT IMAGE ALL\n"
                                                               "RESIZE IMAGE " + std::string(c.choice) + "\n"
                                                               "SELECT FREESPACE FIRST\n"
                                                               "RESTORE\n"));
    EXPECT_TRUE(r.status == 0 || r.status == 5) << c.choice << "\n" << r.err;
    std::vector<PART> parts;
    ExpectVolumes(target, tree, {"fat", "fat"}, &parts);
    if (parts.size() != 2) continue;
    EXPECT_EQ(c.firstKept, kept(parts[0], stored[0])) << c.choice << " " << parts[0].size;
    EXPECT_EQ(c.firstGrew, parts[0].size > stored[0].size * 3 / 2) << c.choice << " " << parts[0].size;
    EXPECT_EQ(c.lastKept, kept(parts[1], stored[1])) << c.choice << " " << parts[1].size;
    EXPECT_EQ(c.lastToEnd, toEnd(parts[1])) << c.choice << " " << parts[1].start + parts[1].size;
    fs::remove(target);
  }
}

TEST_F(ZkengineScriptImage, BuiltInScriptsStoreAndRestoreFromSwitchesAlone) {
  const std::string tree = MakeTree();
  const std::string source = MakeSource(tree, kEngineExt2Features);
  const std::string image = dir_ / "builtin.zki";

  // Without the image switch the built-in script says which switch it needs, and makes nothing.
  RUN r = Zk(source, "/BAT=STORE_ALL");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("/IMG=FILE")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("error 1832")) << r.err;

  r = Zk(source, "/BAT=STORE_ALL /IMG=" + image);
  ASSERT_EQ(0, r.status) << r.err;
  const std::string target = Sfdisk("target.img", "label: dos\\n,100M,c\\n", kTargetSectors);
  r = Zk(target, "/IMG=" + image + " /DSK=1 script RESTORE_ALL");
  std::vector<PART> parts;
  ExpectDiskLikeTree(target, tree, &parts);
  ASSERT_EQ(3u, parts.size());
  ExpectProportionalAndMax(parts, r, false);
  // The proportional fit gives the last partition the rest of the disk: the ext2 volume that the
  // engine cannot grow keeps its size, so the last partition ends where the fit leaves it.
  EXPECT_LE(parts[2].start + parts[2].size, kTargetSectors);
}

TEST_F(ZkengineScriptImage, JournalledExt2VolumeStopsTheStoreAtItsLine) {
  const std::string tree = MakeTree();
  // A journal: a feature this engine does not read.
  const std::string source = MakeSource(tree, "-O has_journal");
  const std::string table = Sh("sfdisk -d " + source);
  const std::string image = dir_ / "default.zki";
  const RUN r = Zk(source, "script " + Script("store.zkb",
                                              "SELECT DRIVE 1\n"
                                              "SET IMAGE FILENAME \"" + image + "\"\n"
                                              "SELECT PARTITION ALL\n"
                                              "STORE\n"
                                              "SELECT PARTITION 1\n"
                                              "DELETE\n"));
  EXPECT_EQ(1, r.status) << r.err;
  // The error once, with the line it stopped at; nothing after it ran, no image is left.
  const std::size_t first = r.err.find("error 510");
  ASSERT_NE(std::string::npos, first) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("error 510", first + 1)) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("stopped at: STORE")) << r.err;
  EXPECT_FALSE(fs::exists(image));
  EXPECT_EQ(table, Sh("sfdisk -d " + source));
  // zkengine image of the whole disk stores the two FAT volumes and names the ext2 one it skips,
  // with the engine's code; the image made, one left out, ends with exit status 7.
  const RUN direct = Zk(source, "image create " + image + " --disk 1");
  EXPECT_EQ(7, direct.status) << direct.err;
  const std::size_t skipped = direct.err.find("skipped partition 1:3: ");
  ASSERT_NE(std::string::npos, skipped) << direct.err;
  EXPECT_NE(std::string::npos, direct.err.find("error 510", skipped)) << direct.err;
  const std::string listed = Sh(ZK_TEST_BIN "/zkimg list " + image);
  EXPECT_EQ(2, std::count(listed.begin(), listed.end(), '\n')) << listed;
}

TEST_F(ZkengineScriptImage, ARestoreThatDoesNotFitLeavesTheDiskAsTheImageRestoreLeavesIt) {
  const std::string tree = MakeTree();
  const std::string source = MakeSource(tree, kEngineExt2Features);
  const std::string image = dir_ / "disk.zki";
  ASSERT_EQ(0, Zk(source, "image create " + image + " --disk 1").status);
  // 124 MiB with a 100 MiB partition: the 24 MiB left cannot take the three stored partitions,
  // even shrunk to what their data needs.
  const std::string small = Sfdisk("small.img", "label: dos\\n,100M,c\\n", 253952);
  const std::string copy = dir_ / "copy.img";
  fs::copy_file(small, copy);
  const std::string before = Sh("md5sum < " + small);

  const RUN r = Zk(small, "script " + Script("restore.zkb",
                                             "SELECT DRIVE 1\n"
                                             "SET IMAGE FILENAME \"" + image + "\"\n"
                                             "SELECT FREESPACE LARGEST\n"
                                             "SELECT IMAGE ALL\n"
                                             "RESIZE IMAGE PROPORTIONAL\n"
                                             "RESTORE\n"
                                             "SELECT PARTITION 1\n"
                                             "DELETE\n"));
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("error 982")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("stopped at: RESTORE")) << r.err;
  EXPECT_EQ(before, Sh("md5sum < " + small));
  const RUN direct = Zk(copy, "image restore " + image + " --disk 1 --fit");
  EXPECT_EQ(1, direct.status) << direct.err;
  EXPECT_NE(std::string::npos, direct.err.find("error 982")) << direct.err;
  EXPECT_EQ(Sh("md5sum < " + copy), Sh("md5sum < " + small));
}

}  // namespace
