// `zkdisk list` on disks laid out by the host's partitioning tools with their defaults and by our
// crafted-table writer, judged by those tools: sfdisk and mmls on every start and size, blkid on
// file-system kinds, labels and serial numbers. No geometry is given: the disk layer finds what
// the table was written with, or takes 255 x 63 as the tools do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/pi.h"
#include "foundation/format.h"
#include "tests/disk/partition_tools.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"
#include "tests/support/table_writer.h"

namespace {

constexpr std::uint32_t kMiB = 2048;  // sectors

struct LISTED {
  std::string kind;  // primary, extended, logical, epbr, free, bad-table
  std::map<std::string, std::string> f;
  std::uint32_t Start() const { return static_cast<std::uint32_t>(std::stoul(f.at("start"))); }
  std::uint32_t Count() const { return static_cast<std::uint32_t>(std::stoul(f.at("sectors"))); }
  unsigned Type() const { return f.count("type") ? static_cast<unsigned>(std::stoul(f.at("type"), nullptr, 16)) : 0; }
  std::string Get(const std::string& key) const { return f.count(key) ? f.at(key) : ""; }
};

struct LISTING {
  int status = -1;
  std::string text, errors;
  std::map<std::string, std::string> disk;  // fields of the (first) disk line
  std::vector<LISTED> parts;
  std::set<std::tuple<std::uint32_t, std::uint32_t, unsigned>> Partitions() const {
    std::set<std::tuple<std::uint32_t, std::uint32_t, unsigned>> s;
    for (const LISTED& p : parts)
      if (p.kind == "primary" || p.kind == "logical" || p.kind == "extended") s.insert({p.Start(), p.Count(), p.Type()});
    return s;
  }
  const LISTED* At(std::uint32_t start, const char* kind) const {
    for (const LISTED& p : parts)
      if (p.Start() == start && p.kind == kind) return &p;
    return nullptr;
  }
  std::size_t Count(const char* kind) const {
    std::size_t n = 0;
    for (const LISTED& p : parts) n += p.kind == kind;
    return n;
  }
};

std::string Tool(const std::string& name) {
  const char* bin = std::getenv("ZK_TEST_BIN");
  return std::string(bin ? bin : ZK_TEST_BIN) + "/" + name;
}

const std::string kSbin = zktest::kSbinPath;

// key=value fields of a line; a value in double quotes runs to its closing quote.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> f;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t eq = line.find('=', i), blank = line.find(' ', i);
    if (eq == std::string::npos || (blank != std::string::npos && blank < eq)) {
      f[line.substr(i, blank == std::string::npos ? std::string::npos : blank - i)] = "";
      i = blank == std::string::npos ? line.size() : blank;
      continue;
    }
    const std::string key = line.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
      ++i;
    } else {
      const std::size_t end = line.find(' ', i);
      value = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? line.size() : end;
    }
    f[key] = value;
  }
  return f;
}

LISTING Parse(const std::string& text) {
  LISTING l;
  l.text = text;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word, number, kind;
    words >> word;
    LISTED p;
    if (word == "disk") {
      if (l.disk.empty()) l.disk = Fields(line.substr(line.find(' ', 5) + 1));
      continue;
    }
    if (word == "part") {
      words >> number >> kind;
      p.kind = kind;
      p.f = Fields(line.substr(line.find(kind) + kind.size()));
      p.f["number"] = number;
    } else if (word == "epbr" || word == "free" || word == "bad-table") {
      p.kind = word;
      p.f = Fields(line.substr(word.size()));
    } else {
      continue;
    }
    l.parts.push_back(p);
  }
  return l;
}

// Runs `zkdisk list` over one image file, as ZK_DISKS names it.
LISTING RunList(const std::string& image, const std::string& flags = "") {
  int status = -1;
  const std::string errors = image + ".err";
  LISTING l = Parse(zktest::RunCommand("ZK_DISKMAP= ZK_DISKS=" + image + " " + Tool("zkdisk") + " list " + flags +
                                       " 2>" + errors, &status));
  l.status = status;
  std::ifstream e(errors);
  l.errors.assign(std::istreambuf_iterator<char>(e), {});
  return l;
}

