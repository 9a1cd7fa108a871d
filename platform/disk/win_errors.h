// The system error numbers that the disk services hand back. Callers map them to engine result
// codes through their own tables, so the numbers are those of the platform the engine was
// written for.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t WIN_ERROR_SUCCESS = 0;
inline constexpr std::uint32_t WIN_ERROR_INVALID_FUNCTION = 1;
inline constexpr std::uint32_t WIN_ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t WIN_ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t WIN_ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t WIN_ERROR_INVALID_DRIVE = 15;
inline constexpr std::uint32_t WIN_ERROR_WRITE_PROTECT = 19;
inline constexpr std::uint32_t WIN_ERROR_BAD_UNIT = 20;
inline constexpr std::uint32_t WIN_ERROR_NOT_READY = 21;
inline constexpr std::uint32_t WIN_ERROR_CRC = 23;
inline constexpr std::uint32_t WIN_ERROR_SECTOR_NOT_FOUND = 27;
inline constexpr std::uint32_t WIN_ERROR_WRITE_FAULT = 29;
inline constexpr std::uint32_t WIN_ERROR_READ_FAULT = 30;
inline constexpr std::uint32_t WIN_ERROR_GEN_FAILURE = 31;
inline constexpr std::uint32_t WIN_ERROR_LOCK_VIOLATION = 33;
inline constexpr std::uint32_t WIN_ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t WIN_ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t WIN_ERROR_BUSY = 170;
