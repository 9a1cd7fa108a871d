// The ext2 library's I/O manager over partition handles, the error map and the bad-block lists.
#include "engine/fs/ext2/ext2_io_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "disk/drive_info.h"
#include "engine/fs/ext2/ext2_bad_blocks.h"
#include "engine/fs/ext2/ext2_errors.h"
#include "platform/disk/disk_services.h"
#include "tests/engine/fs/ext2/ext2_fixture.h"

namespace {

using ext2test::kPartitionStart;

class Ext2IoManager : public Ext2DiskFixture {
 protected:
  void SetUp() override {
    image_ = MakeDisk(8);
    // 7000 blocks of a 7168-block partition: the partition's tail lies beyond the volume.
    ext2test::Shell("mke2fs -q -F -t ext2 " + ext2test::kFixtureFeatures + " -b 1024 -E offset=" +
                  std::to_string(kPartitionStart * 512) + " " + ext2test::Quote(image_) + " 7000k 2>&1");
    pi_ = OpenPartition(image_);
    ASSERT_NE(nullptr, pi_);
    ASSERT_EQ(ZK_OK, zkLogOpen(pi_, &handle_));
    ext2BindVolume(this, handle_, name_);
  }
  void TearDown() override {
    ext2SetBlockRelocation(false, nullptr, nullptr);
    if (channel_) zk_io_manager->close(channel_);
    ext2UnbindVolume(this);
    zkLogClose(handle_);
    Ext2DiskFixture::TearDown();
  }
  io_channel OpenChannel() {
    EXPECT_EQ(0, zk_io_manager->open(name_, IO_FLAG_RW, &channel_));
    return channel_;
  }
  std::vector<std::uint8_t> RawBlock(std::uint32_t block) {
    std::vector<std::uint8_t> data(1024);
    EXPECT_EQ(ZK_OK, zkLogRead(handle_, block * 2, data.data(), 2));
    return data;
  }
  // Makes the sectors of a 1 KiB block fail to read.
  void FailBlock(std::uint32_t block) {
    for (std::uint32_t s = 0; s < 2; ++s) InjectSectorFault(pi_->disk->unit, kPartitionStart + block * 2 + s, DISK_FAULT::Read);
  }

