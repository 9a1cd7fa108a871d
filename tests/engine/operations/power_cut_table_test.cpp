// Power cuts from outside the engine: zkengine runs with a preloaded library that ends it at the
// Nth write to the disk image (clean, or after only part of the write reached the file), the next
// writable open (`zkengine --yes limits`, its recovery answered yes) runs the recovery, and the
// Debian tools judge what
// is left: `sfdisk --verify`, the volume's checker (`fsck.fat -n`, `e2fsck -fn`, a swap area's
// signature) and the md5 of every file. A cut is A when the volume
// is clean with every file intact and the partition has its type back (its own, or the one the
// whole operation gives it), B when it is clean but a file changed, C when it is not clean, the
// partition is left marked or has another type.
//
// The test cuts at a sample of the writes of each operation (the first and last few and others
// spread between them, clean and torn); ZK_CUT_ALL=1 cuts at every write, ZK_CUT_ROWS=TEXT keeps
// the rows whose name holds TEXT (bench/power_cut_table.sh). A file the operation itself makes
// (the FAT16 boot sector kept by a conversion to FAT32) may be there or not; every other file
// must be as it was.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "tests/support/cut_points.h"

namespace {

using zktest::kSbin;

// The disk's number as zkengine counts disks; the rows say DISK where it goes.
constexpr char kDisk[] = "1";
using zktest::RunCommand;

struct ENTRY {
  std::uint32_t start = 0, size = 0;
  std::string type;
};

// sfdisk -d's partition `number`; type empty when there is none.
ENTRY Entry(const std::string& image, char number) {
  std::istringstream lines(RunCommand(kSbin + "sfdisk -d " + image + " 2>/dev/null"));
  std::string line;
  ENTRY e;
  while (std::getline(lines, line)) {
    const auto colon = line.find(" : ");
    if (colon == std::string::npos || line.substr(0, colon).back() != number) continue;
    auto field = [&](const std::string& key) {
      const auto at = line.find(key + "=");
      if (at == std::string::npos) return std::string("0");
      std::size_t from = at + key.size() + 1;
      while (line[from] == ' ') ++from;
      return line.substr(from, line.find(',', from) - from);
    };
    e.start = static_cast<std::uint32_t>(std::stoul(field("start")));
    e.size = static_cast<std::uint32_t>(std::stoul(field("size")));
    e.type = field("type");
  }
  return e;
}

ENTRY FirstEntry(const std::string& image) { return Entry(image, '1'); }

struct ROW {
  const char* name;
  std::string layout;  // sfdisk script
  int bits;
  std::string operation;  // zkengine arguments
  std::uint32_t spread;   // cut points between the first and last three (ZK_CUT_ALL: every write)
  std::set<std::string> own = {};  // files the operation makes
  std::uint32_t diskMiB = 64;
  bool copies = false;  // the operation makes partition 2 from partition 1
  std::string prepare = "";  // zkengine arguments run once over the pristine disk, uncut
  std::string mkfs = "";     // mkfs.fat options besides its defaults
  char part = '1';           // the partition the operation changes ('5': the first logical)
  std::string fs = "fat";    // the volume mkfs makes: fat, ext2, swap or ntfs
  bool cutRecovery = false;  // each cut's recovery is cut once too, then run again
};

// A row shows as its name in test listings.
void PrintTo(const ROW& row, std::ostream* out) { *out << row.name; }

struct TALLY {
  std::uint32_t writes = 0, cuts = 0, a = 0, b = 0, c = 0;
  std::uint32_t unfinished = 0;  // of a: a copy left marked as unfinished, or not made
  std::vector<std::string> failures;
};

class PowerCutTable : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "fsck.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
    // ZK_CUT_BIN: another folder with zkengine and the cut library (the bench runs a copy of them).
    bin_ = std::getenv("ZK_CUT_BIN") ? std::getenv("ZK_CUT_BIN") : ZK_TEST_BIN;
    preload_ = bin_ + "/libzk_cut_preload.so";
    if (!std::ifstream(preload_)) GTEST_SKIP() << "the cut library is missing: " << preload_;
    map_ = dir_ / "disks.map";
  }

  // A disk (64 MiB unless the row says) laid out by the script, the FAT volume made by mkfs.fat's defaults over
  // partition 1, and a tree of files: many small ones in nested directories and a few large.
  std::string MakeDisk(const ROW& row) {
    fs_ = row.fs;
    const std::string image = Sfdisk("pristine.img", row.layout, row.diskMiB * 2048);
    const ENTRY e = Entry(image, row.part);
    const std::string at = image + "@@" + std::to_string(std::uint64_t{e.start} * 512);
    const std::string tree = dir_ / "tree";
    const std::string part = dir_ / "part.img";
    std::string run = "set -e; export MTOOLS_SKIP_CHECK=1; rm -rf " +
        tree + "; mkdir -p " + tree + "/docs/old " + tree + "/src/lib/deep " + tree + "/media; cd " + tree +
        "; for i in $(seq 1 60); do seq $i 7 $((i * 300)) > docs/note$i.txt; done; "
        "for i in $(seq 1 50); do head -c $((i * 700)) /dev/urandom > src/lib/deep/part$i.bin; done; "
        "for i in $(seq 1 40); do echo \"file $i\" > docs/old/A_long_file_name_number_$i.text; done; "
        "head -c 3000000 /dev/urandom > media/big.bin; head -c 700000 /dev/urandom > media/mid.bin; ";
    // ext2 and swap are made in a file of the partition's size and written into place.
    const std::string place = "dd if=" + part + " of=" + image + " bs=512 seek=" + std::to_string(e.start) +
                              " conv=notrunc,sparse status=none; rm -f " + part;
    const std::string blank = "rm -f " + part + "; truncate -s " + std::to_string(std::uint64_t{e.size} * 512) + " " + part + "; ";
    if (row.fs == "ext2")
      run += blank + kSbin + "mkfs.ext2 -q -d " + tree + " " + part + "; " + place;
    else if (row.fs == "ntfs")
      // mkntfs's defaults (quick: the blank file reads as zeros anyway), the tree written through
      // the Linux driver.
      run += blank + kSbin + "mkntfs -q -F -Q -p " + std::to_string(e.start) + " " + part + " >/dev/null; mkdir -p " +
             std::string(dir_ / "mnt") + "; ntfs-3g " + part + " " + std::string(dir_ / "mnt") + "; cp -r docs src media " +
             std::string(dir_ / "mnt") + "/; umount " + std::string(dir_ / "mnt") + "; " + place;
    else if (row.fs == "swap")
      run += blank + kSbin + "mkswap " + part + " >/dev/null; " + place;
    else
      run += kSbin + "mkfs.fat -F " + std::to_string(row.bits) + " " + row.mkfs + " --offset " + std::to_string(e.start) +
             " " + image + " " + std::to_string(e.size / 2) + " >/dev/null 2>&1; mcopy -s -i " + at + " docs src media ::/";
    int status = -1;
    const std::string out = RunCommand(run + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    return image;
  }

  // The partition's sectors as a file of their own (removed by the caller).
  std::string Extract(const std::string& image, const ENTRY& e) {
    const std::string part = dir_ / "part.img";
    RunCommand("rm -f " + part + "; dd if=" + image + " of=" + part + " bs=512 skip=" + std::to_string(e.start) + " count=" +
               std::to_string(e.size) + " conv=sparse status=none");
    return part;
  }

  // path -> md5 of every file of the volume; empty when it cannot be read. A swap area has no
  // files: its first page (signature, UUID, size) stands for it.
  std::map<std::string, std::string> Hashes(const std::string& image, const ENTRY& e) {
    const std::string files = dir_ / "files";
    std::string read = "MTOOLS_SKIP_CHECK=1 mcopy -s -n -m -i " + image + "@@" + std::to_string(std::uint64_t{e.start} * 512) +
                       " '::*' " + files + " 2>/dev/null";
    if (fs_ == "ext2") read = kSbin + "debugfs -R 'rdump / " + files + "' " + Extract(image, e) + " >/dev/null 2>&1";
    if (fs_ == "swap") read = "head -c 4096 " + Extract(image, e) + " > " + files + "/page";
    // NTFS: read through the Linux driver, mounted read-only.
    const std::string mnt = dir_ / "mnt";
    if (fs_ == "ntfs")
      read = "mkdir -p " + mnt + " && ntfs-3g -o ro " + Extract(image, e) + " " + mnt + " 2>/dev/null && cp -r " + mnt +
             "/. " + files + "/; umount " + mnt + " 2>/dev/null";
    const std::string text = RunCommand("rm -rf " + files + " && mkdir " + files + " && " + read + "; rm -f " +
                                        std::string(dir_ / "part.img") + "; cd " + files +
                                        " && find . -type f -print0 | sort -z | xargs -0 -r md5sum");
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
      if (line.size() > 34) out[line.substr(34)] = line.substr(0, 32);
    return out;
  }

  // The file system's checker over the partition (fsck.fat -n, e2fsck -fn; a swap area must carry
  // its signature): empty when it finds nothing.
  std::string Fsck(const std::string& image, const ENTRY& e) {
    const std::string part = Extract(image, e);
    int status = -1;
    std::string report;
    bool clean = false;
    if (fs_ == "ext2") {
      report = RunCommand(kSbin + "timeout 60 e2fsck -fn " + part + " 2>&1", &status);
      clean = status == 0;
    } else if (fs_ == "ntfs") {
      // The record mirror and boot sectors (ntfsfix), and every cluster accounted for in $Bitmap
      // by a walk of every record (ntfsresize).
      int resize = -1;
      report = RunCommand(kSbin + "timeout 60 ntfsfix -n " + part + " 2>&1", &status);
      const std::string walk = RunCommand(kSbin + "timeout 60 ntfsresize -i -f " + part + " 2>&1", &resize);
      clean = status == 0 && resize == 0 && walk.find("cluster in $Bitmap") == std::string::npos;
      report += walk;
    } else if (fs_ == "swap") {
      report = RunCommand(kSbin + "blkid -p -o value -s TYPE " + part + " 2>&1", &status);
      clean = report == "swap\n";
    } else {
      report = RunCommand(kSbin + "timeout 60 fsck.fat -n " + part + " 2>&1", &status);
      clean = status == 0 && std::count(report.begin(), report.end(), '\n') <= 2;
    }
    RunCommand("rm -f " + part);
    return clean ? std::string() : report;
  }

  // Every file of `before` unchanged, and nothing else but the operation's own files.
  static bool Intact(const std::map<std::string, std::string>& before, std::map<std::string, std::string> after,
                     const std::set<std::string>& own) {
    for (const std::string& name : own)
      if (!before.count(name)) after.erase(name);
    return after == before;
  }

  std::string Verify(const std::string& image) {
    int status = -1;
    const std::string out = RunCommand(kSbin + "sfdisk --verify " + image + " 2>&1", &status);
    return status == 0 && out.find("No errors detected") != std::string::npos ? std::string() : out;
  }

  // zkengine over the image; the cut library counts its writes and cuts at `cutAt` (0: never).
  int Zkengine(const std::string& image, const std::string& args, std::uint64_t cutAt = 0, std::uint32_t torn = 0,
               const std::string& countFile = "", bool preload = true) {
    RunCommand("echo '" + image + " rw' > " + map_);
    std::string env = "ZK_DISKMAP=" + map_;
    if (preload)
      env += " LD_PRELOAD=" + preload_ + " ZK_CUT_FILE=" + image + " ZK_CUT_AT=" + std::to_string(cutAt) +
             " ZK_CUT_TORN=" + std::to_string(torn) + (countFile.empty() ? "" : " ZK_CUT_COUNT=" + countFile);
    int status = -1;
    last_ = RunCommand(env + " " + bin_ + "/zkengine --yes " + InDir(args) + " 2>&1", &status);
    return status;
  }

  // The arguments with DIR standing for the test's folder and DISK for the disk's number.
  std::string InDir(std::string args) const {
    auto replace = [&](const std::string& from, const std::string& to) {
      for (std::size_t at = 0; (at = args.find(from, at)) != std::string::npos; at += to.size()) args.replace(at, from.size(), to);
    };
    replace("DISK", kDisk);
    replace("DIR", dir_.path());
    return args;
  }

  // "" when the volume is clean with every file intact; else "B why" (clean, a file changed) or
  // "C why" (not clean, or left marked).
  std::string Judge(const std::string& image, const ENTRY& e, const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after, const std::set<std::string>& own,
                    const std::string& wanted = "") {
    if (e.type == "3c") return "C left marked";
    if (!wanted.empty() && e.type != wanted) return "C type " + e.type + ", not " + wanted;
    if (std::string v = Verify(image); !v.empty()) return "C sfdisk: " + v;
    if (std::string f = Fsck(image, e); !f.empty()) return "C " + fs_ + " check: " + f.substr(0, 400);
    const auto now = Hashes(image, e);
    if (!Intact(before, now, own) && !Intact(after, now, own)) return "B a file changed";
    return "";
  }

  // What tells a FAT volume from another: its boot sector's size, cluster size and FAT type name.
  static std::string VolumeShape(const std::string& image, const ENTRY& e) {
    std::ifstream in(image, std::ios::binary);
    char boot[512] = {};
    in.seekg(std::streamoff{e.start} * 512);
    if (!in.read(boot, sizeof(boot))) return "";
    return std::string(boot + 11, 25) + std::string(boot + 32, 4) + std::string(boot + 54, 8) + std::string(boot + 82, 8);
  }

  // The type a cut must leave: the partition's own type while the volume is the old one, the type
  // the whole operation gives once it is the new one (a move keeps its type throughout).
  std::string WantedType(const std::string& image, const ENTRY& now, const ENTRY& pristine, const ENTRY& uncut) {
    if (pristine.type == uncut.type) return pristine.type;
    const std::string shape = VolumeShape(image, now);
    if (shape == pristineShape_ && shape != uncutShape_) return pristine.type;
    if (shape == uncutShape_ && shape != pristineShape_) return uncut.type;
    return now.type == pristine.type || now.type == uncut.type ? now.type : pristine.type + " or " + uncut.type;
  }

  // The cut points: every write with ZK_CUT_ALL, else the first and last three and others spread
  // evenly between them.
  static std::vector<std::uint64_t> CutPoints(std::uint64_t writes, std::uint64_t sample) {
    std::set<std::uint64_t> points;
    const bool all = std::getenv("ZK_CUT_ALL") != nullptr;
    const std::uint64_t spread = all ? writes : sample;
    for (std::uint64_t k = 1; k <= writes; ++k)
      if (k <= 3 || k + 3 > writes || all || (k * spread) % writes < spread) points.insert(k);
    return zktest::InCutSlice(std::vector<std::uint64_t>(points.begin(), points.end()));
  }

  TALLY RunRow(const ROW& row) {
    TALLY t;
    const std::string pristine = MakeDisk(row);
    const ENTRY first = Entry(pristine, row.part);
    const auto before = Hashes(pristine, first);
    EXPECT_GT(before.size(), row.fs == "swap" ? 0u : 100u);
    const std::string operation = InDir(row.operation);
    RunCommand("head -c 300000 /dev/urandom > " + dir_ / "new.bin");
    if (!row.prepare.empty()) EXPECT_EQ(0, Zkengine(pristine, InDir(row.prepare), 0, 0, "", false)) << last_;
    const std::string image = dir_ / "cut.img";
    const std::string count = dir_ / "count";
    RunCommand("cp --sparse=always " + pristine + " " + image);
    const int uncut = Zkengine(image, operation, 0, 0, count);
    EXPECT_TRUE(uncut == 0 || uncut == 5) << last_;
    // The files as the operation leaves them: a cut leaves them so or as they were.
    const ENTRY uncutEntry = Entry(image, row.part);
    pristineShape_ = VolumeShape(pristine, first);
    uncutShape_ = VolumeShape(image, uncutEntry);
    const auto after = Hashes(image, uncutEntry);
    // A copy cut short must end with the type the uncut copy gets, or unfinished.
    const std::string uncutCopyType = row.copies ? Entry(image, '2').type : "";
    std::ifstream(count) >> t.writes;
    EXPECT_GT(t.writes, 3u) << last_;
    bool torn = false;
    for (std::uint64_t k : CutPoints(t.writes, row.spread)) {
      for (std::uint32_t tear : {0u, torn ? 2560u : 256u}) {
        RunCommand("cp --sparse=always " + pristine + " " + image);
        Zkengine(image, operation, k, tear);
        const std::string recovery = std::string("limits DISK:") + row.part + " --no-fail";
        std::string second;
        if (row.cutRecovery) {
          // The recovery cut as well: at one of its own writes (another for each cut), then run again.
          const std::string copy = dir_ / "recovery.img";
          RunCommand("cp --sparse=always " + image + " " + copy);
          std::uint64_t recoveryWrites = 0;
          Zkengine(copy, recovery, 0, 0, count);
          std::ifstream(count) >> recoveryWrites;
          if (recoveryWrites > 0) {
            const std::uint64_t at = k % recoveryWrites + 1;
            Zkengine(image, recovery, at, tear ? 300 : 0);
            second = ", recovery cut at its write " + std::to_string(at) + (tear ? " torn" : "");
          }
        }
        Zkengine(image, recovery, 0, 0, "", false);
        ++t.cuts;
        const std::string trace =
            "cut at write " + std::to_string(k) + (tear ? " torn after " + std::to_string(tear) + " bytes" : "") + second;
        // The volume the operation changes; a copy leaves its source to be judged as well.
        const ENTRY now = Entry(image, row.part);
        std::string why = Judge(image, now, before, after, row.own, WantedType(image, now, first, uncutEntry));
        if (why.empty() && row.copies) {
          const ENTRY copy = Entry(image, '2');
          if (copy.type.empty() || copy.type == "3c") ++t.unfinished;
          else why = Judge(image, copy, before, before, row.own, uncutCopyType);
        }
        if (why.empty()) {
          ++t.a;
        } else {
          ++(why[0] == 'B' ? t.b : t.c);
          t.failures.push_back(trace + ": " + why.substr(2));
        }
      }
      torn = !torn;
    }
    return t;
  }

  std::string bin_, preload_, map_, last_;
  std::string fs_ = "fat";  // the volume of the row under test
  std::string pristineShape_, uncutShape_;  // the row's volume before and after the uncut run
};

