// zkengine limits, resize and check on disks laid out as users have them: fdisk in DOS mode with
// cylinder units (start 63, ends on a cylinder) and sfdisk's defaults (1 MiB aligned), FAT16 and
// FAT32 volumes by mkfs.fat filled by mtools (also in a FAT32-typed partition, and with 64 KiB
// clusters). The limits agree with the arithmetic worked by hand
// and with what fatresize, an independent FAT resizer, accepts on the same volume; a partition the
// host has mounted is neither checked nor resized, and its disk stays as it was. An ext2 volume by
// mke2fs against resize2fs's estimate, e2fsck and debugfs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "foundation/endian.h"
#include "tests/support/image_file.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kDiskSectors = 196608;  // 96 MiB: every partition below has room to grow

struct RUN {
  int status = -1;
  std::string out, err;
};

struct PARTITION_AT {
  std::uint32_t start = 0, size = 0;
};

class ZkengineResize : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "fdisk", "mkfs.fat", "mcopy", "mdir", "fsck.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }

  // A 96 MiB disk with one partition of about 64 MiB: fdisk in DOS mode up to the end of cylinder 8,
  // or sfdisk's defaults.
  std::string Layout(const std::string& name, bool cylinders, const std::string& type) {
    const std::string path = dir_ / name;
    zktest::MakeImage(path, kDiskSectors, false);
    int status = -1;
    if (cylinders)
      RunCommand("printf 'n\\np\\n1\\n\\n8\\nt\\n" + type + "\\nw\\n' | " + kSbin + "fdisk -c=dos -u=cylinders " + path +
                     " >/dev/null 2>&1",
                 &status);
    else
      RunCommand("printf ',64M," + type + "\\n' | " + kSbin + "sfdisk -q " + path + " >/dev/null 2>&1", &status);
    EXPECT_EQ(0, status) << name;
    return path;
  }

  PARTITION_AT FirstPartition(const std::string& image) {
    const std::string dump = RunCommand(kSbin + "sfdisk -d " + image + " 2>/dev/null");
    std::smatch m;
    PARTITION_AT p;
    if (std::regex_search(dump, m, std::regex("start=\\s*(\\d+), size=\\s*(\\d+)"))) {
      p.start = static_cast<std::uint32_t>(std::stoul(m[1]));
      p.size = static_cast<std::uint32_t>(std::stoul(m[2]));
    }
    return p;
  }

  std::string At(const std::string& image, const PARTITION_AT& p) {
    return image + "@@" + std::to_string(std::uint64_t{p.start} * 512);
  }

  // mkfs.fat over the partition, then a file that takes the part of the free space (0 to 1000
  // per mille) and three small files.
  void MakeVolume(const std::string& image, int fatBits, int perMille) {
    const PARTITION_AT p = FirstPartition(image);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F " + std::to_string(fatBits) + " --offset " + std::to_string(p.start) + " " +
                   image + " " + std::to_string(p.size / 2) + " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status);
    const std::string listing = RunCommand("mdir -i " + At(image, p) + " :: 2>/dev/null");
    std::smatch m;
    std::string digits;
    if (std::regex_search(listing, m, std::regex("([0-9 ]+) bytes free")))
      for (char c : m[1].str())
        if (c != ' ') digits += c;
    ASSERT_FALSE(digits.empty()) << listing;
    const std::uint64_t free = std::stoull(digits);
    if (perMille > 0) {
      const std::string big = dir_ / "big";
      RunCommand("head -c " + std::to_string(free * perMille / 1000) + " /dev/zero > " + big + " && mcopy -i " +
                     At(image, p) + " " + big + " ::BIG && rm " + big,
                 &status);
      ASSERT_EQ(0, status);
    }
    for (int i = 1; i <= 3; ++i)
      RunCommand("echo small" + std::to_string(i) + " | mcopy -i " + At(image, p) + " - ::S" + std::to_string(i) +
                 ".TXT");
  }

  RUN Zk(const std::string& image, const std::string& args, bool writable = true) {
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << image << (writable ? " writable\n" : "\n");
    RUN r;
    const std::string err = dir_ / ("zkengine." + std::to_string(::getpid()) + ".err");
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }

  static std::uint32_t Number(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return 0;
    return static_cast<std::uint32_t>(std::stoul(m[1]));
  }

  std::string Fsck(const std::string& image, const PARTITION_AT& p) {
    // fsck.fat reads a volume at the start of a file: the partition is copied out first.
    const std::string part = dir_ / "part.img";
    RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=" + std::to_string(p.start) +
               " count=" + std::to_string(p.size) + " status=none");
    int status = -1;
    const std::string out = RunCommand(kSbin + "fsck.fat -n " + part + " 2>&1", &status);
    return status == 0 ? "" : out;
  }
};

// Each volume's range at its own cluster size and FAT type, worked by hand from the volume's
// layout (reserved sectors r, FAT sectors, root sectors t, first data sector d, used and free
// clusters), and the largest size of the family, which the room to the disk's end caps. Cylinder
// ends from a start at 63 lie at 16,002 + k x 16,065; a disk laid out in MiB ends its partitions
// on whole MiB, which from a start at 2,048 are sizes of k x 2,048.
//
// Worked for the half-full FAT16 volume on cylinders (4 sectors a cluster, r 4, two FATs of 126
// sectors, t 32, d 292, 16,023 clusters in use, 16,016 free):
//   FAT sectors for the data: ceil((16,023 + 2) x 2 / 512) = 63; system area max(4 + 126 + 32, 292) = 292
//   minimum 16,023 x 4 + 292 = 64,384, up to the cylinder end 80,262
//   largest FAT: (292 + 16,016 x 4 - 32 - 4) / 2 > 256, so 256 sectors, 65,524 clusters:
//   65,524 x 4 + 32 + 4 + 512 = 262,644, down to the cylinder end 256,977
// and for the nearly full FAT32 volume on 1 MiB (1 sector a cluster, r 32, two FATs of 993,
// d 2,050, 122,574 clusters in use, 6,448 free):
//   minimum: 122,574 clusters (more than 514 x 128) and (512 + 4 x 122,574 + 7) / 512 + 1 = 959 FAT
//   sectors: 122,574 + 2 x 959 + 32 = 124,524, up to the MiB 124,928
//   largest FAT of one change: (2,050 + 6,448 - 32) / 2 = 4,233 sectors; changes in a row each
//   give the FAT the room the last one added, up to the family's largest FAT of 16,384 sectors,
//   which numbers (512 x 16,383 - 8) / 4 = 2,097,022 clusters (the layout's rule of
//   (512 + 4n + 7) / 512 + 1 FAT sectors for n clusters): 2,097,022 + 2 x 16,384 + 32 = 2,129,822,
//   down to the MiB 2,127,872
struct BOUNDS_CASE {
  const char* what;
  int fatBits;
  bool cylinders;
  int perMille;  // of the free space filled
  std::uint32_t ownMin, ownMax, maximum;
  // fatresize's own floor lies above our minimum (an empty FAT16 volume it keeps at 65,877
  // sectors or more; a FAT32 volume it does not shrink at all): then only the maximum is compared.
  bool fatresizeFloorAbove;
};

