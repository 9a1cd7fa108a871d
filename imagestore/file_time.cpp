/*
 * Converts between timespec values, file times, 32-bit image stamps and calendar fields. For a new
 * stamp, the clock is read as a timespec, shifted by the zone offset, turned into a file time and
 * cut to whole seconds. Calendar fields are reached from a file time by way of a timespec, which
 * separates whole seconds from the fraction.
 */
#include "imagestore/file_time.h"

#include <cstdlib>

namespace zk::imagestore {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void CivilFromDays(std::int64_t z, int* y, int* m, int* d) {
  // Days now count from 0000-03-01, which puts the leap day at the end of its year. Day 0 gives
  // era 4, year 369 and day 306 of that year, which is 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

}  // namespace

std::uint64_t TimespecToFileTime(const timespec& t) {
  const std::int64_t units = static_cast<std::int64_t>(t.tv_sec) * 10000000 + t.tv_nsec / 100;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(kUnixEpochFileTime) + units);
}

timespec FileTimeToTimespec(std::uint64_t fileTime) {
  const std::int64_t units = static_cast<std::int64_t>(fileTime) - static_cast<std::int64_t>(kUnixEpochFileTime);
  std::int64_t seconds = units / 10000000;
  std::int64_t rest = units % 10000000;
  // Division truncates towards zero, but tv_nsec must not be negative: one unit before 1970
  // becomes second -1 with 999999900 ns.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(rest * 100);
  return t;
}

timespec RealNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // SOURCE_DATE_EPOCH fixes the clock for reproducible images (the same input makes the same bytes).
  if (const char* text = std::getenv("SOURCE_DATE_EPOCH")) {
    char* end = nullptr;
    const unsigned long long seconds = std::strtoull(text, &end, 10);
    // Empty text, trailing characters or a value above 32 bits leave the real clock in place.
    if (end != text && *end == 0 && seconds <= 0xFFFFFFFFull) {
      now.tv_sec = static_cast<time_t>(seconds);
      now.tv_nsec = 0;
    }
  }
  return now;
}

std::uint64_t LocalNowFileTime() {
  timespec now = RealNow();
  tm local{};
  localtime_r(&now.tv_sec, &local);
  now.tv_sec += local.tm_gmtoff;
  return TimespecToFileTime(now);
}

std::uint32_t FileTimeToStamp(std::uint64_t fileTime) {
  if (fileTime < kStampEpochFileTime) return 0;
  const std::uint64_t seconds = (fileTime - kStampEpochFileTime) / kFileTimeUnitsPerSecond;
  return seconds > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(seconds);
}

std::uint64_t StampToFileTime(std::uint32_t seconds) {
  // The product is computed in 64 bits, so no stamp overflows, and FileTimeToStamp gives the same
  // seconds back.
  return seconds * kFileTimeUnitsPerSecond + kStampEpochFileTime + kFileTimeUnitsPerSecond / 2;
}

CivilTime SplitFileTime(std::uint64_t fileTime) {
  const timespec t = FileTimeToTimespec(fileTime);
  std::int64_t days = t.tv_sec / 86400;
  std::int64_t secs = t.tv_sec % 86400;
  // Borrows a day for times before 1970: second -1 is day -1 at 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  CivilTime c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

std::uint32_t StampNow() { return FileTimeToStamp(LocalNowFileTime()); }

}  // namespace zk::imagestore
