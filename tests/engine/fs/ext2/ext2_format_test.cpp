// ext2 format on partitions of sfdisk-default disks, judged by e2fsck, dumpe2fs and blkid.
#include <gtest/gtest.h>

#include <string>

#include "disk/drive_info.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"
#include "tests/support/image_file.h"
#include "tests/support/run_command.h"

namespace {

using ext2test::kPartitionStart;
using ext2test::Quote;
using ext2test::Shell;

class Ext2Format : public Ext2DiskFixture {
 protected:
  // A disk of the given size whose bytes are a pattern (so nothing is zero by chance), with one
  // Linux partition from 1 MiB to the end.
  PI* PatternDisk(std::uint64_t sectors, const std::string& script = "type=83") {
    image_ = dir_ / "format.img";
    zktest::MakeImage(image_, sectors, true);
    Shell("echo " + Quote(script) + " | sfdisk -q " + Quote(image_) + " 2>&1");
    return OpenPartition(image_);
  }
  // e2fsck -fn on the partition: its exit status, with its output for the failure message.
  int Check(std::string* output) {
    int status = -1;
    *output = zktest::RunCommand(ext2test::kSbin + "e2fsck -fn " + Quote(ExtractPartition(image_)) + " 2>&1", &status);
    return status;
  }
  std::string Dump(const std::string& option) {
    return Shell("dumpe2fs " + option + " " + Quote(ExtractPartition(image_, "dump.img")) + " 2>/dev/null");
  }
  // A number of dumpe2fs -h's header, 0 when it has no such field.
  unsigned long HeaderField(const std::string& name) {
    const std::string header = Dump("-h");
    const std::size_t at = header.find(name + ":");
    return at == std::string::npos ? 0ul : std::stoul(header.substr(header.find_first_not_of(' ', at + name.size() + 1)));
  }
  void FailSectors(PI* pi, std::initializer_list<std::uint32_t> relative) {
    for (std::uint32_t s : relative) InjectSectorFault(pi->disk->unit, pi->startSector + s, DISK_FAULT::Read);
  }
};

TEST_F(Ext2Format, NewVolumesPassTheChecker) {
  struct Case {
    std::uint64_t diskSectors;
    std::uint32_t blocks;  // the library leaves out a last group too small for its metadata
    const char* what;
  } cases[] = {
      {10240, 4096, "one small group"},
      {2048 + 16384, 8192, "exactly one full group"},
      {2048 + 16384 + 300, 8193, "a last group too small to keep"},
      {2048 + 81920 + 7, 40961, "five groups with backups, odd sector count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PI* pi = PatternDisk(c.diskSectors);
    ASSERT_NE(nullptr, pi);
    std::uint32_t madeFree = 0;
    ASSERT_EQ(ZK_OK, ext2Format(pi, "new volume", 0, &madeFree));
    const std::uint32_t madeInodes = pi->estimateWord;
    EXPECT_EQ(FS_UNFORMATTED, pi->fsCode);  // the caller records the new type
    EXPECT_EQ(2u, pi->clusterSectors);
    EXPECT_EQ(nullptr, pi->fileSystem);
    std::string out;
    EXPECT_EQ(0, Check(&out)) << out;
    const std::string header = Dump("-h");
    EXPECT_NE(std::string::npos, header.find("Block count:              " + std::to_string(c.blocks) + "\n")) << header;
    EXPECT_NE(std::string::npos, header.find("Block size:               1024\n"));
    EXPECT_EQ("new volume\n", Shell("blkid -p -o value -s LABEL " + Quote(ExtractPartition(image_)) + " 2>/dev/null"));
    EXPECT_EQ("", Dump("-b"));

    // The counts the format reported are those its bitmaps hold on the disk.
    pi->fsCode = FS_EXT2;
    std::uint32_t readFree = 0;
    pi->estimateWord = 0;
    ASSERT_EQ(ZK_OK, ext2EstimateFilesAndFreeSects(pi, &readFree));
    EXPECT_EQ(readFree, madeFree);
    EXPECT_EQ(pi->estimateWord, madeInodes);
    EXPECT_EQ(11u, madeInodes);  // the reserved inodes and lost+found

    // The engine reads back what it made: lost+found of 12 blocks, nothing else.
    FILESYSTEM* fs = nullptr;
    ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, 0));
    auto* v = dynamic_cast<EXT2_FILESYSTEM*>(fs);
    ASSERT_EQ(ZK_OK, v->Init());
    std::vector<std::string> names;
    std::uint64_t lostFoundSize = 0;
    ASSERT_EQ(ZK_OK, v->ListEntries("/", [&](const EXT2_DIR_ENTRY& e) {
      names.push_back(e.name);
      if (e.name == "lost+found") lostFoundSize = e.size;
      return ZK_OK;
    }));
    EXPECT_EQ((std::vector<std::string>{".", "..", "lost+found"}), names);
    EXPECT_EQ(12u * 1024, lostFoundSize);
    v->UnInit();
    CloseFileSystem(fs);
    zkLibClose();
  }
}