TEST_F(ZkengineResize, Fat16AndFat32BoundsAgreeWithTheHandWorkAndWithFatresize) {
  const bool haveFatresize = zktest::HaveTool("fatresize");
  const std::vector<BOUNDS_CASE> cases = {
      {"FAT16 empty, cylinders", 16, true, 0, 16002, 256977, 196545, true},
      {"FAT16 half full, cylinders", 16, true, 500, 80262, 256977, 196545, false},
      {"FAT16 nearly full, cylinders", 16, true, 950, 128457, 256977, 196545, false},
      {"FAT16 empty, 1 MiB", 16, false, 0, 2048, 262144, 194560, true},
      {"FAT16 half full, 1 MiB", 16, false, 500, 67584, 262144, 194560, false},
      {"FAT16 nearly full, 1 MiB", 16, false, 950, 124928, 262144, 194560, false},
      {"FAT32 empty, cylinders", 32, true, 0, 80262, 2120517, 196545, true},
      {"FAT32 half full, cylinders", 32, true, 500, 80262, 2120517, 196545, true},
      {"FAT32 nearly full, cylinders", 32, true, 950, 128457, 2120517, 196545, true},
      {"FAT32 empty, 1 MiB", 32, false, 0, 67584, 2127872, 194560, true},
      {"FAT32 half full, 1 MiB", 32, false, 500, 67584, 2127872, 194560, true},
      {"FAT32 nearly full, 1 MiB", 32, false, 950, 124928, 2127872, 194560, true},
  };
  for (const BOUNDS_CASE& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Layout("b.img", c.cylinders, c.fatBits == 32 ? "b" : "6");
    MakeVolume(image, c.fatBits, c.perMille);
    const PARTITION_AT p = FirstPartition(image);
    const RUN limits = Zk(image, "limits 1:1", false);
    ASSERT_EQ(0, limits.status) << limits.out << limits.err;
    const std::uint32_t clusterBytes = Number(limits.out, "clusters of (\\d+) bytes");
    const std::string family = c.fatBits == 32 ? "FAT32" : "FAT12/16";
    const std::string own = family + " with " + std::to_string(clusterBytes) + "-byte clusters: (\\d+) to (\\d+)";
    EXPECT_EQ(c.ownMin, Number(limits.out, own)) << limits.out;
    EXPECT_EQ(c.ownMax, Number(limits.out, family + " with " + std::to_string(clusterBytes) +
                                               "-byte clusters: \\d+ to (\\d+)"))
        << limits.out;
    const std::uint32_t maximum = Number(limits.out, "maximum (\\d+)");
    EXPECT_EQ(c.maximum, maximum) << limits.out;
    EXPECT_EQ(kDiskSectors - p.start, maximum) << "the room to the disk's end";
    EXPECT_LE(Number(limits.out, "minimum (\\d+)"), c.ownMin) << limits.out;

    if (!haveFatresize) continue;
    const std::string info = RunCommand(kSbin + "fatresize -i -n 1 " + image + " 2>&1");
    const std::uint64_t theirMin = std::stoull("0" + std::to_string(Number(info, "Min size: (\\d+)")));
    const std::uint64_t theirMax = Number(info, "Max size: (\\d+)");
    ASSERT_NE(0u, theirMax) << info;
    EXPECT_LE(std::uint64_t{maximum} * 512, theirMax) << info;
    if (c.fatresizeFloorAbove) {
      EXPECT_GT(theirMin, std::uint64_t{c.ownMin} * 512) << info;
      continue;
    }
    EXPECT_GE(std::uint64_t{c.ownMin} * 512, theirMin) << info;
    // fatresize takes our minimum on the same volume, and leaves a volume fsck.fat finds clean.
    if (c.ownMin < p.size) {
      int status = -1;
      const std::string out = RunCommand(kSbin + "fatresize -f -q -n 1 -s " + std::to_string(std::uint64_t{c.ownMin} * 512) +
                                             " " + image + " 2>&1",
                                         &status);
      EXPECT_EQ(0, status) << out;
      const PARTITION_AT after = FirstPartition(image);
      // fatresize may end the partition on a cylinder of its own past the size asked.
      EXPECT_GE(std::uint64_t{c.ownMin} + 255 * 63, after.size) << out;
      EXPECT_EQ("", Fsck(image, after));
    }
  }
}

