// The FAT volume and its directory tree on volumes that mkfs.fat makes and mtools fills, inside
// sfdisk-default disks (the partition at 1 MiB, to the end of the disk): the tree's directories
// and root files equal sleuthkit's `fls -r`, the entry counts equal fls's, label and serial equal
// `blkid -p`, a tree written back unchanged leaves the image byte-identical, and a new label is
// what blkid and fsck.fat then see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "tests/engine/fs/fat/fat_fixture.h"

namespace {

using zktest::RunCommand;

std::string Quote(const std::string& s) {
  std::string o = "'";
  for (char ch : s) o += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return o + "'";
}

// Names as both sides can print them: ASCII stays, every other character (a UTF-8 sequence on
// sleuthkit's side, a UTF-16 unit or a code-page byte on ours) becomes '^', as fls prints them.
std::string Normalize(const std::u16string& name) {
  std::string out;
  for (char16_t ch : name) out += ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '^';
  return out;
}

std::string NormalizeUtf8(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + len > name.size()) len = 1;
    out += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '^';
    i += len;
  }
  return out;
}

struct LISTING {
  std::set<std::string> tree;  // every directory and every root file, as paths
  std::size_t files = 0;       // allocated files anywhere
  std::size_t directories = 0;
};

// What fls -r -p lists: allocated entries only, without the label and sleuthkit's own entries.
LISTING FlsListing(const std::string& image, std::uint64_t offsetSectors) {
  LISTING l;
  int status = -1;
  const std::string out =
      RunCommand("LC_ALL=C.UTF-8 fls -r -p -o " + std::to_string(offsetSectors) + " " + image + " 2>/dev/null", &status);
  EXPECT_EQ(0, status);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos || line.find(" * ") != std::string::npos) continue;
    const std::string kind = line.substr(0, 3);
    const std::string path = line.substr(tab + 1);
    if (path.empty() || path[0] == '$' || path.find("(Volume Label Entry)") != std::string::npos) continue;
    if (kind == "d/d") {
      ++l.directories;
      l.tree.insert(NormalizeUtf8(path) + "/");
    } else if (kind == "r/r") {
      ++l.files;
      if (path.find('/') == std::string::npos) l.tree.insert(NormalizeUtf8(path));
    }
  }
  return l;
}

void Collect(const DIR_TREE_NODE* parent, const std::string& prefix, std::set<std::string>* out) {
  for (const DIR_TREE_NODE* n = parent->firstChild; n; n = n->nextSibling) {
    const std::string path = prefix + Normalize(n->name);
    if (n->kind == 1) {
      out->insert(path + "/");
      Collect(n, path + "/", out);
    } else {
      out->insert(path);
    }
  }
}

struct TREE_CASE {
  const char* what;
  int fatBits;
  std::uint32_t partitionMiB;
  bool manyFiles;  // a directory of more than 10,000 files
};

void PrintTo(const TREE_CASE& c, std::ostream* os) { *os << c.what; }