struct MMLS {
  std::set<std::tuple<std::uint32_t, std::uint32_t, unsigned>> partitions;  // slot rows
  std::set<std::uint32_t> tables;                                          // EPBR sectors
};

MMLS Mmls(const std::string& image) {
  MMLS m;
  const std::string out = zktest::RunCommand("mmls -t dos " + image + " 2>/dev/null");
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // "NNN:  <slot>  <start>  <end>  <length>  <description>"
    std::istringstream row(line);
    std::string index, slot;
    std::uint64_t start = 0, end = 0, length = 0;
    if (!(row >> index >> slot >> start >> end >> length) || index.empty() || index.back() != ':') continue;
    std::string description;
    std::getline(row, description);
    if (slot == "Meta") {
      if (description.find("Extended Table") != std::string::npos) m.tables.insert(static_cast<std::uint32_t>(start));
    } else if (slot.find(':') != std::string::npos) {
      const auto hex = description.rfind("(0x");
      if (hex == std::string::npos) continue;
      const auto type = static_cast<unsigned>(std::stoul(description.substr(hex + 3), nullptr, 16));
      if (type == 0x05 || type == 0x0F || type == 0x85) continue;
      m.partitions.insert({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length), type});
    }
  }
  return m;
}

std::map<std::string, std::string> Blkid(const std::string& image, std::uint32_t start, std::uint32_t count) {
  std::map<std::string, std::string> tags;
  const std::string out = zktest::RunCommand(kSbin + "blkid -p -o export -O " + std::to_string(std::uint64_t{start} * 512) +
                                             " --size " + std::to_string(std::uint64_t{count} * 512) + " " + image);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) tags[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return tags;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Makes a file system in a partition-sized file and copies it into place.
void MakeFs(const std::string& image, std::uint32_t start, std::uint32_t count, const std::string& mkfs) {
  const std::string part = image + ".part";
  std::filesystem::remove(part);
  zktest::MakeImage(part, count, false);
  int status = 0;
  zktest::RunCommand(kSbin + mkfs + " " + part + " >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status) << mkfs;
  zktest::RunCommand("dd if=" + part + " of=" + image + " bs=512 seek=" + std::to_string(start) +
                         " conv=notrunc,sparse status=none",
                     &status);
  ASSERT_EQ(0, status);
  std::filesystem::remove(part);
}

// The file system a partition of this type gets in the layouts below (none for other types).
const std::map<unsigned, std::string>& MkfsByType() {
  static const std::map<unsigned, std::string> m = {
      {0x06, "mkfs.fat -n FATSMALL"}, {0x0C, "mkfs.fat -F 32 -n FAT32VOL"}, {0x1B, "mkfs.fat -F 32"},
      {0x07, "mkntfs -q -F -Q -L NTVOL"},    {0x83, "mke2fs -q -F -t ext4 -L linuxroot"},
      {0x82, "mkswap -L swaplabel"}};
  return m;
}

class ZkdiskList : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"sfdisk", "fdisk", "parted", "mmls", "blkid", "mkfs.fat", "mke2fs", "mkswap", "mkntfs"})
      if (!zktest::HaveTool(t)) GTEST_SKIP() << t << " is not installed (see tools/debian-packages)";
  }

  // Every listed partition agrees with sfdisk and mmls on start, size and type; the EPBR records
  // sit at mmls's extended tables; free space lies on the disk, clear of every partition.
  void ExpectToolsAgree(const std::string& image, const LISTING& l) {
    ASSERT_EQ(0, l.status) << l.text << l.errors;
    EXPECT_EQ(0u, l.Count("bad-table")) << l.text;
    EXPECT_EQ(zktest::SfdiskPartitions(image), l.Partitions()) << l.text;
    const MMLS m = Mmls(image);
    std::set<std::tuple<std::uint32_t, std::uint32_t, unsigned>> ours;
    std::set<std::uint32_t> epbrs;
    for (const LISTED& p : l.parts) {
      if (p.kind == "primary" || p.kind == "logical") ours.insert({p.Start(), p.Count(), p.Type()});
      if (p.kind == "epbr") epbrs.insert(p.Start());
    }
    EXPECT_EQ(m.partitions, ours) << l.text;
    EXPECT_EQ(m.tables, epbrs) << l.text;
    const std::uint64_t diskSectors = std::filesystem::file_size(image) / 512;
    EXPECT_EQ(std::to_string(diskSectors), l.disk.count("sectors") ? l.disk.at("sectors") : "") << l.text;
    for (const LISTED& f : l.parts) {
      if (f.kind != "free") continue;
      EXPECT_LE(std::uint64_t{f.Start()} + f.Count(), diskSectors) << l.text;
      for (const auto& [start, count, type] : l.Partitions()) {
        if (!f.f.count("logical") || (type != 0x05 && type != 0x0F)) {
          EXPECT_TRUE(f.Start() + f.Count() <= start || start + count <= f.Start()) << f.Start() << "\n" << l.text;
        }
      }
    }
  }

  // blkid agrees on the kind of every file system, on FAT labels and on serials.
  void ExpectBlkidAgrees(const std::string& image, const LISTING& l, std::size_t expectedFileSystems) {
    std::size_t checked = 0;
    for (const LISTED& p : l.parts) {
      if (p.kind != "primary" && p.kind != "logical") continue;
      SCOPED_TRACE(p.Start());
      const auto tags = Blkid(image, p.Start(), p.Count());
      const std::string type = tags.count("TYPE") ? tags.at("TYPE") : "";
      const std::string fs = p.Get("fs");
      if (fs == "FAT" || fs == "FAT32") {
        EXPECT_EQ("vfat", type);
        EXPECT_EQ(fs == "FAT32", (tags.count("VERSION") ? tags.at("VERSION") : "") == "FAT32");
        EXPECT_EQ(tags.count("LABEL") ? tags.at("LABEL") : "", Trimmed(p.Get("label")));
        EXPECT_EQ(tags.count("UUID") ? tags.at("UUID") : "", p.Get("serial"));
      } else if (fs == "NTFS") {
        EXPECT_EQ("ntfs", type);
        EXPECT_EQ(tags.count("UUID") ? tags.at("UUID").substr(8) : "", p.Get("serial"));
      } else if (fs == "ext2") {
        EXPECT_EQ(0u, type.rfind("ext", 0)) << type;
      } else if (fs == "swap") {
        EXPECT_EQ("swap", type);
      } else {
        EXPECT_EQ("", type) << "fs " << fs;
        continue;
      }
      ++checked;
    }
    EXPECT_EQ(expectedFileSystems, checked) << l.text;
  }

  zktest::TempDir dir_;
};