// The host's mount of the partition (a loop device over the image) keeps the engine away: the
// check answers 993 and the resize the lock's refusal (27), and the disk image stays byte for
// byte as it was. The host mounts the FAT volume; a kernel without FAT support mounts an ext2
// volume made in its place (the refusal comes before the file system is looked at).
TEST_F(ZkengineResize, CheckAndResizeRefuseAPartitionTheHostHasMounted) {
  if (getuid() != 0 || !zktest::HaveTool("losetup") || !zktest::HaveTool("mount"))
    GTEST_SKIP() << "loop devices need root, losetup and mount";
  const std::string image = Layout("m.img", false, "6");
  MakeVolume(image, 16, 300);
  const PARTITION_AT p = FirstPartition(image);
  const std::string range = " -o " + std::to_string(std::uint64_t{p.start} * 512) + " --sizelimit " +
                            std::to_string(std::uint64_t{p.size} * 512) + " ";
  const std::string mnt = dir_ / ("mnt" + std::to_string(::getpid()));
  RunCommand("mkdir -p " + mnt);
  std::string dev;
  auto attachAndMount = [&](const std::string& type) {
    const std::string loop = RunCommand(kSbin + "losetup -f --show" + range + image + " 2>/dev/null");
    dev = loop.substr(0, loop.find('\n'));
    if (dev.empty()) return false;
    int status = -1;
    RunCommand("mount -t " + type + " -o ro " + dev + " " + mnt + " 2>/dev/null", &status);
    if (status == 0) return true;
    RunCommand(kSbin + "losetup -d " + dev);
    dev.clear();
    return false;
  };
  if (!attachAndMount("vfat")) {
    if (!zktest::HaveTool("mke2fs")) GTEST_SKIP() << "the kernel mounts no FAT volume and mke2fs is missing";
    const std::string loop = RunCommand(kSbin + "losetup -f --show" + range + image + " 2>/dev/null");
    const std::string made = loop.substr(0, loop.find('\n'));
    if (made.empty()) GTEST_SKIP() << "this machine gives no loop device";
    RunCommand(kSbin + "mke2fs -q -F " + made + " >/dev/null 2>&1; " + kSbin + "losetup -d " + made);
    if (!attachAndMount("ext2")) GTEST_SKIP() << "this machine does not mount loop devices";
  }
  const std::string before = RunCommand("sha256sum < " + image);

  const RUN check = Zk(image, "check 1:1");
  EXPECT_EQ(1, check.status) << check.out << check.err;
  EXPECT_NE(std::string::npos, check.err.find("993")) << check.err;
  EXPECT_NE(std::string::npos, check.err.find("in use by the host")) << check.err;
  for (const char* args : {"resize 1:1 max", "--yes resize 1:1 min"}) {
    SCOPED_TRACE(args);
    const RUN resize = Zk(image, args);
    EXPECT_EQ(1, resize.status) << resize.out << resize.err;
    EXPECT_NE(std::string::npos, resize.err.find("error 27")) << resize.err;
  }

  RunCommand("umount " + mnt + "; " + kSbin + "losetup -d " + dev);
  EXPECT_EQ(before, RunCommand("sha256sum < " + image));
  // Once the host lets go, the same check runs.
  const RUN again = Zk(image, "check 1:1");
  EXPECT_TRUE(again.status == 0 || again.err.find("993") == std::string::npos) << again.out << again.err;
}

// The table side of a resize: an unformatted partition grows and shrinks by its table entry
// alone, to whole cylinders from its start, and sfdisk accepts every table left behind. Sizes
// beyond the limits are refused before anything is written.
TEST_F(ZkengineResize, UnformattedPartitionChangesItsTableEntry) {
  struct STEP {
    const char* args;
    std::uint32_t size;  // expected after
    int status;
  };
  const std::vector<STEP> steps = {
      {"resize 1:1 max", 12 * 16065 - 63, 0},    // the last cylinder end before the disk's end
      {"resize 1:1 100000", 6 * 16065 - 63, 0},  // nearest cylinder end
      {"resize 1:1 min", 16065 - 63, 0},          // the first cylinder end
      {"resize 1:1 500000", 16065 - 63, 1},       // beyond the room: refused, nothing written
  };
  const std::string image = Layout("u.img", true, "6");
  for (const STEP& s : steps) {
    SCOPED_TRACE(s.args);
    const RUN r = Zk(image, std::string("--yes ") + s.args);
    EXPECT_TRUE(r.status == s.status || (s.status == 0 && r.status == 5)) << r.out << r.err;
    EXPECT_EQ(s.size, FirstPartition(image).size) << r.out << r.err;
    int status = -1;
    const std::string verify = RunCommand(kSbin + "sfdisk --verify " + image + " 2>&1", &status);
    EXPECT_EQ(0, status) << verify;
  }
}

// FAT volumes as mkfs.fat makes them on sfdisk-default disks, filled by mcopy: a FAT16 volume in a
// partition whose type byte says FAT32 (sfdisk ",32M,c"), a FAT16 volume of 64 KiB clusters with
// the 2,048-entry root mkfs.fat gives it, and a 200 MiB FAT16 volume asked for 2 KiB clusters at
// its size. The limits and the resize take the FAT type from the volume and keep it unless asked;
// a size given with a cluster size is reached or refused before anything is written; every file
// reads back the same and fsck.fat finds nothing.
struct KEEP_CASE {
  const char* what;
  std::uint64_t diskMiB;
  const char* table;             // sfdisk script of the disk
  const char* mkfs;              // mkfs.fat options beyond the offset and size
  const char* resize;            // zkengine resize arguments after the partition
  bool refused;
  const char* says;              // what the resize prints (stderr when refused), as a regex
  int fatBits;                   // the volume's FAT type after, by its boot sector (0: FAT12/16 by count)
  std::uint32_t clusterBytes;    // after (0: not compared)
  std::uint32_t rootEntries;     // after (0: not compared)
};

