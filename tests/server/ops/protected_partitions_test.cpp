// Which partitions of a client's target disk survive its restore, and what is deleted, over a
// disk laid out record by record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "disk/pi.h"
#include "engine/operations/protected_partitions.h"

namespace {

struct Rec {
  std::uint8_t fs, type;
  char letter;
  bool logical;
  std::uint32_t sectors;
};

// A chain of records in disk order; the records live as long as the object.
class DISK_LAYOUT {
 public:
  explicit DISK_LAYOUT(const std::vector<Rec>& records) {
    for (const auto& r : records) {
      auto pi = std::make_unique<PI>();
      pi->fsCode = r.fs;
      pi->typeByte = r.type;
      pi->driveLetter = r.letter;
      pi->flags = r.logical ? PI_FLAG_LOGICAL : 0;
      pi->sectorCount = r.sectors;
      if (!pis_.empty()) pis_.back()->next = pi.get();
      pis_.push_back(std::move(pi));
    }
  }
  PI* First() { return pis_.empty() ? nullptr : pis_.front().get(); }
  PI* At(std::size_t i) { return pis_[i].get(); }
  std::size_t IndexOf(const PI* pi) const {
    for (std::size_t i = 0; i < pis_.size(); ++i)
      if (pis_[i].get() == pi) return i;
    return pis_.size();
  }

 private:
  std::vector<std::unique_ptr<PI>> pis_;
};

// Records of a disk: free, C: FAT, D: NTFS, extended, EPBR, E: ext2 logical, EPBR, unknown
// logical, free, the maker's utility partition.
const std::vector<Rec> kDisk = {
    {FS_FREE, 0, '*', false, 62},       // 0
    {1, 0x06, 'C', false, 1000},        // 1  partition 1
    {4, 0x07, 'D', false, 2000},        // 2  partition 2
    {FS_EXTENDED, 0x05, '*', false, 0}, // 3
    {FS_EPBR, 0, '*', true, 0},         // 4
    {9, 0x83, 'E', true, 500},          // 5  partition 3
    {FS_EPBR, 0, '*', true, 0},         // 6
    {0, 0x9F, '*', true, 300},          // 7  partition 4
    {FS_FREE, 0, '*', false, 5000},     // 8
    {1, 0xDE, '*', false, 200},         // 9  partition 5
};

// The deletions asked for, in order; the deletion of failOn fails with 5.
struct DELETIONS {
  std::vector<PI*> deleted;
  PI* failOn = nullptr;
};
DELETIONS g_deletions;

ZKRESULT RecordDeletion(PI* pi, std::uint32_t) {
  g_deletions.deleted.push_back(pi);
  return pi == g_deletions.failOn ? 5 : 0;
}

std::vector<std::size_t> Marked(const std::vector<std::uint8_t>& marks) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < marks.size(); ++i)
    if (marks[i]) out.push_back(i);
  return out;
}

}  // namespace

TEST(ProtectedPartitions, TokensMarkTheirRecords) {
  struct Case {
    const char* text;
    ZKRESULT result;
    std::vector<std::size_t> marked;
  } cases[] = {
      {"FIRST", 0, {1}},
      {"first,c", 0, {1}},
      {"FIRST,E", 0, {1, 5}},
      {"LAST", 0, {9}},
      {"ALL", 0, {1, 2, 5, 7, 9}},
      {"2", 0, {2}},
      {"4", 0, {7}},
      {"0", 0, {}},
      {"6", 0, {}},
      {"d, 3", 0, {2, 5}},
      {"UNKNOWN", 0, {7}},
      {"DIAGNOSTIC", 0, {9}},  // the first used record is no utility partition: the last one is
      {"Q1", ERR_PPR_VALUE, {}},
      {"B", ERR_PPR_VALUE, {}},
      {"2x", ERR_PPR_VALUE, {}},
      {"FIRST,", ERR_PPR_VALUE, {1}},
      {"FIRST,NONE,LAST", ERR_PPR_VALUE, {1}},  // processing stops at the first bad token
  };
  DISK_LAYOUT disk(kDisk);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> marks;
    EXPECT_EQ(MarkProtectedPartitions(disk.First(), c.text, &marks), c.result) << c.text;
    EXPECT_EQ(marks.size(), kDisk.size());
    EXPECT_EQ(Marked(marks), c.marked) << c.text;
  }
}