  PI* pi_ = nullptr;
  zkhandle handle_ = 0xFFFFFFFF;
  char name_[kExt2DeviceNameSize] = {};
  io_channel channel_ = nullptr;
};

TEST_F(Ext2IoManager, LibraryOpensTheBoundVolumeOnly) {
  ext2_filsys fs = nullptr;
  ASSERT_EQ(0, ext2fs_open(name_, EXT2_FLAG_RW, 0, 0, zk_io_manager, &fs));
  EXPECT_EQ(7000u, fs->super->s_blocks_count);
  EXPECT_EQ(EXT2_SUPER_MAGIC, fs->super->s_magic);
  EXPECT_STREQ("Zk I/O Manager", fs->io->manager->name);
  EXPECT_EQ(0, ext2fs_close_free(&fs));

  // Another volume bound since: the old name no longer opens.
  int other = 0;
  char otherName[kExt2DeviceNameSize];
  ext2BindVolume(&other, handle_, otherName);
  EXPECT_STRNE(name_, otherName);
  const errcode_t r = ext2fs_open(name_, EXT2_FLAG_RW, 0, 0, zk_io_manager, &fs);
  EXPECT_EQ(EXT2_ET_BAD_DEVICE_NAME, r);
  EXPECT_EQ(ERR_EXT2_LIBRARY, ext2MapError(r));
  ext2UnbindVolume(&other);
}

TEST_F(Ext2IoManager, SingleBlockIsServedFromTheChannelBufferUnlessRelocating) {
  io_channel io = OpenChannel();
  ASSERT_NE(nullptr, io);
  std::vector<std::uint8_t> first(1024), again(1024, 0xEE);
  ASSERT_EQ(0, io_channel_read_blk(io, 5, 1, first.data()));
  EXPECT_EQ(RawBlock(5), first);
  FailBlock(5);
  const auto before = ext2IoCounters().reads;
  ASSERT_EQ(0, io_channel_read_blk(io, 5, 1, again.data()));
  EXPECT_EQ(first, again);
  EXPECT_EQ(before, ext2IoCounters().reads);

  // With relocation on (even for other blocks) every read goes to the disk; the failed read
  // leaves zeros in the caller's buffer.
  EXT2_BLOCK_RANGE from{100, 1, nullptr}, to{200, 1, nullptr};
  ext2SetBlockRelocation(true, &from, &to);
  const errcode_t r = io_channel_read_blk(io, 5, 1, again.data());
  EXPECT_NE(0, r);
  EXPECT_LT(r, 0x7F2BB700);  // the disk layer's code, unchanged by the map
  EXPECT_EQ(static_cast<ZKRESULT>(r), ext2MapError(r));
  EXPECT_EQ(std::vector<std::uint8_t>(1024, 0), again);
}

TEST_F(Ext2IoManager, RelocatedRunsMoveInConsecutivePieces) {
  io_channel io = OpenChannel();
  ASSERT_NE(nullptr, io);
  // Blocks 20, 21, 22 live at 10, 11 and 13.
  EXT2_BLOCK_RANGE to2{13, 1, nullptr}, to1{10, 2, &to2}, from{20, 3, nullptr};
  ext2SetBlockRelocation(true, &from, &to1);
  EXPECT_EQ(11u, ext2RelocateBlock(21));
  EXPECT_EQ(13u, ext2RelocateBlock(22));
  EXPECT_EQ(23u, ext2RelocateBlock(23));
  EXPECT_TRUE(ext2RangeRelocated(18, 3));
  EXPECT_FALSE(ext2RangeRelocated(23, 5));

  std::vector<std::uint8_t> data(3 * 1024);
  const auto before = ext2IoCounters().reads;
  ASSERT_EQ(0, io_channel_read_blk(io, 20, 3, data.data()));
  EXPECT_EQ(before + 2, ext2IoCounters().reads);
  std::vector<std::uint8_t> expected;
  for (std::uint32_t b : {10u, 11u, 13u}) {
    auto raw = RawBlock(b);
    expected.insert(expected.end(), raw.begin(), raw.end());
  }
  EXPECT_EQ(expected, data);

  // A write takes the same road.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ASSERT_EQ(0, io_channel_write_blk(io, 20, 3, data.data()));
  auto b13 = RawBlock(13);
  EXPECT_EQ(0, std::memcmp(b13.data(), data.data() + 2048, 1024));
}

TEST_F(Ext2IoManager, PartialBlockWriteKeepsTheRestOfTheBlock) {
  io_channel io = OpenChannel();
  ASSERT_NE(nullptr, io);
  const auto original = RawBlock(30);
  std::uint8_t head[100];
  std::memset(head, 0xA5, sizeof(head));
  ASSERT_EQ(0, io_channel_write_blk(io, 30, -100, head));
  auto now = RawBlock(30);
  EXPECT_EQ(0, std::memcmp(now.data(), head, 100));
  EXPECT_EQ(0, std::memcmp(now.data() + 100, original.data() + 100, 924));
  std::uint8_t part[50];
  ASSERT_EQ(0, io_channel_read_blk(io, 30, -50, part));
  EXPECT_EQ(0, std::memcmp(part, head, 50));
  std::vector<std::uint8_t> big(2048);
  EXPECT_EQ(EXT2_ET_INVALID_ARGUMENT, io_channel_write_blk(io, 30, -1025, big.data()));
  EXPECT_EQ(EXT2_ET_INVALID_ARGUMENT, io_channel_read_blk(io, 30, -1025, big.data()));
  // A block size change drops the cached block and sizes the buffer.
  ASSERT_EQ(0, io_channel_set_blksize(io, 4096));
  std::vector<std::uint8_t> four(4096);
  ASSERT_EQ(0, io_channel_read_blk(io, 7, 1, four.data()));
  EXPECT_EQ(0, std::memcmp(four.data(), RawBlock(28).data(), 1024));
}

// Held writes stay off the disk until the flush, which writes each run of consecutive blocks
// once, in block order; a read first writes what is held, and so does a partial-block write.
TEST_F(Ext2IoManager, GatheredWritesReachTheDiskAsRunsAtTheFlush) {
  io_channel io = OpenChannel();
  ASSERT_NE(nullptr, io);
  auto fill = [](std::uint8_t seed) { return std::vector<std::uint8_t>(1024, seed); };
  const auto old41 = RawBlock(41), old43 = RawBlock(43);
  ASSERT_EQ(0, ext2GatherWrites(io, true));
  const auto before = ext2IoCounters().writes;
  ASSERT_EQ(0, io_channel_write_blk(io, 41, 1, fill(0x41).data()));
  ASSERT_EQ(0, io_channel_write_blk(io, 43, 1, fill(0x43).data()));
  ASSERT_EQ(0, io_channel_write_blk(io, 40, 1, fill(0x39).data()));
  ASSERT_EQ(0, io_channel_write_blk(io, 40, 1, fill(0x40).data()));  // the later write wins
  std::vector<std::uint8_t> two(2 * 1024);
  ASSERT_EQ(0, io_channel_write_blk(io, 44, 2, two.data()));
  EXPECT_EQ(before, ext2IoCounters().writes);
  EXPECT_EQ(old41, RawBlock(41));
  EXPECT_EQ(old43, RawBlock(43));
  ASSERT_EQ(0, io_channel_flush(io));
  EXPECT_EQ(before + 2, ext2IoCounters().writes);  // 40-41 and 43-45
  EXPECT_EQ(fill(0x40), RawBlock(40));
  EXPECT_EQ(fill(0x41), RawBlock(41));
  EXPECT_EQ(fill(0x43), RawBlock(43));
  EXPECT_EQ(fill(0), RawBlock(45));

  ASSERT_EQ(0, io_channel_write_blk(io, 50, 1, fill(0x50).data()));
  ASSERT_EQ(0, io_channel_read_blk(io, 50, 2, two.data()));
  EXPECT_EQ(0, std::memcmp(two.data(), fill(0x50).data(), 1024));
  EXPECT_EQ(fill(0x50), RawBlock(50));
  ASSERT_EQ(0, io_channel_write_blk(io, 52, 1, fill(0x52).data()));
  std::uint8_t head[100];
  std::memset(head, 0xA5, sizeof(head));
  ASSERT_EQ(0, io_channel_write_blk(io, 53, -100, head));
  EXPECT_EQ(fill(0x52), RawBlock(52));
  // Turned off, nothing is held any more.
  ASSERT_EQ(0, io_channel_write_blk(io, 54, 1, fill(0x54).data()));
  ASSERT_EQ(0, ext2GatherWrites(io, false));
  EXPECT_EQ(fill(0x54), RawBlock(54));
  ASSERT_EQ(0, io_channel_write_blk(io, 55, 1, fill(0x55).data()));
  EXPECT_EQ(fill(0x55), RawBlock(55));
}

// Patterns of writes, reads and flushes through held writes leave on the disk, and show to every
// read, what the same writes made one by one would: a model of the blocks, changed write by write,
// is the judge. The patterns include what the store must sort out: blocks written out of order and
// again (the last copy wins), equal bytes written to several blocks and again to one (held once,
// named twice), runs longer than one transfer, writes past what the store holds.
TEST_F(Ext2IoManager, HeldWritesLeaveWhatDirectWritesWould) {
  constexpr std::uint32_t kFirst = 1000, kBlocks = 6000;
  enum KIND { WRITE, PARTIAL, READ, FLUSH };
  struct OP {
    KIND kind;
    std::uint32_t block;
    int count;        // blocks; bytes for a partial write
    int content = 0;  // writes of the same content number carry the same bytes; 0: bytes of its own
  };
  // Two passes like a close: each group's superblock copy and descriptors, then its bitmaps.
  std::vector<OP> closeLike;
  for (std::uint32_t g = 0; g < 20; ++g) closeLike.push_back({WRITE, kFirst + g * 200, 1}), closeLike.push_back({WRITE, kFirst + g * 200 + 1, 3, 90});
  for (std::uint32_t g = 0; g < 20; ++g) closeLike.push_back({WRITE, kFirst + g * 200 + 4, 1, g % 3 ? 91 : 0}), closeLike.push_back({WRITE, kFirst + g * 200 + 5, 1, 92});
  // Over four times the store's size in rewrites of the same few hundred blocks.
  std::vector<OP> overflow;
  for (int i = 0; i < 140; ++i) overflow.push_back({WRITE, kFirst + static_cast<std::uint32_t>(i % 7) * 40, 256});
  overflow.push_back({WRITE, kFirst + 100, 1});
  // A deterministic mix of everything.
  std::vector<OP> mixed;
  std::uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245 + 12345, (x >> 8) % 1000; };
  for (int i = 0; i < 400; ++i) {
    const std::uint32_t kind = next() % 20, block = kFirst + next() * 5;
    const int content = next() % 3 == 0 ? static_cast<int>(100 + next() % 4) : 0;
    if (kind < 14) mixed.push_back({WRITE, block, static_cast<int>(1 + next() % 12), content});
    else if (kind < 16) mixed.push_back({PARTIAL, block, static_cast<int>(1 + next()), content});
    else if (kind < 19) mixed.push_back({READ, block, static_cast<int>(1 + next() % 12)});
    else mixed.push_back({FLUSH, 0, 0});
  }
  const struct {
    const char* what;
    std::vector<OP> ops;
    std::uint64_t transfers;  // disk writes the flush makes; 0: not counted
  } cases[] = {
      {"blocks in order", {{WRITE, kFirst, 1}, {WRITE, kFirst + 1, 2}, {WRITE, kFirst + 3, 1}}, 1},
      {"blocks in reverse order", {{WRITE, kFirst + 3, 1}, {WRITE, kFirst + 2, 1}, {WRITE, kFirst, 2}}, 1},
      {"a block written again, inside a longer write and alone",
       {{WRITE, kFirst + 1, 1}, {WRITE, kFirst, 4}, {WRITE, kFirst + 2, 1}, {WRITE, kFirst + 2, 1}},
       1},
      {"equal bytes to several blocks, and again to one",
       {{WRITE, kFirst, 1, 80}, {WRITE, kFirst, 1, 81}, {WRITE, kFirst, 1, 80}, {WRITE, kFirst + 1, 1, 81},
        {WRITE, kFirst + 2, 4, 82}, {WRITE, kFirst + 6, 4, 82}, {WRITE, kFirst + 7, 1, 81}, {WRITE, kFirst + 3, 1, 83},
        {READ, kFirst, 10}, {WRITE, kFirst + 2, 4, 82}},
       1},
      {"a run longer than one transfer", {{WRITE, kFirst + 1024, 1000}, {WRITE, kFirst, 1024}}, 2},
      {"a close's two passes", closeLike, 20},
      {"reads and a partial write among held writes",
       {{WRITE, kFirst, 2}, {READ, kFirst + 1, 2}, {WRITE, kFirst + 1, 1}, {PARTIAL, kFirst + 1, 100}, {READ, kFirst, 3}},
       0},
      {"more than the store holds", overflow, 0},
      {"a mix", mixed, 0},
  };
  io_channel io = OpenChannel();
  ASSERT_NE(nullptr, io);
  std::vector<std::uint8_t> model(std::size_t{kBlocks} * 1024);
  ASSERT_EQ(ZK_OK, zkLogRead(handle_, kFirst * 2, model.data(), kBlocks * 2));
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, ext2GatherWrites(io, true));
    for (const OP& op : c.ops) {
      std::uint8_t* at = model.data() + std::size_t{op.block - kFirst} * 1024;
      if (op.kind == WRITE || op.kind == PARTIAL) {
        const std::size_t bytes = op.kind == WRITE ? std::size_t(op.count) * 1024 : std::size_t(op.count);
        std::vector<std::uint8_t> data(bytes);
        const auto bytesOf = static_cast<std::uint8_t>(op.content ? op.content : seed++);
        // Writes differ from byte 90 of each block on, as superblock copies do.
        for (std::size_t i = 0; i < bytes; ++i)
          data[i] = static_cast<std::uint8_t>((i % 1024 >= 90 ? bytesOf : 0) + i / 1024 * 31 + i % 7);
        ASSERT_EQ(0, io_channel_write_blk(io, op.block, op.kind == WRITE ? op.count : -op.count, data.data()));
        std::memcpy(at, data.data(), bytes);
      } else if (op.kind == READ) {
        std::vector<std::uint8_t> data(std::size_t(op.count) * 1024);
        ASSERT_EQ(0, io_channel_read_blk(io, op.block, op.count, data.data()));
        ASSERT_EQ(0, std::memcmp(at, data.data(), data.size())) << "read of block " << op.block;
      } else {
        ASSERT_EQ(0, io_channel_flush(io));
      }
    }
    const auto before = ext2IoCounters().writes;
    ASSERT_EQ(0, io_channel_flush(io));
    if (c.transfers) {
      EXPECT_EQ(before + c.transfers, ext2IoCounters().writes);
    }
    ASSERT_EQ(0, ext2GatherWrites(io, false));
    std::vector<std::uint8_t> disk(model.size());
    ASSERT_EQ(ZK_OK, zkLogRead(handle_, kFirst * 2, disk.data(), kBlocks * 2));
    for (std::uint32_t b = 0; b < kBlocks; ++b) {
      ASSERT_EQ(0, std::memcmp(model.data() + std::size_t{b} * 1024, disk.data() + std::size_t{b} * 1024, 1024))
          << "block " << kFirst + b;
    }
  }
}

