#include "foundation/date_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sets TZ for the length of a test and restores what was there before.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

struct LocalFields {
  std::int64_t seconds;  // since 1970, UTC
  int year, month, day, hour, minute, second, weekday;
};

// Runs date(1) once for a list of inputs ("@N" or a calendar text) in the given zone and returns
// what it prints for each: the independent judge of every conversion below.
std::vector<LocalFields> AskDate(const char* zone, const std::vector<std::string>& inputs) {
  char path[] = "/tmp/zk_date_inputsXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  {
    std::ofstream out(path);
    for (const auto& in : inputs) out << in << '\n';
  }
  const std::string command = std::string("TZ=") + zone + " date -f " + path + " '+%s %Y %m %d %H %M %S %w'";
  std::vector<LocalFields> result;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    LocalFields f{};
    long long s = 0;
    while (std::fscanf(pipe, "%lld %d %d %d %d %d %d %d", &s, &f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second,
                       &f.weekday) == 8) {
      f.seconds = s;
      result.push_back(f);
    }
    pclose(pipe);
  }
  std::remove(path);
  EXPECT_EQ(inputs.size(), result.size()) << command;
  return result;
}

std::uint16_t DosDateOf(const LocalFields& f) {
  return static_cast<std::uint16_t>((f.year - 1980) << 9 | f.month << 5 | f.day);
}
std::uint16_t DosTimeOf(const LocalFields& f) {
  return static_cast<std::uint16_t>(f.hour << 11 | f.minute << 5 | f.second / 2);
}

std::uint64_t ExactFileTime(std::int64_t seconds) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(FILETIME_UNIX_EPOCH) +
                                    seconds * static_cast<std::int64_t>(FILETIME_UNITS_PER_SECOND));
}

std::uint64_t DosToFileTime(std::uint16_t date, std::uint16_t time) {
  DOS_DATE_RECORD d{};
  DOS_TIME_RECORD t{};
  UnpackDosDateTime(date, time, &d, &t);
  return DosDateTimeToFileTime64(d, t);
}

struct DosWords {
  std::uint16_t date = 0, time = 0;
  bool operator==(const DosWords&) const = default;
};
DosWords ToDos(std::uint64_t fileTime) {
  DosWords w;
  const std::uint32_t returned = FileTimeToDosDateTime(static_cast<std::uint32_t>(fileTime),
                                                       static_cast<std::uint32_t>(fileTime >> 32), &w.date, &w.time);
  EXPECT_EQ(w.date, returned);
  return w;
}

void PrintTo(const DosWords& w, std::ostream* os) { *os << std::hex << "date " << w.date << " time " << w.time; }

// Instants in UTC: leap days, century years, both daylight-saving switches in Europe (the last
// Sundays of March and October at 01:00 UTC, and the old end in September before 1996), the last
// second of 32-bit Unix time. The ends of the DOS range are added per zone in its local time.
const char* const kInstants[] = {
    "1980-01-01 00:00:00 UTC", "1980-01-01 00:59:59 UTC", "1980-02-29 12:34:56 UTC", "1980-04-06 00:59:58 UTC",
    "1980-04-06 01:00:00 UTC", "1980-09-28 00:59:58 UTC", "1980-09-28 01:00:00 UTC", "1995-09-24 01:00:00 UTC",
    "1996-10-27 00:30:00 UTC", "1999-12-31 23:59:59 UTC", "2000-01-01 00:00:00 UTC", "2000-02-29 23:00:00 UTC",
    "2000-03-01 00:00:01 UTC", "2026-03-29 00:59:58 UTC", "2026-03-29 01:00:00 UTC", "2026-10-25 00:00:00 UTC",
    "2026-10-25 00:59:58 UTC", "2026-10-25 01:00:00 UTC", "2026-10-25 01:59:59 UTC", "2026-12-31 23:00:00 UTC",
    "2038-01-19 03:14:08 UTC", "2096-02-29 22:59:58 UTC", "2100-02-28 23:59:58 UTC", "2100-03-01 00:00:00 UTC",
    "2104-02-29 06:00:00 UTC", "2104-12-31 23:59:59 UTC", "2106-02-07 06:28:14 UTC", "2106-02-07 06:28:15 UTC",
    "2106-12-31 12:00:00 UTC", "2107-06-30 12:00:00 UTC",
};