TEST_F(Ext2Format, BadSectorsOutsideThePrimaryAreaBecomeBadBlocks) {
  PI* pi = PatternDisk(2048 + 81920);  // 40960 blocks: groups 0 to 4, backups in 1 and 3
  ASSERT_NE(nullptr, pi);
  // Sector 1 (block 0, the boot block), block 8193 (group 1's backup superblock), block 16385
  // (where group 2 would keep a copy, but keeps data blocks), a data block of group 2 (two
  // sectors of one block) and the last sector.
  FailSectors(pi, {1, 16386, 16387, 32770, 2 * 17000, 2 * 17000 + 1, pi->sectorCount - 1});
  std::uint32_t madeFree = 0;
  ASSERT_EQ(ZK_OK, ext2Format(pi, "twenty characters ab", 1, &madeFree));
  ClearDiskFaults();
  std::string out;
  EXPECT_EQ(0, Check(&out)) << out;
  // The free count the format reported leaves the bad blocks out, as its bitmaps do.
  pi->fsCode = FS_EXT2;
  std::uint32_t readFree = 0;
  ASSERT_EQ(ZK_OK, ext2EstimateFilesAndFreeSects(pi, &readFree));
  EXPECT_EQ(readFree, madeFree);
  EXPECT_EQ("8193\n16385\n17000\n" + std::to_string(pi->sectorCount / 2 - 1) + "\n", Dump("-b"));
  EXPECT_EQ("twenty character\n", Shell("blkid -p -o value -s LABEL " + Quote(ExtractPartition(image_)) + " 2>/dev/null"));
}

TEST_F(Ext2Format, RefusalsLeaveTheReasonAsTheResult) {
  {
    SCOPED_TRACE("bad sector in the primary descriptors");
    PI* pi = PatternDisk(2048 + 81920);
    ASSERT_NE(nullptr, pi);
    FailSectors(pi, {5});  // block 2
    EXPECT_EQ(ERR_EXT2_LIBRARY, ext2Format(pi, nullptr, 1));
    EXPECT_EQ(nullptr, pi->fileSystem);
    // Nothing of the half-made layout was written.
    const auto data = zktest::ReadFileRange(image_, std::uint64_t{kPartitionStart} * 512, 64 * 512);
    EXPECT_EQ(zktest::PatternSectors(kPartitionStart, 64), data);
    ClearDiskFaults();
    zkLibClose();
  }
  {
    SCOPED_TRACE("too small for a group");
    PI* pi = PatternDisk(10240, "start=2048,size=40,type=83");
    ASSERT_NE(nullptr, pi);
    EXPECT_EQ(ERR_EXT2_TOO_SMALL, ext2Format(pi, nullptr, 0));
  }
}

// On a disk that reads as zeros the inode tables are only read: the format writes far less than
// the tables' size, and the checker still finds every inode free.
TEST_F(Ext2Format, InodeTablesThatReadAsZerosAreNotWrittenAgain) {
  image_ = dir_ / "zeros.img";
  zktest::MakeImage(image_, 2048 + 81920, false);
  Shell("echo type=83 | sfdisk -q " + Quote(image_) + " 2>&1");
  PI* pi = OpenPartition(image_);
  ASSERT_NE(nullptr, pi);
  const std::uint64_t before = SectorsWrittenCount();
  ASSERT_EQ(ZK_OK, ext2Format(pi, "zeros", 0));
  const std::uint64_t written = SectorsWrittenCount() - before;
  zkLibClose();
  std::string out;
  EXPECT_EQ(0, Check(&out)) << out;
  const std::string header = Dump("-h");
  const auto field = [&](const std::string& name) {
    const std::size_t at = header.find(name + ":");
    return at == std::string::npos ? 0ul : std::stoul(header.substr(header.find_first_not_of(' ', at + name.size() + 1)));
  };
  const std::uint64_t tableSectors = std::uint64_t{field("Inode blocks per group")} * 2 * 5;
  ASSERT_GT(tableSectors, 0u) << header;
  EXPECT_LT(written, tableSectors / 2) << "sectors written: " << written;
}

// Over old bytes the inode tables are neither read back nor sent zeros: the disk zeroes them (a
// hole of the image file), and the checker finds every inode free.
TEST_F(Ext2Format, InodeTablesOverOldDataAreZeroedWithoutBeingReadOrWritten) {
  PI* pi = PatternDisk(2048 + 81920);
  ASSERT_NE(nullptr, pi);
  const std::uint64_t read = SectorsReadCount(), written = SectorsWrittenCount(), zeroed = SectorsZeroedCount();
  ASSERT_EQ(ZK_OK, ext2Format(pi, "old data", 0));
  const std::uint64_t readNow = SectorsReadCount(), writtenNow = SectorsWrittenCount(), zeroedNow = SectorsZeroedCount();
  zkLibClose();
  std::string out;
  EXPECT_EQ(0, Check(&out)) << out;
  const std::uint64_t tableSectors = std::uint64_t{HeaderField("Inode blocks per group")} * 2 * 5;
  ASSERT_GT(tableSectors, 0u);
  EXPECT_LT(readNow - read, tableSectors / 4);
  EXPECT_LT(writtenNow - written, tableSectors / 2);
  EXPECT_GE(zeroedNow - zeroed, tableSectors);
}

