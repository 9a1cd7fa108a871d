// One numbering and one size syntax across the programs: each subcommand of zkengine and zkdisk
// that takes a disk, a partition or a size runs twice on the same sfdisk-default disk, once with
// its sizes in sectors (or bytes) and once with K, M or G, and both runs must act on the same
// partitions: the tables (sfdisk -J) come out equal, every partition the row does not name keeps
// its place and its bytes (md5), and the one it names has changed as asked. Disks count from 1,
// partitions 1-4 primary, 5 and up logical, as sfdisk and the kernel number them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using zktest::kSbin;
using zktest::RunCommand;

// The disk as every program numbers it, in one place.
const std::string kDisk = "1";
std::string Part(int n) { return kDisk + ":" + std::to_string(n); }

constexpr std::uint64_t kDiskSectors = 131072;  // 64 MiB
// sfdisk's defaults: a 16 MiB FAT16 primary 1, the extended partition to the disk's end holding a
// 12 MiB FAT logical 5 and an 8 MiB Linux logical 6 without a file system, free space behind them.
const char kLayout[] = "label: dos\\n,16M,6\\n,,5\\n,12M,6\\n,8M,83\\n";

struct ENTRY {
  std::uint64_t start = 0, size = 0;
  std::string type;
  bool operator==(const ENTRY&) const = default;
};

struct ROW {
  const char* what;
  const char* program;  // zkengine or zkdisk
  std::string sectors;  // the arguments with sizes in sectors or bytes
  std::string suffixed; // the same with K, M or G
  std::vector<int> touched;  // the partitions it acts on or makes; every other one stays as it was
  bool sameBytes;       // the touched partitions come out byte-equal in both runs (no new serials)
  std::string after;    // a command run after it whose output both runs share ("" for none)
  std::string says;     // what that output or the program's output holds
};

class NumberingAndSizes : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "md5sum"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
    pristine_ = Sfdisk("pristine.img", kLayout, kDiskSectors);
    const auto table = Table(pristine_);
    ASSERT_EQ(3u, table.count(1) + table.count(5) + table.count(6)) << RunCommand(kSbin + "sfdisk -d " + pristine_);
    for (int n : {1, 5}) {
      int status = -1;
      RunCommand(kSbin + "mkfs.fat --offset " + std::to_string(table.at(n).start) + " " + pristine_ + " " +
                     std::to_string(table.at(n).size / 2) + " >/dev/null 2>&1",
                 &status);
      ASSERT_EQ(0, status);
      const std::string at = pristine_ + "@@" + std::to_string(table.at(n).start * 512);
      RunCommand("export MTOOLS_SKIP_CHECK=1; head -c 300000 /dev/urandom > " + dir_ / "big" + " && mcopy -i " + at +
                     " " + dir_ / "big" + " ::BIG.BIN && echo partition " + std::to_string(n) + " | mcopy -i " + at +
                     " - ::HELLO.TXT",
                 &status);
      ASSERT_EQ(0, status);
    }
    original_ = Table(pristine_);
    for (const auto& [n, e] : original_) originalSums_[n] = Md5(pristine_, e);
  }

  // The entries sfdisk -d lists, by partition number.
  std::map<int, ENTRY> Table(const std::string& image) {
    const std::string dump = RunCommand(kSbin + "sfdisk -d " + image + " 2>/dev/null");
    std::map<int, ENTRY> t;
    const std::regex line(R"(img(\d+) : start=\s*(\d+), size=\s*(\d+), type=(\w+))");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), line); it != std::sregex_iterator(); ++it)
      t[std::stoi((*it)[1])] = {std::stoull((*it)[2]), std::stoull((*it)[3]), (*it)[4]};
    return t;
  }

  std::string Md5(const std::string& image, const ENTRY& e) {
    return RunCommand("dd if=" + image + " bs=512 skip=" + std::to_string(e.start) + " count=" + std::to_string(e.size) +
                      " status=none | md5sum");
  }

  struct RESULT {
    int status = -1;
    std::string out, json, after;
    std::map<int, ENTRY> table;
    std::map<int, std::string> sums;
  };

  // The row's arguments on a fresh copy of the disk, always at the same path.
  RESULT Run(const ROW& row, const std::string& args) {
    const std::string work = dir_ / "work.img";
    std::filesystem::copy_file(pristine_, work, std::filesystem::copy_options::overwrite_existing);
    const std::string map = dir_ / "disks.map";
    std::ofstream(map) << work << " writable\n";
    RESULT r;
    std::string command = args;
    for (std::size_t at; (at = command.find("IMAGE")) != std::string::npos;) command.replace(at, 5, dir_ / "out.zki");
    RunCommand("rm -f " + dir_ / "out.*");
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/" + row.program + " " + command + " 2>&1", &r.status);
    if (!row.after.empty()) {
      std::string after = row.after;
      for (std::size_t at; (at = after.find("IMAGE")) != std::string::npos;) after.replace(at, 5, dir_ / "out.zki");
      r.after = RunCommand("export ZK_DISKMAP=" + map + "; " + after + " 2>&1");
      // The time a command took differs from run to run: "done in N s" loses its figure.
      for (std::size_t at = 0; (at = r.after.find("done in ", at)) != std::string::npos;) {
        at += 8;
        r.after.erase(at, r.after.find(' ', at) - at);
      }
    }
    r.json = RunCommand(kSbin + "sfdisk -J " + work + " 2>&1");
    r.table = Table(work);
    for (const auto& [n, e] : r.table) r.sums[n] = Md5(work, e);
    return r;
  }

  std::string pristine_;
  std::map<int, ENTRY> original_;
  std::map<int, std::string> originalSums_;
};

