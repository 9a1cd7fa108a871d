// LZS compression kit (ANSI X3.241): an LZ77 coder with a 2 KB history.
//
// Bit stream, most significant bit first in each byte:
//   literal   0 bbbbbbbb
//   string    1 1 ooooooo            offset 1 to 127
//             1 0 ooooooooooo        offset 1 to 2047
//             followed by the length: 00 = 2, 01 = 3, 10 = 4, 1100 = 5, 1101 = 6, 1110 = 7,
//             1111 then 4-bit groups for 8 and more (each 1111 adds 15 and goes on; the last
//             group, below 15, adds its value)
//   end       1 1 0000000, then zero bits up to the next byte
//
// Each compress call writes one complete piece ending with the end marker, so other bytes may
// follow it directly. The history carries the last 2048 bytes from call to call until it is
// prepared again, so a later piece may refer back into earlier ones. A decompress call stops
// after one end marker and reports the bytes it consumed; when the input ends before an end
// marker it keeps its state in the history and the next call goes on where it stopped.
//
// Both histories are flat records without pointers: a copy of the bytes is a copy of the state.
#pragma once

#include <cstdint>

namespace zk::lzs {

// Results: a bit set. Bit 0 alone is success; bits 2 and 3 (kFailureMask) are failures.
inline constexpr std::uint32_t kSuccess = 0x01;
inline constexpr std::uint32_t kInvalidData = 0x04;       // malformed stream, or history not prepared
inline constexpr std::uint32_t kDestinationFull = 0x08;   // the output does not fit the destination count
inline constexpr std::uint32_t kFailureMask = 0x0C;

// Bytes to allocate for the histories.
std::uint32_t CompressionHistorySize();    // 12512
std::uint32_t DecompressionHistorySize();  // 4704

void PrepareCompressionHistory(void* history);
void PrepareDecompressionHistory(void* history);

// Compresses source[0..*sourceCount) into destination[0..*destinationCount). On return
// *sourceCount holds the bytes consumed (all of them on success) and *destinationCount the bytes
// written. flags: 0.
std::uint32_t Compress(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t* sourceCount,
                       std::uint32_t* destinationCount, void* history, std::uint32_t flags);

// Decompresses from source[0..*sourceCount) into destination[0..*destinationCount), up to and
// including one end marker. On return *sourceCount holds the bytes consumed and *destinationCount
// the bytes produced. flags: 0.
std::uint32_t Decompress(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t* sourceCount,
                         std::uint32_t* destinationCount, void* history, std::uint32_t flags);

}  // namespace zk::lzs