// Layouts as users make them: each tool with its defaults (1 MiB aligned, the last partition to
// the disk's end, no geometry given), and the classic cylinder layouts of the DOS-compatible
// fdisk. Every one is read as the tools read it, with no table error, and the listing changes
// nothing.
TEST_F(ZkdiskList, LayoutsOfThePartitioningToolsAgreeWithTheTools) {
  struct LAYOUT {
    const char* name;
    std::uint64_t sectors;
    std::string partitioner;  // run with the image's path appended
    const char* layout;       // what the disk line says
  };
  const std::string sfdisk = "| " + kSbin + "sfdisk -q";
  const std::string dosFdisk = "| " + kSbin + "fdisk -c=dos -u=sectors";
  const std::vector<LAYOUT> layouts = {
      {"sfdisk primaries, FAT32 and NTFS", 64 * kMiB, "printf ',32M,c\\n,,7\\n' " + sfdisk, "mib"},
      {"sfdisk FAT and Linux", 64 * kMiB, "printf ',32M,6\\n,,83\\n' " + sfdisk, "mib"},
      {"sfdisk extended, one logical", 48 * kMiB, "printf ',16M,c\\n,,5\\n,,83\\n' " + sfdisk, "mib"},
      {"sfdisk extended, three logicals of hidden and NTFS types", 96 * kMiB,
       "printf ',20M,6\\n,,5\\n,20M,7\\n,20M,1b\\n,,83\\n' " + sfdisk, "mib"},
      {"sfdisk extended, six logicals", 64 * kMiB,
       "printf ',,5\\n,8M,83\\n,8M,82\\n,8M,6\\n,8M,7\\n,8M,c\\n,,83\\n' " + sfdisk, "mib"},
      {"scripted fdisk", 64 * kMiB,
       "printf 'o\\nn\\np\\n1\\n\\n+16M\\nt\\nc\\nn\\ne\\n2\\n\\n\\nn\\n\\n+16M\\nn\\n\\n\\nt\\n6\\n7\\nw\\n' | " + kSbin +
           "fdisk",
       "mib"},
      {"parted -a optimal", 64 * kMiB,
       kSbin +
           "parted -s -a optimal IMAGE mklabel msdos mkpart primary fat32 1MiB 20MiB mkpart extended 20MiB 100% "
           "mkpart logical ext4 21MiB 40MiB mkpart logical ntfs 41MiB 100%",
       "mib"},
      // Past cylinder 1023 sfdisk writes the 1023/254/63 placeholder; the second partition
      // starts below that cylinder and ends beyond it.
      {"sfdisk beyond cylinder 1023", 9216 * kMiB, "printf ',1G,da\\n,,8e\\n' " + sfdisk, "mib"},
      // 255 x 63 cylinders on a disk that is not a whole number of them.
      {"DOS-compatible fdisk, 255 x 63", 40 * kMiB + 7,
       "printf 'n\\np\\n1\\n63\\n16064\\nt\\n6\\nn\\ne\\n2\\n16065\\n80324\\nn\\nl\\n\\n48194\\nn\\nl\\n\\n80324\\nw\\n' " +
           dosFdisk + " -H 255 -S 63",
       "cylinders"},
      // sfdisk given 255 x 63 cylinder starts and sizes: it puts the second logical partition's
      // EPBR in the sector right before it, not a head before.
      {"sfdisk with explicit 255 x 63 cylinders, two logicals", 16 * 16065,
       "printf 'start=63,size=48132,type=6\\nstart=48195,size=96390,type=c\\nstart=144585,size=112455,type=5\\n"
       "start=144648,size=48132,type=6\\nstart=192843,size=64197,type=6\\n' " + sfdisk,
       "cylinders"},
      {"DOS-compatible fdisk, 64 x 32", 8 * kMiB,
       "printf 'n\\np\\n1\\n32\\n2047\\nt\\n6\\nn\\ne\\n2\\n2048\\n16383\\nn\\nl\\n\\n6143\\n"
       "n\\nl\\n\\n10239\\nt\\n6\\n82\\nn\\nl\\n\\n\\nt\\n7\\n7\\nw\\n' " + dosFdisk + " -H 64 -S 32",
       "cylinders"},
  };
  for (const LAYOUT& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string img = dir_ / "layout.img";
    std::filesystem::remove(img);
    zktest::MakeImage(img, layout.sectors, false);
    std::string cmd = layout.partitioner;
    const auto at = cmd.find("IMAGE");
    if (at != std::string::npos) cmd.replace(at, 5, img);
    else cmd += " " + img;
    int status = 0;
    zktest::RunCommand(cmd + " >/dev/null 2>&1", &status);
    ASSERT_EQ(0, status) << cmd;
    std::size_t fileSystems = 0;
    for (const auto& [start, count, type] : zktest::SfdiskPartitions(img)) {
      if (!MkfsByType().count(type) || count < 4 * kMiB) continue;
      ASSERT_NO_FATAL_FAILURE(MakeFs(img, start, count, MkfsByType().at(type)));
      ++fileSystems;
    }
    const std::uint64_t before = zktest::FileChecksum(img);
    const LISTING l = RunList(img);
    ExpectToolsAgree(img, l);
    ExpectBlkidAgrees(img, l, fileSystems);
    EXPECT_EQ(layout.layout, l.disk.count("layout") ? l.disk.at("layout") : "") << l.text;
    EXPECT_EQ(before, zktest::FileChecksum(img));
  }
}