TEST_F(NumberingAndSizes, SectorsAndSuffixesActOnTheSamePartitions) {
  const std::string bin = ZK_TEST_BIN;
  const std::string zkimg = bin + "/zkimg";
  // Free space inside the extended partition starts behind logical 6 (1 MiB for its table).
  const std::string freeStart = "83968";
  const std::vector<ROW> rows = {
      {"zkengine resize of the first logical", "zkengine", "--yes resize " + Part(5) + " 20480",
       "--yes resize " + Part(5) + " 10M", {5}, true, "", ""},
      {"zkengine create in the free space behind the logicals", "zkengine",
       "--yes create " + kDisk + " fat " + freeStart + " 8192", "--yes create " + kDisk + " fat " + freeStart + " 4M",
       {7}, false, "", ""},
      {"zkengine copy of a logical with a smaller size", "zkengine",
       "--yes copy " + Part(5) + " --to-disk " + kDisk + " --size 16384",
       "--yes copy " + Part(5) + " --to-disk " + kDisk + " --size 8M", {7}, false, "", ""},
      {"zkengine fat truncate of a file on the first logical", "zkengine", "fat truncate " + Part(5) + " /BIG.BIN 4096",
       "fat truncate " + Part(5) + " /BIG.BIN 4K", {5}, false, bin + "/zkengine fat get " + Part(5) + " /BIG.BIN | wc -c",
       "4096"},
      {"zkengine format of the first primary with a cluster size", "zkengine",
       "--yes format " + Part(1) + " fat --cluster-size 2048", "--yes format " + Part(1) + " fat --cluster-size 2K",
       {1}, false, "", ""},
      {"zkengine delete of the second logical", "zkengine", "--yes delete " + Part(6), "--yes delete " + Part(6), {6},
       true, "", ""},
      {"zkengine image of partitions 1 and 5 in 1 MiB spans", "zkengine",
       "image create IMAGE --disk " + kDisk + " --part 1 5 --span-size 1048576",
       "image create IMAGE --disk " + kDisk + " --part 1,5 --span-size 1M", {}, true,
       zkimg + " list IMAGE && " + zkimg + " extract IMAGE 2 IMAGE.p2 && md5sum < IMAGE.p2 && " + bin + "/zkengine image verify IMAGE --disk " +
           kDisk + " --part 2",
       "2 type=0x06 fs=1 sectors=24576 "},
      {"zkengine file by the partition path of the first logical", "zkengine",
       "file cat '\\\\.\\disk" + kDisk + ".part5\\HELLO.TXT'", "file cat '\\\\.\\disk" + kDisk + ".part5\\HELLO.TXT'",
       {}, true, "", "partition 5"},
      {"zkdisk resize of the Linux logical", "zkdisk", "resize " + kDisk + " 6 12288", "resize " + kDisk + " 6 6M", {6},
       true, "", ""},
      {"zkdisk create in the free space behind the logicals", "zkdisk", "create " + kDisk + " 83 " + freeStart + " 8192",
       "create " + kDisk + " 83 " + freeStart + " 4M", {7}, true, "", ""},
  };
  for (const ROW& row : rows) {
    SCOPED_TRACE(row.what);
    const RESULT a = Run(row, row.sectors);
    const RESULT b = Run(row, row.suffixed);
    ASSERT_TRUE(a.status == 0 || a.status == 5) << row.sectors << "\n" << a.out;
    ASSERT_TRUE(b.status == 0 || b.status == 5) << row.suffixed << "\n" << b.out;
    EXPECT_EQ(a.json, b.json);
    EXPECT_EQ(a.after, b.after);
    if (!row.says.empty()) EXPECT_NE(std::string::npos, (a.out + a.after).find(row.says)) << a.out << a.after;
    for (const auto& [n, e] : original_) {
      if (std::find(row.touched.begin(), row.touched.end(), n) != row.touched.end()) continue;
      ASSERT_TRUE(a.table.count(n)) << "partition " << n << " is gone";
      EXPECT_EQ(e, a.table.at(n)) << "partition " << n << " moved";
      // The extended container holds the logicals' tables: only its entry is compared.
      if (e.type != "5") EXPECT_EQ(originalSums_.at(n), a.sums.at(n)) << "partition " << n << " changed";
    }
    for (int n : row.touched) {
      const bool before = original_.count(n) != 0, after = a.table.count(n) != 0;
      EXPECT_TRUE(before || after) << "partition " << n << " was not made";
      EXPECT_TRUE(!before || !after || !(original_.at(n) == a.table.at(n)) || originalSums_.at(n) != a.sums.at(n))
          << "partition " << n << " was not acted on";
      if (row.sameBytes && after) EXPECT_EQ(a.sums.at(n), b.sums.at(n)) << "partition " << n;
    }
  }
}

