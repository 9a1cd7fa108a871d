// Dates, times and serial numbers.
//
// The file systems keep times in three forms: DOS date and time words (FAT), 64-bit FILETIME values
// in 100-nanosecond units since 1601 (NTFS and the host) and seconds since 1970 (ext2, HPFS). These
// functions convert between them, read the local date and time, and make the pseudo-random 32-bit
// values used as volume serial numbers and disk signatures. Local time is the host's time zone (TZ).
#pragma once

#include <cstdint>

#include "foundation/file_time.h"
#include "foundation/result_codes.h"

// An unpacked date. GetDosDate gives the full year and the day of the week (0 = Sunday); the
// conversions from DOS words and Unix times keep year - 1980 here.
struct DOS_DATE_RECORD {
  std::uint8_t day;
  std::uint8_t month;
  std::uint16_t year;
  std::uint8_t dayOfWeek;
};

struct DOS_TIME_RECORD {
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
  std::uint8_t hundredths;
};

// The offset between FILETIME values and seconds since 1970 that the engine's own conversions use.
// It is 364747 units (36.47 ms) below the exact 116444736000000000; stored times depend on it, so
// every conversion between the two scales uses this same value.
inline constexpr std::uint64_t FILETIME_UNIX_OFFSET = 116444735999635253ULL;
inline constexpr std::uint64_t FILETIME_UNITS_PER_SECOND = 10000000ULL;

// 1980-01-01 00:00:00 in seconds since 1970: the start of the DOS date range.
inline constexpr std::uint32_t DOS_EPOCH_UNIX_SECONDS = 315532800;

std::uint64_t FileTimeToUInt64(const FILETIME& ft);
void UInt64ToFileTime(std::uint32_t low, std::uint32_t high, FILETIME* out);

// (t - offset) / 10^7; 0 before 1970 and beyond 0xFFFFFFFF seconds.
std::uint32_t FileTimeToUnixTime(std::uint64_t fileTime);
// seconds x 10^7 + offset.
std::uint64_t UnixTimeToFileTime(std::uint32_t seconds);

// Local DOS date (year - 1980) and time to a UTC FILETIME; 0 when a field is out of its range.
std::uint64_t DosDateTimeToFileTime64(const DOS_DATE_RECORD& date, const DOS_TIME_RECORD& time);
void DosDateTimeToFileTime(const DOS_DATE_RECORD& date, const DOS_TIME_RECORD& time, FILETIME* out);

// A FILETIME as local DOS date and time words (seconds rounded down to even). Times before the DOS
// range give 1980-01-01 00:00:00, times after it 2107-12-31 23:59:58. Either out may be null;
// the date word is also returned.
std::uint32_t FileTimeToDosDateTime(std::uint32_t low, std::uint32_t high, std::uint16_t* dosDate,
                                    std::uint16_t* dosTime);
inline std::uint32_t FileTimeToDosDateTime(const FILETIME& ft, std::uint16_t* dosDate, std::uint16_t* dosTime) {
  return FileTimeToDosDateTime(ft.dwLowDateTime, ft.dwHighDateTime, dosDate, dosTime);
}

// DOS words to records: year - 1980, day of week 255, hundredths 0.
void UnpackDosDateTime(std::uint16_t dosDate, std::uint16_t dosTime, DOS_DATE_RECORD* date, DOS_TIME_RECORD* time);

// Today's local date with the full year and the day of the week; the local time of day with hundredths.
void GetDosDate(DOS_DATE_RECORD* date);
void GetDosTime(DOS_TIME_RECORD* time);

// Seconds since 1970 to the local date (year - 1980 as 16 bits, day of week 0) and time of day
// (hundredths 0). ERR_INVALID_PARAMETER for 0 seconds, a null record or a failed conversion.
ZKRESULT UnixTimeToDosDate(std::uint32_t seconds, DOS_DATE_RECORD* date);
ZKRESULT UnixTimeToDosTime(std::uint32_t seconds, DOS_TIME_RECORD* time);

// DOS date and time words, taken as they stand (no time zone), to seconds since 1970 with Gregorian
// leap years. Times beyond what 32 bits hold (after 2106-02-07 06:28:15) give 0xFFFFFFFF.
std::uint32_t DosTimeToUnixTime(std::uint16_t dosDate, std::uint16_t dosTime);

// The current local date and time as DOS words, converted with DosTimeToUnixTime.
std::uint32_t GetTimeSeed();

// A non-zero 32-bit value that differs between consecutive calls, also within the same two seconds.
std::uint32_t GenerateSerialNumber();
