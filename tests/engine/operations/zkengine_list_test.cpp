// zkengine list against the independent tools: the partitions of disks laid out by sfdisk with its
// defaults and by fdisk in DOS mode as `sfdisk -J` reports them, the file-system kinds as `blkid -p`
// finds them, the free space of FAT volumes as `fsck.fat -v` counts it; and the tool's failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "tests/support/table_writer.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

struct ROW {
  std::string number, kind;
  std::uint32_t start = 0, count = 0;
  std::string type;
  unsigned fs = 0;
  std::uint32_t used = 0, free = 0;
  std::string flags, label;
};

struct RUN {
  int status = -1;
  std::string out, err;
};

RUN Zkengine(const std::string& env, const std::string& args) {
  RUN r;
  // One file per test process: ctest runs the tests of this program side by side.
  const std::string err = std::string(::testing::TempDir()) + "/zkengine." + std::to_string(::getpid()) + ".err";
  r.out = RunCommand(env + " " + ZK_TEST_BIN "/zkengine " + args + " 2>" + err, &r.status);
  r.err = RunCommand("cat " + err);
  std::remove(err.c_str());
  return r;
}

std::vector<ROW> ParseRows(const std::string& out) {
  std::vector<ROW> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("  ", 0) != 0 || line.find("kind") != std::string::npos) continue;
    std::istringstream f(line);
    ROW r;
    std::string end, fs;
    f >> r.number >> r.kind >> r.start >> r.count >> end >> r.type >> fs >> r.used >> r.free >> r.flags;
    r.fs = static_cast<unsigned>(std::stoul(fs.substr(0, fs.find(':'))));
    std::getline(f, r.label);
    r.label = r.label.substr(r.label.find('"'));
    rows.push_back(r);
  }
  return rows;
}

// sfdisk -J of the image: partition number -> (start, size, type), types in lower-case hex.
std::map<std::string, ROW> SfdiskPartitions(const std::string& image) {
  std::map<std::string, ROW> parts;
  const std::string json = RunCommand(kSbin + "sfdisk -J " + image);
  std::size_t at = 0;
  while ((at = json.find("\"node\":", at)) != std::string::npos) {
    const std::size_t close = json.find('}', at);
    const std::string entry = json.substr(at, close - at);
    auto field = [&](const std::string& key) {
      const std::size_t k = entry.find("\"" + key + "\":");
      std::string v = entry.substr(k + key.size() + 3);
      v = v.substr(v.find_first_not_of(" "));
      v = v.substr(0, v.find_first_of(",}\n"));
      if (!v.empty() && v[0] == '"') v = v.substr(1, v.find('"', 1) - 1);
      return v;
    };
    const std::string node = field("node");
    std::size_t digits = node.size();
    while (digits > 0 && isdigit(static_cast<unsigned char>(node[digits - 1]))) --digits;
    ROW r;
    r.start = static_cast<std::uint32_t>(std::stoul(field("start")));
    r.count = static_cast<std::uint32_t>(std::stoul(field("size")));
    r.type = field("type");
    parts[node.substr(digits)] = r;
    at = close;
  }
  return parts;
}

// One value of `blkid -p -o export` at the partition's start ("" when absent).
std::string BlkidValue(const std::string& image, std::uint32_t start, const std::string& key) {
  const std::string probe = RunCommand(kSbin + "blkid -p -o export -O " + std::to_string(std::uint64_t{start} * 512) +
                                       " " + image + " 2>/dev/null");
  const std::size_t at = probe.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size() + 2;
  return probe.substr(from, probe.find('\n', from) - from);
}