TEST_F(ZkengineResize, FatTypeClusterSizeAndRootComeFromTheVolume) {
  const std::vector<KEEP_CASE> cases = {
      {"FAT16 in a FAT32-typed partition grows to max as FAT16", 96, ",32M,c\\n", "", "max", false,
       "FAT16 with 2048-byte clusters", 16, 2048, 0},
      {"FAT16 in a FAT32-typed partition shrinks as FAT16", 96, ",32M,c\\n", "", "20M", false, "FAT16", 16, 0, 0},
      {"FAT16 of 64 KiB clusters shrinks keeping them unasked", 300, ",,6\\n", "-F 16 -s 128", "250M", false,
       "FAT16 with 65536-byte clusters", 16, 65536, 0},
      {"FAT16 of 64 KiB clusters shrinks keeping them", 300, ",,6\\n", "-F 16 -s 128", "280M --cluster-size 65536",
       false, "FAT16 with 65536-byte clusters", 16, 65536, 0},
      {"FAT16 of 200 MiB refuses 2 KiB clusters at its size", 256, ",200M,6\\n", "", "200M --cluster-size 2048", true,
       "cannot be FAT16 with 2048-byte clusters at \\d+ sectors; that takes \\d+ to \\d+", 16, 4096, 0},
      {"FAT16 of 200 MiB takes 2 KiB clusters at its size as FAT32 when asked", 256, ",200M,6\\n", "",
       "200M --cluster-size 2048 --fat32", false, "FAT32 with 2048-byte clusters", 32, 2048, 0},
  };
  for (const KEEP_CASE& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Sfdisk("k.img", c.table, c.diskMiB * 2048);
    const PARTITION_AT p = FirstPartition(image);
    const std::string at = At(image, p);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat " + c.mkfs + " --offset " + std::to_string(p.start) + " " + image + " " +
                   std::to_string(p.size / 2) + " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status);
    const int bitsBefore = zk::LoadLE16(zktest::ReadFileRange(image, std::uint64_t{p.start} * 512 + 22, 2).data()) ? 16 : 32;
    ASSERT_EQ(16, bitsBefore) << "mkfs.fat's default for this size";
    RunCommand("export MTOOLS_SKIP_CHECK=1; for f in 1:70000 2:300000 3:5; do head -c ${f#*:} /dev/urandom > " +
               std::string(dir_ / "f") + "; mcopy -i " + at + " " + std::string(dir_ / "f") + " ::/F${f%:*}.BIN; done; mmd -i " +
               at + " ::/D; echo inner | mcopy -i " + at + " - ::/D/IN.TXT");
    const std::string files = "F1.BIN F2.BIN F3.BIN D/IN.TXT";
    auto hashes = [&](const PARTITION_AT& where) {
      return RunCommand("export MTOOLS_SKIP_CHECK=1; for f in " + files + "; do mtype -i " + At(image, where) +
                        " ::/$f | md5sum; done");
    };
    const std::string before = hashes(p);

    // The limits speak of the volume's own type, and its present size lies within them.
    const RUN limits = Zk(image, "limits 1:1", false);
    ASSERT_EQ(0, limits.status) << limits.out << limits.err;
    EXPECT_NE(std::string::npos, limits.out.find("1:1: FAT16, clusters of")) << limits.out;
    EXPECT_LE(Number(limits.out, "minimum (\\d+)"), p.size) << limits.out;
    EXPECT_GE(Number(limits.out, "maximum (\\d+)"), p.size) << limits.out;

    const std::string sumBefore = RunCommand("sha256sum < " + image);
    const RUN r = Zk(image, std::string("--yes resize 1:1 ") + c.resize);
    if (c.refused) {
      EXPECT_EQ(1, r.status) << r.out << r.err;
      EXPECT_TRUE(std::regex_search(r.err, std::regex(c.says))) << r.err;
      EXPECT_EQ(sumBefore, RunCommand("sha256sum < " + image)) << "a refused resize writes nothing";
      continue;
    }
    EXPECT_TRUE(r.status == 0 || r.status == 5) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(c.says))) << r.out;
    const PARTITION_AT after = FirstPartition(image);
    // A size given in MiB on a disk laid out in MiB is reached exactly: no cylinder rounding.
    const std::string& size = c.resize;
    if (size[0] >= '0' && size[0] <= '9') {
      const std::uint32_t asked = static_cast<std::uint32_t>(std::stoul(size)) * 2048;
      EXPECT_EQ(asked, after.size);
    }
    const auto boot = zktest::ReadFileRange(image, std::uint64_t{after.start} * 512, 512);
    EXPECT_EQ(c.fatBits == 32, zk::LoadLE16(boot.data() + 22) == 0);
    if (c.clusterBytes) {
      EXPECT_EQ(c.clusterBytes, 512u * boot[13]);
    }
    if (c.rootEntries) {
      EXPECT_EQ(c.rootEntries, zk::LoadLE16(boot.data() + 17));
    }
    EXPECT_EQ(before, hashes(after));
    const std::string part = dir_ / "part.img";
    RunCommand("dd if=" + image + " of=" + part + " bs=512 skip=" + std::to_string(after.start) +
               " count=" + std::to_string(after.size) + " conv=sparse status=none");
    const std::string fsck = RunCommand(kSbin + "fsck.fat -n " + part + " 2>&1", &status);
    EXPECT_EQ(0, status) << fsck;
    EXPECT_EQ(std::string::npos, fsck.find("differences")) << fsck;
    std::filesystem::remove(part);
  }
}