// What a format writes grows with the group count; a large volume gets groups of 128 MiB (blocks
// of 4 KiB) that keep superblock and descriptor copies in groups 0, 1 and the powers of 3, 5 and 7
// only: the 64 groups of 8 GiB write their bitmaps (512 KiB) and 9 copies, not a copy in every
// one of 8192 groups of 8 MiB.
TEST_F(Ext2Format, LargeVolumesWriteTheirBitmapsAndFewCopies) {
  image_ = dir_ / "large.img";
  zktest::MakeImage(image_, 2048 + (8ull << 21), false);
  Shell("echo type=83 | sfdisk -q " + Quote(image_) + " 2>&1");
  PI* pi = OpenPartition(image_);
  ASSERT_NE(nullptr, pi);
  const std::uint64_t written = SectorsWrittenCount();
  ASSERT_EQ(ZK_OK, ext2Format(pi, "large", 0));
  const std::uint64_t bytes = (SectorsWrittenCount() - written) * 512;
  EXPECT_EQ(8u, pi->clusterSectors);
  zkLibClose();
  EXPECT_LT(bytes, 1u << 20);
  const std::string part = dir_ / "part.img";
  Shell("dd if=" + Quote(image_) + " of=" + Quote(part) + " bs=1M skip=1 conv=sparse status=none 2>&1");
  int status = -1;
  const std::string out = zktest::RunCommand(ext2test::kSbin + "e2fsck -fn " + Quote(part) + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  const std::string groups = Shell("dumpe2fs " + Quote(part) + " 2>/dev/null");
  std::size_t copies = 0;
  for (std::size_t at = groups.find("uperblock at"); at != std::string::npos; at = groups.find("uperblock at", at + 1))
    ++copies;
  EXPECT_EQ(9u, copies) << "the primary superblock and 8 copies";
  EXPECT_NE(std::string::npos, groups.find("sparse_super"));
  EXPECT_NE(std::string::npos, groups.find("Block size:               4096\n"));
}

// A format cut at any write, clean or torn, over an old ext2 volume with files: the partition
// then holds the old volume, the new one whole, or no volume a reader finds; never the old
// superblock over the new, half-made structures.
TEST_F(Ext2Format, AFormatCutAtAnyWriteLeavesAWholeVolumeOrNone) {
  const std::uint32_t mib = 6;
  const std::string image = MakeDisk(mib, "83", "cut.img");
  const std::string files = dir_ / "files";
  Shell("mkdir -p " + Quote(files) + " && for i in 1 2 3 4 5 6; do head -c 20000 /dev/urandom > " + Quote(files) +
        "/f$i; done");
  MakeExt2(image, mib, "-b 1024 -L old -d " + Quote(files));
  const std::string saved = dir_ / "saved.img";
  Shell("cp --sparse=always " + Quote(image) + " " + Quote(saved));
  image_ = image;

  std::uint64_t writes = 0;
  {
    PI* pi = OpenPartition(image);
    ASSERT_NE(nullptr, pi);
    ClearDiskFaults();
    ASSERT_EQ(ZK_OK, ext2Format(pi, "new volume", 0));
    writes = WriteRequestCount();
    zkLibClose();
  }
  ASSERT_GT(writes, 3u);
  for (bool torn : {false, true}) {
    for (std::uint64_t k = 1; k < writes; ++k) {
      SCOPED_TRACE((torn ? "torn at write " : "cut after write ") + std::to_string(k));
      Shell("cp --sparse=always " + Quote(saved) + " " + Quote(image));
      PI* pi = OpenPartition(image);
      ASSERT_NE(nullptr, pi);
      ClearDiskFaults();
      SetWriteBudget(static_cast<std::int64_t>(k));
      SetTornWrite(torn);
      EXPECT_NE(ZK_OK, ext2Format(pi, "new volume", 0));
      ClearDiskFaults();
      zkLibClose();
      const std::string part = ExtractPartition(image);
      // blkid answers 2 where it finds nothing.
      int status = -1;
      const std::string type =
          zktest::RunCommand(ext2test::kSbin + "blkid -p -o value -s TYPE " + Quote(part) + " 2>/dev/null", &status);
      if (status == 2) continue;
      ASSERT_EQ(0, status) << type;
      EXPECT_EQ("ext2\n", type);
      const std::string label = Shell("blkid -p -o value -s LABEL " + Quote(part) + " 2>/dev/null");
      std::string out;
      EXPECT_EQ(0, Check(&out)) << label << out;
      EXPECT_TRUE(label == "old\n" || label == "new volume\n") << label;
    }
  }
}

}  // namespace
