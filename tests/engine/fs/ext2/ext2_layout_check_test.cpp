// Hostile superblocks and group descriptors: volumes made by mke2fs, one field changed, opened
// through the engine. Each is refused with the engine's code before the library reads its bitmaps,
// and the disk is left as it was.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "engine/fs/ext2/ext2_codes.h"
#include "engine/fs/ext2/ext2_filesystem.h"
#include "engine/fs/ext2/ext2_layout_check.h"
#include "foundation/bitmap.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using ext2test::Quote;
using ext2test::Shell;

constexpr std::uint32_t kDiskMiB = 16;
constexpr std::uint64_t kPartitionByte = std::uint64_t{ext2test::kPartitionStart} * 512;

std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Patch(const std::string& path, std::uint64_t at, std::uint32_t value, int width) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  for (int i = 0; i < width; ++i) f.put(static_cast<char>(value >> (8 * i)));
}

struct CASE {
  const char* what;
  const char* options;     // mke2fs options besides the carried features
  bool descriptor;         // the field is in the primary descriptor table, else in the superblock
  std::uint32_t group;     // descriptor of this group
  std::size_t field;       // byte offset in the superblock or descriptor
  int width;
  std::uint32_t value;     // kVolumeEnd: the volume's last block
  ZKRESULT expected;
};
constexpr std::uint32_t kVolumeEnd = 0xFFFFFFFF;

class Ext2LayoutCheck : public Ext2DiskFixture {};

TEST_F(Ext2LayoutCheck, DamagedLayoutsAreRefusedBeforeTheLibraryReadsThem) {
  using SB = ext2_super_block;
  using GD = ext2_group_desc;
  const CASE cases[] = {
      {"volume as made", "", false, 0, offsetof(SB, s_first_data_block), 4, 1, ZK_OK},
      {"4 KiB blocks as made", "-b 4096", false, 0, offsetof(SB, s_first_data_block), 4, 0, ZK_OK},
      {"first data block far in", "", false, 0, offsetof(SB, s_first_data_block), 4, 127, ERR_EXT2_CORRUPT_SUPER},
      {"first data block 0 at 1 KiB", "", false, 0, offsetof(SB, s_first_data_block), 4, 0, ERR_EXT2_CORRUPT_SUPER},
      {"first data block 1 at 4 KiB", "-b 4096", false, 0, offsetof(SB, s_first_data_block), 4, 1, ERR_EXT2_CORRUPT_SUPER},
      {"more blocks than the partition", "", false, 0, offsetof(SB, s_blocks_count), 4, 15361, ERR_EXT2_CORRUPT_SUPER},
      {"block size 2 GiB", "", false, 0, offsetof(SB, s_log_block_size), 4, 21, ERR_EXT2_CORRUPT_SUPER},
      {"blocks per group beyond one bitmap block", "", false, 0, offsetof(SB, s_blocks_per_group), 4, 8200,
       ERR_EXT2_CORRUPT_SUPER},
      {"inodes per group against the inode count", "", false, 0, offsetof(SB, s_inodes_per_group), 4, 2048,
       ERR_EXT2_CORRUPT_SUPER},
      {"inode size not a power of two", "", false, 0, offsetof(SB, s_inode_size), 2, 200, ERR_EXT2_CORRUPT_SUPER},
      {"feature not carried", "", false, 0, offsetof(SB, s_feature_incompat), 4, 0x42, ERR_EXT2_UNSUPPORTED},
      {"block bitmap in the other group", "", true, 1, offsetof(GD, bg_block_bitmap), 4, 300, ERR_EXT2_BAD_DESCRIPTOR},
      {"block bitmap on the descriptor table", "", true, 0, offsetof(GD, bg_block_bitmap), 4, 2,
       ERR_EXT2_BAD_DESCRIPTOR},
      {"inode bitmap past the volume", "", true, 1, offsetof(GD, bg_inode_bitmap), 4, 0x7FFFFFFF,
       ERR_EXT2_BAD_DESCRIPTOR},
      {"inode table running past the volume", "", true, 1, offsetof(GD, bg_inode_table), 4, kVolumeEnd,
       ERR_EXT2_BAD_DESCRIPTOR},
      {"free blocks above the group's", "", true, 0, offsetof(GD, bg_free_blocks_count), 2, 9000,
       ERR_EXT2_BAD_DESCRIPTOR},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    image_ = MakeDisk(kDiskMiB);
    MakeExt2(image_, kDiskMiB, ext2test::kFixtureFeatures + " " + c.options);
    const std::uint32_t blockSize = std::string(c.options).find("4096") != std::string::npos ? 4096 : 1024;
    const std::uint32_t blocks = PartitionKiB(kDiskMiB) / (blockSize / 1024);
    const std::uint64_t table = kPartitionByte + (blockSize == 1024 ? 2048 : 4096);
    const std::uint32_t value = c.value == kVolumeEnd ? blocks - 1 : c.value;
    Patch(image_, c.descriptor ? table + c.group * sizeof(GD) + c.field : kPartitionByte + 1024 + c.field, value,
          c.width);
    const std::vector<char> before = ReadFile(image_);
    PI* pi = OpenPartition(image_);
    ASSERT_NE(nullptr, pi);
    FILESYSTEM* fs = nullptr;
    ASSERT_EQ(ZK_OK, OpenFileSystem(pi, &fs, 0, FS_EXT2));
    auto* v = dynamic_cast<EXT2_FILESYSTEM*>(fs);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(c.expected, v->Init());
    if (c.expected == ZK_OK) {
      Bitmap* used = nullptr;
      EXPECT_EQ(ZK_OK, v->GenerateBitmap(&used, 0));
      delete used;
    } else {
      EXPECT_FALSE(v->IsOpen());
    }
    v->UnInit();
    CloseFileSystem(fs);
    zkLibClose();
    if (c.expected != ZK_OK) {
      EXPECT_TRUE(before == ReadFile(image_)) << "a refused volume was written";
    }
  }
}

// The superblock check alone, on values the volumes above cannot show: every layout it accepts
// keeps the descriptor table inside the first group and the volume.
TEST(Ext2LayoutRules, AcceptedSuperblocksKeepTheTableInsideTheVolume) {
  ext2_super_block sb{};
  sb.s_magic = EXT2_SUPER_MAGIC;
  sb.s_rev_level = EXT2_DYNAMIC_REV;
  sb.s_inode_size = 128;
  sb.s_first_ino = 11;
  sb.s_first_data_block = 1;
  sb.s_blocks_per_group = sb.s_clusters_per_group = 8;
  sb.s_inodes_per_group = 16;
  struct {
    std::uint32_t blocks;
    std::uint64_t volumeSectors;
    ZKRESULT expected;
  } cases[] = {
      {9, 18, ZK_OK},                        // one group of 8 blocks after the boot block
      {9, 17, ERR_EXT2_CORRUPT_SUPER},       // one block more than the volume
      {1, 1000, ERR_EXT2_CORRUPT_SUPER},     // no block after the first data block
      {8 * 224 + 1, 4000, ZK_OK},                  // 224 groups: a 7-block table fills group 0
      {8 * 225 + 1, 4000, ERR_EXT2_CORRUPT_SUPER},  // 225 groups: the table runs past it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    sb.s_blocks_count = c.blocks;
    sb.s_inodes_count = (c.blocks - 1 + 7) / 8 * 16;
    EXT2_LAYOUT layout;
    EXPECT_EQ(c.expected, ext2CheckSuperblock(sb, c.volumeSectors, &layout));
  }
}

}  // namespace