class FatTreeOracle : public zktest::FatImageFixture, public ::testing::WithParamInterface<TREE_CASE> {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "fls", "blkid", "sfdisk", "fsck.fat"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  // An sfdisk-default disk whose one partition holds a filled volume; "" on failure.
  std::string Build(const TREE_CASE& c) {
    const std::uint64_t sectors = (std::uint64_t{c.partitionMiB} + 1) * 2048;
    const char* type = c.fatBits == 32 ? "c" : c.fatBits == 16 ? "6" : "1";
    const std::string image = PartitionedImage("disk.img", sectors, std::string(",,") + type + "\\n");
    if (image.empty()) return image;
    const std::string src = dir_ / "src";
    std::ostringstream sh;
    sh << "set -e; export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8; printf 'DEFAULT_CODEPAGE=932\\n' > "
       << dir_.path() << "/mtoolsrc; export MTOOLSRC=" << dir_.path() << "/mtoolsrc; " << zktest::kSbinPath
       << "; mkfs.fat -F " << c.fatBits << " -n TESTVOL --offset 2048 " << image << " " << c.partitionMiB * 1024
       << " >/dev/null; at=" << image << "@@1M; s=" << src << "; rm -rf $s; mkdir -p $s/Deep/a/b/c/d/e/f/g/h; ";
    sh << "echo deep > $s/Deep/a/b/c/d/e/f/g/h/bottom.txt; : > $s/empty.dat; : > $s/Deep/a/also-empty; ";
    sh << "echo x > \"$s/A Long Mixed Case File Name.text\"; echo y > $s/UPPER.TXT; echo z > $s/lower.txt; ";
    sh << "mkdir -p \"$s/日本語フォルダ\"; echo j > \"$s/日本.txt\"; echo k > \"$s/日本語フォルダ/表.txt\"; ";
    sh << "head -c 70000 /dev/urandom > $s/Deep/blob.bin; ";
    if (c.manyFiles) sh << "mkdir $s/Many; (cd $s/Many && for i in $(seq 1 10050); do : > f$i.txt; done); ";
    sh << "mcopy -s -i $at $s/* ::/; ";
    int status = -1;
    const std::string out = RunCommand("bash -c " + Quote(sh.str()) + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    return status == 0 ? image : std::string();
  }

  // The one FAT partition of the image, opened and loaded.
  FAT_FILESYSTEM* Open(const std::string& image, FILESYSTEM** fs) {
    const auto parts = OpenPartitions(image);
    EXPECT_EQ(1u, parts.size());
    if (parts.size() != 1) return nullptr;
    EXPECT_EQ(2048u, parts[0]->startSector);
    EXPECT_EQ(ZK_OK, OpenFileSystem(parts[0], fs, 0, 0));
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(*fs);
    EXPECT_NE(nullptr, fat);
    if (fat) EXPECT_EQ(ZK_OK, fat->Init());
    return fat;
  }
};

TEST_P(FatTreeOracle, TreeLabelAndSerialEqualTheIndependentTools) {
  const TREE_CASE& c = GetParam();
  const std::string image = Build(c);
  ASSERT_FALSE(image.empty());
  const LISTING expected = FlsListing(image, 2048);
  ASSERT_GT(expected.files, 5u);
  const std::uint64_t before = zktest::FileChecksum(image);

  FILESYSTEM* fs = nullptr;
  FAT_FILESYSTEM* fat = Open(image, &fs);
  ASSERT_NE(nullptr, fat);
  EXPECT_EQ(static_cast<std::uint8_t>(c.fatBits == 32 ? 3 : c.fatBits == 16 ? 2 : 1), fat->GetFatType());

  FAT_DIR_BLOCKS tree(fat, fat->GetTotalSectors());
  DIR_TREE_NODE root;
  root.kind = 1;
  ASSERT_EQ(ZK_OK, tree.ReadDirectory(nullptr, &root));
  std::set<std::string> got;
  Collect(&root, "", &got);
  EXPECT_EQ(expected.tree, got);
  EXPECT_EQ(static_cast<std::int32_t>(expected.files), tree.GetTotals().files);
  EXPECT_EQ(static_cast<std::int32_t>(expected.directories), tree.GetTotals().subdirectories);
  EXPECT_EQ(1, tree.GetTotals().labels);
  // Every directory below the root has its "." and ".." entries.
  EXPECT_EQ(2 * tree.GetTotals().subdirectories, tree.GetTotals().dots);

  // Label and serial as blkid reads them.
  int status = -1;
  const std::string blkid = RunCommand(zktest::kSbinPath + "blkid -p -o export -O " + std::to_string(2048 * 512) +
                                           " " + image + " 2>/dev/null",
                                       &status);
  char label[12] = {};
  ASSERT_EQ(ZK_OK, fat->GetVolumeLabel(label, sizeof(label)));
  std::string trimmed(label);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  EXPECT_NE(std::string::npos, blkid.find("\nLABEL=" + trimmed + "\n")) << blkid;
  char uuid[16];
  const std::uint32_t serial = fat->GetSerialNumber();
  std::snprintf(uuid, sizeof(uuid), "%04X-%04X", serial >> 16, serial & 0xFFFF);
  EXPECT_NE(std::string::npos, blkid.find("UUID=" + std::string(uuid))) << blkid;

  // Written back whole, unchanged: not one byte differs.
  ASSERT_EQ(ZK_OK, tree.WriteDirectory(true, false));
  CloseFileSystem(fs);
  EXPECT_EQ(before, zktest::FileChecksum(image));
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatTreeOracle,
                         ::testing::Values(TREE_CASE{"FAT12", 12, 8, false}, TREE_CASE{"FAT16", 16, 40, false},
                                           TREE_CASE{"FAT32", 32, 64, false},
                                           TREE_CASE{"FAT32 with 10,050 files", 32, 64, true}));

class FatLabel : public FatTreeOracle {};

TEST_F(FatLabel, NewLabelAndSerialReachBlkidAndLeaveTheVolumeClean) {
  for (int bits : {16, 32}) {
    SCOPED_TRACE(bits);
    const std::string image = Build({"label", bits, bits == 32 ? 64u : 40u, false});
    ASSERT_FALSE(image.empty());
    FILESYSTEM* fs = nullptr;
    FAT_FILESYSTEM* fat = Open(image, &fs);
    ASSERT_NE(nullptr, fat);
    ASSERT_EQ(ZK_OK, fat->SetVolumeLabel("NEWNAME"));
    ASSERT_EQ(ZK_OK, fat->SetSerialNumber(0x1234ABCD));
    char label[5];
    ASSERT_EQ(ZK_OK, fat->GetVolumeLabel(label, sizeof(label)));
    EXPECT_STREQ("NEWN", label);
    CloseFileSystem(fs);
    zkLibClose();
    int status = -1;
    const std::string blkid = RunCommand(zktest::kSbinPath + "blkid -p -o export -O " + std::to_string(2048 * 512) +
                                             " " + image + " 2>/dev/null",
                                         &status);
    EXPECT_NE(std::string::npos, blkid.find("\nLABEL=NEWNAME\n")) << blkid;
    EXPECT_NE(std::string::npos, blkid.find("UUID=1234-ABCD")) << blkid;
    // fsck.fat takes no offset: the partition is checked in a copy.
    const std::string part = dir_ / "part.img";
    RunCommand("dd if=" + image + " of=" + part + " bs=1M skip=1 status=none");
    const std::string fsck = RunCommand(zktest::kSbinPath + "fsck.fat -n " + part + " 2>&1", &status);
    EXPECT_EQ(0, status) << fsck;
    EXPECT_EQ(std::string::npos, fsck.find("differ")) << fsck;
  }
}

}  // namespace