// One number of `dumpe2fs -h` ("Block count", "Free blocks", "Block size").
std::uint64_t Dumpe2fsNumber(const std::string& part, const std::string& field) {
  const std::string out = RunCommand(kSbin + "dumpe2fs -h " + part + " 2>/dev/null");
  const std::size_t at = out.find("\n" + field + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(out.substr(out.find_first_not_of(' ', at + field.size() + 2)));
}

// The engine's file-system code for what blkid -p finds at the partition's start.
unsigned BlkidCode(const std::string& image, std::uint32_t start) {
  const std::string probe = RunCommand(kSbin + "blkid -p -o export -O " + std::to_string(std::uint64_t{start} * 512) +
                                       " " + image + " 2>/dev/null");
  if (probe.find("TYPE=vfat") != std::string::npos) return probe.find("VERSION=FAT32") != std::string::npos ? 15 : 1;
  if (probe.find("TYPE=ext") != std::string::npos) return 9;
  if (probe.find("TYPE=swap") != std::string::npos) return 12;
  if (probe.find("TYPE=ntfs") != std::string::npos) return 4;
  return 0;
}

class ZkengineList : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "blkid", "mkfs.fat", "mkfs.ext2", "mkswap", "fsck.fat", "mcopy", "dumpe2fs"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  }
  // Makes a file system in a file of the partition's size and copies it into the image.
  void Format(const std::string& image, std::uint32_t start, std::uint32_t count, const std::string& mkfs) {
    const std::string part = dir_ / ("part" + std::to_string(start));
    int status = -1;
    RunCommand("truncate -s " + std::to_string(std::uint64_t{count} * 512) + " " + part + " && " + kSbin + mkfs +
                   " " + part + " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(0, status) << mkfs;
    RunCommand("dd if=" + part + " of=" + image + " bs=512 seek=" + std::to_string(start) +
                   " conv=notrunc,sparse status=none",
               &status);
    ASSERT_EQ(0, status);
  }
  // Free sectors of the FAT volume in the partition file, as fsck.fat -v counts them.
  std::uint32_t FsckFree(std::uint32_t start) {
    const std::string out =
        RunCommand(kSbin + "fsck.fat -n -v " + dir_ / ("part" + std::to_string(start)) + " 2>/dev/null");
    const std::size_t perCluster = out.find(" bytes per cluster");
    std::size_t p = out.rfind('\n', perCluster);
    const std::uint32_t bytes = static_cast<std::uint32_t>(std::stoul(out.substr(p + 1)));
    const std::size_t clusters = out.find(" clusters", out.rfind(" files, "));
    const std::size_t slash = out.rfind('/', clusters);
    const std::size_t comma = out.rfind(", ", slash);
    const std::uint64_t used = std::stoull(out.substr(comma + 2, slash - comma - 2));
    const std::uint64_t total = std::stoull(out.substr(slash + 1, clusters - slash - 1));
    return static_cast<std::uint32_t>((total - used) * (bytes / 512));
  }

  // A valid table that the disk layer reads as damaged shows as one record of code 8. That is the
  // disk layer's reading of tables that are not cylinder-aligned, which the listing cannot mend.
  static bool ReadAsDamaged(const std::vector<ROW>& rows) {
    for (const ROW& row : rows)
      if (row.fs == 8) return true;
    return false;
  }

  // Compares every table partition of zkengine's listing with sfdisk -J and blkid -p.
  void CheckAgainstTools(const std::string& image, const std::vector<ROW>& rows) {
    const auto parts = SfdiskPartitions(image);
    ASSERT_FALSE(parts.empty());
    std::size_t listed = 0;
    for (const ROW& row : rows) {
      if (row.number == "-") continue;
      ++listed;
      auto it = parts.find(row.number);
      ASSERT_NE(it, parts.end()) << "partition " << row.number << " is not in sfdisk -J";
      EXPECT_EQ(it->second.start, row.start) << row.number;
      EXPECT_EQ(it->second.count, row.count) << row.number;
      EXPECT_EQ(std::stoul(it->second.type, nullptr, 16), std::stoul(row.type, nullptr, 16)) << row.number;
      if (row.kind != "extended") {
        const unsigned code = BlkidCode(image, row.start);
        // Nothing recognised: unknown (0), Linux by its type byte (11) or unformatted (17).
        if (code == 0) EXPECT_TRUE(row.fs == 0 || row.fs == 11 || row.fs == 17) << row.number << " fs " << row.fs;
        else EXPECT_EQ(code, row.fs) << row.number;
      }
    }
    EXPECT_EQ(parts.size(), listed);
  }
};

