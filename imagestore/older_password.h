// Password check values of older images.
//
// This is an access check, not protection: the check value sits in every partition record under a
// fixed mask, and the data are only XOR-scrambled with a pattern made from that same value, so
// anyone holding the image can read it without the password. It is kept so that older images
// stay readable. The typed text is never logged or kept; only its 32-bit check value is compared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zk::imagestore {

// The mask over the check value in partition records (0 stays 0: no password).
inline constexpr std::uint32_t kOlderPasswordMask = 0x5C2E9A73;

inline std::uint32_t UnmaskOlderPassword(std::uint32_t stored) { return stored == 0 ? 0 : stored ^ kOlderPasswordMask; }
inline std::uint32_t MaskOlderPassword(std::uint32_t value) { return value == 0 ? 0 : value ^ kOlderPasswordMask; }

// The 32-bit check value of a password text. Decimal digits only, or "0x"/"0X" and hexadecimal
// digits (more than two characters in all), stand for their number: converted with base detection
// (0x hexadecimal, a leading 0 octal up to the first 8 or 9, else decimal), saturating at
// 0xFFFFFFFF. Any other text is folded over its upper-cased bytes, padded with zero bytes to whole
// 32-bit words.
std::uint32_t ConvertPasswordString(const char* text);

// XORs protected partition data with the pattern of a check value and a rotation count (0 to 3).
// The pattern repeats every four bytes of the decoded data stream, so position is the offset of
// data[0] in that stream. The same call scrambles and unscrambles.
void ScrambleOlderData(std::uint32_t value, std::uint32_t rotation, std::uint64_t position, std::uint8_t* data,
                       std::size_t length);

}  // namespace zk::imagestore
