// NTFS times and attribute words: FILETIME values of the current time and their local date and time
// records, and the mapping between NTFS file-attribute words and the engine's attribute byte.
#pragma once

#include <cstdint>

#include "foundation/date_time.h"
#include "foundation/result_codes.h"

namespace ntfs {

inline constexpr std::uint32_t NTFS_ATTR_DIRECTORY_INDEX = 0x10000000;  // a directory with an "$I30" index
inline constexpr std::uint32_t NTFS_ATTR_COMPRESSED = 0x800;

// UnixTimeToFileTime (foundation/date_time.h) of the current calendar time.
std::uint64_t GetCurrentFileTime();

// A FILETIME as the local date (year - 1980) and time (hundredths = milliseconds / 10);
// ERR_INVALID_PARAMETER when the conversion fails.
ZKRESULT FileTimeToEngineDateTime(std::uint64_t fileTime, DOS_DATE_RECORD* date, DOS_TIME_RECORD* time);

// 0x200 always set; 1, 2, 4, 0x20 kept; the directory index flag becomes 0x10, compressed 0x40.
std::uint32_t NtfsAttrToEngineAttr(std::uint32_t ntfsAttributes);
// The inverse: 1, 2, 4, 0x20 kept, 0x10 and 0x40 mapped back, other bits dropped.
std::uint32_t EngineAttrToNtfsAttr(std::uint8_t engineAttributes);

}  // namespace ntfs