class DateTimeInZone : public ::testing::TestWithParam<const char*> {};

TEST_P(DateTimeInZone, ConversionsAgreeWithDate) {
  ScopedTimeZone zone(GetParam());
  std::vector<std::string> inputs(std::begin(kInstants), std::end(kInstants));
  // The DOS range in this zone's local time: its first second and its last even second.
  inputs.push_back("1980-01-01 00:00:00");
  inputs.push_back("2107-12-31 23:59:58");
  const auto fields = AskDate(GetParam(), inputs);
  ASSERT_EQ(inputs.size(), fields.size());

  for (std::size_t i = 0; i < fields.size(); ++i) {
    const LocalFields& f = fields[i];
    SCOPED_TRACE(inputs[i] + " in " + GetParam());
    const DosWords expected{DosDateOf(f), DosTimeOf(f)};
    const std::uint64_t exact = ExactFileTime(f.seconds);

    // The host's FILETIME of the instant, and the engine's own one where 32 bits hold it.
    EXPECT_EQ(expected, ToDos(exact));
    if (f.seconds <= 0xFFFFFFFFLL) {
      const auto seconds = static_cast<std::uint32_t>(f.seconds);
      EXPECT_EQ(expected, ToDos(UnixTimeToFileTime(seconds)));
      EXPECT_EQ(seconds, FileTimeToUnixTime(UnixTimeToFileTime(seconds)));
      // The host's FILETIME is 36 ms above the engine's; for the last second that is too much.
      if (seconds != 0xFFFFFFFFu) {
        EXPECT_EQ(seconds, FileTimeToUnixTime(exact));
      }

      DOS_DATE_RECORD d{};
      DOS_TIME_RECORD t{};
      ASSERT_EQ(ZK_OK, UnixTimeToDosDate(seconds, &d));
      ASSERT_EQ(ZK_OK, UnixTimeToDosTime(seconds, &t));
      EXPECT_EQ(f.year - 1980, d.year);
      EXPECT_EQ(f.month, d.month);
      EXPECT_EQ(f.day, d.day);
      EXPECT_EQ(0, d.dayOfWeek);
      EXPECT_EQ(f.hour, t.hour);
      EXPECT_EQ(f.minute, t.minute);
      EXPECT_EQ(f.second, t.second);
      EXPECT_EQ(0, t.hundredths);
    }

    // Back from the DOS words: the even second itself, except in the hour that the end of daylight
    // saving repeats, where the words name two instants an hour apart.
    const std::uint64_t back = DosToFileTime(expected.date, expected.time);
    const std::uint64_t evenSecond = exact - (f.second % 2) * FILETIME_UNITS_PER_SECOND;
    if (back != evenSecond) {
      const std::uint64_t hour = 3600 * FILETIME_UNITS_PER_SECOND;
      EXPECT_TRUE(back == evenSecond + hour || back == evenSecond - hour);
      EXPECT_EQ(expected, ToDos(back)) << "an hour apart but the same local time";
    }

    // The weekday the host gives for the local date.
    DOS_DATE_RECORD d{};
    DOS_TIME_RECORD t{};
    UnpackDosDateTime(expected.date, expected.time, &d, &t);
    std::tm tm{};
    tm.tm_year = d.year + 80;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    mktime(&tm);
    EXPECT_EQ(f.weekday, tm.tm_wday);
  }
}

// FILETIME -> DOS -> FILETIME over every even second of the days around both daylight-saving
// switches, and over samples of the whole DOS range.
TEST_P(DateTimeInZone, DosRoundTripIsTheIdentityForEvenSeconds) {
  ScopedTimeZone zone(GetParam());
  const std::uint64_t hour = 3600 * FILETIME_UNITS_PER_SECOND;
  std::size_t checked = 0, repeated = 0;
  auto check = [&](std::int64_t seconds) {
    const std::uint64_t ft = ExactFileTime(seconds);
    const DosWords w = ToDos(ft);
    const std::uint64_t back = DosToFileTime(w.date, w.time);
    ++checked;
    if (back == ft) return;
    // Only the repeated hour may map elsewhere, and then to the same local time an hour away.
    ++repeated;
    ASSERT_TRUE(back == ft + hour || back == ft - hour) << seconds;
    ASSERT_EQ(w, ToDos(back)) << seconds;
  };
  // 2026-03-28 00:00 UTC and 2026-10-24 00:00 UTC, two days each.
  for (std::int64_t start : {1774656000LL, 1792800000LL})
    for (std::int64_t s = start; s < start + 2 * 86400; s += 2) check(s);
  // The whole range, from 1980-01-02 to 2107-12-30, in steps that visit every time of day.
  for (std::int64_t s = 315619200; s < 4354732800LL; s += 2 * 7919 * 3) check(s);
  EXPECT_GT(checked, 250000u);
  if (std::string(GetParam()) == "UTC") EXPECT_EQ(0u, repeated);
  else EXPECT_GE(repeated, 1800u) << "the repeated hour of October was visited";
}