// Sizes asked in whole MiB on a disk laid out in MiB are met exactly, by either program.
TEST_F(NumberingAndSizes, WholeMibSizesAreExact) {
  RESULT r = Run({"", "zkengine", "", "", {}, true, "", ""}, "--yes resize " + Part(5) + " 10M");
  ASSERT_TRUE(r.status == 0 || r.status == 5) << r.out;
  EXPECT_EQ(20480u, r.table.at(5).size);
  r = Run({"", "zkdisk", "", "", {}, true, "", ""}, "resize " + kDisk + " 6 6M");
  ASSERT_TRUE(r.status == 0 || r.status == 5) << r.out;
  EXPECT_EQ(12288u, r.table.at(6).size);
}

// The old numbering and sizes no program can take are refused as usage errors that say what to give.
TEST_F(NumberingAndSizes, DiskZeroAndBadSizesAreUsageErrors) {
  struct BAD {
    const char* program;
    std::string args;
    const char* says;
  };
  const std::vector<BAD> cases = {
      {"zkengine", "limits 0:1", "counted from 1"},
      {"zkengine", "limits 1:0", "counted from 1"},
      {"zkengine", "fat ls 0 /", "counted from 1"},
      {"zkengine", "resize " + Part(5) + " 10X", "K, M, G or T"},
      {"zkengine", "resize " + Part(5) + " 1.5M", "K, M, G or T"},
      {"zkengine", "create 0 fat 0 4M", "from 1"},
      {"zkengine", "create " + kDisk + " fat 0 4Q", "K, M, G or T"},
      {"zkengine", "copy " + Part(5) + " --to-disk 0", "from 1"},
      {"zkengine", "copy " + Part(5) + " --to-disk " + kDisk + " --size 8Q", "K, M, G or T"},
      {"zkengine", "copy-disk 0 1", "from 1"},
      {"zkengine", "image create IMAGE --disk 0", "bad or misplaced argument --disk"},
      {"zkengine", "image create IMAGE --disk " + kDisk + " --part 0", "from 1"},
      {"zkengine", "image create IMAGE --disk " + kDisk + " --part 1,,5", "from 1"},
      {"zkengine", "image create IMAGE --disk " + kDisk + " --span-size 1Q", "K, M, G or T"},
  };
  for (const BAD& c : cases) {
    const RESULT r = Run({"", c.program, "", "", {}, true, "", ""}, c.args);
    EXPECT_EQ(2, r.status) << c.args << "\n" << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.says)) << c.args << "\n" << r.out;
    EXPECT_EQ(original_, r.table) << c.args;
  }
}

}  // namespace