// Disks without partitions, and a GPT disk: one record each, no table error.
TEST_F(ZkdiskList, EmptyAndGptDisksShowOneRecord) {
  const std::string img = dir_ / "plain.img";
  zktest::MakeImage(img, 32 * kMiB + 5, false);
  LISTING l = RunList(img);  // no MBR at all
  ASSERT_EQ(0, l.status) << l.text << l.errors;
  ASSERT_EQ(1u, l.parts.size()) << l.text;
  EXPECT_EQ("free", l.parts[0].kind);
  EXPECT_EQ(32 * kMiB + 5, std::uint64_t{l.parts[0].Start()} + l.parts[0].Count()) << l.text;

  int status = 0;
  zktest::RunCommand("printf 'label: dos\\n' | " + kSbin + "sfdisk -q " + img + " >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status);
  l = RunList(img);  // an empty MBR
  ASSERT_EQ(0, l.status) << l.text << l.errors;
  ASSERT_EQ(1u, l.parts.size()) << l.text;
  EXPECT_EQ("free", l.parts[0].kind);
  EXPECT_EQ(32 * kMiB + 5, std::uint64_t{l.parts[0].Start()} + l.parts[0].Count()) << l.text;

  zktest::RunCommand("printf 'label: gpt\\n,8M\\n,,\\n' | " + kSbin + "sfdisk -q " + img + " >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status);
  const std::uint64_t before = zktest::FileChecksum(img);
  l = RunList(img);
  ASSERT_EQ(0, l.status) << l.text << l.errors;
  EXPECT_TRUE(l.disk.count("gpt")) << l.text;
  ASSERT_EQ(1u, l.parts.size()) << l.text;
  EXPECT_EQ(0xEEu, l.parts[0].Type());
  EXPECT_EQ(1u, l.parts[0].Start());
  EXPECT_EQ(before, zktest::FileChecksum(img));
}

// Damaged tables give exactly one table error each (the bad-table record); with table errors
// ignored what could be read is listed; nothing is written.
TEST_F(ZkdiskList, DamagedTablesShowTheirErrorAndOpenUnchanged) {
  // A sound 1 MiB-aligned layout of our own writer: two primaries, an extended partition with
  // two logicals; each case below damages it in one way.
  const zktest::CRAFT_GEOMETRY g{255, 63};
  const std::string img = dir_ / "crafted.img";
  zktest::MakeImage(img, 64 * kMiB, false);
  zktest::WriteCraftedTable(img, 0,
                            {{0, 0x83, kMiB, 8 * kMiB, kMiB, 0x80}, {1, 0x82, 9 * kMiB, 8 * kMiB, 9 * kMiB},
                             {2, 0x05, 17 * kMiB, 47 * kMiB, 17 * kMiB}},
                            g);
  zktest::WriteCraftedTable(img, 17 * kMiB, {{0, 0x83, kMiB, 8 * kMiB, 18 * kMiB}, {1, 0x05, 9 * kMiB, 9 * kMiB, 26 * kMiB}}, g);
  zktest::WriteCraftedTable(img, 26 * kMiB, {{0, 0x07, kMiB, 8 * kMiB, 27 * kMiB}}, g);
  LISTING sound = RunList(img);
  ExpectToolsAgree(img, sound);

  struct CASE {
    const char* name;
    std::uint32_t tableSector;
    std::vector<zktest::CRAFTED_ENTRY> entries;
    ZKRESULT error;
  };
  const std::vector<CASE> cases = {
      {"overlapping primaries", 0,
       {{0, 0x83, kMiB, 10 * kMiB, kMiB}, {1, 0x82, 9 * kMiB, 8 * kMiB, 9 * kMiB}, {2, 0x05, 17 * kMiB, 47 * kMiB, 17 * kMiB}},
       TABLE_ERR_OVERLAP},
      {"primary past the end", 0,
       {{0, 0x83, kMiB, 8 * kMiB, kMiB}, {1, 0x82, 9 * kMiB, 8 * kMiB, 9 * kMiB}, {2, 0x05, 17 * kMiB, 47 * kMiB, 17 * kMiB},
        {3, 0x83, 64 * kMiB - 100, kMiB, 64 * kMiB - 100}},
       TABLE_ERR_ENDS_AFTER_END},
      {"looping chain", 26 * kMiB, {{0, 0x07, kMiB, 8 * kMiB, 27 * kMiB}, {1, 0x05, 0, 9 * kMiB, 17 * kMiB}},
       TABLE_ERR_CHAIN_BACKWARDS},
      {"wrapped entry", 0,
       {{0, 0x83, kMiB, 8 * kMiB, kMiB}, {1, 0x06, 0xFFFFFF00u, 0x1000, 0}, {2, 0x05, 17 * kMiB, 47 * kMiB, 17 * kMiB}},
       TABLE_ERR_ENDS_AFTER_END},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = dir_ / "bad.img";
    std::filesystem::copy_file(img, bad, std::filesystem::copy_options::overwrite_existing);
    zktest::WriteCraftedTable(bad, c.tableSector, c.entries, g);
    const std::uint64_t before = zktest::FileChecksum(bad);
    LISTING b = RunList(bad);
    ASSERT_EQ(0, b.status) << b.text << b.errors;
    ASSERT_EQ(1u, b.parts.size()) << b.text;
    EXPECT_EQ("bad-table", b.parts[0].kind);
    EXPECT_EQ(std::to_string(c.error), b.parts[0].Get("error")) << b.text;
    EXPECT_FALSE(b.parts[0].Get("error-text").empty()) << b.text;
    b = RunList(bad, "--ipe");
    ASSERT_EQ(0, b.status) << b.text;
    EXPECT_GT(b.parts.size(), 1u) << b.text;
    EXPECT_EQ(before, zktest::FileChecksum(bad));
  }
  // CHS values that name another place than the LBA fields are hints, as for every reader of
  // today: the table lists as the sound one does, unchanged.
  const std::string hint = dir_ / "hint.img";
  std::filesystem::copy_file(img, hint, std::filesystem::copy_options::overwrite_existing);
  zktest::WriteCraftedTable(hint, 0,
                            {{0, 0x83, kMiB, 8 * kMiB, kMiB, 0x80}, {1, 0x82, 9 * kMiB, 8 * kMiB, 10 * kMiB},
                             {2, 0x05, 17 * kMiB, 47 * kMiB, 17 * kMiB}},
                            g);
  const std::uint64_t before = zktest::FileChecksum(hint);
  const LISTING h = RunList(hint);
  ASSERT_EQ(0, h.status) << h.text << h.errors;
  ASSERT_EQ(sound.parts.size(), h.parts.size()) << h.text;
  for (const auto& p : h.parts) EXPECT_NE("bad-table", p.kind) << h.text;
  EXPECT_EQ(before, zktest::FileChecksum(hint));
}

// One disk that cannot be opened does not hide the others: each bad one is named with its path
// and its own reason.
TEST(ZkdiskTool, BadDisksAreNamedAndTheGoodOnesListed) {
  zktest::TempDir dir;
  const std::string good = dir / "good.img", empty = dir / "empty0.img", missing = dir / "missing.img";
  zktest::MakeImage(good, 8 * kMiB, false);
  std::ofstream(empty).close();
  int status = 0;
  const std::string out = zktest::RunCommand("ZK_DISKMAP= ZK_DISKS=" + good + ":" + empty + ":" + missing + " " +
                                                 Tool("zkdisk") + " list 2>&1",
                                             &status);
  EXPECT_EQ(3, status) << out;
  EXPECT_NE(std::string::npos, out.find("disk 1 path=\"" + good + "\"")) << out;
  EXPECT_NE(std::string::npos, out.find("disk 2 (" + empty + ")")) << out;
  EXPECT_NE(std::string::npos, out.find(zk::Format("result %u", ERR_DISK_EMPTY))) << out;
  EXPECT_NE(std::string::npos, out.find("disk 3 (" + missing + ")")) << out;
  EXPECT_NE(std::string::npos, out.find("No such file")) << out;
  EXPECT_EQ(std::string::npos, out.find("result 100 (")) << out;
}

TEST(ZkdiskTool, UsageErrorsAndHelpGiveTheirExitStatus) {
  int status = 0;
  const std::string help = zktest::RunCommand(Tool("zkdisk") + " --help", &status);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, help.find("Exit status")) << help;
  for (const char* args : {"frobnicate", "list --bogus", "resize 1", "resize x 1 2"}) {
    zktest::RunCommand(Tool("zkdisk") + " " + args + " 2>/dev/null", &status);
    EXPECT_EQ(2, status) << args;
  }
  zktest::RunCommand("ZK_DISKMAP= ZK_DISKS= " + Tool("zkdisk") + " list 2>/dev/null", &status);
  EXPECT_EQ(3, status);
}

}  // namespace
