// `zkdisk list` on disks laid out by the host's partitioning tools and by our crafted-table writer,
// judged by those tools: sfdisk and mmls on every start and size, blkid on file-system kinds,
// labels and serial numbers.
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

#include "disk/pi.h"
#include "foundation/format.h"
#include "tests/disk/partition_tools.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"
#include "tests/support/table_writer.h"

namespace {

constexpr std::uint32_t kMiB = 2048;  // sectors

struct LISTED {
  std::uint32_t start = 0, count = 0;
  unsigned type = 0, fs = 0;
  std::string kind, label;
  std::uint32_t serial = 0, tableSector = 0;
};

struct LISTING {
  int status = -1;
  std::string text;
  std::vector<LISTED> parts;
  // Partitions as the partitioning tools list them: primaries, the container and logicals.
  std::set<std::tuple<std::uint32_t, std::uint32_t, unsigned>> Partitions() const {
    std::set<std::tuple<std::uint32_t, std::uint32_t, unsigned>> s;
    for (const LISTED& p : parts)
      if (p.kind == "primary" || p.kind == "logical" || p.kind == "extended") s.insert({p.start, p.count, p.type});
    return s;
  }
  const LISTED* At(std::uint32_t start, const char* kind) const {
    for (const LISTED& p : parts)
      if (p.start == start && p.kind == kind) return &p;
    return nullptr;
  }
};

std::string Tool(const std::string& name) {
  const char* bin = std::getenv("ZK_TEST_BIN");
  return std::string(bin ? bin : ZK_TEST_BIN) + "/" + name;
}

const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

// Runs `zkdisk list` over one disk of a disk map.
LISTING RunList(const zktest::TempDir& dir, const std::string& image, const std::string& options,
                   const std::string& flags = "") {
  const std::string map = dir / "disks.map";
  std::ofstream(map) << image << " " << options << "\n";
  LISTING l;
  l.text = zktest::RunCommand("ZK_DISKMAP=" + map + " " + Tool("zkdisk") + " list " + flags, &l.status);
  std::istringstream in(l.text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("part ", 0) != 0) continue;
    const auto labelAt = line.find(" label=\"");
    if (labelAt == std::string::npos || line.back() != '"') continue;
    LISTED p;
    p.label = line.substr(labelAt + 8, line.size() - labelAt - 9);
    std::istringstream fields(line.substr(0, labelAt));
    for (std::string field; fields >> field;) {
      const auto eq = field.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      if (key == "start") p.start = static_cast<std::uint32_t>(std::stoul(value));
      else if (key == "count") p.count = static_cast<std::uint32_t>(std::stoul(value));
      else if (key == "type") p.type = static_cast<unsigned>(std::stoul(value, nullptr, 16));
      else if (key == "fs") p.fs = static_cast<unsigned>(std::stoul(value));
      else if (key == "kind") p.kind = value;
      else if (key == "table") p.tableSector = static_cast<std::uint32_t>(std::stoul(value));
      else if (key == "serial") p.serial = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
    }
    l.parts.push_back(p);
  }
  return l;
}

using zktest::SfdiskPartitions;

struct MMLS {
  std::set<std::tuple<std::uint32_t, std::uint32_t, unsigned>> partitions;  // slot rows
  std::set<std::pair<std::uint32_t, std::uint32_t>> extendedRows;          // container and chain links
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
    description.erase(0, description.find_first_not_of(' '));
    if (slot == "Meta") {
      if (description.rfind("Extended Table", 0) == 0) m.tables.insert(static_cast<std::uint32_t>(start));
      else if (description.find("Extended") != std::string::npos)
        m.extendedRows.insert({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length)});
    } else if (slot.find(':') != std::string::npos) {
      const auto hex = description.rfind("(0x");
      if (hex == std::string::npos) continue;
      m.partitions.insert({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length),
                           static_cast<unsigned>(std::stoul(description.substr(hex + 3), nullptr, 16))});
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
void MakeFs(const zktest::TempDir& dir, const std::string& image, std::uint32_t start, std::uint32_t count,
            const std::string& mkfs) {
  const std::string part = dir / "part.img";
  std::filesystem::remove(part);
  zktest::MakeImage(part, count, false);
  int status = 0;
  zktest::RunCommand(kSbin + mkfs + " " + part + " >/dev/null 2>&1", &status);
  ASSERT_EQ(0, status) << mkfs;
  zktest::RunCommand("dd if=" + part + " of=" + image + " bs=512 seek=" + std::to_string(start) +
                         " conv=notrunc,sparse status=none",
                     &status);
  ASSERT_EQ(0, status);
}