// The same volumes stored and restored with --fit into less room than they had: the restore fits
// them without changing their FAT type, every file comes back and fsck.fat finds nothing.
TEST_F(ZkengineResize, FatVolumesOfTheseKindsRestoreIntoLessRoom) {
  struct FIT_CASE {
    const char* what;
    std::uint64_t diskMiB, targetMiB;
    const char* table;
    const char* mkfs;
  };
  const std::vector<FIT_CASE> cases = {
      {"FAT16 in a FAT32-typed partition", 96, 28, ",32M,c\\n", ""},
      {"FAT16 of 64 KiB clusters and a 2,048-entry root", 300, 260, ",,6\\n", "-F 16 -s 128"},
      // 64 MiB into 30 MiB: the new layout of 512-byte clusters needs a FAT of 239 sectors, one
      // more than a layout that rounds it down gives.
      {"FAT16 of 2 KiB clusters into 30 MiB", 65, 31, ",,6\\n", ""},
  };
  for (const FIT_CASE& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = Sfdisk("fit-src.img", c.table, c.diskMiB * 2048);
    const PARTITION_AT p = FirstPartition(source);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat " + c.mkfs + " --offset " + std::to_string(p.start) + " " + source + " " +
                   std::to_string(p.size / 2) + " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status);
    const std::string f = dir_ / "f";
    RunCommand("export MTOOLS_SKIP_CHECK=1; for n in 1:90000 2:400000; do head -c ${n#*:} /dev/urandom > " + f +
               "; mcopy -i " + At(source, p) + " " + f + " ::/F${n%:*}.BIN; done");
    auto hashes = [&](const std::string& image, const PARTITION_AT& where) {
      return RunCommand("export MTOOLS_SKIP_CHECK=1; for n in F1.BIN F2.BIN; do mtype -i " + At(image, where) +
                        " ::/$n | md5sum; done");
    };
    const std::string before = hashes(source, p);
    const std::string stored = dir_ / "fit.zki";
    std::filesystem::remove(stored);
    const RUN made = Zk(source, "image create " + stored + " --disk 1", false);
    ASSERT_EQ(0, made.status) << made.out << made.err;

    const std::string target = Sfdisk("fit-dst.img", "label: dos\\n", c.targetMiB * 2048);
    const RUN restored = Zk(target, "--yes image restore " + stored + " --disk 1 --fit");
    EXPECT_TRUE(restored.status == 0 || restored.status == 5) << restored.out << restored.err;
    const PARTITION_AT after = FirstPartition(target);
    ASSERT_NE(0u, after.size) << RunCommand(kSbin + "sfdisk -d " + target);
    EXPECT_LT(after.size, p.size);
    const auto boot = zktest::ReadFileRange(target, std::uint64_t{after.start} * 512, 512);
    EXPECT_NE(0u, zk::LoadLE16(boot.data() + 22)) << "still FAT12/16";
    EXPECT_EQ(before, hashes(target, after));
    const std::string part = dir_ / "part.img";
    RunCommand("dd if=" + target + " of=" + part + " bs=512 skip=" + std::to_string(after.start) +
               " count=" + std::to_string(after.size) + " conv=sparse status=none");
    const std::string fsck = RunCommand(kSbin + "fsck.fat -n " + part + " 2>&1", &status);
    EXPECT_EQ(0, status) << fsck;
    std::filesystem::remove(part);
  }
}

// A FAT16 volume restored with --fit onto a larger disk grows with its partition whatever the
// partition's type byte says: in a FAT32-typed (0x0C) partition as in a type-6 one.
TEST_F(ZkengineResize, FitGrowsAFat16VolumeWhateverItsTypeByte) {
  for (const char* type : {"6", "c"}) {
    SCOPED_TRACE(type);
    const std::string source = Sfdisk("grow-src.img", std::string(",,") + type + "\\n", 33 * 2048);
    const PARTITION_AT p = FirstPartition(source);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F 16 --offset " + std::to_string(p.start) + " " + source + " " +
                   std::to_string(p.size / 2) + " >/dev/null 2>&1 && head -c 300000 /dev/urandom > " + std::string(dir_ / "f") +
                   " && MTOOLS_SKIP_CHECK=1 mcopy -i " + At(source, p) + " " + std::string(dir_ / "f") + " ::/F.BIN",
               &status);
    ASSERT_EQ(0, status);
    const std::string stored = dir_ / "grow.zki";
    std::filesystem::remove(stored);
    const RUN made = Zk(source, "image create " + stored + " --disk 1", false);
    ASSERT_EQ(0, made.status) << made.out << made.err;
    const std::string target = Sfdisk("grow-dst.img", "label: dos\\n", 97 * 2048);
    const RUN restored = Zk(target, "--yes image restore " + stored + " --disk 1 --fit");
    EXPECT_TRUE(restored.status == 0 || restored.status == 5) << restored.out << restored.err;
    const PARTITION_AT after = FirstPartition(target);
    EXPECT_GT(after.size, 3 * p.size / 2) << RunCommand(kSbin + "sfdisk -d " + target);
    const auto boot = zktest::ReadFileRange(target, std::uint64_t{after.start} * 512, 512);
    EXPECT_NE(0u, zk::LoadLE16(boot.data() + 22)) << "still FAT16";
    EXPECT_EQ(after.size, zk::LoadLE32(boot.data() + 32)) << "the volume fills its partition";
    EXPECT_EQ("", Fsck(target, after));
    EXPECT_EQ(RunCommand("md5sum < " + std::string(dir_ / "f")),
              RunCommand("MTOOLS_SKIP_CHECK=1 mtype -i " + At(target, after) + " ::/F.BIN | md5sum"));
  }
}

}  // namespace

