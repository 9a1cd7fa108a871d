// FILETIME: a 64-bit count of 100-nanosecond units since 1601-01-01 UTC, low word first.
#pragma once

#include <cstdint>
#include <ctime>

struct FILETIME {
  std::uint32_t dwLowDateTime = 0;
  std::uint32_t dwHighDateTime = 0;
};

// 100-ns units between 1601-01-01 and 1970-01-01, exactly.
inline constexpr std::uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ull;

inline std::uint64_t FileTimeValue(const FILETIME& ft) {
  return ft.dwLowDateTime | (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32);
}
inline FILETIME FileTimeFromValue(std::uint64_t v) {
  return FILETIME{static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)};
}
// Times before 1601 become 0.
FILETIME FileTimeFromTimespec(const struct timespec& ts);
// Times before 1970 become the epoch.
struct timespec TimespecFromFileTime(const FILETIME& ft);