// Zeroing stale blocks never reads them: nothing is done where the disk has a hole, and where old
// bytes are left the disk zeroes the range in one request, without being sent zeros; held writes
// go out first, so the zeros come after them. Relocated blocks get zeros written where they live.
TEST_F(Ext2IoManager, StaleBlocksAreZeroedWithoutBeingRead) {
  if (!zktest::FolderReportsHoles(dir_.path())) GTEST_SKIP() << "the temporary folder's file system reports no holes";
  io_channel io = OpenChannel();
  ASSERT_NE(nullptr, io);
  auto counters = ext2IoCounters();
  ASSERT_EQ(0, ext2ZeroStaleBlocks(io, 6000, 100));
  EXPECT_EQ(counters.reads, ext2IoCounters().reads);
  EXPECT_EQ(counters.writes, ext2IoCounters().writes);
  EXPECT_EQ(counters.zeroings, ext2IoCounters().zeroings);

  const std::vector<std::uint8_t> stale(1024, 0x5A);
  ASSERT_EQ(ZK_OK, zkLogWrite(handle_, 6050 * 2, stale.data(), 2));
  ASSERT_EQ(ZK_OK, zkLogWrite(handle_, 6100 * 2, stale.data(), 2));  // just past the range
  // A held write inside the range, and the channel's buffer holding a block of it.
  std::vector<std::uint8_t> block(1024);
  ASSERT_EQ(0, io_channel_read_blk64(io, 6050, 1, block.data()));
  ASSERT_EQ(0, ext2GatherWrites(io, true));
  ASSERT_EQ(0, io_channel_write_blk64(io, 6070, 1, stale.data()));
  counters = ext2IoCounters();
  const std::uint64_t sent = SectorsWrittenCount();
  ASSERT_EQ(0, ext2ZeroStaleBlocks(io, 6000, 100));
  ASSERT_EQ(0, ext2GatherWrites(io, false));
  EXPECT_EQ(counters.reads, ext2IoCounters().reads);
  EXPECT_EQ(counters.writes + 1, ext2IoCounters().writes);  // the held block, before the zeros
  EXPECT_EQ(counters.zeroings + 1, ext2IoCounters().zeroings);
  EXPECT_EQ(sent + 2, SectorsWrittenCount());
  for (std::uint32_t b : {6000u, 6050u, 6070u, 6099u}) EXPECT_EQ(std::vector<std::uint8_t>(1024, 0), RawBlock(b)) << b;
  ASSERT_EQ(0, io_channel_read_blk64(io, 6050, 1, block.data()));
  EXPECT_EQ(std::vector<std::uint8_t>(1024, 0), block);  // not the buffer's stale copy
  EXPECT_EQ(stale, RawBlock(6100));

  // Relocated blocks are written with zeros where they live, and still not read.
  ASSERT_EQ(ZK_OK, zkLogWrite(handle_, 6205 * 2, stale.data(), 2));
  EXT2_BLOCK_RANGE from{6000, 10, nullptr}, to{6200, 10, nullptr};
  ext2SetBlockRelocation(true, &from, &to);
  counters = ext2IoCounters();
  ASSERT_EQ(0, ext2ZeroStaleBlocks(io, 6000, 10));
  EXPECT_EQ(counters.reads, ext2IoCounters().reads);
  EXPECT_EQ(counters.writes + 1, ext2IoCounters().writes);
  EXPECT_EQ(std::vector<std::uint8_t>(1024, 0), RawBlock(6205));
}

