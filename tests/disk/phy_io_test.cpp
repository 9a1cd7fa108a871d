#include "disk/phy_io.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "disk/disk_codes.h"
#include "disk/sector_cache.h"
#include "disk/switch_journal.h"
#include "tests/disk/disk_fixture.h"

namespace {

using PhyIo = DiskLibFixture;

TEST_F(PhyIo, ReadsAgreeWithTheFileAcrossRequestChunks) {
  DRIVE_INFO* d = OpenOne(25010);
  ASSERT_TRUE(d);
  struct Case {
    std::uint32_t first, count;
  };
  for (const Case& c : {Case{0, 1}, Case{3, 9999}, Case{5, 10000}, Case{7, 10001}, Case{10, 25000}, Case{25009, 1}}) {
    std::vector<std::uint8_t> buf(std::size_t{c.count} * 512);
    ASSERT_EQ(ZK_OK, phyRead(d, c.first, buf.data(), c.count)) << c.first;
    EXPECT_EQ(zktest::PatternSectors(c.first, c.count), buf) << c.first << "+" << c.count;
  }
  // A count of 0 reads nothing and succeeds.
  EXPECT_EQ(ZK_OK, phyRead(d, 25010, nullptr, 0));
}

TEST_F(PhyIo, WritesLandWhereDdFindsThem) {
  DRIVE_INFO* d = OpenOne(24000);
  ASSERT_TRUE(d);
  auto data = zktest::PatternSectors(100000, 21000);
  ASSERT_EQ(ZK_OK, phyWrite(d, 1500, data.data(), 21000));
  const std::string expected = dir_ / "expected.bin";
  {
    std::ofstream out(expected, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const std::string cmd = "dd if=" + image_ + " bs=512 skip=1500 count=21000 status=none | cmp -s - " + expected;
  EXPECT_EQ(0, std::system(cmd.c_str()));
  EXPECT_EQ(zktest::PatternSectors(1499, 1), zktest::ReadFileRange(image_, 1499 * 512, 512));
  EXPECT_EQ(zktest::PatternSectors(22500, 1), zktest::ReadFileRange(image_, 22500 * 512, 512));
}

TEST_F(PhyIo, PastTheEndFailsAndGrowsNothing) {
  DRIVE_INFO* d = OpenOne(1000);
  ASSERT_TRUE(d);
  std::vector<std::uint8_t> buf(20000 * 512, 0xEE);
  EXPECT_EQ(ZK_OK, phyRead(d, 999, buf.data(), 1));
  EXPECT_EQ(ERR_READ_FAULT, phyRead(d, 999, buf.data(), 2));
  EXPECT_EQ(ERR_READ_FAULT, phyRead(d, 0xFFFFFFFF, buf.data(), 2));  // no wrap to sector 0
  EXPECT_EQ(ERR_WRITE_FAULT, phyWrite(d, 999, buf.data(), 2));
  EXPECT_EQ(ERR_WRITE_FAULT, phyWrite(d, 0xFFFFFFFF, buf.data(), 2));
  EXPECT_EQ(1000u * 512, zktest::FileSize(image_));
  EXPECT_EQ(zktest::PatternSectors(0, 1), zktest::ReadFileRange(image_, 0, 512));
  EXPECT_EQ(zktest::PatternSectors(999, 1), zktest::ReadFileRange(image_, 999 * 512, 512));
}

TEST_F(PhyIo, ReadOnlyDiskRefusesWrites) {
  DRIVE_INFO* d = OpenOne(100, false);
  ASSERT_TRUE(d);
  auto data = zktest::PatternSectors(7000, 4);
  EXPECT_EQ(ERR_WRITE_FAULT, phyWrite(d, 10, data.data(), 4));
  EXPECT_EQ(zktest::PatternSectors(10, 4), zktest::ReadFileRange(image_, 10 * 512, 4 * 512));
}

TEST_F(PhyIo, FailingSectorsGiveReadAndWriteFaults) {
  DRIVE_INFO* d = OpenOne(30000);
  ASSERT_TRUE(d);
  InjectSectorFault(0, 15000, DISK_FAULT::ReadWrite);
  std::vector<std::uint8_t> buf(25000 * 512, 0xEE);
  EXPECT_EQ(ERR_READ_FAULT, phyRead(d, 0, buf.data(), 25000));
  auto data = zktest::PatternSectors(90000, 2);
  EXPECT_EQ(ERR_WRITE_FAULT, phyWrite(d, 14999, data.data(), 2));

  // With the read-error override the failing request and everything after it read as zeros:
  // requests are 10000, 10000 and 5000 sectors, and the second one fails.
  SetDiskSwitch(SW_IRE, true);
  std::fill(buf.begin(), buf.end(), 0xEE);
  ASSERT_EQ(ZK_OK, phyRead(d, 0, buf.data(), 25000));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10000 * 512, zktest::PatternSectors(0, 10000).begin()));
  EXPECT_TRUE(std::all_of(buf.begin() + 10000 * 512, buf.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(PhyIo, PowerCutKeepsTheFirstWritesOnly) {
  DRIVE_INFO* d = OpenOne(512);
  ASSERT_TRUE(d);
  SetWriteBudget(2);
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto data = zktest::PatternSectors(5000 + i, 8);
    EXPECT_EQ(i < 2 ? ZK_OK : ERR_WRITE_FAULT, phyWrite(d, 100 * i, data.data(), 8)) << i;
  }
  for (std::uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(zktest::PatternSectors(i < 2 ? 5000 + i : 100 * i, 8), zktest::ReadFileRange(image_, 51200 * i, 4096));
}

TEST_F(PhyIo, CachedEndsLeaveOnlyTheMiddleForTheDisk) {
  SetDefaultSectorCache(2048, 4);
  DRIVE_INFO* d = OpenOne(256);
  ASSERT_TRUE(d && d->sectorCache && d->sectorCache->IsValid());
  std::vector<std::uint8_t> buf(10 * 512);
  ASSERT_EQ(ZK_OK, phyRead(d, 100, buf.data(), 3));
  ASSERT_EQ(ZK_OK, phyRead(d, 108, buf.data(), 2));
  // The cached sectors would fail on the disk now: the read must not ask the disk for them.
  for (std::uint32_t s : {100u, 101u, 102u, 108u, 109u}) InjectSectorFault(0, s, DISK_FAULT::Read);
  d->sectorCache->ResetStats();
  std::fill(buf.begin(), buf.end(), 0);
  ASSERT_EQ(ZK_OK, phyRead(d, 100, buf.data(), 10));
  EXPECT_EQ(zktest::PatternSectors(100, 10), buf);
  std::uint32_t hit = 0, missed = 0, full = 0, partial = 0, misses = 0;
  d->sectorCache->GetStats(&hit, &missed, &full, &partial, &misses);
  EXPECT_EQ(5u, hit);
  EXPECT_EQ(5u, missed);
  EXPECT_EQ(1u, partial);
  // All ten are cached now.
  ASSERT_EQ(ZK_OK, phyRead(d, 100, buf.data(), 10));
  d->sectorCache->GetStats(nullptr, nullptr, &full, nullptr, nullptr);
  EXPECT_EQ(1u, full);
}

TEST_F(PhyIo, FailedWriteLeavesNoDataInTheCache) {
  SetDefaultSectorCache(2048, 4);
  DRIVE_INFO* d = OpenOne(256);
  ASSERT_TRUE(d);
  std::vector<std::uint8_t> buf(4 * 512);
  ASSERT_EQ(ZK_OK, phyRead(d, 20, buf.data(), 4));  // cached

  // A successful write replaces the cached copies (served even when the disk would fail now).
  auto written = zktest::PatternSectors(6000, 4);
  ASSERT_EQ(ZK_OK, phyWrite(d, 20, written.data(), 4));
  InjectSectorFault(0, 21, DISK_FAULT::Read);
  ASSERT_EQ(ZK_OK, phyRead(d, 20, buf.data(), 4));
  EXPECT_EQ(written, buf);
  ClearDiskFaults();

  // A write that fails half-way: the reads afterwards show what the disk holds, not the data
  // that was offered.
  InjectSectorFault(0, 22, DISK_FAULT::Write);
  auto failed = zktest::PatternSectors(7000, 4);
  EXPECT_EQ(ERR_WRITE_FAULT, phyWrite(d, 20, failed.data(), 4));
  ASSERT_EQ(ZK_OK, phyRead(d, 20, buf.data(), 4));
  EXPECT_EQ(zktest::ReadFileRange(image_, 20 * 512, 4 * 512), buf);
  // The sectors before the failing one took the new data, the others kept the earlier write.
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1024, failed.begin()));
  EXPECT_TRUE(std::equal(buf.begin() + 1024, buf.end(), written.begin() + 1024));
}

TEST(PhyIoErrors, SystemErrorsMapToEngineCodes) {
  struct Case {
    std::uint32_t os;
    ZKRESULT engine;
  };
  const Case cases[] = {{0, 0},     {1, 702},   {6, 702},   {15, 702},  {87, 702}, {111, 702}, {117, 702},
                        {19, 41},   {21, 44},   {142, 44},  {23, 45},   {27, 48},  {29, 49},   {88, 49},
                        {30, 50},   {31, 51},   {33, 53},   {108, 53},  {119, 40}, {167, 27},  {2, 10002},
                        {5, 10005}, {170, 10170}};
  for (const auto& c : cases) EXPECT_EQ(c.engine, MapOsError(c.os)) << c.os;
}

}  // namespace

namespace {

// Writes that land in a hole make it data; a write a switch holds back is not on the disk yet but
// reads see it, so while a switch holds writes no range is taken for zeros without a read.
TEST_F(PhyIo, HolesReadAsZerosUntilWrittenOrHeldBack) {
  if (!zktest::FolderReportsHoles(dir_.path())) GTEST_SKIP() << "the temporary folder's file system reports no holes";
  image_ = dir_ / "holes.img";
  zktest::MakeImage(image_, 4096, false);
  ASSERT_EQ(ZK_OK, OpenLib({Disk(image_, true)}));
  DRIVE_INFO* d = Nth(0);
  ASSERT_TRUE(d);
  EXPECT_TRUE(phyReadsAsZeros(d, 0, 4096));
  auto data = zktest::PatternSectors(7000, 8);
  ASSERT_EQ(ZK_OK, phyWrite(d, 2048, data.data(), 8));
  EXPECT_FALSE(phyReadsAsZeros(d, 2040, 16));
  EXPECT_TRUE(phyReadsAsZeros(d, 0, 2048));
  EXPECT_FALSE(phyReadsAsZeros(d, 0, 0));
  {
    SWITCH_JOURNAL journal(d, 0, 1024);
    ASSERT_EQ(ZK_OK, phyWrite(d, 100, data.data(), 8));
    EXPECT_FALSE(phyReadsAsZeros(d, 0, 2048));
  }
  EXPECT_TRUE(phyReadsAsZeros(d, 0, 2048));  // the held write was dropped with its switch
}

}  // namespace