class ZkdiskList : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"sfdisk", "fdisk", "mmls", "blkid", "mkfs.fat", "mke2fs", "mkswap", "mkntfs"})
      if (!zktest::HaveTool(t)) GTEST_SKIP() << t << " is not installed (see tools/debian-packages)";
  }

  // Every listed partition agrees with sfdisk and mmls on start and size; the EPBR placeholders
  // sit at mmls's extended tables, the links cover what mmls shows for them.
  void ExpectToolsAgree(const std::string& image, const LISTING& l) {
    ASSERT_EQ(0, l.status) << l.text;
    EXPECT_EQ(SfdiskPartitions(image), l.Partitions()) << l.text;
    const MMLS m = Mmls(image);
    std::set<std::tuple<std::uint32_t, std::uint32_t, unsigned>> ours;
    std::set<std::uint32_t> epbrs;
    std::set<std::pair<std::uint32_t, std::uint32_t>> extendedRows;
    for (const LISTED& p : l.parts) {
      if (p.kind == "primary" || p.kind == "logical") ours.insert({p.start, p.count, p.type});
      if (p.kind == "epbr") epbrs.insert(p.start);
      if (p.kind == "extended" || (p.kind == "epbr" && p.tableSector != kNoTableSector))
        extendedRows.insert({p.start, p.count});
    }
    EXPECT_EQ(m.partitions, ours) << l.text;
    EXPECT_EQ(m.tables, epbrs) << l.text;
    EXPECT_EQ(m.extendedRows, extendedRows) << l.text;
  }

  // blkid agrees on the kind of every file system we recognise, on FAT labels and on serials.
  void ExpectBlkidAgrees(const std::string& image, const LISTING& l, std::size_t expectedFileSystems) {
    std::size_t checked = 0;
    for (const LISTED& p : l.parts) {
      if (p.kind != "primary" && p.kind != "logical") continue;
      SCOPED_TRACE(p.start);
      const auto tags = Blkid(image, p.start, p.count);
      const std::string type = tags.count("TYPE") ? tags.at("TYPE") : "";
      switch (p.fs) {
        case FS_FAT:
        case FS_FAT32:
          EXPECT_EQ("vfat", type);
          if (p.fs == FS_FAT32) {
            EXPECT_EQ("FAT32", tags.count("VERSION") ? tags.at("VERSION") : "");
          } else {
            EXPECT_NE("FAT32", tags.count("VERSION") ? tags.at("VERSION") : "FAT32");
          }
          EXPECT_EQ(tags.count("LABEL") ? tags.at("LABEL") : "", Trimmed(p.label));
          EXPECT_EQ(tags.count("UUID") ? tags.at("UUID") : "",
                    zk::Format("%04X-%04X", p.serial >> 16, p.serial & 0xFFFF));
          break;
        case FS_NTFS:
          EXPECT_EQ("ntfs", type);
          // The low half of the 64-bit serial; the label comes from the NTFS layer.
          EXPECT_EQ(tags.count("UUID") ? tags.at("UUID").substr(8) : "", zk::Format("%08X", p.serial));
          break;
        case FS_EXT2:
          EXPECT_EQ("ext2", type);
          break;
        case FS_LINUX_SWAP:
          EXPECT_EQ("swap", type);
          EXPECT_EQ("SWAPSPACE2", p.label);
          break;
        default:
          EXPECT_EQ("", type) << "fs code " << p.fs;
          continue;
      }
      ++checked;
    }
    EXPECT_EQ(expectedFileSystems, checked) << l.text;
  }

  zktest::TempDir dir_;
};