INSTANTIATE_TEST_SUITE_P(Zones, DateTimeInZone, ::testing::Values("UTC", "Europe/Berlin"),
                         [](const auto& info) { return std::string(info.param[0] == 'U' ? "Utc" : "Berlin"); });

// DOS words taken as they stand, in UTC terms: date's seconds for the same calendar time.
TEST(DateTime, DosTimeToUnixTimeCountsGregorianLeapYears) {
  ScopedTimeZone zone("UTC");
  std::vector<std::string> inputs(std::begin(kInstants), std::end(kInstants));
  const auto fields = AskDate("UTC", inputs);
  ASSERT_EQ(inputs.size(), fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const LocalFields& f = fields[i];
    const std::int64_t even = f.seconds - f.second % 2;
    const std::uint32_t expected = even > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(even);
    EXPECT_EQ(expected, DosTimeToUnixTime(DosDateOf(f), DosTimeOf(f))) << inputs[i];
  }
  // The first second of the range; the last even second beyond 32 bits stays at the largest value.
  EXPECT_EQ(DOS_EPOCH_UNIX_SECONDS, DosTimeToUnixTime(0x0021, 0));
  EXPECT_EQ(0xFFFFFFFFu, DosTimeToUnixTime(0xFF9F, 0xBF7D));
  // Month fields that no date uses (0, 13 to 15) count as January and December.
  EXPECT_EQ(DOS_EPOCH_UNIX_SECONDS, DosTimeToUnixTime(0x0001, 0));
  EXPECT_EQ(DOS_EPOCH_UNIX_SECONDS + 335u * 86400, DosTimeToUnixTime(0x01E1, 0));
}

TEST(DateTime, OutOfRangeTimesTakeTheNearestEndOfTheDosRange) {
  for (const char* name : {"UTC", "Europe/Berlin", "America/New_York"}) {
    ScopedTimeZone zone(name);
    SCOPED_TRACE(name);
    const DosWords first{0x0021, 0};                // 1980-01-01 00:00:00
    const DosWords last{0xFF9F, 0xBF7D};            // 2107-12-31 23:59:58
    EXPECT_EQ(first, ToDos(0));                     // 1601
    EXPECT_EQ(first, ToDos(FILETIME_UNIX_OFFSET));  // 1970
    EXPECT_EQ(first, ToDos(ExactFileTime(315532799 - 12 * 3600)));  // late 1979 in every zone
    EXPECT_EQ(last, ToDos(ExactFileTime(4354819200LL + 12 * 3600)));  // 2108
    EXPECT_EQ(last, ToDos(~0ULL));
  }
}

TEST(DateTime, FileTimeAndUnixTimeEdges) {
  EXPECT_EQ(116444735999635253ULL, UnixTimeToFileTime(0));
  EXPECT_EQ(0u, FileTimeToUnixTime(0));
  EXPECT_EQ(0u, FileTimeToUnixTime(FILETIME_UNIX_OFFSET - 1));
  EXPECT_EQ(0u, FileTimeToUnixTime(FILETIME_UNIX_OFFSET));
  EXPECT_EQ(0xFFFFFFFFu, FileTimeToUnixTime(UnixTimeToFileTime(0xFFFFFFFFu)));
  EXPECT_EQ(0u, FileTimeToUnixTime(UnixTimeToFileTime(0xFFFFFFFFu) + 1)) << "beyond 32 bits of seconds";
  // The odd offset: the host's FILETIME from 0.9635253 s on counts as the next second.
  EXPECT_EQ(10u, FileTimeToUnixTime(ExactFileTime(10) + 9635252));
  EXPECT_EQ(11u, FileTimeToUnixTime(ExactFileTime(10) + 9635253));

  FILETIME ft{};
  UInt64ToFileTime(0x89ABCDEF, 0x01234567, &ft);
  EXPECT_EQ(0x0123456789ABCDEFULL, FileTimeToUInt64(ft));
}

