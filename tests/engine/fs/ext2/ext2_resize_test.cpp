// ext2 resize on volumes made by mke2fs from a tree of files, judged by e2fsck -fn, dumpe2fs and
// the files debugfs reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/pi.h"
#include "engine/fs/ext2/ext2_check.h"
#include "engine/fs/ext2/ext2_codes.h"
#include "engine/fs/ext2/ext2_problems.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "engine/fs/ext2/ext2_resize.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using ext2test::kPartitionStart;
using ext2test::Quote;
using ext2test::Shell;

class Ext2Resize : public Ext2DiskFixture {
 protected:
  // A tree of `dirs` directories of `files` files each (sizes from 0 up to 60 blocks, so direct,
  // indirect and, at 1 KiB blocks, double indirect blocks occur), plus one large file.
  void MakeTree(unsigned dirs, unsigned files) {
    tree_ = dir_ / "tree";
    Shell("mkdir -p " + Quote(tree_) + " && cd " + Quote(tree_) + " && for d in $(seq 1 " + std::to_string(dirs) +
          "); do mkdir d$d; for f in $(seq 1 " + std::to_string(files) +
          "); do head -c $(( (f * 7919 + d * 104729) % 61440 )) /dev/urandom > d$d/f$f; done; done"
          " && head -c 400K /dev/urandom > big && ln -s d1/f1 link");
  }
  // A disk of diskMiB whose one partition (from 1 MiB) has partMiB and holds an ext2 volume of its
  // whole size made from the tree.
  PI* Volume(std::uint32_t diskMiB, std::uint32_t partMiB, const std::string& options) {
    image_ = dir_ / "disk.img";
    Shell("rm -f " + Quote(image_) + " && truncate -s " + std::to_string(diskMiB) + "M " + Quote(image_));
    Shell("echo 'size=" + std::to_string(partMiB) + "MiB, type=83' | sfdisk -q " + Quote(image_) + " 2>&1");
    Shell("mke2fs -q -F -t ext2 " + ext2test::kFixtureFeatures + " " + options + " -d " + Quote(tree_) +
          " -E offset=" + std::to_string(kPartitionStart * 512) + " " + Quote(image_) + " " +
          std::to_string(partMiB * 1024) + "k 2>&1");
    return OpenPartition(image_);
  }
  // Removes some files with debugfs, so that the free space lies in the low groups and used
  // inodes in the high ones.
  void RemoveFiles(const std::string& names) {
    const std::string part = ExtractPartition(image_);
    Shell("cd " + Quote(tree_) + " && for n in " + names + "; do echo \"rm /$n\"; done > " + Quote(dir_ / "rm.cmd") +
          " && debugfs -w -f " +
          Quote(dir_ / "rm.cmd") + " " + Quote(part) + " >/dev/null 2>&1");
    Shell("dd if=" + Quote(part) + " of=" + Quote(image_) + " bs=512 seek=" + std::to_string(kPartitionStart) +
          " conv=notrunc status=none");
    Shell("cd " + Quote(tree_) + " && rm -f " + names);
  }
  // e2fsck -fn passes and every file of the tree reads back equal.
  void ExpectWhole(std::uint64_t blocks) {
    const std::string part = ExtractPartition(image_);
    int status = -1;
    const std::string out = zktest::RunCommand(ext2test::kSbin + "e2fsck -fn " + Quote(part) + " 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    const std::string header = Shell("dumpe2fs -h " + Quote(part) + " 2>/dev/null");
    EXPECT_NE(std::string::npos, header.find("Block count:              " + std::to_string(blocks) + "\n")) << header;
    ExpectBackupsAgree(part, blocks);
    const std::string back = dir_ / "back";
    Shell("rm -rf " + Quote(back) + " && mkdir " + Quote(back) + " && debugfs -R 'rdump / " + back + "' " + Quote(part) +
          " >/dev/null 2>&1");
    Shell("rm -rf " + Quote(back + "/lost+found") + " && diff -r --no-dereference " + Quote(tree_) + " " + Quote(back) +
          " 2>&1");
  }
  // Every backup superblock names the new size, and the check taking the first one as its
  // superblock (as it does when the primary one is lost) finds the volume whole.
  void ExpectBackupsAgree(const std::string& part, std::uint64_t blocks) {
    std::string blockSize = Shell("dumpe2fs -h " + Quote(part) + " 2>/dev/null | sed -n 's/^Block size: *//p'");
    while (!blockSize.empty() && blockSize.back() == '\n') blockSize.pop_back();
    const std::string backups =
        Shell("dumpe2fs " + Quote(part) + " 2>/dev/null | sed -n 's/.*Backup superblock at \\([0-9]*\\).*/\\1/p'");
    std::vector<std::string> at;
    for (std::size_t from = 0, end; (end = backups.find('\n', from)) != std::string::npos; from = end + 1)
      at.push_back(backups.substr(from, end - from));
    if (at.empty()) return;  // a volume of one group
    for (const std::string& b : at) {
      const std::string copy = Shell("dumpe2fs -h -o superblock=" + b + " -o blocksize=" + blockSize + " " + Quote(part) +
                                     " 2>/dev/null | sed -n 's/^Block count: *//p'");
      EXPECT_EQ(std::to_string(blocks) + "\n", copy) << "the backup superblock at " << b;
    }
    int status = -1;
    const std::string out = zktest::RunCommand(ext2test::kSbin + "e2fsck -fn -b " + at.front() + " -B " + blockSize +
                                                   " " + Quote(part) + " 2>&1",
                                               &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("/" + std::to_string(blocks) + " blocks")) << out;
  }
  std::uint64_t BlockCount() {
    return std::stoull(Shell("dumpe2fs -h " + Quote(ExtractPartition(image_)) +
                             " 2>/dev/null | sed -n 's/^Block count: *//p'"));
  }

  std::string tree_;
};

TEST_F(Ext2Resize, GrowKeepsEveryFile) {
  struct Case {
    const char* what;
    std::string options;
    std::uint32_t fromMiB, toKiB;
    std::uint64_t blocks;  // block count after the resize
    std::uint32_t fillerMiB = 0;  // one more file of that size
    bool staleTail = false;       // the disk beyond the partition holds old random bytes
  } cases[] = {
      // 1 KiB blocks: 32 descriptors a block, 8 MiB a group. 128 -> 512 MiB crosses from one
      // descriptor block to two, so bitmaps (and data) in every group with a superblock copy move.
      {"1 KiB blocks, twice the size", "-b 1024", 64, 128 * 1024, 131072},
      {"1 KiB blocks, across a descriptor block", "-b 1024", 200, 300 * 1024, 307200},
      // Full groups: the bitmaps that make room for the second descriptor block take data blocks.
      {"1 KiB blocks, full, across a descriptor block", "-b 1024", 200, 300 * 1024, 307200, 24},
      // From one descriptor block to four: the inode tables of the groups with a superblock copy
      // move too.
      {"1 KiB blocks, three more descriptor blocks", "-b 1024", 200, 900 * 1024, 921600, 24},
      {"4 KiB blocks, twice the size", "-b 4096", 64, 128 * 1024, 32768},
      // 4 KiB blocks hold 128 descriptors; 4 MiB groups reach that at 512 MiB.
      {"4 KiB blocks, across a descriptor block", "-b 4096 -g 1024", 400, 600 * 1024, 153600},
      {"1 KiB blocks, a last group too small is left out", "-b 1024", 64, 128 * 1024 + 100, 131073},
      // The new groups' inode tables are zeroed where they do not read as zeros: old bytes there
      // would read as inodes.
      {"4 KiB blocks, over old bytes beyond the partition", "-b 4096 -g 1024", 64, 128 * 1024, 32768, 0, true},
      {"1 KiB blocks, over old bytes beyond the partition", "-b 1024", 64, 128 * 1024, 131072, 0, true},
  };
  MakeTree(6, 25);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shell("rm -f " + Quote(tree_ + "/filler"));
    if (c.fillerMiB) Shell("head -c " + std::to_string(c.fillerMiB) + "M /dev/urandom > " + Quote(tree_ + "/filler"));
    PI* pi = Volume(c.toKiB / 1024 + 2, c.fromMiB, c.options);
    ASSERT_NE(nullptr, pi);
    if (c.staleTail)
      Shell("head -c " + std::to_string(c.toKiB / 1024 + 1 - c.fromMiB) + "M /dev/urandom | dd of=" + Quote(image_) +
            " bs=1M seek=" + std::to_string(c.fromMiB + 1) + " conv=notrunc status=none");
    ASSERT_EQ(ZK_OK, ext2Resize(pi, c.toKiB * 2, 0));
    EXPECT_EQ(c.toKiB * 2, pi->sectorCount);
    zkLibClose();
    ExpectWhole(c.blocks);
  }
}

