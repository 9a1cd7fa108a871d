// zkengine copy and image restore of FAT12, FAT16 and FAT32 volumes made by mkfs.fat in sfdisk's
// partitions, each type byte in its CHS and its LBA form, onto disks laid out by sfdisk (MiB) and
// by fdisk in DOS mode (cylinders), into more room and into less: the partition keeps its type byte
// and the volume its cluster size, fsck.fat finds it clean and every file reads back as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "tests/support/image_file.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kMiB = 2048;  // sectors

struct RUN {
  int status = -1;
  std::string out, err;
  bool Done() const { return status == 0 || status == 5; }
};

struct ENTRY {
  std::uint64_t start = 0, size = 0;
  unsigned type = 0;
};

struct VOLUME {
  const char* name;
  int fatBits;
  const char* type;  // sfdisk's type, hex
  std::uint64_t mib;
  int sectorsPerCluster;
};

class ZkengineFatFormKept : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "fdisk", "mkfs.fat", "mcopy", "fsck.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }

  static std::vector<ENTRY> Entries(const std::string& image) {
    const std::string dump = RunCommand(kSbin + "sfdisk -d " + image + " 2>/dev/null");
    const std::regex line("start=\\s*(\\d+), size=\\s*(\\d+), type=([0-9a-f]+)");
    std::vector<ENTRY> entries;
    for (std::sregex_iterator it(dump.begin(), dump.end(), line), end; it != end; ++it) {
      ENTRY e;
      e.start = std::stoull((*it)[1]);
      e.size = std::stoull((*it)[2]);
      e.type = static_cast<unsigned>(std::stoul((*it)[3], nullptr, 16));
      entries.push_back(e);
    }
    return entries;
  }

  std::string At(const std::string& image, const ENTRY& e) { return image + "@@" + std::to_string(e.start * 512); }

  // The source: one partition of the volume's size and type at 1 MiB of a disk twice as large,
  // mkfs.fat over it and two files.
  std::string Source(const VOLUME& v) {
    const std::string image = Sfdisk("source.img", ",+" + std::to_string(v.mib) + "M," + v.type + "\\n",
                                     (2 * v.mib + 2) * kMiB);
    const ENTRY e = Entries(image).at(0);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F " + std::to_string(v.fatBits) + " -s " + std::to_string(v.sectorsPerCluster) +
                   " --offset " + std::to_string(e.start) + " " + image + " " + std::to_string(e.size / 2) +
                   " >/dev/null 2>&1 && head -c 1500000 /dev/urandom > " + (dir_ / "data") + " && mcopy -i " +
                   At(image, e) + " " + (dir_ / "data") + " ::DATA.BIN && echo note | mcopy -i " + At(image, e) +
                   " - ::NOTE.TXT",
               &status);
    EXPECT_EQ(0, status) << v.name;
    return image;
  }

  // An empty target of `mib` MiB: a DOS label by sfdisk, or by fdisk in DOS mode with a first
  // partition of one cylinder, the rest free in cylinders.
  std::string Target(bool cylinders, std::uint64_t mib) {
    const std::string image = dir_ / "target.img";
    std::filesystem::remove(image);
    zktest::MakeImage(image, mib * kMiB, false);
    int status = -1;
    if (cylinders)
      RunCommand("printf 'o\\nn\\np\\n1\\n\\n1\\nt\\n83\\nw\\n' | " + kSbin + "fdisk -c=dos -u=cylinders " + image +
                     " >/dev/null 2>&1",
                 &status);
    else
      RunCommand("printf 'label: dos\\n' | " + kSbin + "sfdisk -q " + image, &status);
    EXPECT_EQ(0, status);
    return image;
  }

  RUN Zk(const std::vector<std::string>& disks, const std::string& args) {
    std::string map;
    for (const std::string& d : disks) map += d + " writable\n";
    const zktest::TOOL_RUN run = RunZkengine(map, args);
    return {run.status, run.out, run.err};
  }

  static std::string Sha(const std::string& path) { return RunCommand("sha256sum < " + path); }

  std::uint32_t ClusterBytes(const std::string& image, const ENTRY& e) {
    const auto boot = zktest::ReadFileRange(image, e.start * 512, 512);
    return static_cast<std::uint32_t>(boot[11] | boot[12] << 8) * boot[13];
  }

  static std::string FatName(const std::string& image, const ENTRY& e) {
    const auto boot = zktest::ReadFileRange(image, e.start * 512, 512);
    const std::size_t at = boot[22] == 0 && boot[23] == 0 ? 82 : 54;  // FAT32 keeps it further on
    return std::string(boot.begin() + at, boot.begin() + at + 8);
  }

  // The target's partition of the copy or restore: its type byte, cluster size, fsck.fat and files.
  // A volume grown past its FAT type's cluster count takes the next type (said on stderr), and
  // with it that type's byte; its cluster size stays all the same.
  void ExpectKept(const std::string& source, const std::string& target, const RUN& r) {
    const ENTRY from = Entries(source).at(0);
    const std::vector<ENTRY> entries = Entries(target);
    ASSERT_FALSE(entries.empty()) << r.err;
    const ENTRY to = entries.back();
    // 0x04 names a FAT16 volume of fewer than 65,536 sectors: a larger one is 0x06, said as a change.
    const unsigned expected = (from.type & 0xEF) == 0x04 && to.size >= 65536 ? from.type + 2 : from.type;
    if (expected != from.type) EXPECT_NE(std::string::npos, r.err.find("種別を")) << r.err;
    if (FatName(source, from) == FatName(target, to)) EXPECT_EQ(expected, to.type) << r.err;
    else EXPECT_NE(std::string::npos, r.err.find("種別を")) << r.err;
    EXPECT_EQ(ClusterBytes(source, from), ClusterBytes(target, to)) << r.err;
    ExpectCleanWithFiles(source, from, target, to);
  }

  // fsck.fat finds the target's volume clean and its files read back as the source's.
  void ExpectCleanWithFiles(const std::string& source, const ENTRY& from, const std::string& target, const ENTRY& to) {
    const std::string part = dir_ / "part.img";
    RunCommand("dd if=" + target + " of=" + part + " bs=512 skip=" + std::to_string(to.start) +
               " count=" + std::to_string(to.size) + " status=none");
    int status = -1;
    const std::string fsck = RunCommand(kSbin + "fsck.fat -n " + part + " 2>&1", &status);
    EXPECT_EQ(0, status) << fsck;
    for (const char* file : {"DATA.BIN", "NOTE.TXT"}) {
      const std::string a = dir_ / "a", b = dir_ / "b";
      RunCommand("rm -f " + a + " " + b + "; mcopy -n -i " + At(source, from) + " ::" + file + " " + a +
                 " && mcopy -n -i " + At(target, to) + " ::" + file + " " + b);
      EXPECT_EQ(RunCommand("md5sum < " + a), RunCommand("md5sum < " + b)) << file;
    }
  }
};