// What only reads, or is refused, writes nothing: not even the same bytes again.
TEST_F(PowerCutTable, ReadingAndRefusedOperationsWriteNothing) {
  const ROW row = {"FAT32", "label: dos\\nsize=40M, type=b\\n", 32, "", 0};
  const std::string image = MakeDisk(row);
  const std::string count = dir_ / "count";
  struct CASE {
    const char* args;
    bool succeeds;
  } cases[] = {
      {"fat ls DISK:1 /docs", true},
      {"limits DISK:1", true},
      {"label DISK:1", true},
      {"resize DISK:1 56M --cluster-size 1024", false},  // too few clusters for FAT32
      {"move DISK:1 1", false},
  };
  for (const CASE& c : cases) {
    const int status = Zkengine(image, c.args, 0, 0, count);
    EXPECT_EQ(c.succeeds, status == 0) << c.args << "\n" << last_;
    std::uint64_t writes = ~0ull;
    std::ifstream(count) >> writes;
    EXPECT_EQ(0u, writes) << c.args;
  }
}

// The rows of the table, each a test of its own (so that CTest runs them side by side).
std::vector<ROW> TableRows() {
  // Partition 1 laid out by sfdisk, FAT volumes by mkfs.fat's defaults.
  const std::set<std::string> bootCopy = {"./BOOTSECT.F16"};
  // A small primary, then the extended partition to the disk's end.
  const std::string kLogical = "label: dos\\nsize=4M, type=83\\ntype=5\\n";
  std::vector<ROW> rows = {
      {"move right", "label: dos\\nsize=32M, type=6\\n", 16, "move DISK:1 18432", 14},
      {"move left", "label: dos\\nstart=18432, size=32M, type=6\\n", 16, "move DISK:1 2048", 14},
      // Types the volume's size does not call for: type 6 under 65,536 sectors, FAT32 as type c
      // (sfdisk's "W95 FAT32 (LBA)") on a small disk.
      {"move right of a small type-6 FAT16", "label: dos\\nsize=24M, type=6\\n", 16, "move DISK:1 18432", 14},
      {"move left of a type-c FAT32", "label: dos\\nstart=18432, size=40M, type=c\\n", 32, "move DISK:1 2048", 14},
      {"logical move left of a small type-6 FAT16", kLogical + "start=28672, size=24M, type=6\\n", 16, "move DISK:5 12288",
       14, {}, 64, false, "", "", '5'},
      {"FAT16 grow", "label: dos\\nsize=24M, type=6\\n", 16, "resize DISK:1 48M", 3},
      {"FAT16 shrink", "label: dos\\nsize=48M, type=6\\n", 16, "resize DISK:1 24M", 3},
      {"FAT16 to FAT32", "label: dos\\nsize=40M, type=6\\n", 16, "resize DISK:1 48M --fat32", 3, bootCopy},
      {"FAT32 grow", "label: dos\\nsize=40M, type=b\\n", 32, "resize DISK:1 56M", 3},
      {"FAT32 shrink", "label: dos\\nsize=56M, type=b\\n", 32, "resize DISK:1 40M", 3},
      {"FAT32 to FAT16", "label: dos\\nsize=48M, type=b\\n", 32, "resize DISK:1 48M --fat16", 3},
      {"FAT16 to 8 KiB clusters", "label: dos\\nsize=40M, type=6\\n", 16, "resize DISK:1 48M --cluster-size 8192", 3},
      // FAT32 with 1 KiB clusters needs 65,525 of them: a 140 MiB volume (512-byte clusters by default).
      // A copy cut short is left marked as unfinished (or not made); a whole one equals its source.
      {"partition copy", "label: dos\\nsize=24M, type=6\\n", 16, "copy DISK:1 --to-disk DISK --start 65536", 3, {}, 64, true},
      {"image restore", "label: dos\\nsize=24M, type=6\\n", 16, "image restore DIR/part1.zki --disk DISK", 3, {}, 64, true,
       "image create DIR/part1.zki --disk DISK --part 1"},
      // FAT32 beside its visible source: the copy is made hidden (0x1C), the restore keeps the
      // stored 0x0C on a disk laid out in MiB; a cut in the last writes must give the same type.
      {"FAT32 partition copy", "label: dos\\nsize=40M, type=c\\n", 32, "copy DISK:1 --to-disk DISK --start 98304", 3, {}, 96,
       true},
      {"FAT32 image restore into a type-c partition", "label: dos\\nsize=40M, type=c\\n", 32,
       "image restore DIR/part1.zki --disk DISK", 3, {}, 96, true, "image create DIR/part1.zki --disk DISK --part 1"},
      // File changes: every file as it was or as the change makes it, never between.
      {"fat put over a file", "label: dos\\nsize=24M, type=6\\n", 16, "fat put DISK:1 /docs/note5.txt DIR/new.bin", 4},
      {"fat put of a new file", "label: dos\\nsize=40M, type=b\\n", 32, "fat put DISK:1 /src/new.bin DIR/new.bin", 4},
      {"fat mv", "label: dos\\nsize=24M, type=6\\n", 16, "fat mv DISK:1 /media/mid.bin /docs/old/mid.bin", 4},
      {"fat rm", "label: dos\\nsize=24M, type=6\\n", 16, "fat rm DISK:1 /media/big.bin", 4},
      // A volume whose data area starts off an 8-sector boundary (mkfs.fat -a, as older tools left
      // them), aligned by the check: its progress markers may be cut inside their sector.
      {"data-area shift (/AFC)", "label: dos\\nsize=24M, type=6\\n", 16, "check DISK:1 /AFC", 5, {}, 64, false, "",
       "-a -R 1"},
      // A logical partition: its entry lives in an extended table sector.
      {"logical move right", kLogical + "size=32M, type=6\\n", 16, "move DISK:5 28672", 14, {}, 64, false, "", "", '5'},
      {"logical move left", kLogical + "start=28672, size=32M, type=6\\n", 16, "move DISK:5 12288", 14, {}, 64, false, "",
       "", '5'},
      // Other file systems: the markers need no FAT boot sector.
      {"ext2 move right", "label: dos\\nsize=32M, type=83\\n", 0, "move DISK:1 18432", 4, {}, 64, false, "", "", '1', "ext2"},
      {"ext2 move left", "label: dos\\nstart=18432, size=32M, type=83\\n", 0, "move DISK:1 2048", 4, {}, 64, false, "", "", '1',
       "ext2"},
      {"ext2 grow", "label: dos\\nsize=24M, type=83\\n", 0, "resize DISK:1 48M", 4, {}, 64, false, "", "", '1', "ext2"},
      {"swap move right", "label: dos\\nsize=32M, type=82\\n", 0, "move DISK:1 18432", 6, {}, 64, false, "", "", '1', "swap"},
      {"swap move left", "label: dos\\nstart=18432, size=32M, type=82\\n", 0, "move DISK:1 2048", 6, {}, 64, false, "", "", '1',
       "swap"},
      {"FAT32 to 1 KiB clusters", "label: dos\\nsize=140M, type=b\\n", 32, "resize DISK:1 140M --cluster-size 1024", 3, {},
       160},
      {"type-c FAT32 to 1 KiB clusters", "label: dos\\nsize=140M, type=c\\n", 32, "resize DISK:1 140M --cluster-size 1024", 3,
       {}, 160},
  };
  // NTFS: a volume made by mkntfs, its files written through the Linux driver; the changes of
  // files cut anywhere must leave every file as it was or as the change makes it, and so must the
  // resizes. Each recovery is cut once more.
  const std::string kNtfs = "label: dos\\nsize=40M, type=7\\n";
  auto ntfs = [&](const char* name, const std::string& layout, const std::string& operation, std::uint32_t spread) {
    ROW r{name, layout, 0, operation, spread};
    r.fs = "ntfs";
    r.cutRecovery = true;
    return r;
  };
  const std::vector<ROW> ntfsRows = {
      ntfs("NTFS put of a new file", kNtfs, "ntfs put DISK:1 /docs/new.bin DIR/new.bin", 3),
      ntfs("NTFS put over a file", kNtfs, "ntfs put DISK:1 /src/lib/deep/part7.bin DIR/new.bin", 3),
      // The same through the engine's file objects, by partition path.
      ntfs("NTFS file put of a new file", kNtfs, "file put '\\\\.\\diskDISK.part1\\docs\\new.bin' DIR/new.bin", 3),
      ntfs("NTFS file put over a file", kNtfs, "file put '\\\\.\\diskDISK.part1\\media\\mid.bin' DIR/new.bin", 3),
      ntfs("NTFS mv into a directory with index blocks", kNtfs, "ntfs mv DISK:1 /media/mid.bin /docs/mid.bin", 3),
      ntfs("NTFS mv within a directory with index blocks", kNtfs, "ntfs mv DISK:1 /docs/note7.txt /docs/renamed7.txt", 3),
      ntfs("NTFS rm of a small file from a directory with index blocks", kNtfs, "ntfs rm DISK:1 /docs/note9.txt", 3),
      ntfs("NTFS rm of a large file", kNtfs, "ntfs rm DISK:1 /media/big.bin", 3),
      ntfs("NTFS grow", kNtfs, "resize DISK:1 56M", 3),
      ntfs("NTFS shrink", kNtfs, "resize DISK:1 24M", 3),
      // $Bitmap needs clusters of its own in the added room: every write is cut (the last row:
      // its disk is 256 MiB).
      ntfs("NTFS grow to many times its size", kNtfs, "resize DISK:1 max", 12),
  };
  for (const ROW& r : ntfsRows) rows.push_back(r);
  rows.back().diskMiB = 256;
  return rows;
}