namespace {

// An ext2 volume (mke2fs with the features the engine reads, filled from a tree) in a 64 MiB
// partition laid out by sfdisk: zkengine limits answers a minimum no smaller than what resize2fs
// estimates, resize reaches the minimum and the maximum with e2fsck clean and every file equal, and
// check lists a damaged link count, leaves it without --yes and repairs it with --yes.
TEST_F(ZkengineResize, Ext2LimitsResizeAndCheck) {
  for (const char* tool : {"mke2fs", "e2fsck", "debugfs", "resize2fs"})
    if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  const std::string image = Layout("e.img", false, "83");
  const PARTITION_AT p = FirstPartition(image);
  const std::string tree = dir_ / "tree";
  int status = -1;
  RunCommand("mkdir -p " + tree + " && cd " + tree + " && for d in 1 2 3; do mkdir d$d; for f in $(seq 1 30); do "
             "head -c $(( f * 997 )) /dev/urandom > d$d/f$f; done; done && head -c 3M /dev/urandom > big",
             &status);
  ASSERT_EQ(0, status);
  const std::string made = RunCommand(kSbin + "mke2fs -q -F -t ext2 -O none,filetype,sparse_super,large_file -I 128 -d " +
                                          tree + " -E offset=" + std::to_string(std::uint64_t{p.start} * 512) + " " +
                                          image + " " + std::to_string(p.size / 2) + "k 2>&1",
                                      &status);
  ASSERT_EQ(0, status) << made;
  const auto partition = [&](std::uint32_t sectors) {
    const std::string raw = dir_ / "part.ext2";
    RunCommand("dd if=" + image + " of=" + raw + " bs=512 skip=" + std::to_string(p.start) + " count=" +
               std::to_string(sectors) + " status=none");
    return raw;
  };
  const auto expectWhole = [&](std::uint32_t sectors) {
    const std::string raw = partition(sectors);
    int fsck = -1;
    const std::string out = RunCommand(kSbin + "e2fsck -fn " + raw + " 2>&1", &fsck);
    EXPECT_EQ(0, fsck) << out;
    const std::string back = dir_ / "back";
    RunCommand("rm -rf " + back + " && mkdir " + back + " && " + kSbin + "debugfs -R 'rdump / " + back + "' " + raw +
               " >/dev/null 2>&1");
    int same = -1;
    const std::string diff = RunCommand("rm -rf " + back + "/lost+found && diff -r " + tree + " " + back + " 2>&1", &same);
    EXPECT_EQ(0, same) << diff;
  };

  const std::string estimate =
      RunCommand(kSbin + "resize2fs -P " + partition(p.size) + " 2>/dev/null | sed -n 's/^Estimated minimum size.*: //p'");
  const std::uint64_t theirMinimum = std::stoull("0" + estimate) * 2;  // 1 KiB blocks
  ASSERT_NE(0u, theirMinimum);
  const RUN limits = Zk(image, "limits 1:1", false);
  ASSERT_EQ(0, limits.status) << limits.out << limits.err;
  const std::uint32_t minimum = Number(limits.out, "minimum (\\d+)"), maximum = Number(limits.out, "maximum (\\d+)");
  EXPECT_GE(minimum, theirMinimum) << limits.out;
  EXPECT_LT(minimum, p.size) << limits.out;
  EXPECT_EQ(kDiskSectors - p.start, maximum) << limits.out;

  RUN r = Zk(image, "--yes resize 1:1 min");
  ASSERT_TRUE(r.status == 0 || r.status == 5) << r.out << r.err;
  PARTITION_AT now = FirstPartition(image);
  EXPECT_EQ(minimum, now.size);
  expectWhole(now.size);
  r = Zk(image, "--yes resize 1:1 max");
  ASSERT_TRUE(r.status == 0 || r.status == 5) << r.out << r.err;
  now = FirstPartition(image);
  // The end on the nearest cylinder end within the room.
  EXPECT_LE(now.size, maximum);
  EXPECT_GT(now.size, maximum - 16065);
  expectWhole(now.size);

  // A wrong link count: listed with its code, left without --yes (exit 6), repaired with it.
  const std::string raw = partition(now.size);
  RunCommand(kSbin + "debugfs -w -R 'sif /d2/f3 links_count 7' " + raw + " >/dev/null 2>&1");
  RunCommand("dd if=" + raw + " of=" + image + " bs=512 seek=" + std::to_string(p.start) + " conv=notrunc status=none");
  r = Zk(image, "--no check 1:1");
  EXPECT_EQ(6, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("problem 1222")) << r.out;
  // The inode's number stands in the text where its place is, not as a raw placeholder.
  const std::string inode =
      RunCommand(kSbin + "debugfs -R 'stat /d2/f3' " + raw + " 2>/dev/null | sed -n 's/^Inode: \\([0-9]*\\).*/\\1/p'");
  ASSERT_FALSE(inode.empty());
  EXPECT_NE(std::string::npos, r.out.find("Inode" + inode.substr(0, inode.find('\n')))) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("%lu")) << r.out;
  r = Zk(image, "--yes check 1:1");
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("no problems left")) << r.out;
  expectWhole(now.size);
}

// `resize max` grows as far as the volume's own cluster size and FAT type allow: on a disk with
// more room than a 2 KiB-cluster FAT16 can number, it stops at that type's largest size instead of
// changing every cluster unasked; asked for, a larger cluster size still takes the whole room.
TEST_F(ZkengineResize, MaxKeepsTheClusterSizeUnlessAsked) {
  struct CASE {
    const char* args;
    const char* kept;  // what the command says it gives the volume
    bool toTheEnd;     // the partition reaches the last cylinder end before the disk's end
  } cases[] = {
      {"--yes resize 1:1 max", "FAT16 with 2048-byte clusters", false},
      {"--yes resize 1:1 max --cluster-size 4096", "FAT16 with 4096-byte clusters", true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.args);
    // 160 MiB, a 24 MiB partition by sfdisk, FAT16 by mkfs.fat's defaults (2 KiB clusters).
    const std::string image = Sfdisk("max.img", ",24M,6\\n", 327680);
    const PARTITION_AT p = FirstPartition(image);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F 16 --offset " + std::to_string(p.start) + " " + image + " " +
                   std::to_string(p.size / 2) + " >/dev/null 2>&1 && MTOOLS_SKIP_CHECK=1 mcopy -i " + At(image, p) +
                   " /etc/services ::/SERVICES",
               &status);
    ASSERT_EQ(0, status);
    const RUN r = Zk(image, c.args);
    EXPECT_TRUE(r.status == 0 || r.status == 5) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.kept)) << r.out;
    const PARTITION_AT after = FirstPartition(image);
    EXPECT_GT(after.size, p.size);
    EXPECT_EQ(c.toTheEnd, after.start + after.size + 16065 > 327680) << after.size;  // within a cylinder
    EXPECT_NE(std::string::npos, RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + At(image, after) + " ::/ 2>&1").find("SERVICES"));
  }
}

// A size given as a number keeps the volume's cluster size wherever that size holds it: a FAT16
// volume of 4 KiB clusters shrunk to 120 MiB and grown back to 150 MiB keeps 4 KiB clusters (a
// size alone picks 2 KiB at 120 MiB).
TEST_F(ZkengineResize, NumberedSizeKeepsTheClusterSize) {
  const std::string image = Sfdisk("keep.img", ",200M,6\\n", 260 * 2048);
  const PARTITION_AT p = FirstPartition(image);
  int status = -1;
  RunCommand(kSbin + "mkfs.fat -F 16 -s 8 --offset " + std::to_string(p.start) + " " + image + " " +
                 std::to_string(p.size / 2) + " >/dev/null 2>&1 && MTOOLS_SKIP_CHECK=1 mcopy -i " + At(image, p) +
                 " /etc/services ::/SERVICES",
             &status);
  ASSERT_EQ(0, status);
  for (const char* size : {"120M", "150M"}) {
    SCOPED_TRACE(size);
    const RUN r = Zk(image, std::string("--yes resize 1:1 ") + size);
    EXPECT_TRUE(r.status == 0 || r.status == 5) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("FAT16 with 4096-byte clusters")) << r.out;
    const PARTITION_AT after = FirstPartition(image);
    EXPECT_EQ("", Fsck(image, after));
    EXPECT_EQ(8, zktest::ReadFileRange(image, std::uint64_t{after.start} * 512 + 13, 1)[0]);
    EXPECT_NE(std::string::npos, RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + At(image, after) + " ::/ 2>&1").find("SERVICES"));
  }
}

