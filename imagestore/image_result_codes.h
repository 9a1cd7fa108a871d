// Result codes of the image store library (0 is success).
#pragma once

#include <cstdint>

namespace zk::imagestore {

inline constexpr std::uint32_t IMAGE_OK = 0;
inline constexpr std::uint32_t ERR_IMAGE_NOT_SUPPORTED = 2;  // a write to a read-only store, and the like
inline constexpr std::uint32_t ERR_IMAGE_MEMORY = 3;         // an internal buffer cannot be had
inline constexpr std::uint32_t ERR_IMAGE_CANCELLED = 7;      // the user cancelled a prompt
inline constexpr std::uint32_t ERR_IMAGE_PARTITION_OPEN = 1800;       // no partition is current
inline constexpr std::uint32_t ERR_IMAGE_PARTITION_NOT_FOUND = 1801;
inline constexpr std::uint32_t ERR_IMAGE_CORRUPT = 1802;              // damaged or foreign data
inline constexpr std::uint32_t ERR_IMAGE_NO_PARTITION_INFO = 1804;    // the partition has no bitmap
inline constexpr std::uint32_t ERR_IMAGE_NO_MEMORY = 1806;
inline constexpr std::uint32_t ERR_IMAGE_COMPRESSION = 1807;          // decoding failed
inline constexpr std::uint32_t ERR_IMAGE_BUFFER_TOO_SMALL = 1808;
inline constexpr std::uint32_t ERR_IMAGE_OPEN = 1810;                 // a span file cannot be opened
inline constexpr std::uint32_t ERR_IMAGE_READ = 1811;
inline constexpr std::uint32_t ERR_IMAGE_SPAN_UNSUPPORTED = 1812;     // a span table of the wrong size
inline constexpr std::uint32_t ERR_IMAGE_NEWER_VERSION = 1818;
inline constexpr std::uint32_t ERR_IMAGE_UNKNOWN_COMPRESSION = 1819;

}  // namespace zk::imagestore
