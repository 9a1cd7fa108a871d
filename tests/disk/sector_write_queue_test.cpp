/*
 * Checks a queue that holds sector writes in memory until a flush, by comparing its return codes
 * and entry count with the bytes in the image file. An untouched sector n of the image reads as
 * PatternSectors(n, 1), so data built from 1000 and up cannot be mistaken for the old contents of
 * a 64-sector disk.
 */
#include "disk/sector_write_queue.h"

#include <gtest/gtest.h>

#include "disk/disk_codes.h"
#include "disk/phy_io.h"
#include "tests/disk/disk_fixture.h"

namespace {

using WriteQueue = DiskLibFixture;

TEST_F(WriteQueue, FlushWritesInQueueOrderFromPrivateCopies) {
  DRIVE_INFO* d = OpenOne(64);
  ASSERT_TRUE(d);
  SECTOR_WRITER owner{d, nullptr};
  ASSERT_EQ(ZK_OK, SECTOR_WRITE_QUEUE::Create(&owner));
  ASSERT_TRUE(owner.queue);
  // Two entries over the same sector: the later one must win on the disk.
  auto a = zktest::PatternSectors(1000, 2), b = zktest::PatternSectors(2000, 1), c = zktest::PatternSectors(3000, 1);
  // Starts at a value no Add here should return, so the 0 below proves that Add stored it.
  std::uint32_t index = 99;
  ASSERT_EQ(ZK_OK, owner.queue->Add(10, a.data(), 2, &index));
  EXPECT_EQ(0u, index);
  ASSERT_EQ(ZK_OK, owner.queue->Add(11, b.data(), 1, &index));
  EXPECT_EQ(1u, index);
  ASSERT_EQ(ZK_OK, owner.queue->Add(30, c.data(), 1, &index));
  EXPECT_EQ(2u, index);
  EXPECT_EQ(3u, owner.queue->Count());
  std::fill(c.begin(), c.end(), 0xAB);  // the caller's buffer changes after Add

  // Nothing reaches the disk before the flush.
  EXPECT_EQ(zktest::PatternSectors(10, 2), zktest::ReadFileRange(image_, 10 * 512, 1024));
  ASSERT_EQ(ZK_OK, owner.queue->Flush());
  EXPECT_EQ(0u, owner.queue->Count());
  // The first entry covers sectors 10 and 11 and the second rewrites 11, so only 10 keeps data
  // from the first.
  EXPECT_EQ(zktest::PatternSectors(1000, 1), zktest::ReadFileRange(image_, 10 * 512, 512));
  EXPECT_EQ(zktest::PatternSectors(2000, 1), zktest::ReadFileRange(image_, 11 * 512, 512));
  EXPECT_EQ(zktest::PatternSectors(3000, 1), zktest::ReadFileRange(image_, 30 * 512, 512));
  delete owner.queue;
}

TEST_F(WriteQueue, FailingWriteStopsTheFlushAndDropsItsEntry) {
  DRIVE_INFO* d = OpenOne(64);
  ASSERT_TRUE(d);
  SECTOR_WRITE_QUEUE queue(d);
  InjectSectorFault(0, 20, DISK_FAULT::Write);
  auto data = zktest::PatternSectors(4000, 1);
  for (std::uint32_t s : {10u, 20u, 30u}) ASSERT_EQ(ZK_OK, queue.Add(s, data.data(), 1));
  EXPECT_EQ(ERR_WRITE_FAULT, queue.Flush());
  // Of three entries, 10 was written and 20 failed; both have left the queue.
  EXPECT_EQ(1u, queue.Count());  // the third stays queued
  EXPECT_EQ(data, zktest::ReadFileRange(image_, 10 * 512, 512));
  EXPECT_EQ(zktest::PatternSectors(30, 1), zktest::ReadFileRange(image_, 30 * 512, 512));
  queue.Discard();
  EXPECT_EQ(0u, queue.Count());
  // An empty queue flushes successfully, and sector 30 keeping its old pattern shows Discard wrote
  // nothing.
  EXPECT_EQ(ZK_OK, queue.Flush());
  EXPECT_EQ(zktest::PatternSectors(30, 1), zktest::ReadFileRange(image_, 30 * 512, 512));
}

}  // namespace