class PowerCutRows : public PowerCutTable, public ::testing::WithParamInterface<ROW> {};

TEST_P(PowerCutRows, EveryCutRecoversOnTheNextOpen) {
  const ROW& row = GetParam();
  const char* only = std::getenv("ZK_CUT_ROWS");  // the rows whose name holds this text
  if (only && std::string(row.name).find(only) == std::string::npos) GTEST_SKIP() << "not among ZK_CUT_ROWS";
  const TALLY t = RunRow(row);
  std::cout << "| operation | writes | cuts | A (of them unfinished) | B | C |\n|---|---|---|---|---|---|\n| " << row.name
            << " | " << t.writes << " | " << t.cuts << " | " << t.a;
  if (row.copies) std::cout << " (" << t.unfinished << ")";
  std::cout << " | " << t.b << " | " << t.c << " |\n";
  EXPECT_EQ(t.cuts, t.a);
  for (const std::string& f : t.failures) ADD_FAILURE() << f;
  RecordProperty("tally", std::to_string(t.a) + "/" + std::to_string(t.b) + "/" + std::to_string(t.c));
}

// The test's name from the row's: letters and digits, the rest as underscores.
std::string RowName(const ::testing::TestParamInfo<ROW>& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, PowerCutRows, ::testing::ValuesIn(TableRows()), RowName);

}  // namespace