TEST_F(ZkdiskList, ClassicLayoutOfTheDosCompatibleFdiskAgreesWithTheTools) {
  const std::string img = dir_ / "classic.img";
  zktest::MakeImage(img, 8 * kMiB, false);
  // Primary FAT16, then an extended partition with three logicals, each one track after its EPBR.
  int status = 0;
  zktest::RunCommand("printf 'n\\np\\n1\\n32\\n2047\\nt\\n6\\nn\\ne\\n2\\n2048\\n16383\\nn\\nl\\n\\n6143\\n"
                     "n\\nl\\n\\n10239\\nt\\n6\\n82\\nn\\nl\\n\\n\\nt\\n7\\n7\\nw\\n' | " +
                         kSbin + "fdisk -c=dos -u=sectors -H 64 -S 32 " + img + " >/dev/null 2>&1",
                     &status);
  ASSERT_EQ(0, status);
  ASSERT_NO_FATAL_FAILURE(MakeFs(dir_, img, 32, 2016, "mkfs.fat -n CLASSICFAT"));
  ASSERT_NO_FATAL_FAILURE(MakeFs(dir_, img, 2080, 4064, "mke2fs -q -F -t ext2 -L linuxroot"));
  ASSERT_NO_FATAL_FAILURE(MakeFs(dir_, img, 6176, 4064, "mkswap -L swaplabel"));
  ASSERT_NO_FATAL_FAILURE(MakeFs(dir_, img, 10272, 6112, "mkntfs -q -F -Q -L NTVOL"));
  const std::uint64_t before = zktest::FileChecksum(img);

  // The geometry comes from the table's own addresses here, as for any disk the map leaves open.
  const LISTING l = RunList(dir_, img, "");
  ExpectToolsAgree(img, l);
  ExpectBlkidAgrees(img, l, 4);
  ASSERT_NE(nullptr, l.At(32, "primary"));
  EXPECT_EQ("CLASSICFAT ", l.At(32, "primary")->label);
  EXPECT_EQ(FS_EXT2, l.At(2080, "logical")->fs);
  EXPECT_EQ(FS_LINUX_SWAP, l.At(6176, "logical")->fs);
  EXPECT_EQ(FS_NTFS, l.At(10272, "logical")->fs);
  EXPECT_EQ(before, zktest::FileChecksum(img));
}

TEST_F(ZkdiskList, AlignedLayoutOfSfdiskDefaultsAgreesWithTheTools) {
  const std::string img = dir_ / "aligned.img";
  zktest::MakeImage(img, 48 * kMiB, false);
  int status = 0;
  zktest::RunCommand("printf 'label: dos\\nsize=36MiB, type=c\\nsize=3MiB, type=7\\ntype=5\\nsize=3MiB, type=83\\n"
                     "type=82\\n' | " + kSbin + "sfdisk -q " + img + " >/dev/null 2>&1",
                     &status);
  ASSERT_EQ(0, status);
  const auto parts = SfdiskPartitions(img);
  ASSERT_EQ(5u, parts.size());
  const std::map<unsigned, std::string> mkfs = {{0x0C, "mkfs.fat -F 32 -s 1 -n ALIGNED32"},
                                               {0x07, "mkntfs -q -F -Q -L NTVOL"},
                                               {0x83, "mke2fs -q -F -t ext2"},
                                               {0x82, "mkswap"}};
  for (const auto& [start, count, type] : parts) {
    if (mkfs.count(type)) {
      ASSERT_NO_FATAL_FAILURE(MakeFs(dir_, img, start, count, mkfs.at(type)));
    }
  }
  // Cylinders of 1 MiB, so that 1 MiB-aligned FAT and NTFS partitions end on cylinder boundaries.
  const LISTING l = RunList(dir_, img, "geometry=64/32");
  ExpectToolsAgree(img, l);
  ExpectBlkidAgrees(img, l, 4);
}

