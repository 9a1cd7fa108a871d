#include "foundation/date_time.h"

#include <atomic>
#include <ctime>

namespace {

constexpr int kDosFirstYear = 1980;
constexpr int kDosLastYear = 2107;  // 7 bits of years from 1980
// The largest year a FILETIME value can reach as a calendar date.
constexpr int kLastCalendarYear = 30827;
constexpr std::int64_t kSecondsPerDay = 86400;

bool IsLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr std::uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Leap years from 1 up to and including the given year.
std::int64_t LeapYearsThrough(std::int64_t year) { return year / 4 - year / 100 + year / 400; }

constexpr std::uint16_t PackDate(int year, int month, int day) {
  return static_cast<std::uint16_t>((year - kDosFirstYear) << 9 | month << 5 | day);
}
constexpr std::uint16_t PackTime(int hour, int minute, int second) {
  return static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
}

// A broken-down local time as DOS words; times outside the DOS range take its nearest end.
void PackDosDateTime(const std::tm& tm, std::uint16_t* dosDate, std::uint16_t* dosTime) {
  const long long year = 1900LL + tm.tm_year;
  std::uint16_t date, time;
  if (year < kDosFirstYear) {
    date = PackDate(kDosFirstYear, 1, 1);
    time = 0;
  } else if (year > kDosLastYear) {
    date = PackDate(kDosLastYear, 12, 31);
    time = PackTime(23, 59, 58);
  } else {
    date = PackDate(static_cast<int>(year), tm.tm_mon + 1, tm.tm_mday);
    // A leap second (60) is not a DOS time; it stays in its minute.
    time = PackTime(tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec);
  }
  if (dosDate) *dosDate = date;
  if (dosTime) *dosTime = time;
}

bool LocalTime(std::int64_t seconds, std::tm* out) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  return localtime_r(&t, out) != nullptr;
}

}  // namespace

