// The check after a grow of a clean ext2 volume: a grow that moves nothing is judged by what it
// wrote, without the whole check; a grow that moves metadata, or a grown volume damaged where the
// grow wrote, gets the whole check. Judged by e2fsck -fn and every file read back with debugfs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "disk/pi.h"
#include "engine/fs/ext2/ext2_check.h"
#include "engine/fs/ext2/ext2_resize.h"
#include "engine/operations/fs_dispatch.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using ext2test::kPartitionStart;
using ext2test::Quote;
using ext2test::Shell;

class Ext2CheckGrown : public Ext2DiskFixture {
 protected:
  void SetUp() override {
    tree_ = dir_ / "tree";
    Shell("mkdir -p " + Quote(tree_) + " && cd " + Quote(tree_) +
          " && for d in 1 2 3; do mkdir d$d; for f in $(seq 1 30); do"
          " head -c $(( (f * 7919 + d * 104729) % 30000 )) /dev/urandom > d$d/f$f; done; done"
          " && head -c 2M /dev/urandom > big && ln -s d1/f1 link");
  }
  // A disk of diskMiB whose partition (from 1 MiB, partMiB long) holds a volume made from the tree
  // by mke2fs with the options (none: its defaults).
  void MakeVolume(std::uint32_t diskMiB, std::uint32_t partMiB, const std::string& options) {
    image_ = dir_ / "disk.img";
    Shell("rm -f " + Quote(image_) + " && truncate -s " + std::to_string(diskMiB) + "M " + Quote(image_));
    Shell("echo 'size=" + std::to_string(partMiB) + "MiB, type=83' | sfdisk -q " + Quote(image_) + " 2>&1");
    Shell("mke2fs -q -F -t ext2 " + options + " -d " + Quote(tree_) + " -E offset=" +
          std::to_string(kPartitionStart * 512) + " " + Quote(image_) + " " + std::to_string(partMiB * 1024) + "k 2>&1");
  }
  // The grow as a resize of the engine makes it: the note, the check before, the change, the check
  // after. Answers whether the whole check ran after the change, and keeps the note.
  bool Grow(std::uint32_t toMiB) {
    PI* pi = OpenPartition(image_);
    EXPECT_NE(nullptr, pi);
    if (!pi) return true;
    const std::uint32_t sectors = toMiB * 2048;
    const VOLUME_BEFORE_RESIZE before = NoteVolumeBeforeResize(pi, sectors);
    note_ = before.ext2;
    EXPECT_NE(nullptr, note_);
    EXPECT_EQ(ZK_OK, ext2Check(pi, nullptr, 0));
    EXPECT_EQ(ZK_OK, ext2Resize(pi, sectors, 0));
    const std::uint64_t runs = ext2CheckRuns();
    pi->flags &= ~PI_FLAG_CHECKED;
    EXPECT_EQ(ZK_OK, zkCheckFsAfterResize(pi, nullptr, before, true));
    EXPECT_NE(0u, pi->flags & PI_FLAG_CHECKED);
    const bool whole = ext2CheckRuns() != runs;
    zkLibClose();
    return whole;
  }
  // ext2CheckGrown's answer on the volume as the disk now holds it.
  bool Sound() {
    PI* pi = OpenPartition(image_);
    EXPECT_NE(nullptr, pi);
    bool sound = false;
    if (pi && note_) {
      EXPECT_EQ(ZK_OK, ext2CheckGrown(pi, *note_, &sound));
    }
    zkLibClose();
    return sound;
  }
  // e2fsck -fn passes, the volume has the size, and every file reads back equal.
  void ExpectWhole(std::uint32_t partMiB) {
    const std::string part = ExtractPartition(image_);
    int status = -1;
    const std::string out = zktest::RunCommand(ext2test::kSbin + "e2fsck -fn " + Quote(part) + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    const std::string blockSize = Shell("dumpe2fs -h " + Quote(part) + " 2>/dev/null | sed -n 's/^Block size: *//p'");
    const std::string blocks = Shell("dumpe2fs -h " + Quote(part) + " 2>/dev/null | sed -n 's/^Block count: *//p'");
    EXPECT_GE(std::stoull(blocks) * std::stoull(blockSize), (partMiB - 1) * 1048576ull);
    const std::string back = dir_ / "back";
    Shell("rm -rf " + Quote(back) + " && mkdir " + Quote(back) + " && debugfs -R 'rdump / " + back + "' " + Quote(part) +
          " >/dev/null 2>&1");
    Shell("rm -rf " + Quote(back + "/lost+found") + " && diff -r --no-dereference " + Quote(tree_) + " " + Quote(back) +
          " 2>&1");
  }
  // Runs debugfs -w with the requests over the partition and writes it back.
  void Debugfs(const std::string& requests) {
    const std::string part = ExtractPartition(image_);
    Shell("printf '" + requests + "' > " + Quote(dir_ / "cmd") + " && debugfs -w -f " + Quote(dir_ / "cmd") + " " +
          Quote(part) + " >/dev/null 2>&1");
    Shell("dd if=" + Quote(part) + " of=" + Quote(image_) + " bs=512 seek=" + std::to_string(kPartitionStart) +
          " conv=notrunc status=none");
  }
  // A field of the last group as dumpe2fs shows it ("Inode table at "...).
  std::uint64_t LastGroupField(const std::string& field) {
    return std::stoull(Shell("dumpe2fs " + Quote(ExtractPartition(image_)) + " 2>/dev/null | grep '" + field +
                             "' | tail -1 | sed 's/.*" + field + "\\([0-9]*\\).*/\\1/'"));
  }
  // Writes one byte at a byte offset of the partition.
  void Poke(std::uint64_t offset, const std::string& byte) {
    Shell("printf '" + byte + "' | dd of=" + Quote(image_) + " bs=1 seek=" + std::to_string(kPartitionStart * 512ull + offset) +
          " conv=notrunc status=none");
  }

  std::string tree_;
  std::shared_ptr<const EXT2_VOLUME_NOTE> note_;
};

const std::string kBenchFeatures = "-O none,filetype,sparse_super,large_file";

// Grows that write only superblocks, descriptors, bitmaps and new groups are judged without the
// whole check, and the volume is whole.
TEST_F(Ext2CheckGrown, AGrowThatMovesNothingIsNotCheckedWhole) {
  struct Case {
    const char* what;
    std::string options;
    std::uint32_t fromMiB, toMiB;
  } cases[] = {
      {"mke2fs defaults (the resize inode's reserved blocks are dropped)", "", 64, 128},
      {"mke2fs defaults, the descriptor table grows into the reserved blocks", "", 64, 1024},
      {"no reserved descriptor blocks", kBenchFeatures, 64, 128},
      {"no reserved descriptor blocks, 4 KiB blocks", kBenchFeatures + " -b 4096", 64, 128},
      {"less than a group: the last group grows", kBenchFeatures + " -b 1024", 60, 62},
      {"a hundred groups more", kBenchFeatures + " -b 4096 -g 1024", 64, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeVolume(c.toMiB + 2, c.fromMiB, c.options);
    EXPECT_FALSE(Grow(c.toMiB));
    ExpectWhole(c.toMiB);
  }
}

// A grow whose descriptor table needs a block more, without reserved blocks for it, moves bitmaps
// and data out of its way: the whole check judges it.
TEST_F(Ext2CheckGrown, AGrowThatMovesMetadataIsCheckedWhole) {
  MakeVolume(302, 200, kBenchFeatures + " -b 1024");
  EXPECT_TRUE(Grow(300));
  EXPECT_FALSE(Sound());
  ExpectWhole(300);
}

// A grown volume damaged where the grow wrote, or where it must not have written, is handed to the
// whole check. Volume of 1 KiB blocks: 8 groups grown to 16 (group 9 a new one with a superblock
// copy, group 15 the last).
TEST_F(Ext2CheckGrown, DamageWhereTheGrowWroteIsNotSound) {
  MakeVolume(130, 64, kBenchFeatures + " -b 1024");
  EXPECT_FALSE(Grow(128));
  const std::string grown = dir_ / "grown.img";
  Shell("cp " + Quote(image_) + " " + Quote(grown));
  ASSERT_TRUE(Sound());
  const std::uint64_t table = LastGroupField("Inode table at ");
  const std::uint64_t bitmap = LastGroupField("Block bitmap at ");
  const std::uint64_t used = std::stoull(Shell("debugfs -R 'bmap /big 0' " + Quote(ExtractPartition(image_)) + " 2>/dev/null"));
  struct Damage {
    const char* what;
    std::string requests;  // debugfs -w
    std::uint64_t offset;  // else a byte written here
  } damages[] = {
      {"a free block of a new group marked used", "setb 130000\n", 0},
      {"a used block of an old group marked free", "freeb " + std::to_string(used) + "\n", 0},
      {"a new group's free count", "set_bg 12 free_blocks_count 100\n", 0},
      {"the superblock's free count", "ssv free_blocks_count 1000\n", 0},
      {"a new inode table block not zero", "", table * 1024 + 1024 + 77},
      {"the block count of the superblock copy in group 9", "", (9 * 8192 + 1) * 1024ull + 4},
      {"a new group's block bitmap bit of its inode table", "", bitmap * 1024 + 10},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    Shell("cp " + Quote(grown) + " " + Quote(image_));
    if (!d.requests.empty()) Debugfs(d.requests);
    else Poke(d.offset, d.offset == bitmap * 1024 + 10 ? "\\000" : "\\377");
    EXPECT_FALSE(Sound());
  }
}

}  // namespace
