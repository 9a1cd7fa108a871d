// Result codes of the image store and the bits of the container's mode word and creation flags.
#pragma once

#include <cstdint>

namespace zk::imagestore {

inline constexpr std::uint32_t IMG_OK = 0;
inline constexpr std::uint32_t ERR_IMG_STATE = 2;  // wrong open mode, no current partition, busy, unsupported
inline constexpr std::uint32_t ERR_IMG_MEMORY = 3;  // an internal buffer cannot be had
inline constexpr std::uint32_t ERR_IMG_CANCELLED = 7;
inline constexpr std::uint32_t ERR_IMG_NO_MORE = 19;
inline constexpr std::uint32_t ERR_IMG_NAME_EXISTS = 502;
inline constexpr std::uint32_t ERR_IMG_NO_SUCH_NAME = 504;
inline constexpr std::uint32_t ERR_IMAGE_PARTITION_OPEN = 1800;       // no partition is current
inline constexpr std::uint32_t ERR_IMAGE_PARTITION_NOT_FOUND = 1801;
inline constexpr std::uint32_t ERR_IMAGE_CORRUPT = 1802;
inline constexpr std::uint32_t ERR_IMAGE_NO_PARTITION_INFO = 1804;    // the partition has no bitmap
inline constexpr std::uint32_t ERR_IMAGE_WRITE = 1805;
inline constexpr std::uint32_t ERR_IMAGE_NO_MEMORY = 1806;
inline constexpr std::uint32_t ERR_IMAGE_COMPRESSION = 1807;          // decoding failed
inline constexpr std::uint32_t ERR_IMAGE_BUFFER_TOO_SMALL = 1808;
inline constexpr std::uint32_t ERR_IMAGE_NO_ROOM = 1809;
inline constexpr std::uint32_t ERR_IMAGE_OPEN = 1810;
inline constexpr std::uint32_t ERR_IMAGE_READ = 1811;
inline constexpr std::uint32_t ERR_IMAGE_SPAN_UNSUPPORTED = 1812;     // a span table of the wrong size
inline constexpr std::uint32_t ERR_IMAGE_PASSWORD = 1816;
inline constexpr std::uint32_t ERR_IMAGE_TARGET_FULL = 1817;
inline constexpr std::uint32_t ERR_IMAGE_NEWER_VERSION = 1818;
inline constexpr std::uint32_t ERR_IMAGE_UNKNOWN_COMPRESSION = 1819;
inline constexpr std::uint32_t ERR_IMAGE_NOT_FOUND = 1831;
// A password-scrambled image met without the cipher's library (libcrypto) to read or write it.
inline constexpr std::uint32_t ERR_IMAGE_NO_CIPHER_LIBRARY = 1840;
inline constexpr std::uint32_t ERR_FILE_CANNOT_OPEN = 1851;
inline constexpr std::uint32_t ERR_NOT_AN_IMAGE_FILE = 1852;
inline constexpr std::uint32_t ERR_IMAGE_NAME_RESERVED_EXT = 1878;

// Mode word of a container (the same in every frame).
inline constexpr std::uint32_t CAN_MODE_FIRST_FRAME_COPY = 0x1;
inline constexpr std::uint32_t CAN_MODE_DATA_CRC = 0x2;
inline constexpr std::uint32_t CAN_MODE_NO_APPEND = 0x4;
inline constexpr std::uint32_t CAN_PROTECT_PASSWORD = 1;
inline constexpr std::uint32_t CAN_PROTECT_SCRAMBLED = 2;
inline constexpr std::uint32_t CAN_REPAIR_RS = 1;
inline constexpr std::uint32_t ModeCompression(std::uint32_t mode) { return (mode >> 16) & 0xF; }
inline constexpr std::uint32_t ModeProtection(std::uint32_t mode) { return (mode >> 20) & 0xF; }
inline constexpr std::uint32_t ModeRepair(std::uint32_t mode) { return (mode >> 24) & 0xF; }

// Creation flags of a container.
inline constexpr std::uint32_t CAN_CREATE_DATA_CRC = 0x1;
inline constexpr std::uint32_t CAN_CREATE_COMPRESS_A = 0x2;
inline constexpr std::uint32_t CAN_CREATE_COMPRESS_B = 0x4;
inline constexpr std::uint32_t CAN_CREATE_ZLIB = 0x8;
inline constexpr std::uint32_t CAN_CREATE_VERIFY = 0x10;
inline constexpr std::uint32_t CAN_CREATE_NO_FIRST_FRAME_COPY = 0x80;
inline constexpr std::uint32_t CAN_CREATE_NO_APPEND = 0x100;
inline constexpr std::uint32_t CAN_CREATE_REPAIR = 0x200;
inline constexpr std::uint32_t CAN_CREATE_OLD_READER_GUARD = 0x400;

// Frame flags.
inline constexpr std::uint32_t CAN_FRAME_COMPRESSED = 0x1;
inline constexpr std::uint32_t CAN_FRAME_HAS_CDH = 0x2;

}  // namespace zk::imagestore