// A grow waits on the disk a fixed few times, however many groups it adds and files the volume
// holds: the record; the mark with the new size; the new inode tables with the journal; the
// commit; the new layout's copies; its primary superblock; the type given back. A grow whose
// descriptor table grows into the groups' bitmaps and tables moves them in steps of its own
// first, a sync each.
TEST_F(Ext2Resize, AGrowSyncsAFewTimesWhateverItsSize) {
  struct Case {
    const char* what;
    std::string options;
    std::uint32_t fromMiB, toKiB;
    std::uint64_t blocks;
    std::uint64_t syncs;  // at most
  } cases[] = {
      {"4 KiB blocks, 16 groups more", "-b 4096 -g 1024", 64, 128 * 1024, 32768, 7},
      {"4 KiB blocks, 104 groups more", "-b 4096 -g 1024", 64, 480 * 1024, 122880, 7},
      {"1 KiB blocks, three more descriptor blocks", "-b 1024", 200, 900 * 1024, 921600, 10},
  };
  MakeTree(6, 25);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PI* pi = Volume(c.toKiB / 1024 + 2, c.fromMiB, c.options);
    ASSERT_NE(nullptr, pi);
    const std::uint64_t before = DiskSyncCount();
    ASSERT_EQ(ZK_OK, ext2Resize(pi, c.toKiB * 2, 0));
    EXPECT_LE(DiskSyncCount() - before, c.syncs);
    zkLibClose();
    ExpectWhole(c.blocks);
  }
}