TEST_F(ZkdiskList, CraftedTablesAgreeWithTheToolsAndDamagedOnesOpenUnchanged) {
  // A layout of our own writer: primaries, an extended partition with a logical partition whose
  // EPBR lies 2 tracks before it and one with a free gap before it.
  const zktest::CRAFT_GEOMETRY g{16, 63};
  const std::uint32_t cyl = 16 * 63;
  const std::string img = dir_ / "crafted.img";
  zktest::MakeImage(img, 20 * cyl, false);
  zktest::WriteCraftedTable(img, 0,
                            {{0, 0x83, 63, 2 * cyl - 63, 63, 0x80}, {1, 0x05, 4 * cyl, 16 * cyl, 4 * cyl},
                             {3, 0x82, 2 * cyl, 2 * cyl, 2 * cyl}},
                            g);
  zktest::WriteCraftedTable(img, 4 * cyl, {{0, 0x83, 126, 3 * cyl - 126, 4 * cyl + 126}, {1, 0x05, 5 * cyl, 3 * cyl, 9 * cyl}}, g);
  zktest::WriteCraftedTable(img, 9 * cyl, {{0, 0x83, 63, 3 * cyl - 63, 9 * cyl + 63}}, g);
  ASSERT_NO_FATAL_FAILURE(MakeFs(dir_, img, 63, 2 * cyl - 63, "mke2fs -q -F -t ext2"));
  const LISTING l = RunList(dir_, img, "geometry=16/63");
  ExpectToolsAgree(img, l);
  ExpectBlkidAgrees(img, l, 1);
  // Free space: the primary gap after the swap partition, and inside the extended partition
  // after the last logical.
  ASSERT_NE(nullptr, l.At(12 * cyl, "free"));
  EXPECT_EQ(8 * cyl, l.At(12 * cyl, "free")->count);

  // Damaged forms: a chain that loops, an entry past the end and one that wraps. Each opens as
  // a bad-table record (or, with table errors ignored, with what could be read), and nothing is
  // written.
  struct CASE {
    const char* name;
    std::vector<zktest::CRAFTED_ENTRY> entries;
    std::uint32_t tableSector;
    unsigned tableError;
  };
  const std::vector<CASE> cases = {
      {"looping chain", {{0, 0x83, 126, cyl - 126, 4 * cyl + 126}, {1, 0x05, 0, cyl, 4 * cyl}}, 4 * cyl,
       TABLE_ERR_CHAIN_BACKWARDS},
      {"wrapped entry", {{0, 0x83, 63, 2 * cyl - 63, 63}, {1, 0x06, 0xFFFFFF00u, 0x1000, 0}}, 0, TABLE_ERR_ENDS_AFTER_END},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = dir_ / "bad.img";
    std::filesystem::copy_file(img, bad, std::filesystem::copy_options::overwrite_existing);
    zktest::WriteCraftedTable(bad, c.tableSector, c.entries, g);
    const std::uint64_t before = zktest::FileChecksum(bad);
    LISTING b = RunList(dir_, bad, "geometry=16/63");
    ASSERT_EQ(0, b.status) << b.text;
    ASSERT_EQ(1u, b.parts.size()) << b.text;
    EXPECT_EQ(FS_BAD_TABLE, b.parts[0].fs);
    EXPECT_EQ(c.tableError, b.parts[0].tableSector);
    b = RunList(dir_, bad, "geometry=16/63", "--ipe");
    ASSERT_EQ(0, b.status) << b.text;
    EXPECT_GT(b.parts.size(), 1u) << b.text;
    EXPECT_EQ(before, zktest::FileChecksum(bad));
  }
  // An entry past the end of the disk is listed where the table puts it.
  const std::string past = dir_ / "past.img";
  std::filesystem::copy_file(img, past, std::filesystem::copy_options::overwrite_existing);
  zktest::WriteCraftedTable(past, 0, {{0, 0x83, 63, 2 * cyl - 63, 63}, {1, 0x83, 30 * cyl, cyl, 0}}, g);
  const std::uint64_t before = zktest::FileChecksum(past);
  const LISTING p = RunList(dir_, past, "geometry=16/63");
  ASSERT_EQ(0, p.status) << p.text;
  ASSERT_NE(nullptr, p.At(30 * cyl, "primary")) << p.text;
  EXPECT_EQ(before, zktest::FileChecksum(past));
}

TEST(ZkdiskTool, UsageErrorsAndUnopenableDisksGiveTheirExitStatus) {
  int status = 0;
  zktest::RunCommand(Tool("zkdisk") + " frobnicate 2>/dev/null", &status);
  EXPECT_EQ(2, status);
  zktest::RunCommand(Tool("zkdisk") + " list --bogus 2>/dev/null", &status);
  EXPECT_EQ(2, status);
  const std::string out = zktest::RunCommand("ZK_DISKMAP= ZK_DISKS=/nonexistent/disk.img " + Tool("zkdisk") + " list 2>&1", &status);
  EXPECT_EQ(1, status);
  EXPECT_NE(std::string::npos, out.find("could not be opened")) << out;
}

}  // namespace