TEST_F(Ext2IoManager, BadBlockListsFollowTheVolumeSize) {
  ext2_filsys fs = nullptr;
  ASSERT_EQ(0, ext2fs_open(name_, EXT2_FLAG_RW, 0, 0, zk_io_manager, &fs));
  SECT_LIST sectors;
  // Sectors 9 and 8 share block 4; 13999 is block 6999, the last; 14001 and 14335 lie beyond it.
  for (std::uint32_t s : {9u, 8u, 13999u, 14001u, 14335u}) sectors.Add(s);
  ext2_badblocks_list list = nullptr;
  ASSERT_EQ(0, ext2BadBlocksFromSectors(&sectors, &list, fs));
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(2, ext2fs_u32_list_count(list));
  EXPECT_TRUE(ext2fs_badblocks_list_test(list, 4));
  EXPECT_TRUE(ext2fs_badblocks_list_test(list, 6999));

  SECT_LIST* out = nullptr;
  ASSERT_EQ(0, ext2BadBlocksToSectors(list, &out, 1024, 5000, 5, 7000));
  ASSERT_NE(nullptr, out);
  ASSERT_EQ(2u, out->GetCount());
  EXPECT_EQ(5000u + 6999 * 2, out->GetSector(0));
  EXPECT_EQ(5000u + 6999 * 2 + 1, out->GetSector(1));
  delete out;
  ext2fs_badblocks_list_free(list);

  ext2_badblocks_list none = reinterpret_cast<ext2_badblocks_list>(1);
  EXPECT_EQ(0, ext2BadBlocksFromSectors(nullptr, &none, fs));
  EXPECT_EQ(nullptr, none);
  ext2fs_close_free(&fs);
}