const VOLUME kVolumes[] = {
    {"FAT12 of 8 KiB clusters", 12, "1", 20, 16},
    {"FAT16 under 32 MiB, CHS", 16, "4", 24, 4},
    {"FAT16, CHS", 16, "6", 60, 8},
    {"FAT16, LBA", 16, "e", 60, 8},
    {"FAT32 of 4 KiB clusters, CHS", 32, "b", 280, 8},
    {"FAT32 of 4 KiB clusters, LBA", 32, "c", 280, 8},
};

// copy into a disk with more room (--size larger) and into one with less room than the partition
// had (no --size): the type byte's form and the cluster size stay.
TEST_F(ZkengineFatFormKept, CopyKeepsTypeAndClusterSize) {
  for (const VOLUME& v : kVolumes) {
    const std::string source = Source(v);
    for (bool cylinders : {false, true}) {
      struct ROOM {
        const char* what;
        std::uint64_t diskMib;
        std::string size;
      };
      // Less room: the disk's free space is 2 MiB (or a cylinder and a bit) short of the partition.
      for (const ROOM& room : {ROOM{"more room", 2 * v.mib + 16, " --size " + std::to_string(v.mib + 4) + "M"},
                               ROOM{"less room", v.mib + (cylinders ? 7 : 0) - 1, ""}}) {
        SCOPED_TRACE(std::string(v.name) + ", " + room.what + (cylinders ? ", cylinders" : ", MiB"));
        const std::string target = Target(cylinders, room.diskMib);
        const RUN r = Zk({source, target}, "--yes copy 1:1 --to-disk 2" + room.size);
        ASSERT_TRUE(r.Done()) << r.out << r.err;
        ExpectKept(source, target, r);
      }
    }
  }
}

