// The directory tree over damaged directories (a table of cases, each a small mkfs.fat volume
// with one fault written into it), the start-cluster list, and the renumberings that must refuse
// without changing anything.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "engine/fs/fat/fat_dir_blocks.h"
#include "engine/fs/fat/fat_filesystem.h"
#include "foundation/endian.h"
#include "tests/engine/fs/fat/fat_fixture.h"

namespace {

using zktest::RunCommand;

// The volume: root D1 (cluster 2) holding D2 (cluster 3), and a file with a one-piece long name.
struct DAMAGE_CASE {
  const char* what;
  // Runs on the image file before the volume is opened, so the fault is already on disk when the
  // tree first reads it.
  std::function<void(const std::string& image, const zktest::FAT_LAYOUT& l)> damage;
  // Runs after the read has returned ZK_OK. A case states here how much of the tree must survive
  // its fault.
  std::function<void(FAT_DIR_BLOCKS& tree, DIR_TREE_NODE& root, const zktest::FAT_LAYOUT& l)> check;
};

// GoogleTest finds this overload by argument lookup and prints the case's text in its output
// instead of dumping the struct's raw bytes.
void PrintTo(const DAMAGE_CASE& c, std::ostream* os) { *os << c.what; }

// Byte offset of a 32-byte entry in the fixed root directory, which follows the reserved sectors
// and all FAT copies. Entry 2 lies 64 bytes past the root's start. Sectors are taken to be 512
// bytes.
std::uint64_t RootByte(const zktest::FAT_LAYOUT& l, std::uint32_t entry) {
  return (std::uint64_t{l.reserved} + l.fats * l.fatSectors) * 512 + entry * 32ull;
}
// Byte offset of an entry inside a data cluster. Cluster numbers start at 2, so with one sector
// per cluster, cluster 3 is sector firstDataSector + 1. A cluster below 2 would wrap the unsigned
// subtraction.
std::uint64_t ClusterByte(const zktest::FAT_LAYOUT& l, std::uint32_t cluster, std::uint32_t entry = 0) {
  return (std::uint64_t{l.firstDataSector} + (cluster - 2) * l.sectorsPerCluster) * 512 + entry * 32ull;
}
// Writes the table entry of a cluster into every FAT copy, so the copies agree and the chain fault
// is the only damage. Entries take two bytes: cluster 3 sits at byte 6 of each copy.
void SetFat16(const std::string& image, const zktest::FAT_LAYOUT& l, std::uint32_t cluster, std::uint16_t v) {
  for (std::uint32_t copy = 0; copy < l.fats; ++copy) {
    std::uint8_t b[2];
    zk::StoreLE16(b, v);
    zktest::WriteFileRange(image, std::uint64_t{l.FatStart(copy)} * 512 + cluster * 2ull, b, 2);
  }
}
void PutByte(const std::string& image, std::uint64_t at, std::uint8_t v) { zktest::WriteFileRange(image, at, &v, 1); }

// Collects the names of the direct children only. The set makes the comparison independent of
// directory order, and the narrowing cast is enough because the fixture's names are plain ASCII.
std::set<std::string> Names(const DIR_TREE_NODE& parent) {
  std::set<std::string> out;
  for (const DIR_TREE_NODE* n = parent.firstChild; n; n = n->nextSibling) {
    std::string s;
    for (char16_t ch : n->name) s += static_cast<char>(ch);
    out.insert(s);
  }
  return out;
}

class FatDirDamage : public zktest::FatImageFixture, public ::testing::WithParamInterface<DAMAGE_CASE> {
 protected:
  // A skip raised in SetUp keeps the test body from running, so a machine lacking one of the tools
  // reports a skip and not a failure.
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd"})
      if (!zktest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Makes a fresh image for each test. One sector per cluster (-s 1) lets the tests turn a cluster
  // into a sector by subtracting 2 and adding firstDataSector. The shell stops at the first
  // failing command, and its status is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::string Build() {
    const std::string image = dir_ / "vol.img";
    int status = -1;
    const std::string out = RunCommand(
        "set -e; export MTOOLS_SKIP_CHECK=1; " + zktest::kSbinPath + "; rm -f " + image + "; truncate -s 20M " + image +
            "; mkfs.fat -F 16 -s 1 " + image + " >/dev/null; mmd -i " + image + " ::/D1 ::/D1/D2; echo hello > " +
            dir_.path() + "/f; mcopy -i " + image + " " + dir_.path() + "/f '::/Long Name.txt' 2>&1",
        &status);
    EXPECT_EQ(0, status) << out;
    return image;
  }
  // A volume object over the whole image.
  FAT_FILESYSTEM* Volume(const std::string& image) {
    if (!Nth(0)) EXPECT_EQ(ZK_OK, OpenLib({Disk(image, true)}));
    pis_.emplace_back();
    PI& pi = pis_.back();
    pi.disk = Nth(0);
    pi.flags = PI_FLAG_ACCESSIBLE;
    // The volume spans the image from its first sector, with no partition table: 20 MiB / 512 =
    // 40960 sectors.
    pi.sectorCount = static_cast<std::uint32_t>(zktest::FileSize(image) / 512);
    volume_.reset(new FAT_FILESYSTEM(&pi));
    EXPECT_EQ(ZK_OK, volume_->Init());
    return volume_.get();
  }
  void TearDown() override {
    // The volume was built on the disk and the PI that the fixture holds, so it has to go before
    // the base class tears those down.
    volume_.reset();
    zktest::FatImageFixture::TearDown();
  }
  std::unique_ptr<FAT_FILESYSTEM> volume_;
};

TEST_P(FatDirDamage, ReadsWhatIsSoundAndStops) {
  const std::string image = Build();
  const zktest::FAT_LAYOUT l = zktest::ReadLayout(image, 0);
  // The damage functions write two-byte table entries and address a fixed root directory. On any
  // other layout they would hit the wrong bytes, so the test stops here.
  ASSERT_EQ(2, l.type);
  GetParam().damage(image, l);
  FAT_FILESYSTEM* fat = Volume(image);
  FAT_DIR_BLOCKS tree(fat, fat->GetTotalSectors());
  DIR_TREE_NODE root;
  root.kind = 1;
  // Damage must not make the read fail: each case expects ZK_OK here, with the unsound part left
  // out of the result.
  ASSERT_EQ(ZK_OK, tree.ReadDirectory(nullptr, &root));
  GetParam().check(tree, root, l);
}

// Root entries of the fixture: 0 D1, 1 the long-name piece, 2 LONGNA~1.TXT.
INSTANTIATE_TEST_SUITE_P(
    Cases, FatDirDamage,
    ::testing::Values(
        DAMAGE_CASE{"sound volume",
                    [](const std::string&, const zktest::FAT_LAYOUT&) {},
                    [](FAT_DIR_BLOCKS& t, DIR_TREE_NODE& root, const zktest::FAT_LAYOUT&) {
                      EXPECT_EQ((std::set<std::string>{"D1", "Long Name.txt"}), Names(root));
                      // The totals cover the whole tree, so D2 counts here although the root's own
                      // children show only D1.
                      EXPECT_EQ(2, t.GetTotals().subdirectories);
                      EXPECT_EQ(1, t.GetTotals().filesWithLongName);
                    }},
        DAMAGE_CASE{"directory chain looping back to its parent",
                    [](const std::string& img, const zktest::FAT_LAYOUT& l) { SetFat16(img, l, 3, 2); },
                    [](FAT_DIR_BLOCKS& t, DIR_TREE_NODE&, const zktest::FAT_LAYOUT&) {
                      // D2's cluster 3 now continues in cluster 2, which D1 already holds.
                      // Following that link would meet D2's entry a second time; a count of 2
                      // shows the chain was cut.
                      EXPECT_EQ(2, t.GetTotals().subdirectories);
                      EXPECT_TRUE(t.GetDirClusterMap()->IsSet(2));
                      EXPECT_TRUE(t.GetDirClusterMap()->IsSet(3));
                    }},
        DAMAGE_CASE{"directory chain looping on itself",
                    [](const std::string& img, const zktest::FAT_LAYOUT& l) { SetFat16(img, l, 2, 2); },
                    [](FAT_DIR_BLOCKS& t, DIR_TREE_NODE&, const zktest::FAT_LAYOUT&) {
                      // Cluster 2 names itself as its successor. Reading it again would count D2
                      // once more on each round, or never end.
                      EXPECT_EQ(2, t.GetTotals().subdirectories);
                    }},
        DAMAGE_CASE{"subdirectory pointing at its parent's cluster",
                    [](const std::string& img, const zktest::FAT_LAYOUT& l) {
                      // D2's entry in D1 (entry 2 of cluster 2) names cluster 2.
                      PutByte(img, ClusterByte(l, 2, 2) + 26, 2);
                    },
                    [](FAT_DIR_BLOCKS& t, DIR_TREE_NODE& root, const zktest::FAT_LAYOUT&) {
                      EXPECT_EQ((std::set<std::string>{"D1", "Long Name.txt"}), Names(root));
                      EXPECT_TRUE(t.IsRead());
                    }},
        DAMAGE_CASE{"subdirectory without its dot entries",
                    [](const std::string& img, const zktest::FAT_LAYOUT& l) { PutByte(img, ClusterByte(l, 3, 0), 'X'); },
                    [](FAT_DIR_BLOCKS& t, DIR_TREE_NODE&, const zktest::FAT_LAYOUT& l) {
                      // The X replaces the dot that begins D2's first entry. D2's sector, one
                      // after D1's, is then not taken into the tree, while D1's stays.
                      EXPECT_FALSE(t.HasBlock(l.firstDataSector + 1));
                      EXPECT_TRUE(t.HasBlock(l.firstDataSector));
                    }},
        DAMAGE_CASE{"subdirectory starting beyond the volume",
                    [](const std::string& img, const zktest::FAT_LAYOUT& l) {
                      std::uint8_t b[2];
                      // 0xFFF0 is 65520, far above the highest cluster of a volume with 40960
                      // sectors.
                      zk::StoreLE16(b, 0xFFF0);
                      zktest::WriteFileRange(img, ClusterByte(l, 2, 2) + 26, b, 2);
                    },
                    [](FAT_DIR_BLOCKS& t, DIR_TREE_NODE&, const zktest::FAT_LAYOUT& l) {
                      EXPECT_FALSE(t.HasBlock(l.firstDataSector + 1));
                    }},
        DAMAGE_CASE{"long-name piece numbered 21",
                    [](const std::string& img, const zktest::FAT_LAYOUT& l) { PutByte(img, RootByte(l, 1), 0x40 | 21); },
                    [](FAT_DIR_BLOCKS&, DIR_TREE_NODE& root, const zktest::FAT_LAYOUT&) {
                      // A long name has at most 255 characters, and 20 pieces of 13 already hold
                      // 260, so number 21 is invalid. The file falls back to its short name.
                      EXPECT_EQ((std::set<std::string>{"D1", "LONGNA~1.TXT"}), Names(root));
                    }},
        DAMAGE_CASE{"long name made for another short name",
                    [](const std::string& img, const zktest::FAT_LAYOUT& l) { PutByte(img, RootByte(l, 2) + 5, 'X'); },
                    [](FAT_DIR_BLOCKS&, DIR_TREE_NODE& root, const zktest::FAT_LAYOUT&) {
                      // Byte 5 of LONGNA~1 is the A. The piece carries a checksum of the short
                      // name, which no longer matches after the change, so the long name is
                      // dropped.
                      EXPECT_EQ((std::set<std::string>{"D1", "LONGNX~1.TXT"}), Names(root));
                    }},
        DAMAGE_CASE{"root entry after the end marker",
                    [](const std::string& img, const zktest::FAT_LAYOUT& l) {
                      PutByte(img, RootByte(l, 1), 0);  // entry 1 free, entry 2 in use after it
                    },
                    [](FAT_DIR_BLOCKS& t, DIR_TREE_NODE&, const zktest::FAT_LAYOUT& l) {
                      // A sector holds 16 entries, so the end marker at entry 1 lies in the root's
                      // first sector. That sector is kept and the read does not go on to the
                      // second.
                      const std::uint32_t root = l.reserved + l.fats * l.fatSectors;
                      EXPECT_TRUE(t.HasBlock(root));
                      EXPECT_FALSE(t.HasBlock(root + 1));
                    }}));

// A suite of its own, because GoogleTest does not allow TEST_F and TEST_P under one suite name. No
// parameter exists here, so GetParam must not be called.
class FatDirRenumber : public FatDirDamage {};

TEST_F(FatDirRenumber, RefusedChangesLeaveEverythingAsItWas) {
  const std::string image = Build();
  const zktest::FAT_LAYOUT l = zktest::ReadLayout(image, 0);
  FAT_FILESYSTEM* fat = Volume(image);
  FAT_DIR_BLOCKS tree(fat, fat->GetTotalSectors());
  ASSERT_EQ(ZK_OK, tree.ReadDirectory(nullptr, nullptr));
  const std::uint64_t before = zktest::FileChecksum(image);
  const std::uint32_t d1 = l.firstDataSector;  // D1's only sector

  // A FAT16 entry cannot hold cluster 0x10000; an entry whose cluster the list misnames is refused.
  EXPECT_EQ(ERR_START_CLUSTER_TOO_LARGE, tree.UpdateStartingCluster(2, 0x10000, true, true, nullptr));
  FAT_DIR_ENTRY* e = tree.FindFirstEntryByCluster(2);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(2u, EntryStartCluster(*e, false));
  zk::StoreLE16(e->clusterLow, 7);  // the store now disagrees with the list
  EXPECT_EQ(ERR_START_CLUSTER_MISMATCH, tree.UpdateStartingCluster(2, 9, true, true, nullptr));
  // Puts the true cluster back; otherwise the sound move at the end would start from a store that
  // contradicts the list.
  zk::StoreLE16(e->clusterLow, 2);
  EXPECT_EQ(ERR_START_CLUSTER_NOT_IN_LIST, tree.UpdateStartingCluster(1234, 9, true, true, nullptr));

  // Renumbering onto an occupied sector or beyond the volume.
  EXPECT_EQ(ERR_BLOCK_EXISTS, tree.ChangeBlockNumber(d1, d1 + 1, 0));
  // Sector numbers end at the total minus one, so the total itself is the first invalid number.
  EXPECT_EQ(ERR_INVALID_PARAMETER, tree.ChangeBlockNumber(d1, fat->GetTotalSectors(), 0));
  EXPECT_EQ(ERR_BLOCK_EXISTS, tree.MoveDirectoryCluster(2, 3, true, true, false, nullptr));
  EXPECT_TRUE(tree.HasBlock(d1));
  EXPECT_TRUE(tree.GetDirClusterMap()->IsSet(2));
  EXPECT_EQ(before, zktest::FileChecksum(image));

  // A sound move: D1 to cluster 100 rewrites its entry in the root, its "." and D2's "..".
  std::vector<FAT_DIR_BLOCKS::LOCATION> at;
  ASSERT_EQ(ZK_OK, tree.MoveDirectoryCluster(2, 100, false, true, false, &at));
  EXPECT_EQ(3u, at.size());
  // Cluster 100 is 98 clusters past cluster 2, and each is one sector.
  EXPECT_TRUE(tree.HasBlock(l.firstDataSector + 98));
  EXPECT_EQ(nullptr, tree.FindFirstEntryByCluster(2));
  int found = 0;
  // The dot entries are listed as well, so the new number turns up three times, and the old one
  // must be gone altogether.
  for (FAT_DIR_ENTRY* x = tree.FindFirstEntryByCluster(100); x; x = tree.FindNextEntryByCluster(100, false)) ++found;
  EXPECT_EQ(3, found);
}

TEST(StartClustList, ShortcutsFollowEveryThousandthNode) {
  StartClustList list;
  // Fills the list with the even clusters 10 to 2008, each with its index as block number, so a
  // lookup can be checked against i and odd numbers are known to be absent.
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(ZK_OK, list.AddToList(2 * i + 10, i, 0, true, false));
  EXPECT_EQ(1u, list.GetShortcutCount());
  // Cluster 5 sorts before 10, so every existing node moves back one place and cluster 2008
  // becomes the 1,001st, the one that needs a second shortcut.
  ASSERT_EQ(ZK_OK, list.AddToList(5, 5000, 1, false, true));  // the 1,001st node, at the head
  EXPECT_EQ(2u, list.GetShortcutCount());
  // Every lookup still finds its node after the shortcuts moved.
  std::uint32_t block = 0, index = 0;
  // The step of 37 reaches 999 exactly (27 * 37), so both the first and the last of the original
  // nodes are among those looked up.
  for (std::uint32_t i = 0; i < 1000; i += 37) {
    ASSERT_EQ(ZK_OK, list.FindCluster(2 * i + 10, &block, &index)) << i;
    EXPECT_EQ(i, block);
  }
  list.RemoveCluster(5);
  EXPECT_EQ(1u, list.GetShortcutCount());
  EXPECT_EQ(ERR_START_CLUSTER_NOT_IN_LIST, list.FindCluster(5, &block, &index));
  // 11 falls between the listed 10 and 12, so the search has to stop at a gap as well as before
  // the head.
  EXPECT_EQ(ERR_START_CLUSTER_NOT_IN_LIST, list.FindCluster(11, &block, &index));
}

TEST(StartClustList, CrossLinksAreFoundTogether) {
  StartClustList list;
  ASSERT_EQ(ZK_OK, list.AddToList(40, 1, 0, true, false));
  ASSERT_EQ(ZK_OK, list.AddToList(30, 2, 3, true, false));
  ASSERT_EQ(ZK_OK, list.AddToList(40, 3, 5, true, false));
  ASSERT_EQ(ZK_OK, list.AddToList(35, 4, 1, false, true));
  std::uint32_t block = 0, index = 0;
  std::set<std::uint32_t> blocks;
  // FindCluster gives the first node of cluster 40 and FindNextCluster the further ones, until a
  // result other than ZK_OK ends the loop. The set leaves the order of the two open.
  for (ZKRESULT r = list.FindCluster(40, &block, &index); r == ZK_OK; r = list.FindNextCluster(40, &block, &index))
    blocks.insert(block);
  EXPECT_EQ((std::set<std::uint32_t>{1, 3}), blocks);
  EXPECT_EQ(2u, list.MaxDuplicates());
  ASSERT_EQ(ZK_OK, list.ChangeCluster(40, 20));
  EXPECT_EQ(ZK_OK, list.FindCluster(20, &block, &index));
  // 20 is lower than 30 and 35, so the changed node must also move to the front to keep the list
  // sorted.
  EXPECT_EQ(20u, list.GetHead()->cluster);
  EXPECT_EQ(ZK_OK, list.FirstDir(&block, &index));
  // Only cluster 35 was added with the last argument true, so the directory walk yields block 4
  // and then ends.
  EXPECT_EQ(4u, block);
  EXPECT_EQ(ERR_NO_SUCH_NODE, list.NextDir(&block, &index));
}

}  // namespace