TEST(ProtectedPartitions, DiagnosticTakesAUtilityPartitionAtEitherEnd) {
  struct Case {
    std::vector<Rec> records;
    std::vector<std::size_t> marked;
  } cases[] = {
      {{{FS_FREE, 0, '*', false, 1}, {1, 0x12, '*', false, 9}, {1, 0x06, 'C', false, 9}}, {1}},
      {{{1, 0x06, 'C', false, 9}, {1, 0xDE, '*', false, 9}}, {1}},
      // A lone utility partition that is the disk's first record is found as the first one.
      {{{1, 0xDE, '*', false, 9}}, {0}},
      {{{1, 0x06, 'C', false, 9}, {1, 0x07, 'D', false, 9}}, {}},
      {{{FS_FREE, 0, '*', false, 9}}, {}},
  };
  for (const auto& c : cases) {
    DISK_LAYOUT disk(c.records);
    std::vector<std::uint8_t> marks;
    ASSERT_EQ(MarkProtectedPartitions(disk.First(), "DIAGNOSTIC", &marks), 0u);
    EXPECT_EQ(Marked(marks), c.marked);
  }
}

TEST(ProtectedPartitions, UnkeptPartitionsAndAnEmptiedExtendedContainerAreDeleted) {
  struct Case {
    const char* text;
    std::vector<std::size_t> deleted;  // in order; the extended container last
  } cases[] = {
      {"FIRST", {2, 5, 7, 9, 3}},
      {"E", {1, 2, 7, 9}},        // a kept logical partition keeps its container
      {"ALL", {}},
      {"C,D,5", {5, 7, 3}},
  };
  for (const auto& c : cases) {
    DISK_LAYOUT disk(kDisk);
    g_deletions = {};
    std::vector<std::uint8_t> marks;
    ASSERT_EQ(MarkProtectedPartitions(disk.First(), c.text, &marks), 0u);
    EXPECT_EQ(DeleteUnprotectedPartitions(disk.First(), marks, disk.At(3), RecordDeletion), 0u) << c.text;
    std::vector<std::size_t> deleted;
    for (PI* pi : g_deletions.deleted) deleted.push_back(disk.IndexOf(pi));
    EXPECT_EQ(deleted, c.deleted) << c.text;
  }
}

TEST(ProtectedPartitions, AFailedDeletionEndsTheWalkWithItsCode) {
  DISK_LAYOUT disk(kDisk);
  g_deletions = {};
  g_deletions.failOn = disk.At(2);
  std::vector<std::uint8_t> marks;
  ASSERT_EQ(MarkProtectedPartitions(disk.First(), "FIRST", &marks), 0u);
  EXPECT_EQ(DeleteUnprotectedPartitions(disk.First(), marks, disk.At(3), RecordDeletion), 5u);
  EXPECT_EQ(g_deletions.deleted.size(), 1u);
}

TEST(ProtectedPartitions, TheLargestFreeSpaceIsNumberedWithoutPlaceholders) {
  DISK_LAYOUT disk(kDisk);
  std::uint32_t number = 0;
  EXPECT_EQ(FindLargestFreeSpace(disk.First(), &number), disk.At(8));
  EXPECT_EQ(number, 7u);  // records 0-3, 5, 7, 8 count; the two EPBR placeholders do not
  DISK_LAYOUT full({{1, 0x06, 'C', false, 9}});
  EXPECT_EQ(FindLargestFreeSpace(full.First(), &number), nullptr);
}

TEST(ProtectedPartitions, TypeAndFileSystemTests) {
  for (int t = 0; t < 256; ++t)
    EXPECT_EQ(IsUtilityPartitionType(static_cast<std::uint8_t>(t)), t == 0xDE || t == 0x12) << t;
  for (int fs = 0; fs < 256; ++fs)
    EXPECT_EQ(IsUnrecognisedFsCode(static_cast<std::uint8_t>(fs)), fs == 0 || fs == 16 || fs > 17) << fs;
}