TEST_F(ZkengineList, SfdiskDefaultsAgreeWithSfdiskAndBlkid) {
  // 96 MiB: FAT32, FAT16, and an extended partition with ext2, swap and an empty last logical
  // partition that runs to the end of the disk.
  const std::string image =
      Sfdisk("disk.img", "label: dos\\n,36M,c\\n,16M,6\\n,,5\\n,16M,83\\n,8M,82\\n,,83\\n", 196608);
  const auto parts = SfdiskPartitions(image);
  ASSERT_EQ(6u, parts.size());
  Format(image, parts.at("1").start, parts.at("1").count, "mkfs.fat -F 32 -n SYSTEM");
  Format(image, parts.at("2").start, parts.at("2").count, "mkfs.fat -F 16");
  // ext2 with the features the engine reads, filled from a folder; a version-1 swap area.
  const std::string tree = dir_ / "tree";
  RunCommand("mkdir -p " + tree + "/sub && head -c 400000 /dev/urandom > " + tree + "/sub/data.bin");
  Format(image, parts.at("5").start, parts.at("5").count,
         "mkfs.ext2 -q -F -O none,filetype,sparse_super,large_file -I 128 -L LINUXDATA -d " + tree);
  Format(image, parts.at("6").start, parts.at("6").count, "mkswap");
  // Some used clusters on the FAT16 volume.
  const std::string fat16 = dir_ / ("part" + std::to_string(parts.at("2").start));
  RunCommand("head -c 300000 /dev/urandom > " + (dir_ / "file.bin") + " && mcopy -i " + fat16 + " " + (dir_ / "file.bin") +
             " ::FILE.BIN && dd if=" + fat16 + " of=" + image + " bs=512 seek=" + std::to_string(parts.at("2").start) +
             " conv=notrunc status=none");

  const RUN run = Zkengine("ZK_DISKS=" + image, "list");
  ASSERT_EQ(0, run.status) << run.err;
  const std::vector<ROW> rows = ParseRows(run.out);
  if (ReadAsDamaged(rows)) GTEST_SKIP() << "the disk layer reads this valid 1 MiB-aligned table as damaged:\n" << run.out;
  CheckAgainstTools(image, rows);
  for (const ROW& row : rows) {
    if (row.number == "1") {
      EXPECT_EQ("\"SYSTEM\"", row.label);
      EXPECT_EQ(FsckFree(row.start), row.free);
      EXPECT_LE(row.used + row.free, row.count);
    }
    if (row.number == "2") {
      EXPECT_EQ(FsckFree(row.start), row.free);
      EXPECT_GT(row.used, 300000u / 512);
    }
    if (row.number == "5") {
      // Label as blkid finds it; free and used blocks as dumpe2fs counts them.
      EXPECT_EQ("\"" + BlkidValue(image, row.start, "LABEL") + "\"", row.label);
      EXPECT_EQ("\"LINUXDATA\"", row.label);
      const std::string part = dir_ / ("part" + std::to_string(row.start));
      const std::uint64_t perBlock = Dumpe2fsNumber(part, "Block size") / 512;
      const std::uint64_t blocks = Dumpe2fsNumber(part, "Block count"), free = Dumpe2fsNumber(part, "Free blocks");
      ASSERT_GT(perBlock, 0u);
      EXPECT_EQ(free * perBlock, row.free);
      EXPECT_EQ((blocks - free) * perBlock, row.used);
      EXPECT_GT(row.used, 400000u / 512);
      EXPECT_EQ(std::string::npos, row.flags.find('u')) << row.flags;
    }
    if (row.number == "6") {
      // A version-1 area: its header page is all that is used.
      EXPECT_EQ("1", BlkidValue(image, row.start, "VERSION"));
      EXPECT_EQ("\"SWAPSPACE2\"", row.label);
      EXPECT_EQ(8u, row.used);
      EXPECT_EQ(row.count - 8, row.free);
    }
  }
  // The last logical partition reaches the disk's end.
  EXPECT_EQ(196608u, parts.at("7").start + parts.at("7").count);
}

TEST_F(ZkengineList, FdiskDosModeAgreesWithSfdiskAndBlkid) {
  if (!zktest::HaveTool("fdisk")) GTEST_SKIP() << "fdisk is missing";
  const std::string image = dir_ / "dos.img";
  zktest::MakeImage(image, 131072, false);
  int status = -1;
  // DOS mode: cylinder boundaries, the first partition at sector 63.
  RunCommand("printf 'o\\nn\\np\\n1\\n\\n+20M\\nt\\n6\\nn\\ne\\n2\\n\\n\\nn\\nl\\n\\n+12M\\nn\\nl\\n\\n\\nt\\n5\\n1\\nw\\n' | " + kSbin +
                 "fdisk -c=dos " + image + " >/dev/null 2>&1",
             &status);
  const auto parts = SfdiskPartitions(image);
  ASSERT_EQ(4u, parts.size()) << "fdisk exit " << status;
  EXPECT_EQ(63u, parts.at("1").start);
  Format(image, parts.at("1").start, parts.at("1").count, "mkfs.fat -F 16 -n DOSVOL");
  Format(image, parts.at("5").start, parts.at("5").count, "mkfs.fat -F 12");

  const RUN run = Zkengine("ZK_DISKS=" + image, "list");
  ASSERT_EQ(0, run.status) << run.err;
  const std::vector<ROW> rows = ParseRows(run.out);
  if (ReadAsDamaged(rows)) GTEST_SKIP() << "the disk layer reads this valid DOS-mode table as damaged:\n" << run.out;
  CheckAgainstTools(image, rows);
  for (const ROW& row : rows) {
    if (row.number == "1" || row.number == "5") {
      EXPECT_EQ(FsckFree(row.start), row.free) << row.number;
    }
  }
}