std::uint64_t FileTimeToUInt64(const FILETIME& ft) {
  return static_cast<std::uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

void UInt64ToFileTime(std::uint32_t low, std::uint32_t high, FILETIME* out) {
  if (!out) return;
  out->dwLowDateTime = low;
  out->dwHighDateTime = high;
}

std::uint32_t FileTimeToUnixTime(std::uint64_t fileTime) {
  if (fileTime < FILETIME_UNIX_OFFSET) return 0;
  const std::uint64_t units = fileTime - FILETIME_UNIX_OFFSET;
  if (units > 0xFFFFFFFFULL * FILETIME_UNITS_PER_SECOND) return 0;
  return static_cast<std::uint32_t>(units / FILETIME_UNITS_PER_SECOND);
}

std::uint64_t UnixTimeToFileTime(std::uint32_t seconds) {
  return seconds * FILETIME_UNITS_PER_SECOND + FILETIME_UNIX_OFFSET;
}

std::uint64_t DosDateTimeToFileTime64(const DOS_DATE_RECORD& date, const DOS_TIME_RECORD& time) {
  const int year = kDosFirstYear + date.year;
  if (year > kLastCalendarYear || date.month < 1 || date.month > 12 || date.day < 1 ||
      date.day > DaysInMonth(year, date.month) || time.hour > 23 || time.minute > 59 || time.second > 59 ||
      time.hundredths > 99)
    return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = date.month - 1;
  tm.tm_mday = date.day;
  tm.tm_hour = time.hour;
  tm.tm_min = time.minute;
  tm.tm_sec = time.second;
  tm.tm_isdst = -1;  // whatever the zone's rules say for that day
  const std::time_t t = mktime(&tm);
  // The host's conversion of a calendar time: exact seconds since its 1970 epoch.
  const std::int64_t units = static_cast<std::int64_t>(t) * static_cast<std::int64_t>(FILETIME_UNITS_PER_SECOND) +
                             time.hundredths * 100000LL;
  if (units < -static_cast<std::int64_t>(FILETIME_UNIX_EPOCH)) return 0;
  return FILETIME_UNIX_EPOCH + static_cast<std::uint64_t>(units);
}

void DosDateTimeToFileTime(const DOS_DATE_RECORD& date, const DOS_TIME_RECORD& time, FILETIME* out) {
  const std::uint64_t ft = DosDateTimeToFileTime64(date, time);
  UInt64ToFileTime(static_cast<std::uint32_t>(ft), static_cast<std::uint32_t>(ft >> 32), out);
}

std::uint32_t FileTimeToDosDateTime(std::uint32_t low, std::uint32_t high, std::uint16_t* dosDate,
                                    std::uint16_t* dosTime) {
  const std::uint64_t ft = static_cast<std::uint64_t>(high) << 32 | low;
  // Seconds on the engine's scale, in 64 bits so that the whole DOS range (to 2107) is reached.
  // Anything before 1970 lies before the DOS range as well and takes its first second below.
  std::int64_t seconds = 0;
  if (ft >= FILETIME_UNIX_OFFSET)
    seconds = static_cast<std::int64_t>((ft - FILETIME_UNIX_OFFSET) / FILETIME_UNITS_PER_SECOND);
  std::tm tm{};
  if (!LocalTime(seconds, &tm)) {
    // Only a time far beyond any calendar fails to break down.
    tm = {};
    tm.tm_year = kDosLastYear + 1 - 1900;
  }
  std::uint16_t date = 0, time = 0;
  PackDosDateTime(tm, &date, &time);
  if (dosDate) *dosDate = date;
  if (dosTime) *dosTime = time;
  return date;
}

void UnpackDosDateTime(std::uint16_t dosDate, std::uint16_t dosTime, DOS_DATE_RECORD* date, DOS_TIME_RECORD* time) {
  if (date) {
    date->day = dosDate & 0x1F;
    date->month = (dosDate >> 5) & 0x0F;
    date->year = dosDate >> 9;
    date->dayOfWeek = 255;
  }
  if (time) {
    time->hour = dosTime >> 11;
    time->minute = (dosTime >> 5) & 0x3F;
    time->second = static_cast<std::uint8_t>((dosTime & 0x1F) * 2);
    time->hundredths = 0;
  }
}

void GetDosDate(DOS_DATE_RECORD* date) {
  if (!date) return;
  std::tm tm{};
  LocalTime(std::time(nullptr), &tm);
  date->day = static_cast<std::uint8_t>(tm.tm_mday);
  date->month = static_cast<std::uint8_t>(tm.tm_mon + 1);
  date->year = static_cast<std::uint16_t>(tm.tm_year + 1900);
  date->dayOfWeek = static_cast<std::uint8_t>(tm.tm_wday);
}

void GetDosTime(DOS_TIME_RECORD* time) {
  if (!time) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  LocalTime(now.tv_sec, &tm);
  time->hour = static_cast<std::uint8_t>(tm.tm_hour);
  time->minute = static_cast<std::uint8_t>(tm.tm_min);
  time->second = static_cast<std::uint8_t>(tm.tm_sec);
  time->hundredths = static_cast<std::uint8_t>(now.tv_nsec / 10000000);
}

// Both break the seconds down directly: going through the engine's FILETIME scale would land
// 36 ms early and name the second before (at midnight, the day before).
ZKRESULT UnixTimeToDosDate(std::uint32_t seconds, DOS_DATE_RECORD* date) {
  std::tm tm{};
  if (seconds == 0 || !date || !LocalTime(seconds, &tm)) return ERR_INVALID_PARAMETER;
  date->day = static_cast<std::uint8_t>(tm.tm_mday);
  date->month = static_cast<std::uint8_t>(tm.tm_mon + 1);
  date->year = static_cast<std::uint16_t>(tm.tm_year + 1900 - kDosFirstYear);
  date->dayOfWeek = 0;
  return ZK_OK;
}

ZKRESULT UnixTimeToDosTime(std::uint32_t seconds, DOS_TIME_RECORD* time) {
  std::tm tm{};
  if (seconds == 0 || !time || !LocalTime(seconds, &tm)) return ERR_INVALID_PARAMETER;
  time->hour = static_cast<std::uint8_t>(tm.tm_hour);
  time->minute = static_cast<std::uint8_t>(tm.tm_min);
  time->second = static_cast<std::uint8_t>(tm.tm_sec);
  time->hundredths = 0;
  return ZK_OK;
}

std::uint32_t DosTimeToUnixTime(std::uint16_t dosDate, std::uint16_t dosTime) {
  static constexpr std::int16_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const std::int64_t year = kDosFirstYear + (dosDate >> 9);
  int month = (dosDate >> 5) & 0x0F;
  if (month < 1) month = 1;  // the word has room for 0 and 13..15, which no date uses
  if (month > 12) month = 12;
  std::int64_t days = (dosDate & 0x1F) - 1 + kDaysBeforeMonth[month - 1];
  if (month > 2 && IsLeapYear(year)) ++days;
  days += (year - 1970) * 365 + LeapYearsThrough(year - 1) - LeapYearsThrough(1969);
  const std::int64_t seconds =
      days * kSecondsPerDay + (dosTime >> 11) * 3600 + ((dosTime >> 5) & 0x3F) * 60 + (dosTime & 0x1F) * 2;
  if (seconds < 0) return 0;
  return seconds > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(seconds);
}

std::uint32_t GetTimeSeed() {
  std::tm tm{};
  LocalTime(std::time(nullptr), &tm);
  std::uint16_t date = 0, time = 0;
  PackDosDateTime(tm, &date, &time);
  return DosTimeToUnixTime(date, time);
}

std::uint32_t GenerateSerialNumber() {
  static std::atomic<std::uint32_t> counter{0};
  const std::uint32_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint32_t result = n + GetTimeSeed() * n;
  return result != 0 ? result : GetTimeSeed();
}
