// A switch held in memory, journaled into free sectors and made in place; the replay of a committed
// journal after a cut, and the refusal of one that does not check out.
#include "disk/switch_journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_codes.h"
#include "disk/move_marker.h"
#include "disk/phy_io.h"
#include "tests/disk/disk_fixture.h"

namespace {

using SwitchJournal = DiskLibFixture;

constexpr std::uint32_t kSpanStart = 100, kSpanCount = 900;  // the "partition": sectors 100..999
constexpr std::uint32_t kHead = kSpanStart + kSpanCount - 1;

std::vector<std::uint8_t> Filled(std::uint32_t sectors, std::uint8_t value) {
  return std::vector<std::uint8_t>(std::size_t{sectors} * 512, value);
}

TEST(MoveMarkerCrc, IsTheZlibCrc32AtEveryLength) {
  EXPECT_EQ(0xCBF43926u, MoveMarkerCrc("123456789", 9));
  EXPECT_EQ(0u, MoveMarkerCrc("", 0));
  // Against a bit-by-bit CRC over lengths around the eight-byte steps.
  std::vector<std::uint8_t> bytes(37);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
      c ^= bytes[i];
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    EXPECT_EQ(c ^ 0xFFFFFFFFu, MoveMarkerCrc(bytes.data(), n)) << n;
  }
}

// Held writes reach nothing until the commit, reads see them, and after it the disk holds them
// and the head is a committed journal until it is cleared.
TEST_F(SwitchJournal, HeldWritesGoDownThroughTheJournal) {
  DRIVE_INFO* d = OpenOne(1000);
  ASSERT_TRUE(d);
  const auto before = zktest::ReadFileRange(image_, 0, 1000 * 512);
  std::uint32_t head = 0;
  {
    SWITCH_JOURNAL journal(d, kSpanStart, kSpanCount);
    const auto a = Filled(3, 0xA1);
    const auto b = Filled(1, 0xB2);
    ASSERT_EQ(ZK_OK, phyWrite(d, 200, a.data(), 3));
    ASSERT_EQ(ZK_OK, phyWrite(d, 500, b.data(), 1));
    ASSERT_EQ(ZK_OK, phyWrite(d, 201, b.data(), 1));  // a later write to a held sector wins
    EXPECT_EQ(before, zktest::ReadFileRange(image_, 0, 1000 * 512));
    std::vector<std::uint8_t> read(3 * 512);
    ASSERT_EQ(ZK_OK, phyRead(d, 200, read.data(), 3));
    EXPECT_EQ(0xB2, read[512]);
    EXPECT_EQ(0xA1, read[1024]);
    bool journaled = false;
    ASSERT_EQ(ZK_OK, journal.Commit({{700, 50}}, &journaled));
    EXPECT_TRUE(journaled);
    head = journal.HeadSector();
  }
  EXPECT_EQ(kHead, head);
  EXPECT_EQ(Filled(1, 0xA1), zktest::ReadFileRange(image_, 200 * 512, 512));
  EXPECT_EQ(Filled(1, 0xB2), zktest::ReadFileRange(image_, 201 * 512, 512));
  EXPECT_EQ(Filled(1, 0xB2), zktest::ReadFileRange(image_, 500 * 512, 512));
  EXPECT_TRUE(FindSwitchJournal(d, kSpanStart, kSpanCount));
  EXPECT_FALSE(FindSwitchJournal(d, kSpanStart, kSpanCount - 1));  // another span: not its journal
  ASSERT_EQ(ZK_OK, ClearSwitchJournal(d, head));
  EXPECT_FALSE(FindSwitchJournal(d, kSpanStart, kSpanCount));
}

// A cut after the head went down: the next open's replay makes every held write, clears the head,
// and a second replay finds nothing. A body that no longer checks out is refused and nothing is
// written. Without room the writes are made in place and no head is written.
TEST_F(SwitchJournal, ACommittedJournalIsReplayedAndABadOneRefused) {
  DRIVE_INFO* d = OpenOne(1000);
  ASSERT_TRUE(d);
  const auto old = zktest::ReadFileRange(image_, 300 * 512, 4 * 512);
  auto commit = [&](std::vector<SECTOR_RUN> room, bool* journaled) {
    SWITCH_JOURNAL journal(d, kSpanStart, kSpanCount);
    const auto data = Filled(4, 0xC3);
    EXPECT_EQ(ZK_OK, phyWrite(d, 300, data.data(), 4));
    EXPECT_EQ(ZK_OK, journal.Commit(room, journaled));
  };
  bool journaled = false;
  commit({{600, 2}, {650, 10}}, &journaled);
  ASSERT_TRUE(journaled);
  // The cut: the in-place writes never happened.
  zktest::WriteFileRange(image_, 300 * 512, old.data(), old.size());
  bool replayed = false;
  ASSERT_EQ(ZK_OK, ReplaySwitchJournal(d, kSpanStart, kSpanCount, &replayed));
  EXPECT_TRUE(replayed);
  EXPECT_EQ(Filled(4, 0xC3), zktest::ReadFileRange(image_, 300 * 512, 4 * 512));
  EXPECT_FALSE(FindSwitchJournal(d, kSpanStart, kSpanCount));
  ASSERT_EQ(ZK_OK, ReplaySwitchJournal(d, kSpanStart, kSpanCount, &replayed));
  EXPECT_FALSE(replayed);

  // Committed again, then a journal sector overwritten: refused, nothing written.
  zktest::WriteFileRange(image_, 300 * 512, old.data(), old.size());
  commit({{650, 10}}, &journaled);
  ASSERT_TRUE(journaled);
  zktest::WriteFileRange(image_, 300 * 512, old.data(), old.size());
  const auto junk = Filled(1, 0x5A);
  zktest::WriteFileRange(image_, 651 * 512, junk.data(), junk.size());
  EXPECT_EQ(ERR_DATA_CRC, ReplaySwitchJournal(d, kSpanStart, kSpanCount, &replayed));
  EXPECT_FALSE(replayed);
  EXPECT_EQ(old, zktest::ReadFileRange(image_, 300 * 512, 4 * 512));
  ASSERT_EQ(ZK_OK, ClearSwitchJournal(d, kHead));

  // No room (the only free run is where the writes go): made in place, no head.
  const auto headBefore = zktest::ReadFileRange(image_, kHead * 512, 512);
  commit({{300, 4}}, &journaled);
  EXPECT_FALSE(journaled);
  EXPECT_EQ(Filled(4, 0xC3), zktest::ReadFileRange(image_, 300 * 512, 4 * 512));
  EXPECT_EQ(headBefore, zktest::ReadFileRange(image_, kHead * 512, 512));
}

}  // namespace