constexpr std::uint64_t kShrinkSyncs = 12;

TEST_F(Ext2Resize, ShrinkMovesDataAndRenumbersInodes) {
  MakeTree(8, 30);
  // Few inodes a group, so that the files' inodes fill several groups; removing the first
  // directories' files frees the low groups.
  struct Case {
    const char* what;
    std::string options;
    std::uint32_t fromMiB, toMiB;
  } cases[] = {
      {"1 KiB blocks, inodes renumbered", "-b 1024 -N 512", 96, 40},
      {"4 KiB blocks, inodes renumbered", "-b 4096 -g 1024 -N 512", 192, 64},
      {"1 KiB blocks, across a descriptor block", "-b 1024", 300, 200},
      {"4 KiB blocks, across a descriptor block", "-b 4096 -g 1024", 600, 400},
  };
  bool removed = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PI* pi = Volume(c.fromMiB + 2, c.fromMiB, c.options);
    ASSERT_NE(nullptr, pi);
    if (!removed) {
      zkLibClose();
      RemoveFiles("d1/* d2/* d3/*");
      removed = true;
      pi = OpenPartition(image_);
      ASSERT_NE(nullptr, pi);
    }
    const std::uint64_t syncs = DiskSyncCount();
    ASSERT_EQ(ZK_OK, ext2Resize(pi, c.toMiB * 2048, 0));
    EXPECT_EQ(c.toMiB * 2048, pi->sectorCount);
    // However much it moves and renumbers, a shrink waits on the disk a fixed few times: the
    // record; the mark; the moved data; the inodes that name it; the rest with the journal; the
    // commit; the new layout and its primary superblock; the cut; the record cleared from the
    // copies and from the primary superblock; the type given back.
    EXPECT_LE(DiskSyncCount() - syncs, kShrinkSyncs);
    zkLibClose();
    ExpectWhole(BlockCount());

    // On to the smallest size the host's resizer estimates for this volume.
    const std::uint64_t minimum = std::stoull(Shell(
        "resize2fs -P " + Quote(ExtractPartition(image_)) + " 2>/dev/null | sed -n 's/^Estimated minimum size.*: //p'"));
    const std::uint32_t blockSectors = c.options.find("4096") != std::string::npos ? 8 : 2;
    pi = OpenPartition(image_);
    ASSERT_NE(nullptr, pi);
    ASSERT_EQ(ZK_OK, ext2Resize(pi, static_cast<std::uint32_t>(minimum * blockSectors), 0));
    zkLibClose();
    ExpectWhole(minimum);
  }
}

}  // namespace