// copy into less room than a FAT32 volume of 4 KiB clusters needs for the least cluster count
// with them: it takes another cluster size, named with the old one before anything is written; a
// no leaves the target as it was.
TEST_F(ZkengineFatFormKept, CopyThatCannotKeepTheClusterSizeSaysSoFirst) {
  const VOLUME v{"FAT32 of 4 KiB clusters near its least count", 32, "c", 258, 8};
  const std::string source = Source(v);
  // 256 MiB of room: fewer than 65,525 clusters of 4 KiB.
  const std::string target = Target(false, 257);
  const std::string before = Sha(target);
  const RUN refused = Zk({source, target}, "--no copy 1:1 --to-disk 2");
  EXPECT_EQ(4, refused.status) << refused.out << refused.err;
  EXPECT_NE(std::string::npos, refused.err.find("clusters of 4096 bytes")) << refused.err;
  EXPECT_EQ(before, Sha(target));

  const RUN r = Zk({source, target}, "--yes copy 1:1 --to-disk 2");
  ASSERT_TRUE(r.Done()) << r.out << r.err;
  const std::vector<ENTRY> entries = Entries(target);
  ASSERT_FALSE(entries.empty()) << r.err;
  const std::uint32_t now = ClusterBytes(target, entries.back());
  EXPECT_GT(4096u, now);
  EXPECT_NE(std::string::npos, r.err.find("clusters of 4096 bytes")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("clusters of " + std::to_string(now) + " bytes")) << r.err;
  EXPECT_EQ(0x0Cu, entries.back().type);
  ExpectCleanWithFiles(source, Entries(source).at(0), target, entries.back());
}

// image restore: onto more room without --fit the stored size and type stay, with --fit the volume
// grows keeping its cluster size; onto less room the volume shrinks to the room with or without
// --fit, keeping type and cluster size (a FAT12 volume, which keeps its size, is refused with the
// disk as it was).
TEST_F(ZkengineFatFormKept, RestoreKeepsTypeAndClusterSize) {
  for (const VOLUME& v : kVolumes) {
    const std::string source = Source(v);
    const std::string image = dir_ / "source.zki";
    std::filesystem::remove(image);
    const RUN made = Zk({source}, "image create " + image + " --disk 1");
    ASSERT_EQ(0, made.status) << made.out << made.err;
    const ENTRY stored = Entries(source).at(0);
    for (bool cylinders : {false, true}) {
      SCOPED_TRACE(std::string(v.name) + (cylinders ? ", cylinders" : ", MiB"));
      {
        const std::string target = Target(cylinders, 2 * v.mib + 16);
        const RUN r = Zk({target}, "--yes image restore " + image + " --disk 1");
        ASSERT_TRUE(r.Done()) << r.out << r.err;
        ExpectKept(source, target, r);
        EXPECT_EQ(stored.size, Entries(target).back().size) << "the stored size stays without --fit";
      }
      {
        const std::string target = Target(cylinders, 2 * v.mib + 16);
        const RUN r = Zk({target}, "--yes image restore " + image + " --disk 1 --fit");
        ASSERT_TRUE(r.Done()) << r.out << r.err;
        ExpectKept(source, target, r);
      }
      const std::string target = Target(cylinders, v.mib + (cylinders ? 7 : 0) - 1);
      const std::string before = Sha(target);
      std::vector<ENTRY> plainEntries;
      const RUN plain = Zk({target}, "--yes image restore " + image + " --disk 1");
      if (v.fatBits == 12) {
        EXPECT_EQ(1, plain.status) << plain.out << plain.err;
        EXPECT_EQ(before, Sha(target));
      } else {
        ASSERT_TRUE(plain.Done()) << plain.out << plain.err;
        ExpectKept(source, target, plain);
        plainEntries = Entries(target);
        // The fitted restore below starts again from an empty disk.
        Target(cylinders, v.mib + (cylinders ? 7 : 0) - 1);
      }
      const RUN fitted = Zk({target}, "--yes image restore " + image + " --disk 1 --fit");
      if (v.fatBits == 12) {
        // A FAT12 volume keeps its size when fitted: less room refuses it too.
        EXPECT_EQ(1, fitted.status) << fitted.out << fitted.err;
        EXPECT_EQ(before, Sha(target));
        continue;
      }
      ASSERT_TRUE(fitted.Done()) << fitted.out << fitted.err;
      ExpectKept(source, target, fitted);
      // A script's RESTORE (the partitions sized as stored) restores as image restore does
      // without --fit: the volume shrinks to the room, keeping type and cluster size.
      Target(cylinders, v.mib + (cylinders ? 7 : 0) - 1);
      const std::string script = dir_ / "restore.zkb";
      std::ofstream(script) << "SELECT DRIVE 1\nSET IMAGE FILENAME \"" << image
                            << "\"\nSELECT IMAGE ALL\nRESIZE IMAGE NO\nSELECT FREESPACE LARGEST\nRESTORE\n";
      const RUN scripted = Zk({target}, "--yes script " + script);
      ASSERT_TRUE(scripted.Done()) << scripted.out << scripted.err;
      ExpectKept(source, target, scripted);
      ASSERT_FALSE(plainEntries.empty());
      EXPECT_EQ(plainEntries.back().size, Entries(target).back().size) << "the script restores as image restore";
    }
  }
}

}  // namespace
