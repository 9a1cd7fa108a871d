// The local bad-sector test over the disk stand-in's injected faults.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "disk/sect_list.h"
#include "foundation/progress.h"
#include "tests/disk/disk_fixture.h"

namespace {

class BadSectorTest : public DiskLibFixture {
 protected:
  void SetUp() override { disk_ = OpenOne(4096, false); }
  static std::vector<std::uint32_t> Listed(const SECT_LIST& l) {
    return l.GetCount() ? std::vector<std::uint32_t>(l.GetSectors(), l.GetSectors() + l.GetCount())
                        : std::vector<std::uint32_t>{};
  }
  DRIVE_INFO* disk_ = nullptr;
};

constexpr std::uint32_t kStart = 64;

TEST_F(BadSectorTest, FindsExactlyTheSectorsThatFailToRead) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> readFaults;  // partition-relative
    std::vector<std::uint32_t> writeFaults;
    std::uint32_t first, count, limit;
    ZKRESULT expected;
    std::vector<std::uint32_t> found;
  };
  const Case cases[] = {
      {"none", {}, {}, 0, 3000, 10, ZK_OK, {}},
      {"chunk edges", {0, 629, 630, 1259, 2999}, {}, 0, 3000, 100, ZK_OK, {0, 629, 630, 1259, 2999}},
      {"only read faults count", {700}, {701, 702}, 0, 3000, 100, ZK_OK, {700}},
      {"outside the tested range", {5, 2000}, {}, 100, 1000, 100, ZK_OK, {}},
      {"the limit stops after its last sector", {10, 20, 30, 40}, {}, 0, 3000, 3, ERR_TOO_MANY_BAD_SECTORS,
       {10, 20, 30}},
      {"limit 0 stops at the first", {10, 20}, {}, 0, 3000, 0, ERR_TOO_MANY_BAD_SECTORS, {10}},
      {"nothing to test", {0}, {}, 0, 0, 0, ZK_OK, {}},
      {"past the partition's end", {}, {}, 2500, 1000, 10, ERR_SECTOR_OUT_OF_PARTITION, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearDiskFaults();
    for (std::uint32_t s : c.readFaults) InjectSectorFault(0, kStart + s, DISK_FAULT::Read);
    for (std::uint32_t s : c.writeFaults) InjectSectorFault(0, kStart + s, DISK_FAULT::Write);
    BAD_SECT_LIST list;
    EXPECT_EQ(c.expected, list.TestSects({disk_, kStart, 3000}, c.first, c.count, 0, c.limit));
    EXPECT_EQ(c.found, Listed(list));
  }
}

// The holes of an image file read as zeros and cannot fail: the test reads only the chunks that
// hold data or an injected fault, and still finds every fault, in data and in holes alike.
TEST_F(BadSectorTest, HolesOfAnImageFileAreNotReadYetTheirFaultsAreFound) {
  zkLibClose();
  const std::string sparse = dir_ / "sparse.img";
  zktest::MakeImage(sparse, 4096, false);
  {
    // Data in the chunk that starts at partition sector kTestChunkSectors * 2.
    std::fstream file(sparse, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(std::streamoff{kStart + 2 * kTestChunkSectors + 10} * 512);
    const std::vector<char> bytes(8 * 512, '\x5A');
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_EQ(ZK_OK, OpenLib({Disk(sparse, false)}));
  DRIVE_INFO* disk = Nth(0);
  ASSERT_NE(nullptr, disk);
  const std::vector<std::uint32_t> faults = {2 * kTestChunkSectors + 20, 3 * kTestChunkSectors + 5};
  for (std::uint32_t s : faults) InjectSectorFault(0, kStart + s, DISK_FAULT::Read);
  const std::uint64_t before = SectorsReadCount();
  BAD_SECT_LIST list;
  EXPECT_EQ(ZK_OK, list.TestSects({disk, kStart, 3000}, 0, 3000, 0, 100));
  EXPECT_EQ(faults, Listed(list));
  // The two chunks with a fault, read sector by sector: every sector but the faulty one.
  EXPECT_EQ(2u * (kTestChunkSectors - 1), SectorsReadCount() - before);
}

// Counts what reaches the user interface.
class COUNTING_INFO : public PROGRESS_INFO {
 public:
  std::uint32_t Callback(std::uint32_t, std::uint32_t, std::uintptr_t, std::uint32_t, std::uint32_t) override {
    ++calls;
    return answer;
  }
  std::uint32_t calls = 0;
  std::uint32_t answer = PROGRESS_ANSWER_CONTINUE;
};

TEST_F(BadSectorTest, ProgressShowsAboveAThousandSectorsAndItsCancelStopsTheTest) {
  COUNTING_INFO info;
  info.levelsShown = 1;
  theProgressInfo = &info;
  BAD_SECT_LIST list;
  EXPECT_EQ(ZK_OK, list.TestSects({disk_, 0, 4096}, 0, 1000, 0, 5));
  EXPECT_EQ(0u, info.calls);
  EXPECT_EQ(ZK_OK, list.TestSects({disk_, 0, 4096}, 0, 1001, 0, 5));
  EXPECT_GT(info.calls, 0u);

  InjectSectorFault(0, 3000, DISK_FAULT::Read);
  info.answer = PROGRESS_ANSWER_CANCEL;
  EXPECT_EQ(ERR_USER_CANCELLED, list.TestSects({disk_, 0, 4096}, 0, 4096, 0, 5));
  EXPECT_EQ(0u, list.GetCount());  // stopped after the first chunk, before the bad sector
  theProgressInfo = nullptr;
}

}  // namespace