TEST(DateTime, UnpackAndInvalidRecords) {
  DOS_DATE_RECORD d{};
  DOS_TIME_RECORD t{1, 1, 1, 1};
  UnpackDosDateTime(0x5A9D, 0xBF7D, &d, &t);  // 2025-04-29 23:59:58
  EXPECT_EQ(23, t.hour);
  EXPECT_EQ(58, t.second);
  EXPECT_EQ(59, t.minute);
  EXPECT_EQ(0, t.hundredths);
  EXPECT_EQ(45, d.year);
  EXPECT_EQ(4, d.month);
  EXPECT_EQ(29, d.day);
  EXPECT_EQ(255, d.dayOfWeek);

  ScopedTimeZone zone("UTC");
  struct Case {
    DOS_DATE_RECORD date;
    DOS_TIME_RECORD time;
  };
  const Case invalid[] = {
      {{0, 1, 0, 0}, {0, 0, 0, 0}},    {{1, 0, 0, 0}, {0, 0, 0, 0}},   {{1, 13, 0, 0}, {0, 0, 0, 0}},
      {{30, 2, 20, 0}, {0, 0, 0, 0}},  {{29, 2, 21, 0}, {0, 0, 0, 0}},  {{1, 1, 0, 0}, {24, 0, 0, 0}},
      {{1, 1, 0, 0}, {0, 60, 0, 0}},   {{1, 1, 0, 0}, {0, 0, 60, 0}},   {{1, 1, 0, 0}, {0, 0, 0, 100}},
  };
  for (const auto& c : invalid) EXPECT_EQ(0u, DosDateTimeToFileTime64(c.date, c.time));
  // 2000-02-29 00:00:00.50 UTC.
  EXPECT_EQ(ExactFileTime(951782400) + 5000000, DosDateTimeToFileTime64({29, 2, 20, 0}, {0, 0, 0, 50}));
  FILETIME ft{};
  DosDateTimeToFileTime({29, 2, 20, 0}, {0, 0, 0, 50}, &ft);
  EXPECT_EQ(ExactFileTime(951782400) + 5000000, FileTimeToUInt64(ft));
}

TEST(DateTime, UnixTimeToDosRefusesZeroAndNull) {
  DOS_DATE_RECORD d{};
  DOS_TIME_RECORD t{};
  EXPECT_EQ(ERR_INVALID_PARAMETER, UnixTimeToDosDate(0, &d));
  EXPECT_EQ(ERR_INVALID_PARAMETER, UnixTimeToDosTime(0, &t));
  EXPECT_EQ(ERR_INVALID_PARAMETER, UnixTimeToDosDate(1000000000, nullptr));
  EXPECT_EQ(ERR_INVALID_PARAMETER, UnixTimeToDosTime(1000000000, nullptr));
}

TEST(DateTime, CurrentTimeSeedAndSerialNumbers) {
  ScopedTimeZone zone("Europe/Berlin");
  // The seed is the local wall-clock time in seconds; compare it with the host's own view of now.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::int64_t localNow = now + tm.tm_gmtoff;
  const std::int64_t seed = GetTimeSeed();
  EXPECT_LE(localNow - 2, seed);
  EXPECT_GE(localNow + 5, seed);
  EXPECT_EQ(0, seed % 2);

  DOS_DATE_RECORD d{};
  GetDosDate(&d);
  EXPECT_GE(d.year, 2024);
  EXPECT_LE(d.dayOfWeek, 6);
  DOS_TIME_RECORD t{};
  GetDosTime(&t);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.hundredths, 99);

  std::uint32_t previous = GenerateSerialNumber();
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t next = GenerateSerialNumber();
    EXPECT_NE(0u, next);
    EXPECT_NE(previous, next);
    previous = next;
  }
}

}  // namespace