TEST(Ext2ErrorMap, LibraryCodesBecomeEngineCodes) {
  const struct {
    errcode_t library;
    ZKRESULT engine;
  } cases[] = {
      {0, 0},
      {56, 56},                                            // the disk layer's codes pass unchanged
      {EXT2_ET_MAGIC_IO_CHANNEL, ERR_EXT2_LIBRARY},        // 0x7F2BB705 has no pair
      {EXT2_ET_MAGIC_IO_MANAGER, ERR_EXT2_BAD_STRUCTURE_MAGIC},
      {ZK_IO_PRIVATE_MAGIC, ERR_EXT2_BAD_STRUCTURE_MAGIC},
      {EXT2_ET_BAD_MAGIC, ERR_EXT2_BAD_SUPER_MAGIC},
      {EXT2_ET_REV_TOO_HIGH, ERR_EXT2_UNSUPPORTED},
      {EXT2_ET_UNSUPP_FEATURE, ERR_EXT2_UNSUPPORTED},
      {EXT2_ET_RO_UNSUPP_FEATURE, ERR_EXT2_UNSUPPORTED},
      {EXT2_ET_GDESC_READ, ERR_EXT2_READ},
      {EXT2_ET_BLOCK_BITMAP_WRITE, ERR_EXT2_WRITE},
      {EXT2_ET_GDESC_BAD_INODE_TABLE, ERR_EXT2_BAD_DESCRIPTOR},
      {EXT2_ET_TOOSMALL, ERR_EXT2_TOO_SMALL},
      {EXT2_ET_NO_MEMORY, ERR_OUT_OF_MEMORY},
      {EXT2_ET_INVALID_ARGUMENT, ERR_INVALID_PARAMETER},
      {EXT2_ET_FILE_NOT_FOUND, ERR_EXT2_FILE_NOT_FOUND},
      {EXT2_ET_CANCEL_REQUESTED, ERR_USER_CANCELLED},
      {EXT2_ET_FILE_TOO_BIG, ERR_EXT2_LIBRARY},  // 0x7F2BB752
      {EXT2_ET_UNIMPLEMENTED, ERR_EXT2_NOT_IMPLEMENTED},
  };
  for (const auto& c : cases) EXPECT_EQ(c.engine, ext2MapError(c.library)) << std::hex << c.library;
}

}  // namespace
