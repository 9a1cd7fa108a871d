// Restore, copy-disk and create on disks as today's tools lay them out: sources made by sfdisk,
// parted -a optimal and fdisk with their defaults (FAT32, FAT16, a primary and a logical ext2
// volume, a logical FAT12, a logical NTFS volume and a logical swap area, made by mkfs.fat,
// mkfs.ext2, mkfs.ntfs and mkswap and filled by mtools and mkfs.ext2 -d), restored from an image
// and copied through zkengine onto empty labels of the same and of twice the size, with and
// without --fit, and with --fit onto the least disk the data allows. Every result is judged by
// sfdisk --verify, fsck.fat -n, e2fsck -fn, ntfsfix -n, the swap header and every file's bytes;
// every start lies on a MiB, sizes are the source's where nothing asked for another, type bytes
// are the source's or the change is said, and the active flag is set as answered. Also a
// chain that sfdisk --delete rewrote (its link entry's CHS names the old place) and a blank
// label, which take create, delete and move.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

namespace fs = std::filesystem;
using zktest::kSbin;
using zktest::RunCommand;

constexpr std::uint64_t kSourceSectors = 262144;  // 128 MiB

struct PART {
  std::uint32_t start = 0, size = 0;
  std::string type;
  bool boot = false;
};

// The entries sfdisk -d lists, in table order (the extended container included).
std::vector<PART> Table(const std::string& image) {
  const std::string dump = RunCommand(kSbin + "sfdisk -d " + image + " 2>/dev/null");
  std::vector<PART> parts;
  const std::regex line(R"(start=\s*(\d+), size=\s*(\d+), type=(\w+)(, bootable)?)");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), line); it != std::sregex_iterator(); ++it)
    parts.push_back({static_cast<std::uint32_t>(std::stoul((*it)[1])), static_cast<std::uint32_t>(std::stoul((*it)[2])),
                     (*it)[3], (*it)[4].matched});
  return parts;
}

bool IsContainer(const std::string& type) { return type == "5" || type == "f" || type == "85"; }

std::vector<PART> Volumes(const std::string& image) {
  std::vector<PART> v;
  for (const PART& p : Table(image))
    if (!IsContainer(p.type)) v.push_back(p);
  return v;
}

bool IsNtfs(const std::string& type) { return type == "7" || type == "17"; }
bool IsSwap(const std::string& type) { return type == "82"; }
bool IsExt2(const std::string& type) { return type == "83"; }

class MibLayouts : public zktest::EngineDisks {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "parted", "fdisk", "mkfs.fat", "mkfs.ntfs", "mkfs.ext2", "mcopy", "fsck.fat",
                             "ntfsfix", "e2fsck", "debugfs"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  std::string Image(const std::string& name, std::uint64_t sectors) {
    const std::string path = dir_ / name;
    zktest::MakeImage(path, sectors, false);
    return path;
  }

