// Library error codes become engine codes here, and ext2 findings are filed with the engine's error
// manager. No library code reaches an engine caller unmapped.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>

#include "engine/fs/ext2/ext2_codes.h"

// The error kind under which ext2 findings are filed.
inline constexpr std::uint32_t EXT2_ERROR_KIND = 9;

// Library codes (0x7F2BB700 and above) map to their engine code, or 1100 when they have none; a
// smaller value is already an engine code and passes unchanged.
ZKRESULT ext2MapError(errcode_t code);

// File a finding with the engine's error manager; 0 lets the work go on, any other answer stops it.
ZKRESULT ext2ReportError(std::uint32_t fixable, std::uint32_t code, std::uint32_t severity);
ZKRESULT ext2ReportError1(std::uint32_t fixable, std::uint32_t code, std::uint32_t severity, std::uint32_t value);
ZKRESULT ext2ReportError2(std::uint32_t fixable, std::uint32_t code, std::uint32_t severity, std::uint32_t value1,
                          std::uint32_t value2);