// A nearly full FAT32 volume of 512-byte clusters (mkfs.fat's defaults at 200 MiB) could be
// smaller with 2 KiB clusters, so the partition's least size is another cluster size's. `min`
// keeps the volume's cluster size and reaches that size's own least size; a number below it is
// refused before anything is written, never begun and then failed with no disk space.
TEST_F(ZkengineResize, MinKeepsTheClusterSizeAndASizeItCannotReachWritesNothing) {
  const std::string image = Sfdisk("min.img", ",,c\\n", 201 * 2048);
  MakeVolume(image, 32, 950);
  const PARTITION_AT p = FirstPartition(image);
  const RUN limits = Zk(image, "limits 1:1", false);
  ASSERT_EQ(0, limits.status) << limits.out << limits.err;
  const std::uint32_t least = Number(limits.out, "minimum (\\d+)");
  const std::uint32_t ownLeast = Number(limits.out, "FAT32 with 512-byte clusters: (\\d+) to");
  ASSERT_NE(0u, least) << limits.out;
  ASSERT_GT(ownLeast, least) << "the fixture's least size is its own cluster size's\n" << limits.out;

  const std::string md5 = RunCommand("md5sum < " + image);
  const RUN refused = Zk(image, "--yes resize 1:1 " + std::to_string(least));
  EXPECT_NE(0, refused.status) << refused.out;
  EXPECT_NE(std::string::npos, refused.err.find("512-byte clusters; that takes " + std::to_string(ownLeast))) << refused.err;
  EXPECT_EQ(md5, RunCommand("md5sum < " + image));

  const RUN shrunk = Zk(image, "--yes resize 1:1 min");
  EXPECT_EQ(0, shrunk.status) << shrunk.out << shrunk.err;
  EXPECT_NE(std::string::npos, shrunk.out.find("FAT32 with 512-byte clusters")) << shrunk.out;
  const PARTITION_AT after = FirstPartition(image);
  EXPECT_EQ(p.start, after.start);
  EXPECT_EQ(ownLeast, after.size);
  EXPECT_EQ("", Fsck(image, after));
  EXPECT_NE(std::string::npos, RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + At(image, after) + " ::/ 2>&1").find("BIG"));
}

}  // namespace

// A nine-tenths full FAT32 volume of 512-byte clusters whose files mcopy packed one after the
// other, grown to twice its size with 1 KiB clusters: every file that begins on an odd cluster
// moves onto the new grid. Each moved cluster is written once (the room the volume has free takes
// the first files, the room they leave the next ones), not once to a temporary and again to its
// place: the writes stay near what was read (through temporaries they came to twice as much).
// Every file reads back the same and fsck.fat finds nothing.
TEST_F(ZkengineResize, PackedFullVolumeTakesLargerClustersWritingItsDataOnce) {
  const std::string image = dir_ / "packed.img";
  zktest::MakeImage(image, kDiskSectors, false);
  int status = -1;
  RunCommand("printf ',40MiB,c\\n' | " + kSbin + "sfdisk -q " + image + " >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status);
  const PARTITION_AT p = FirstPartition(image);
  RunCommand(kSbin + "mkfs.fat -F 32 -s 1 --offset " + std::to_string(p.start) + " " + image + " " +
                 std::to_string(p.size / 2) + " >/dev/null 2>&1",
             &status);
  ASSERT_EQ(0, status);
  const std::string tree = dir_ / "tree";
  const std::string sums = "cd " + tree + " && find . -type f -exec md5sum {} + | sort -k2";
  RunCommand("export MTOOLS_SKIP_CHECK=1; mkdir -p " + tree + " && cd " + tree +
                 " && i=0; while [ $(du -sk . | cut -f1) -lt 36864 ]; do d=D$((i % 5)); mkdir -p $d;"
                 " head -c $(( (i * 7919 % 1024 + 1) * 1024 + i )) /dev/urandom > $d/F$i.BIN; i=$((i + 1)); done;"
                 " mcopy -s -i " + At(image, p) + " " + tree + "/* ::/",
             &status);
  ASSERT_EQ(0, status);
  const std::string before = RunCommand(sums);
  std::filesystem::remove_all(tree);

  const RUN r = Zk(image, "--yes resize 1:1 80M --cluster-size 1024");
  ASSERT_TRUE(r.status == 0 || r.status == 5) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("([0-9.]+) MiB read and ([0-9.]+) MiB written"))) << r.err;
  EXPECT_GT(std::stod(m[1]), 8.0) << "most files move: " << r.err;
  EXPECT_LT(std::stod(m[2]), std::stod(m[1]) * 1.1) << r.err;
  const PARTITION_AT after = FirstPartition(image);
  EXPECT_EQ(80u * 2048, after.size);
  const auto boot = zktest::ReadFileRange(image, std::uint64_t{after.start} * 512, 512);
  EXPECT_EQ(1024u, 512u * boot[13]);
  EXPECT_EQ("", Fsck(image, after));
  std::filesystem::create_directories(tree);
  RunCommand("export MTOOLS_SKIP_CHECK=1; mcopy -s -n -i " + At(image, after) + " ::/ " + tree, &status);
  ASSERT_EQ(0, status);
  EXPECT_EQ(before, RunCommand(sums));
}

