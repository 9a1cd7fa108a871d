/*
 * Converts FILETIME values to the engine's local date and time records, and attribute words both
 * ways. Nothing is kept between calls, but the date depends on the process's time zone.
 */
#include "engine/fs/ntfs/ntfs_times.h"

#include <ctime>

namespace ntfs {

std::uint64_t GetCurrentFileTime() { return UnixTimeToFileTime(static_cast<std::uint32_t>(std::time(nullptr))); }

ZKRESULT FileTimeToEngineDateTime(std::uint64_t fileTime, DOS_DATE_RECORD* date, DOS_TIME_RECORD* time) {
  if (!date || !time) return ERR_INVALID_PARAMETER;
  // 100-ns units since 1601 to seconds and milliseconds since 1970, exactly.
  constexpr std::uint64_t kEpoch = FILETIME_UNIX_EPOCH;
  // The signed subtraction below needs a value that fits 63 bits.
  if (fileTime > 0x7FFFFFFFFFFFFFFFull) return ERR_INVALID_PARAMETER;
  const std::int64_t units = static_cast<std::int64_t>(fileTime) - static_cast<std::int64_t>(kEpoch);
  std::int64_t seconds = units / 10000000;
  std::int64_t rest = units % 10000000;
  // Division truncates toward zero, so a time before 1970 borrows a second: -1 unit becomes second
  // -1 with rest 9999999, which is 99 hundredths.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return ERR_INVALID_PARAMETER;
  const int year = local.tm_year + 1900;
  if (year < 1601 || year > 30827) return ERR_INVALID_PARAMETER;
  date->day = static_cast<std::uint8_t>(local.tm_mday);
  date->month = static_cast<std::uint8_t>(local.tm_mon + 1);
  date->year = static_cast<std::uint16_t>(year - 1980);
  date->dayOfWeek = static_cast<std::uint8_t>(local.tm_wday);
  time->hour = static_cast<std::uint8_t>(local.tm_hour);
  time->minute = static_cast<std::uint8_t>(local.tm_min);
  time->second = static_cast<std::uint8_t>(local.tm_sec);
  time->hundredths = static_cast<std::uint8_t>(rest / 10000 / 10);
  return ZK_OK;
}

std::uint32_t NtfsAttrToEngineAttr(std::uint32_t ntfsAttributes) {
  // For example 0x10000820 gives 0x200 + 0x20 + 0x10 + 0x40 = 0x270.
  std::uint32_t out = 0x200 | (ntfsAttributes & 0x27u);
  if (ntfsAttributes & NTFS_ATTR_DIRECTORY_INDEX) out |= 0x10;
  if (ntfsAttributes & NTFS_ATTR_COMPRESSED) out |= 0x40;
  return out;
}

std::uint32_t EngineAttrToNtfsAttr(std::uint8_t engineAttributes) {
  // The byte 0x70 gives 0x10000820; the 0x200 of the other direction has no place in a byte.
  std::uint32_t out = engineAttributes & 0x27u;
  if (engineAttributes & 0x10) out |= NTFS_ATTR_DIRECTORY_INDEX;
  if (engineAttributes & 0x40) out |= NTFS_ATTR_COMPRESSED;
  return out;
}

}  // namespace ntfs