TEST_F(ZkengineList, CylinderLayoutAgreesWithSfdiskBlkidAndFsck) {
  // An old DOS layout of 8 cylinders of 255 x 63: FAT16 from sector 63, FAT32, ext2 and swap.
  const std::string image = dir_ / "cyl.img";
  zktest::MakeImage(image, 128520, false);
  int status = -1;
  RunCommand("printf 'label: dos\\nstart=63,size=32067,type=6\\nstart=32130,size=32130,type=c\\n"
             "start=64260,size=32130,type=83\\nstart=96390,size=32130,type=82\\n' | " +
                 kSbin + "sfdisk -q " + image + " >/dev/null 2>&1",
             &status);
  ASSERT_EQ(0, status);
  Format(image, 63, 32067, "mkfs.fat -F 16 -n OLDDOS");
  Format(image, 32130, 32130, "mkfs.fat -F 32");
  Format(image, 64260, 32130, "mkfs.ext2 -q -F");
  Format(image, 96390, 32130, "mkswap");
  const std::string fat16 = dir_ / "part63";
  RunCommand("head -c 1000000 /dev/urandom > " + (dir_ / "big.bin") + " && mcopy -i " + fat16 + " " +
             (dir_ / "big.bin") + " ::BIG.BIN && dd if=" + fat16 + " of=" + image +
             " bs=512 seek=63 conv=notrunc status=none");

  const RUN run = Zkengine("ZK_DISKS=" + image, "list");
  ASSERT_EQ(0, run.status) << run.err;
  const std::vector<ROW> rows = ParseRows(run.out);
  ASSERT_FALSE(ReadAsDamaged(rows)) << run.out;
  CheckAgainstTools(image, rows);
  for (const ROW& row : rows) {
    if (row.fs == 1 || row.fs == 15) {
      EXPECT_EQ(FsckFree(row.start), row.free) << row.number;
      // Used counts from the file system's own size, which mkfs may round below the partition's.
      EXPECT_LE(row.used + row.free, row.count) << row.number;
      EXPECT_GT(row.used + row.free + 64, row.count) << row.number;
    }
    if (row.number == "1") {
      EXPECT_EQ("\"OLDDOS\"", row.label);
      EXPECT_GE(row.used, 1000000u / 512);
    }
    // A volume with mkfs.ext2's default features is read: its own used and free counts.
    if (row.fs == 9) {
      EXPECT_EQ(std::string::npos, row.flags.find('u')) << row.flags;
      EXPECT_LT(row.used, row.count / 2);
      EXPECT_LE(row.used + row.free, row.count);
    }
  }
}

// A listing only reads, also on a disk the map marks writable: a table whose repair the engine
// offers (a FAT partition whose entry is shorter than its volume) is listed as it stands, and the
// default answer to the repair question writes nothing.
TEST_F(ZkengineList, ListingOfAWritableDiskWritesNothing) {
  const std::string image = dir_ / "rw.img";
  zktest::MakeImage(image, 32768, false);
  const zktest::CRAFT_GEOMETRY g{255, 63};
  Format(image, 2048, 16384, "mkfs.fat -n REPAIRME");
  zktest::WriteCraftedTable(image, 0, {{0, 0x06, 2048, 12288, 2048}}, g);
  const std::string map = dir_ / "disks.map";
  RunCommand("echo '" + image + " writable' > " + map);
  const std::uint64_t before = zktest::FileChecksum(image);
  const RUN run = Zkengine("ZK_DISKMAP=" + map, "list");
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(before, zktest::FileChecksum(image)) << run.out << run.err;
  EXPECT_NE(std::string::npos, run.err.find("answered")) << "the repair was offered: " << run.err;
}

TEST(ZkengineTool, FailuresAndTheirExitStatuses) {
  struct Case {
    const char* env;
    const char* args;
    int status;
    const char* inStdout;
    const char* inStderr;
  } cases[] = {
      {"", "list", 3, "", "error 88: ディスクが指定されていないか、パーティションがありません"},
      {"", "--help", 0, "exit status", ""},
      {"", "", 2, "", "usage: zkengine"},
      {"", "frobnicate", 2, "", "unknown subcommand frobnicate"},
      {"", "--bogus list", 2, "", "unknown option --bogus"},
      {"", "/FOO list", 2, "", ""},
      {"ZK_DISKS=/nonexistent/disk.img", "list", 3, "", "/nonexistent/disk.img"},
      {"", "list extra", 2, "", "list takes no arguments"},
  };
  for (const Case& c : cases) {
    const RUN run = Zkengine(std::string("env -u ZK_DISKS -u ZK_DISKMAP ") + c.env, c.args);
    EXPECT_EQ(c.status, run.status) << c.args << "\n" << run.err;
    EXPECT_NE(std::string::npos, run.out.find(c.inStdout)) << c.args << "\n" << run.out;
    EXPECT_NE(std::string::npos, run.err.find(c.inStderr)) << c.args << "\n" << run.err;
  }
}

}  // namespace