namespace {

// `min`, `max`, `min`, `max` at the volume's own cluster size, on FAT16 and FAT32 volumes of
// 512-byte to 32 KiB clusters that are full, half full or fragmented (files with holes between
// them): each step reaches what `limits` offered for that cluster size just before (a growth
// whose FAT needs more than the volume has free, and a shrink whose data do not fit behind the
// old FAT, take several changes in a row), fsck.fat finds nothing, the cluster size stays and
// every file reads back the same.
class ZkengineResizeCycle : public ZkengineResize {
 protected:
  enum FILL { kFull, kHalf, kFragmented };

  // Files that take the given part of the free space (of at most capMib of it): one large file,
  // or small ones of varied sizes of which every other one is deleted again.
  void Fill(const std::string& image, const PARTITION_AT& p, FILL fill, std::uint64_t capMib) {
    const std::string listing = RunCommand("MTOOLS_SKIP_CHECK=1 mdir -i " + At(image, p) + " :: 2>/dev/null");
    std::smatch m;
    std::string digits;
    if (std::regex_search(listing, m, std::regex("([0-9 ]+) bytes free")))
      for (char c : m[1].str())
        if (c != ' ') digits += c;
    ASSERT_FALSE(digits.empty()) << listing;
    const std::uint64_t free = std::min<std::uint64_t>(std::stoull(digits), capMib << 20);
    const std::string src = dir_ / "src";
    std::filesystem::create_directories(src);
    int status = -1;
    if (fill == kFragmented) {
      RunCommand("cd " + src + " && i=0; t=0; while [ $t -lt " + std::to_string(free * 6 / 10) +
                     " ]; do n=$(( (i * 7919 % 97 + 1) * " + std::to_string(free / 6000 + 1) +
                     " )); head -c $n /dev/urandom > F$i.BIN; t=$((t + n)); i=$((i + 1)); done; "
                     "MTOOLS_SKIP_CHECK=1 mcopy -i " + At(image, p) + " F*.BIN ::/ && for f in F*[02468].BIN; do "
                     "MTOOLS_SKIP_CHECK=1 mdel -i " + At(image, p) + " ::/$f; done",
                 &status);
    } else {
      const std::uint64_t bytes = fill == kFull ? free : free / 2;
      RunCommand("head -c " + std::to_string(bytes) + " /dev/urandom > " + src + "/BIG && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                     At(image, p) + " " + src + "/BIG ::/BIG",
                 &status);
    }
    ASSERT_EQ(0, status);
    std::filesystem::remove_all(src);
  }

  // Every file's hash, read back by mtools.
  std::string Hashes(const std::string& image, const PARTITION_AT& p) {
    const std::string out = dir_ / "out";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + At(image, p) + " ::/ " + out + " 2>/dev/null");
    const std::string sums = RunCommand("cd " + out + " && find . -type f -exec md5sum {} + | sort -k2");
    std::filesystem::remove_all(out);
    return sums;
  }
};

TEST_F(ZkengineResizeCycle, MinMaxMinMaxReachWhatLimitsOffered) {
  struct CASE {
    int fatBits;
    int clusterSectors;
    std::uint64_t diskMib;
    int partitionMib;
    FILL fill;
    std::uint64_t capMib;  // the data written at most
  } cases[] = {
      {16, 1, 48, 24, kHalf, 64},           {16, 4, 96, 40, kFull, 64},          {16, 64, 256, 128, kFragmented, 16},
      {32, 1, 512, 200, kHalf, 128},        {32, 1, 128, 40, kFull, 64},         {32, 2, 256, 80, kFragmented, 24},
      {32, 8, 900, 300, kFragmented, 16},   {32, 64, 3000, 2100, kHalf, 8},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << "FAT" << c.fatBits << ", " << c.clusterSectors * 512 << "-byte clusters, "
                                    << (c.fill == kFull ? "full" : c.fill == kHalf ? "half full" : "fragmented"));
    const std::string image =
        Sfdisk("cycle.img", "," + std::to_string(c.partitionMib) + "M,c\\n", c.diskMib * 2048);
    PARTITION_AT p = FirstPartition(image);
    int status = -1;
    RunCommand(kSbin + "mkfs.fat -F " + std::to_string(c.fatBits) + " -s " + std::to_string(c.clusterSectors) +
                   " --offset " + std::to_string(p.start) + " " + image + " " + std::to_string(p.size / 2) +
                   " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status);
    Fill(image, p, c.fill, c.capMib);
    const std::string before = Hashes(image, p);
    ASSERT_NE("", before);
    const std::string own = std::string(c.fatBits == 32 ? "FAT32" : "FAT12/16") + " with " +
                            std::to_string(c.clusterSectors * 512) + "-byte clusters: (\\d+) to (\\d+) sectors";
    for (const char* step : {"min", "max", "min", "max"}) {
      SCOPED_TRACE(step);
      const RUN limits = Zk(image, "limits 1:1", false);
      ASSERT_EQ(0, limits.status) << limits.out << limits.err;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(limits.out, m, std::regex(own))) << limits.out;
      const std::uint32_t ownLow = static_cast<std::uint32_t>(std::stoul(m[1]));
      const std::uint32_t ownHigh = static_cast<std::uint32_t>(std::stoul(m[2]));
      const std::uint32_t maximum = Number(limits.out, "maximum (\\d+)");
      // A volume that has no room to change (a full one) keeps its partition.
      const std::uint32_t offered =
          ownLow == ownHigh ? p.size : std::string(step) == "min" ? ownLow : std::min(ownHigh, maximum);
      const RUN r = Zk(image, std::string("--yes resize 1:1 ") + step);
      ASSERT_TRUE(r.status == 0 || r.status == 5) << r.out << r.err;
      p = FirstPartition(image);
      EXPECT_EQ(offered, p.size) << limits.out << r.out;
      EXPECT_EQ("", Fsck(image, p));
      EXPECT_EQ(c.clusterSectors, zktest::ReadFileRange(image, std::uint64_t{p.start} * 512 + 13, 1)[0]);
      EXPECT_EQ(before, Hashes(image, p));
    }
  }
}

}  // namespace