  // The seven volumes laid out by one tool with its defaults, formatted and filled.
  std::string MakeSource(const std::string& tool) {
    const std::string image = Image(tool + ".img", kSourceSectors);
    std::string command;
    if (tool == "sfdisk") {
      command = "printf 'label: dos\\n,40M,c\\n,20M,6\\n,12M,83\\n,,5\\n,8M,1\\n,20M,7\\n,4M,82\\n,12M,83\\n' | " + kSbin +
                "sfdisk -q " + image;
    } else if (tool == "parted") {
      command = kSbin + "parted -s -a optimal " + image +
                " mklabel msdos mkpart primary fat32 1MiB 41MiB mkpart primary fat16 41MiB 61MiB"
                " mkpart primary ext2 61MiB 73MiB mkpart extended 73MiB 100% mkpart logical fat16 74MiB 82MiB"
                " mkpart logical ntfs 83MiB 103MiB mkpart logical linux-swap 104MiB 108MiB"
                " mkpart logical ext2 109MiB 121MiB";
    } else {
      // fdisk's keystrokes, every start and the disk label's id left to its defaults.
      // New partitions are of type 83 unless changed.
      command = "printf 'o\\nn\\np\\n1\\n\\n+40M\\nt\\nc\\nn\\np\\n2\\n\\n+20M\\nt\\n2\\n6\\n"
                "n\\np\\n3\\n\\n+12M\\nn\\ne\\n\\n\\nn\\n\\n+8M\\nt\\n5\\n1\\nn\\n\\n+20M\\nt\\n6\\n7\\n"
                "n\\n\\n+4M\\nt\\n7\\n82\\nn\\n\\n+12M\\nw\\n' | " +
                kSbin + "fdisk " + image;
    }
    int status = -1;
    const std::string out = RunCommand(command + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    const std::vector<PART> volumes = Volumes(image);
    EXPECT_EQ(7u, volumes.size()) << RunCommand(kSbin + "sfdisk -d " + image);
    std::mt19937 random(7);
    int n = 0;
    for (const PART& p : volumes) {
      ++n;
      const std::string part = dir_ / "part.raw";
      zktest::MakeImage(part, p.size, false);
      // The files a FAT or ext2 volume holds: two in the root, one in a folder.
      const std::string files = dir_ / (tool + "-files" + std::to_string(n));
      if (!IsNtfs(p.type) && !IsSwap(p.type)) {
        fs::create_directories(files + "/sub");
        for (int i = 1; i <= 3; ++i) {
          std::vector<char> bytes(static_cast<std::size_t>(i) * 300000 + 977 * n);
          for (char& c : bytes) c = static_cast<char>(random());
          std::ofstream(files + (i % 2 ? "/f" : "/sub/g") + std::to_string(i), std::ios::binary)
              .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
      }
      if (IsNtfs(p.type)) {
        RunCommand(kSbin + "mkfs.ntfs -F -Q -q -p " + std::to_string(p.start) + " -H 255 -S 63 " + part + " >/dev/null 2>&1",
                   &status);
      } else if (IsSwap(p.type)) {
        RunCommand(kSbin + "mkswap -q " + part + " >/dev/null 2>&1", &status);
      } else if (IsExt2(p.type)) {
        // mkfs.ext2's defaults, a directory of 300 names that the check's directory pass indexes,
        // and attributes too large for the inode on two files, in blocks of their own.
        fs::create_directories(files + "/names");
        for (int i = 1; i <= 300; ++i) std::ofstream(files + "/names/entry-with-a-long-name-" + std::to_string(i)) << i;
        const std::string note = dir_ / "note", commands = dir_ / "ea.cmd";
        std::ofstream(note) << std::string(600, 'n');
        std::ofstream(commands) << "ea_set -f " << note << " /f1 user.note\n"
                                << "ea_set -f " << note << " /sub/g2 user.note\n";
        RunCommand(kSbin + "mkfs.ext2 -q -d " + files + " " + part + " >/dev/null 2>&1 && " + kSbin + "e2fsck -fyD " +
                       part + " >/dev/null 2>&1; " + kSbin + "debugfs -w -f " + commands + " " + part +
                       " >/dev/null 2>&1",
                   &status);
      } else {
        RunCommand(kSbin + "mkfs.fat " + std::string(p.type == "c" || p.type == "b" ? "-F 32 " : "") + "-h " +
                       std::to_string(p.start) + " " + part + " >/dev/null 2>&1",
                   &status);
        EXPECT_EQ(0, status) << tool << " volume " << n;
        RunCommand("cd " + files + " && mcopy -s -i " + part + " f1 f3 sub ::/", &status);
      }
      EXPECT_EQ(0, status) << tool << " volume " << n;
      RunCommand("dd if=" + part + " of=" + image + " bs=1M oflag=seek_bytes seek=" +
                     std::to_string(std::uint64_t{p.start} * 512) + " conv=notrunc,sparse status=none",
                 &status);
      fs::remove(part);
    }
    return image;
  }

  struct RUN {
    int status = -1;
    std::string out, err;
    bool Done() const { return status == 0 || status == 5; }
  };
  // zkengine over the disks (the last one writable).
  RUN Zk(const std::vector<std::string>& disks, const std::string& args) {
    const std::string map = dir_ / "disks.map";
    std::ofstream m(map);
    for (std::size_t i = 0; i < disks.size(); ++i) m << disks[i] << (i + 1 == disks.size() ? " writable\n" : "\n");
    m.close();
    RUN r;
    const std::string err = dir_ / ("zkengine." + std::to_string(::getpid()) + ".err");
    r.out = RunCommand("ZK_DISKMAP=" + map + " " ZK_TEST_BIN "/zkengine " + args + " 2>" + err, &r.status);
    r.err = RunCommand("cat " + err);
    return r;
  }

  std::string Slice(const std::string& image, const PART& p) {
    const std::string part = dir_ / "slice.raw";
    EXPECT_TRUE(zktest::CopySparseRange(image, std::uint64_t{p.start} * 512, std::uint64_t{p.size} * 512, part));
    return part;
  }
  // The Debian tool's verdict on the volume: empty when clean.
  std::string Check(const std::string& image, const PART& p) {
    const std::string part = Slice(image, p);
    int status = -1;
    std::string out;
    if (IsSwap(p.type)) {
      // A swap area: its signature, and a header that names the partition's own size.
      out = RunCommand(kSbin + "blkid -p -o export " + part + " 2>&1", &status);
      const unsigned long lastPage = std::strtoul(RunCommand("od -An -tu4 -j1028 -N4 " + part).c_str(), nullptr, 10);
      if (out.find("TYPE=swap") == std::string::npos || lastPage + 1 != p.size / 8) status = 1;
    } else {
      const std::string judge = IsNtfs(p.type)   ? "ntfsfix -n "
                                : IsExt2(p.type) ? "e2fsck -fn "
                                                 : "fsck.fat -n ";
      out = RunCommand(kSbin + judge + part + " 2>&1", &status);
    }
    fs::remove(part);
    return status == 0 ? "" : out;
  }
  // Every file of a FAT or ext2 volume, copied out into a new folder.
  std::string Files(const std::string& image, const PART& p, const std::string& name) {
    const std::string out = dir_ / name;
    fs::remove_all(out);
    fs::create_directories(out);
    int status = -1;
    if (IsExt2(p.type)) {
      const std::string part = Slice(image, p);
      RunCommand(kSbin + "debugfs -R 'rdump / " + out + "' " + part + " 2>&1", &status);
      // The attributes of the files that carry them, as files beside them.
      for (const char* file : {"f1", "sub/g2"})
        RunCommand(kSbin + "debugfs -R 'ea_get -f " + out + "/" + std::string(file) + ".note /" + file +
                       " user.note' " + part + " >/dev/null 2>&1");
      fs::remove(part);
    } else {
      RunCommand("mcopy -s -n -i " + image + "@@" + std::to_string(std::uint64_t{p.start} * 512) + " '::*' " + out +
                     " 2>&1",
                 &status);
    }
    EXPECT_EQ(0, status);
    return out;
  }

  // A restore of every partition of the image by a script, which fits them into the disk's free
  // space; nothing is asked.
  RUN ScriptRestore(const std::string& target, const std::string& image) {
    const std::string script = dir_ / "restore.zkb";
    std::ofstream(script, std::ios::binary) << "SELECT DRIVE 1\n"
                                               "SET IMAGE FILENAME \"" + image + "\"\n"
                                               "SELECT FREESPACE LARGEST\n"
                                               "SELECT IMAGE ALL\n"
                                               "RESIZE IMAGE PROPORTIONAL\n"
                                               "RESTORE\n";
    return Zk({target}, "--yes script " + script);
  }

  // The target against its source: the table, every volume and file, the types and the flag
  // (the first primary partition active when the question was answered yes, else none).
  void ExpectLikeSource(const std::string& source, const std::string& target, const RUN& run, bool fit,
                        bool answered = true) {
    int status = -1;
    const std::string verify = RunCommand(kSbin + "sfdisk --verify " + target + " 2>&1", &status);
    EXPECT_EQ(0, status) << verify;
    EXPECT_NE(std::string::npos, verify.find("No errors detected")) << verify;
    const std::vector<PART> table = Table(target);
    for (const PART& p : table) EXPECT_EQ(0u, p.start % 2048) << "start " << p.start << " type " << p.type;
    const std::vector<PART> from = Volumes(source), to = Volumes(target);
    ASSERT_EQ(from.size(), to.size()) << RunCommand(kSbin + "sfdisk -d " + target) << run.err;
    // Answered yes: the first primary partition carries the boot flag, and only it.
    for (std::size_t i = 0; i < to.size(); ++i) EXPECT_EQ(answered && i == 0, to[i].boot) << i;
    for (std::size_t i = 0; i < from.size(); ++i) {
      SCOPED_TRACE("volume " + std::to_string(i));
      if (!fit) {
        EXPECT_EQ(from[i].size, to[i].size);
      }
      // An ext2 volume given another size leaves its reserved descriptor blocks out, and says so.
      if (IsExt2(from[i].type) && from[i].size != to[i].size)
        EXPECT_NE(std::string::npos, run.err.find("resize_inode")) << run.err;
      if (from[i].type != to[i].type) {
        // A type that changed is said, in one line with both bytes.
        char said[32];
        std::snprintf(said, sizeof said, "%02X から %02X", static_cast<unsigned>(std::stoul(from[i].type, nullptr, 16)),
                      static_cast<unsigned>(std::stoul(to[i].type, nullptr, 16)));
        EXPECT_NE(std::string::npos, run.err.find(said)) << from[i].type << " -> " << to[i].type << run.err;
      }
      EXPECT_EQ("", Check(target, to[i]));
      if (IsNtfs(from[i].type) || IsSwap(from[i].type)) continue;
      const std::string a = Files(source, from[i], "from"), b = Files(target, to[i], "to");
      if (IsExt2(from[i].type)) EXPECT_TRUE(fs::exists(a + "/sub/g2.note")) << "the source carries attributes";
      RunCommand("diff -r " + a + " " + b + " >/dev/null 2>&1", &status);
      EXPECT_EQ(0, status) << "files differ";
    }
  }
};

// The sources of each layout tool, each in a test of its own: a tool's runs wait mostly on the
// engine's durable writes, so ctest runs them side by side.
class MibLayoutsByTool : public MibLayouts, public ::testing::WithParamInterface<const char*> {};

// Each source through an image and through copy-disk onto empty labels of sfdisk, the same size
// and twice the size, with and without --fit.
TEST_P(MibLayoutsByTool, RestoreAndCopyDiskPlaceEveryPartitionOnMiB) {
  const std::string tool = GetParam();
  {
    const std::string source = MakeSource(tool);
    const std::string image = dir_ / (tool + ".zki");
    RUN made = Zk({source}, "image create " + image + " --disk 1");
    ASSERT_EQ(0, made.status) << made.out << made.err;
    // Refused before anything is written, with what is missing: 1 and the shortfall line, the
    // disk's bytes as they were. Answers the MiB the partitions need even shrunk.
    const auto refused = [&](const std::string& how, std::uint64_t sectors) -> std::uint64_t {
      const std::string small = Image("small.img", sectors);
      RunCommand("printf 'label: dos\\n' | " + kSbin + "sfdisk -q " + small);
      const std::uint64_t before = zktest::FileChecksum(small);
      const RUN r = how == "copy-disk" ? Zk({source, small}, "--yes copy-disk 1 2 --fit")
                    : how == "script"  ? ScriptRestore(small, image)
                                       : Zk({small}, "--yes image restore " + image + " --disk 1 --fit");
      EXPECT_EQ(1, r.status) << r.out << r.err;
      EXPECT_NE(std::string::npos, r.err.find("error 982")) << r.err;
      std::smatch said;
      const std::regex line("([0-9]+) MiB 必要ですが、空き領域は ([0-9]+) MiB です（([0-9]+) MiB 不足）");
      EXPECT_TRUE(std::regex_search(r.err, said, line)) << r.err;
      EXPECT_EQ(before, zktest::FileChecksum(small));
      if (said.empty()) return std::uint64_t{0};
      // The room is the disk behind its first MiB, and the shortfall the difference.
      EXPECT_EQ(sectors / 2048 - 1, std::stoull(said[2])) << r.err;
      EXPECT_EQ(std::stoull(said[1]) - std::stoull(said[2]), std::stoull(said[3])) << r.err;
      return std::stoull(said[1]);
    };
    // The least the data allows: the FAT32 and FAT16 volumes at their types' least cluster
    // counts, the ext2 and NTFS volumes at their data, the FAT12 volumes at their sizes, a MiB for
    // each table. Restore and copy-disk agree on it.
    const std::uint64_t needMiB = refused("restore", 64 * 2048);
    ASSERT_EQ(needMiB, refused("copy-disk", 64 * 2048));
    ASSERT_GT(needMiB, 63u);
    const std::uint64_t least = (needMiB + 1) * 2048;
    struct CASE {
      const char* how;
      std::uint64_t sectors;
      bool fit;
    };
    for (const CASE& c : {CASE{"restore", kSourceSectors, false}, CASE{"restore", 2 * kSourceSectors, false},
                          CASE{"restore", 2 * kSourceSectors, true}, CASE{"restore", least, true},
                          CASE{"copy-disk", kSourceSectors, false}, CASE{"copy-disk", least, true},
                          CASE{"copy-disk", 2 * kSourceSectors, false}, CASE{"copy-disk", 2 * kSourceSectors, true}}) {
      SCOPED_TRACE(std::string(c.how) + " onto " + std::to_string(c.sectors / 2048) + " MiB" + (c.fit ? " --fit" : ""));
      const std::string target = Image("target.img", c.sectors);
      RunCommand("printf 'label: dos\\n' | " + kSbin + "sfdisk -q " + target);
      const std::string fit = c.fit ? " --fit" : "";
      const RUN r = std::string(c.how) == "restore"
                        ? Zk({target}, "--yes image restore " + image + " --disk 1" + fit)
                        : Zk({source, target}, "--yes copy-disk 1 2" + fit);
      ASSERT_TRUE(r.Done()) << r.status << r.out << r.err;
      ExpectLikeSource(source, target, r, c.fit);
    }
    // A script's restore fits as --fit does: onto the least disk, and not one MiB less.
    const std::string target = Image("target.img", least);
    RunCommand("printf 'label: dos\\n' | " + kSbin + "sfdisk -q " + target);
    const RUN scripted = ScriptRestore(target, image);
    ASSERT_TRUE(scripted.Done()) << scripted.status << scripted.out << scripted.err;
    ExpectLikeSource(source, target, scripted, true, false);
    // One MiB less than the least is refused, short by that MiB.
    for (const char* how : {"restore", "copy-disk", "script"}) {
      SCOPED_TRACE(std::string(how) + " onto one MiB less than the least");
      EXPECT_EQ(needMiB, refused(how, least - 2048));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, MibLayoutsByTool, ::testing::Values("sfdisk", "parted", "fdisk"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A chain whose middle logical partition sfdisk --delete took out: its link entry's CHS still
// names the old place. The disk lists clean and takes create, delete and move; every new start is
// on a MiB, and the table sector the engine writes gets CHS values that agree with LBA.
TEST_F(MibLayouts, ChainRewrittenBySfdiskDeleteTakesChanges) {
  const std::string image = Sfdisk("chain.img", "label: dos\\n,8M,6\\n,,5\\n,8M,6\\n,8M,6\\n,8M,6\\n", 131072);
  int status = -1;
  RunCommand(kSbin + "sfdisk -q --delete " + image + " 6 2>&1", &status);
  ASSERT_EQ(0, status);
  RUN r = Zk({image}, "list");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("badtable")) << r.out;
  EXPECT_EQ(std::string::npos, r.err.find("answered")) << "nothing is asked: " << r.err;

  struct STEP {
    const char* args;
    std::vector<std::uint32_t> starts;  // of the volumes afterwards
  };
  const STEP steps[] = {
      {"create 1 fat 36864 10000", {2048, 20480, 38912, 57344}},
      {"delete 1:5", {2048, 38912, 57344}},
      {"move 1:5 22528", {2048, 22528, 57344}},
  };
  for (const STEP& s : steps) {
    SCOPED_TRACE(s.args);
    r = Zk({image}, std::string("--yes ") + s.args);
    EXPECT_TRUE(r.Done()) << r.status << r.out << r.err;
    const std::string verify = RunCommand(kSbin + "sfdisk --verify " + image + " 2>&1", &status);
    EXPECT_EQ(0, status) << verify;
    std::vector<std::uint32_t> starts;
    for (const PART& p : Volumes(image)) starts.push_back(p.start);
    EXPECT_EQ(s.starts, starts) << RunCommand(kSbin + "sfdisk -d " + image);
  }
  // The moved partition's table sector was written: its CHS begin names its LBA start.
  const std::string sector = RunCommand("dd if=" + image + " bs=512 skip=20480 count=1 status=none | od -An -tu1 -v");
  std::vector<unsigned> b;
  for (std::size_t at = 0; at < sector.size();) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(sector.c_str() + at, &end, 10);
    if (end == sector.c_str() + at) break;
    b.push_back(static_cast<unsigned>(v));
    at = static_cast<std::size_t>(end - sector.c_str());
  }
  ASSERT_EQ(512u, b.size());
  const unsigned head = b[447], sec = b[448] & 63, cyl = b[449] | ((b[448] & 0xC0) << 2);
  EXPECT_EQ(22528u, (cyl * 255 + head) * 63 + sec - 1);
  EXPECT_EQ("", Check(image, Volumes(image)[1]));
}

// An empty label of today's tools takes new partitions on whole MiB with the sizes asked; a
// primary and a logical one take exactly a MiB count asked for.
TEST_F(MibLayouts, CreateOnAnEmptyLabelPlacesOnMiB) {
  struct CASE {
    const char* label;  // the tool that wrote the empty label
    std::vector<const char*> creates;
    std::vector<PART> expected;  // every entry, the container included
  };
  const std::vector<CASE> cases = {
      {"sfdisk", {"swap 0 40960", "fat32 0 81920"}, {{2048, 40960, "82"}, {43008, 81920, "b"}}},
      {"parted", {"fat 0 20480", "extended 0 40960", "ext2 0 16384", "swap 0 8192"},
       {{2048, 20480, "1"}, {22528, 40960, "5"}, {24576, 16384, "83"}, {43008, 8192, "82"}}},
      {"fdisk", {"unformatted 0 8192", "fat 0 rest"}, {{2048, 8192, "1"}, {10240, 120832, "6"}}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string image = Image("empty.img", 131072);
    const std::string label = std::string(c.label);
    if (label == "sfdisk") {
      RunCommand("printf 'label: dos\\n' | " + kSbin + "sfdisk -q " + image);
    } else if (label == "parted") {
      RunCommand(kSbin + "parted -s " + image + " mklabel msdos");
    } else {
      RunCommand("printf 'o\\nw\\n' | " + kSbin + "fdisk " + image + " >/dev/null 2>&1");
    }
    for (const char* args : c.creates) {
      const RUN r = Zk({image}, std::string("--yes create 1 ") + args);
      EXPECT_TRUE(r.Done()) << args << r.out << r.err;
    }
    int status = -1;
    const std::string verify = RunCommand(kSbin + "sfdisk --verify " + image + " 2>&1", &status);
    EXPECT_EQ(0, status) << verify;
    const std::vector<PART> table = Table(image);
    ASSERT_EQ(c.expected.size(), table.size()) << RunCommand(kSbin + "sfdisk -d " + image);
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(c.expected[i].start, table[i].start) << i;
      EXPECT_EQ(c.expected[i].size, table[i].size) << i;
      EXPECT_EQ(c.expected[i].type, table[i].type) << i;
    }
  }
}

}  // namespace
