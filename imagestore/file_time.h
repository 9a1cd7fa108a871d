// Time stamps of the image store. File times count 100-nanosecond units since 1601-01-01 00:00;
// image time stamps count seconds since 1970-01-01 00:00 of the computer's local clock (the
// local date and time counted as if it were UTC).
#pragma once

#include <cstdint>
#include <ctime>

namespace zk::imagestore {

inline constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ull;
// The offset the time stamps use: 364747 units short of the 1970 epoch, so a local time from
// .9635253 s on counts as the next second.
inline constexpr std::uint64_t kStampEpochFileTime = 116444735999635253ull;
inline constexpr std::uint64_t kFileTimeUnitsPerSecond = 10000000ull;

struct CivilTime {
  int year, month, day, hour, minute, second;
};

std::uint64_t TimespecToFileTime(const timespec& t);
timespec FileTimeToTimespec(std::uint64_t fileTime);

// Now (UTC); SOURCE_DATE_EPOCH, when set to seconds since 1970, stands for the clock.
timespec RealNow();
// The local date and time now, as a file time.
std::uint64_t LocalNowFileTime();
// (F - kStampEpochFileTime) / 10^7, truncated; 0 below the epoch or above 32 bits.
std::uint32_t FileTimeToStamp(std::uint64_t fileTime);
// seconds x 10^7 + kStampEpochFileTime + 5000000 (the middle of the stored second).
std::uint64_t StampToFileTime(std::uint32_t seconds);
// A file time as calendar fields (no zone: a local file time gives local fields).
CivilTime SplitFileTime(std::uint64_t fileTime);
// Now, as an image time stamp.
std::uint32_t StampNow();

}  // namespace zk::imagestore
