/*
 * Checks the conversions between 64-bit file times, 32-bit stamps in seconds and civil dates. One
 * table turns file times into stamps, a second takes stamps out to a file time and back, and the
 * last test compares the current stamp with the C library's clock under several time zones.
 */
#include "imagestore/file_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace zk::imagestore {
namespace {

TEST(FileTime, StampsCountFromTheOffsetEpoch) {
  struct Case {
    std::uint64_t fileTime;
    std::uint32_t stamp;
  };
  // The second and third rows are one unit apart and fix where the stamp advances: 9635253 units
  // into a second of 10000000, which puts the stamp epoch 364747 units before the Unix one.
  const Case cases[] = {
      {kUnixEpochFileTime, 0},
      {kUnixEpochFileTime + 5 * kFileTimeUnitsPerSecond + 9635252, 5},
      {kUnixEpochFileTime + 5 * kFileTimeUnitsPerSecond + 9635253, 6},  // from .9635253 s: the next second
      {kStampEpochFileTime - 1, 0},                                      // before the epoch
      {kStampEpochFileTime + 0x100000000ull * kFileTimeUnitsPerSecond, 0},  // past 32 bits
      {kStampEpochFileTime + 0xFFFFFFFFull * kFileTimeUnitsPerSecond, 0xFFFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(FileTimeToStamp(c.fileTime), c.stamp) << c.fileTime;
}

TEST(FileTime, StampsSplitBackIntoTheirOwnSecond) {
  struct Case {
    std::uint32_t stamp;
    CivilTime civil;
  };
  const Case cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {951782400, {2000, 2, 29, 0, 0, 0}},
      {1700000000, {2023, 11, 14, 22, 13, 20}},
      {0xFFFFFFFF, {2106, 2, 7, 6, 28, 15}},
  };
  for (const auto& c : cases) {
    const std::uint64_t f = StampToFileTime(c.stamp);
    const CivilTime t = SplitFileTime(f);
    EXPECT_EQ(std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second),
              std::tie(c.civil.year, c.civil.month, c.civil.day, c.civil.hour, c.civil.minute, c.civil.second))
        << c.stamp;
    EXPECT_EQ(FileTimeToStamp(f), c.stamp);
  }
}

TEST(FileTime, NowCountsTheLocalClock) {
  const char* old = std::getenv("TZ");
  // Copied, because the setenv calls below may invalidate the storage getenv returned.
  const std::string saved = old ? old : "";
  // POSIX zone strings count westward, so JST-9 is nine hours ahead of UTC and adds 32400 seconds.
  for (const auto& [zone, offset] : {std::pair<const char*, long>{"UTC0", 0}, {"JST-9", 9 * 3600}, {"EST5", -5 * 3600}}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    const long expected = static_cast<long>(std::time(nullptr)) + offset;
    const long stamp = static_cast<long>(StampNow());
    EXPECT_LE(std::labs(stamp - expected), 2) << zone;
  }
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace zk::imagestore