namespace {

// Sizes a resize does not take change nothing on the disk: the same block count, fewer inodes than
// are in use, less than one group's metadata.
TEST_F(Ext2Resize, RefusedOrUnchangedSizesWriteNothing) {
  MakeTree(4, 30);
  struct Case {
    const char* what;
    std::uint32_t sectors;
    ZKRESULT result;
  } cases[] = {
      {"the same blocks, one sector more", 32 * 2048 + 1, ZK_OK},
      {"fewer inodes than in use", 8 * 2048, ERR_EXT2_NO_ROOM},
      {"less than one group's metadata", 40, ERR_EXT2_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 32 MiB, 1 KiB blocks, 256 inodes: 64 a group, about 140 in use.
    PI* pi = Volume(34, 32, "-b 1024 -N 256");
    ASSERT_NE(nullptr, pi);
    zkLibClose();
    const std::string before = Shell("md5sum < " + Quote(image_));
    pi = OpenPartition(image_);
    ASSERT_NE(nullptr, pi);
    EXPECT_EQ(c.result, ext2Resize(pi, c.sectors, 0));
    zkLibClose();
    EXPECT_EQ(before, Shell("md5sum < " + Quote(image_)));
  }
}

}  // namespace

namespace {

// Volumes as mke2fs makes them with its defaults (attribute blocks, the resize inode's reserved
// descriptor blocks, hashed directories): a directory of 400 names is an indexed one, and files
// carry attributes too large for their inodes, in blocks of their own. Grown and shrunk, every
// file, every attribute and the index stay; the reserved blocks are left out of the new layout.
TEST_F(Ext2Resize, DefaultFeaturesOfMke2fsGrowAndShrink) {
  MakeTree(6, 25);
  Shell("cd " + Quote(tree_) + " && mkdir names && for n in $(seq 1 400); do echo $n > names/name-with-a-long-tail-$n; done");
  const std::string value = dir_ / "value";
  Shell("head -c 600 /dev/zero | tr '\\0' v > " + Quote(value));
  const std::vector<std::string> carriers = {"d5/f3", "d6/f7", "d6/f20", "big"};
  auto volume = [&](std::uint32_t diskMiB, std::uint32_t partMiB) {
    image_ = dir_ / "disk.img";
    Shell("rm -f " + Quote(image_) + " && truncate -s " + std::to_string(diskMiB) + "M " + Quote(image_));
    Shell("echo 'size=" + std::to_string(partMiB) + "MiB, type=83' | sfdisk -q " + Quote(image_) + " 2>&1");
    const std::string part = dir_ / "made.img";
    Shell("rm -f " + Quote(part) + " && truncate -s " + std::to_string(partMiB) + "M " + Quote(part) +
          " && mkfs.ext2 -q -d " + Quote(tree_) + " " + Quote(part));
    // mke2fs fills directories unindexed; the check's directory pass indexes the large one.
    Shell("e2fsck -fyD " + Quote(part) + " >/dev/null 2>&1; true");
    std::string cmds;
    for (const std::string& f : carriers) cmds += "ea_set -f " + value + " /" + f + " user.note\n";
    Shell("printf '" + cmds + "' > " + Quote(dir_ / "ea.cmd") + " && debugfs -w -f " + Quote(dir_ / "ea.cmd") + " " +
          Quote(part) + " >/dev/null 2>&1");
    Shell("dd if=" + Quote(part) + " of=" + Quote(image_) + " bs=512 seek=" + std::to_string(kPartitionStart) +
          " conv=notrunc status=none && rm " + Quote(part));
  };
  auto expectAttributes = [&]() {
    const std::string part = ExtractPartition(image_);
    const std::string want = Shell("cat " + Quote(value));
    for (const std::string& f : carriers)
      EXPECT_EQ(want, Shell("debugfs -R 'ea_get -f /dev/stdout /" + f + " user.note' " + Quote(part) + " 2>/dev/null"))
          << f;
    EXPECT_NE(std::string::npos, Shell("debugfs -R 'stat /names' " + Quote(part) + " 2>&1").find("Flags: 0x1000"));
    const std::string features = Shell("dumpe2fs -h " + Quote(part) + " 2>/dev/null | grep '^Filesystem features'");
    EXPECT_NE(std::string::npos, features.find("ext_attr")) << features;
    EXPECT_NE(std::string::npos, features.find("dir_index")) << features;
  };
  volume(130, 64);
  {
    const std::string features =
        Shell("dumpe2fs -h " + Quote(ExtractPartition(image_)) + " 2>/dev/null | grep '^Filesystem features'");
    ASSERT_NE(std::string::npos, features.find("resize_inode")) << features;
    expectAttributes();
  }
  SCOPED_TRACE("grown to 128 MiB");
  PI* pi = OpenPartition(image_);
  ASSERT_NE(nullptr, pi);
  ASSERT_EQ(ZK_OK, ext2Resize(pi, 128 * 2048, 0));
  zkLibClose();
  ExpectWhole(BlockCount());
  expectAttributes();

  // Files of the first directories removed, so that the attribute blocks of the last ones lie
  // beyond the smallest size and move.
  volume(66, 64);
  RemoveFiles("d1/* d2/* d3/*");
  const std::uint64_t minimum = std::stoull(Shell("resize2fs -P " + Quote(ExtractPartition(image_)) +
                                                  " 2>/dev/null | sed -n 's/^Estimated minimum size.*: //p'"));
  const std::string aclBefore = Shell("debugfs -R 'stat /d6/f20' " + Quote(ExtractPartition(image_)) +
                                      " 2>/dev/null | sed -n 's/.*File ACL: \\([0-9]*\\).*/\\1/p'");
  SCOPED_TRACE("shrunk to the least size");
  pi = OpenPartition(image_);
  ASSERT_NE(nullptr, pi);
  ASSERT_EQ(ZK_OK, ext2Resize(pi, static_cast<std::uint32_t>(minimum * 2), 0));
  zkLibClose();
  ExpectWhole(minimum);
  expectAttributes();
  const std::string aclAfter = Shell("debugfs -R 'stat /d6/f20' " + Quote(ExtractPartition(image_)) +
                                     " 2>/dev/null | sed -n 's/.*File ACL: \\([0-9]*\\).*/\\1/p'");
  EXPECT_NE(aclBefore, aclAfter) << "the attribute block was expected to move";
}

}  // namespace

namespace {

// A shrink that gives inodes new numbers takes their extended attributes along: those kept inside
// 256-byte inodes (mkfs.ext2's default) and those in attribute blocks of 128-byte inodes.
TEST_F(Ext2Resize, ShrinkKeepsTheAttributesOfRenumberedInodes) {
  struct Case {
    const char* what;
    std::string features;
  } cases[] = {
      {"256-byte inodes, attributes in the inode", ""},
      {"128-byte inodes, attributes in blocks", "-I 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeTree(8, 30);
    image_ = dir_ / "disk.img";
    Shell("rm -f " + Quote(image_) + " && truncate -s 98M " + Quote(image_));
    Shell("echo 'size=96MiB, type=83' | sfdisk -q " + Quote(image_) + " 2>&1");
    Shell("mke2fs -q -F -t ext2 " + c.features + " -b 1024 -N 512 -d " + Quote(tree_) + " -E offset=" +
          std::to_string(kPartitionStart * 512) + " " + Quote(image_) + " " + std::to_string(96 * 1024) + "k 2>&1");
    RemoveFiles("d1/* d2/* d3/*");
    // Two attributes on every file left, one short and one longer.
    std::string part = ExtractPartition(image_);
    Shell("cd " + Quote(tree_) + " && for f in d*/f*; do echo \"ea_set /$f user.short s-$f\"; "
          "echo \"ea_set /$f user.longer a-longer-value-for-$f\"; done > " + Quote(dir_ / "ea.cmd") + " && debugfs -w -f " +
          Quote(dir_ / "ea.cmd") + " " + Quote(part) + " >/dev/null 2>&1 && dd if=" + Quote(part) + " of=" +
          Quote(image_) + " bs=512 seek=" + std::to_string(kPartitionStart) + " conv=notrunc status=none");
    const std::string listCommands = dir_ / "list.cmd";
    Shell("cd " + Quote(tree_) + " && for f in d*/f*; do echo \"ea_list /$f\"; done > " + Quote(listCommands));
    const std::string before = Shell("debugfs -f " + Quote(listCommands) + " " + Quote(part) + " 2>/dev/null");
    ASSERT_EQ(300u, [&] {
      std::size_t n = 0;
      for (std::size_t at = before.find("user."); at != std::string::npos; at = before.find("user.", at + 1)) ++n;
      return n;
    }());
    const std::string inodesBefore = Shell("debugfs -R 'ls -p /d8' " + Quote(part) + " 2>/dev/null");

    PI* pi = OpenPartition(image_);
    ASSERT_NE(nullptr, pi);
    ASSERT_EQ(ZK_OK, ext2Resize(pi, 40 * 2048, 0));
    zkLibClose();
    ExpectWhole(BlockCount());
    part = ExtractPartition(image_);
    EXPECT_NE(inodesBefore, Shell("debugfs -R 'ls -p /d8' " + Quote(part) + " 2>/dev/null"))
        << "the last directory's inodes were expected to get new numbers";
    EXPECT_EQ(before, Shell("debugfs -f " + Quote(listCommands) + " " + Quote(part) + " 2>/dev/null"));
    Shell("rm -rf " + Quote(tree_));
  }
}

// A check that would repair before a resize first makes sure it can: a volume with blocks claimed
// twice (or named outside the volume), which it does not repair, is refused with the disk as it
// was, though the same volume also holds damage it would mend.
TEST_F(Ext2Resize, CheckBeforeAResizeRefusesWithoutWriting) {
  struct Case {
    const char* what;
    std::string damage;  // debugfs -w commands
    ZKRESULT result;
  } cases[] = {
      {"a block claimed by two files", "sif /d2/f9 block[0] BLOCK\nsif /d3/f4 size 1\n", ERR_EXT2_CORRUPT},
      {"a block beyond the volume", "sif /d2/f9 block[1] 99999999\nsif /d3/f4 size 1\n", 1212},  // illegal block
  };
  MakeTree(4, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PI* pi = Volume(34, 32, "-b 1024");
    ASSERT_NE(nullptr, pi);
    zkLibClose();
    std::string part = ExtractPartition(image_);
    const std::string shared = Shell("debugfs -R 'bmap /d2/f10 0' " + Quote(part) + " 2>/dev/null | tr -d '\\n'");
    std::string damage = c.damage;
    if (const auto at = damage.find("BLOCK"); at != std::string::npos) damage.replace(at, 5, shared);
    Shell("printf '" + damage + "' > " + Quote(dir_ / "damage.cmd") + " && debugfs -w -f " + Quote(dir_ / "damage.cmd") +
          " " + Quote(part) + " >/dev/null 2>&1 && dd if=" + Quote(part) + " of=" + Quote(image_) + " bs=512 seek=" +
          std::to_string(kPartitionStart) + " conv=notrunc status=none");
    const std::string before = Shell("md5sum < " + Quote(image_));
    pi = OpenPartition(image_);
    ASSERT_NE(nullptr, pi);
    EXPECT_EQ(c.result, ext2Check(pi, nullptr, 1));
    EXPECT_EQ(32u * 2048, pi->sectorCount);
    zkLibClose();
    EXPECT_EQ(before, Shell("md5sum < " + Quote(image_)));
  }
}

}  // namespace

namespace {

// A volume whose superblock still carries the free counts of a time it held much less, as the
// host's driver leaves one it had mounted (e2fsck -fn takes no exception to them): the free space
// is counted from the bitmaps, and a shrink below what the bitmaps hold is refused before its
// first write.
TEST_F(Ext2Resize, StaleSuperblockCountsAreNotTrusted) {
  MakeTree(4, 30);
  Shell("head -c 20M /dev/urandom > " + Quote(tree_ + "/large"));
  PI* pi = Volume(34, 32, "-b 1024");
  ASSERT_NE(nullptr, pi);
  zkLibClose();
  std::string part = ExtractPartition(image_);
  // "N/M blocks": the blocks in use as e2fsck counts them while the counts are right (it prints
  // the superblock's own counts after a check that may not write).
  const std::string sound = Shell(ext2test::kSbin + "e2fsck -fn " + Quote(part) + " 2>&1");
  const std::uint64_t usedBlocks =
      std::stoull(Shell("echo '" + sound + "' | sed -n 's|.* \\([0-9]*\\)/[0-9]* blocks$|\\1|p'"));
  const std::string total = Shell("dumpe2fs -h " + Quote(part) + " 2>/dev/null | sed -n 's/^Block count: *//p'");
  const std::string inodes = Shell("dumpe2fs -h " + Quote(part) + " 2>/dev/null | sed -n 's/^Inode count: *//p'");
  Shell("debugfs -w -R 'ssv free_blocks_count " + std::to_string(std::stoul(total) - 1000) + "' " + Quote(part) +
        " >/dev/null 2>&1 && debugfs -w -R 'ssv free_inodes_count " + std::to_string(std::stoul(inodes) - 11) + "' " +
        Quote(part) + " >/dev/null 2>&1 && dd if=" + Quote(part) + " of=" + Quote(image_) + " bs=512 seek=" +
        std::to_string(kPartitionStart) + " conv=notrunc status=none");
  part = ExtractPartition(image_);
  int status = -1;
  const std::string fsck = zktest::RunCommand(ext2test::kSbin + "e2fsck -fn " + Quote(part) + " 2>&1", &status);
  ASSERT_EQ(0, status) << fsck;

  const std::string before = Shell("md5sum < " + Quote(image_));
  pi = OpenPartition(image_);
  ASSERT_NE(nullptr, pi);
  std::uint32_t freeSectors = 0;
  ASSERT_EQ(ZK_OK, ext2EstimateFilesAndFreeSects(pi, &freeSectors));
  EXPECT_EQ((std::stoull(total) - usedBlocks) * 2, freeSectors);
  // Half the blocks in use: a size the superblock's counts would allow.
  EXPECT_EQ(ERR_EXT2_NO_ROOM, ext2Resize(pi, static_cast<std::uint32_t>(usedBlocks), 0));
  zkLibClose();
  EXPECT_EQ(before, Shell("md5sum < " + Quote(image_)));
}

}  // namespace
